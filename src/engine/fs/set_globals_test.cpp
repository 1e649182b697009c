/*
 * Checks how the capability records of a session's file systems become runtime settings for
 * backups, restores and sessions on a repository alone. The records are built by hand, so no file
 * system is probed. They go into one of the three classes together with two connections and a
 * configuration store over a temporary directory, and after run() the tests compare this process's
 * globals, the table of settings sent to the peer, the stored files and the log. The globals and
 * the remote caller are shared by the whole process, so every test that calls run() first switches
 * the features on and installs a new pair of sides. Options a user would give are put into the
 * globals before run(), because run() reads them there.
 */
#include "engine/fs/set_globals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/time.h"
#include "engine/utils/byte_regex.h"
#include "process.h"

namespace vantrel::engine::fs {
namespace {

using testing::LogCapture;
using vantrel::testing::TempDir;

// The repository's two configuration files in a directory, as the repository keeps them.
class DirConfig : public RepoConfig {
 public:
  // Takes the directory as it is and does not create it, so it has to exist for as long as the
  // object is used.
  explicit DirConfig(std::string dir) : dir_(std::move(dir)) {}
  // A missing file gives nothing, while an existing empty file gives an empty string. The
  // difference matters because an empty quoting file still records a decision of an earlier
  // backup.
  std::optional<std::string> get(const std::string& key) override {
    if (!std::filesystem::exists(path(key))) return std::nullopt;
    return vantrel::testing::read_file(path(key));
  }
  // The old value has to be read before the write, since afterwards the comparison would only see
  // the new bytes. With "A-Z;" stored, setting "A-Z;" again gives false and setting "#;" gives
  // true; with no file the result is empty.
  std::optional<bool> set(const std::string& key, const std::string& value) override {
    const auto old = get(key);
    vantrel::testing::write_file(path(key), value);
    if (!old) return std::nullopt;
    return *old != value;
  }
  std::string path(const std::string& key) const { return dir_ + "/" + key; }

 private:
  std::string dir_;
};

// A connection that serves only as an identity. Remote operations are expected to go through the
// caller that TwoSides installs, so a direct call throws and makes the test fail instead of
// passing unnoticed.
class NoConnection : public Connection {
 public:
  Item reval(const std::string& name, std::vector<Item>) override {
    throw InternalError("unexpected direct call of " + name);
  }
};

// A session of this process (connection 0) and one peer (connection 1) whose settings are
// kept in a table: what "Globals.set_local" on that connection would have changed there.
class TwoSides {
 public:
  // Enters both connections in the globals and takes over the process-wide remote caller. A later
  // TwoSides replaces all of this, so only the newest one receives calls. The caller keeps a
  // pointer to this object, which must therefore outlive any run() that uses it.
  TwoSides() : local(std::make_shared<NoConnection>()), peer(std::make_shared<NoConnection>()) {
    peer->conn_number = 1;
    Globals& g = globals();
    g.local_connection = local;
    g.connections = {local, peer};
    g.connection_dict = {{0, local}, {1, peer}};
    set_remote_caller([this](Connection& conn, const std::string& op, const std::vector<Value>& args) {
      // Only the peer may be reached by a remote call; settings of this process have to be changed
      // directly.
      EXPECT_EQ(&conn, peer.get());
      // The arguments are the setting's name and its value. When a name is sent more than once the
      // last value stays, so the table shows the final state and not the order of the calls.
      if (op == "Globals.set_local") peer_settings[args.at(0).get<std::string>()] = args.at(1);
      else other_calls.push_back(op);
      // Every remote operation is answered with an empty value, so nothing a test expects can come
      // from a reply of the peer.
      return Value();
    });
  }
  // Reads the real globals of this process, which can hold values from before run(), unlike the
  // peer's table, which starts empty.
  Value here(const std::string& name) const { return globals().get(name); }
  // An empty value stands for a setting that was never sent. A setting sent as empty looks the
  // same, but one sent as false or 0 can be told apart, and several checks depend on that.
  Value there(const std::string& name) const {
    const auto it = peer_settings.find(name);
    return it == peer_settings.end() ? Value() : it->second;
  }

  std::shared_ptr<Connection> local, peer;
  // Final value of each setting sent with "Globals.set_local", by name.
  std::map<std::string, Value> peer_settings;
  std::vector<std::string> other_calls;
};

// A record of a plain Linux file system probed read-write (or read-only: the read-write
// abilities not applicable).
FSAbilities linux_fs(const std::string& root, bool writable = true) {
  // With writable false the read-write fields are not assigned at all and keep the state of a
  // fresh record. The remaining fields are filled in both cases.
  FSAbilities a;
  a.root = root;
  a.writable = writable;
  if (writable) {
    a.ownership = a.hardlinks = a.fsync_dirs = a.dir_inc_perms = a.high_perms = true;
    a.symlink_perms = false;
    a.extended_filenames = true;
    a.win_reserved_filenames = false;
  }
  a.acls = a.eas = true;
  a.win_acls = false;
  a.case_sensitive = true;
  a.escape_dos_devices = a.escape_trailing_spaces = false;
  a.resource_forks = a.carbonfile = false;
  return a;
}

// A file system like a Windows share: no owners, case-insensitive, Windows-reserved
// characters refused, device names and trailing periods special.
FSAbilities windows_like(const std::string& root) {
  // Starts from the writable Linux record, so whatever is not overridden stays as on Linux. In
  // particular extended_filenames stays true, which is why the quoting expected for this record
  // has the control bytes but no \x80-\xFF range.
  FSAbilities a = linux_fs(root);
  a.ownership = a.hardlinks = a.high_perms = false;
  a.acls = a.eas = false;
  a.case_sensitive = false;
  a.win_reserved_filenames = true;
  a.escape_dos_devices = a.escape_trailing_spaces = true;
  return a;
}

// Has to come before a test's own options: a feature switched off earlier would be switched on
// again here. It leaves hard links, ownership and quoting untouched.
void features_on() {
  Globals& g = globals();
  g.eas_active = g.acls_active = g.win_acls_active = g.resource_forks_active = g.carbonfile_active = true;
}

const std::string NO_QUOTING;

// A literal with NUL bytes in it, whole.
template <std::size_t N>
std::string raw(const char (&s)[N]) {
  // N counts the terminating NUL of the literal, hence N - 1. Building the string from a plain
  // pointer would stop at the first NUL: "A-Z\x00-\x1F" would shrink to "A-Z".
  return std::string(s, N - 1);
}

// Backups: two records in, the settings of both sides and the repository's files out.
// The source is this process, the repository the peer.
TEST(Dir2RepoSetGlobals, RecordsToSettings) {
  // One backup per row: records edits a pair of Linux records, check looks at the settings
  // afterwards, and the last two members are the exact contents expected in the repository's
  // files.
  struct Case {
    const char* what;
    std::function<void(FSAbilities& src, FSAbilities& repo)> records;
    std::function<void(const TwoSides&)> check;
    std::string chars_to_quote;
    std::string special_escapes;
  } cases[] = {
      {"same abilities on both sides", [](FSAbilities&, FSAbilities&) {},
       [](const TwoSides& s) {
         for (const char* kind : {"eas", "acls"}) {
           const std::string k = kind;
           EXPECT_EQ(s.here(k + "_active"), Value(true)) << k;
           EXPECT_EQ(s.there(k + "_active"), Value(true)) << k;
           EXPECT_EQ(s.here(k + "_write"), Value(true)) << k;
           EXPECT_EQ(s.here(k + "_conn"), Value(true)) << k;
           EXPECT_EQ(s.there(k + "_conn"), Value(true)) << k;
         }
         // features_on() had set this to true, so an empty value shows that run() cleared it
         // because neither record has Windows ACLs.
         EXPECT_EQ(s.here("win_acls_active"), Value());
         EXPECT_EQ(s.there("preserve_hardlinks"), Value(1));
         EXPECT_EQ(s.there("change_ownership"), Value(true));
         EXPECT_EQ(s.there("fsync_directories"), Value(true));
         // 07777 keeps the setuid, setgid and sticky bits along with the nine ordinary permission
         // bits; a repository without high-bit permissions gets 0777 instead.
         EXPECT_EQ(s.here("permission_mask"), Value(07777));
         EXPECT_EQ(s.there("chars_to_quote_regexp"), Value());
         EXPECT_EQ(s.there("use_compatible_timestamps"), Value());
       },
       NO_QUOTING, ""},
      {"repository without extended attributes: read on the source, not written",
       [](FSAbilities&, FSAbilities& repo) { repo.eas = false; },
       [](const TwoSides& s) {
         // Only the source has to support a kind for it to be active. The connection setting then
         // marks this side alone, and the peer is never told to write the kind.
         EXPECT_EQ(s.here("eas_active"), Value(true));
         EXPECT_EQ(s.here("eas_conn"), Value(true));
         EXPECT_EQ(s.there("eas_conn"), Value());
         EXPECT_EQ(s.there("eas_write"), Value());
       },
       NO_QUOTING, ""},
      {"source without ACLs: the kind is off everywhere", [](FSAbilities& src, FSAbilities&) { src.acls = false; },
       [](const TwoSides& s) {
         for (const char* name : {"acls_active", "acls_write", "acls_conn"}) {
           EXPECT_EQ(s.here(name), Value()) << name;
           EXPECT_EQ(s.there(name), Value()) << name;
         }
       },
       NO_QUOTING, ""},
      {"case-sensitive source, case-insensitive repository",
       [](FSAbilities&, FSAbilities& repo) { repo.case_sensitive = false; },
       [](const TwoSides& s) {
         // The expression is sent as a record whose "pattern" field holds the bytes, so it is
         // compiled again here to see which names it would catch.
         const Value re = s.there("chars_to_quote_regexp");
         ASSERT_TRUE(re.is<Record>());
         const utils::ByteRegex compiled(re.get<Record>().find("pattern")->get<Bytes>().data);
         EXPECT_TRUE(compiled.search("Photo"));
         // The quoting character is itself in the set: "a;b" matches although it has no upper-case
         // letter.
         EXPECT_TRUE(compiled.search("a;b"));
         EXPECT_FALSE(compiled.search("photo"));
         // "A-Z;" does not contain ":", so time strings can keep their normal form.
         EXPECT_EQ(s.here("use_compatible_timestamps"), Value(0));
       },
       "A-Z;", ""},
      {"repository without owners, hard links or high bits",
       [](FSAbilities&, FSAbilities& repo) { repo.ownership = repo.hardlinks = repo.high_perms = false; },
       [](const TwoSides& s) {
         EXPECT_EQ(s.here("change_ownership"), Value(false));
         EXPECT_EQ(s.there("preserve_hardlinks"), Value(0));
         EXPECT_EQ(s.there("permission_mask"), Value(0777));
       },
       NO_QUOTING, ""},
      {"repository refusing control and high bytes", [](FSAbilities&, FSAbilities& repo) { repo.extended_filenames = false; },
       [](const TwoSides&) {}, raw("\x00-\x1F\x80-\xFF;"), ""},
      {"Windows-like repository",
       [](FSAbilities&, FSAbilities& repo) { repo = windows_like(repo.root); },
       [](const TwoSides& s) {
         // ":" is quoted there, so time strings take the compatible form.
         EXPECT_EQ(s.here("use_compatible_timestamps"), Value(1));
         EXPECT_EQ(s.there("use_compatible_timestamps"), Value(1));
         EXPECT_EQ(s.there("escape_dos_devices"), Value(true));
         EXPECT_EQ(s.there("escape_trailing_spaces"), Value(true));
         const utils::ByteRegex compiled(
             s.there("chars_to_quote_regexp").get<Record>().find("pattern")->get<Bytes>().data);
         // One name for each reason to quote: a reserved character, the backslash, a control byte,
         // another reserved character, an upper-case letter and the quoting character.
         for (const char* bad : {"a:b", "a\\b", "x\x01", "q?", "Up", "x;y"}) EXPECT_TRUE(compiled.search(bad)) << bad;
         // The hyphens in the set only form ranges, so a hyphen in a name is not quoted; neither
         // are lower-case letters and periods.
         EXPECT_FALSE(compiled.search("plain-name.txt"));
       },
       raw("A-Z\x00-\x1F\"*/:<>?\\\\|\x7F;"), "escape_dos_devices\nescape_trailing_spaces"},
      {"source and repository both escape device names: nothing to do",
       [](FSAbilities& src, FSAbilities& repo) { src.escape_dos_devices = repo.escape_dos_devices = true; },
       [](const TwoSides& s) { EXPECT_EQ(s.there("escape_dos_devices"), Value(false)); }, NO_QUOTING, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    features_on();
    TwoSides sides;
    TempDir data;
    DirConfig config(data.path());
    // Fresh records for every row, since the row's function edits them in place.
    FSAbilities src = linux_fs("/home"), repo = linux_fs("/srv/repo");
    c.records(src, repo);
    EXPECT_EQ(Dir2RepoSetGlobals({sides.local, src}, {sides.peer, repo}, config).run(), RET_CODE_OK);
    c.check(sides);
    // An optional equals a string only when it holds one, so a missing file fails here. A backup
    // into an empty data directory therefore has to write both files in every row, even where
    // nothing is quoted or escaped.
    EXPECT_EQ(config.get("chars_to_quote"), c.chars_to_quote);
    EXPECT_EQ(config.get("special_escapes"), c.special_escapes);
    // Both processes have to end up with the same set as the file.
    EXPECT_EQ(sides.here("chars_to_quote"), Value::bytes(c.chars_to_quote));
    EXPECT_EQ(sides.there("chars_to_quote"), Value::bytes(c.chars_to_quote));
  }
}

// The quoting chosen at the first backup is kept by every later one; a different one is
// refused.
TEST(Dir2RepoSetGlobals, QuotingIsFixedAtTheFirstBackup) {
  const FSAbilities src = linux_fs("/home");
  FSAbilities insensitive = linux_fs("/srv/repo");
  insensitive.case_sensitive = false;
  struct Case {
    const char* what;
    // Nothing here means no file yet, which makes it a first backup. An empty string is a stored
    // decision like any other, so the row that later needs "A-Z;" is refused.
    std::optional<std::string> stored;
    std::optional<std::string> user;
    FSAbilities repo;
    std::string expected;     // chosen set; empty with fatal
    const char* fatal_part;   // "" when the session goes on
    const char* log_part;     // "" for none expected
  } cases[] = {
      {"second backup agrees", "A-Z;", std::nullopt, insensitive, "A-Z;", "", ""},
      {"no longer needed, kept", "A-Z;", std::nullopt, linux_fs("/srv/repo"), "A-Z;", "",
       "no longer needs quoting but we will retain"},
      {"repository moved to a file system that needs other quoting", "", std::nullopt, insensitive, "",
       "would need to be migrated from old quoting chars '' to new quoting chars 'A-Z;'", ""},
      {"user set differs from the stored one", "A-Z;", "a-z;", insensitive, "",
       "would need to be migrated from old quoting chars 'A-Z;' to new quoting chars 'a-z;'", ""},
      {"user set equal to the stored one, differing from the suggestion", "A-Z;", "A-Z;", linux_fs("/srv/repo"),
       "A-Z;", "", "suggested quoting '' but override quoting 'A-Z;' will be used"},
      {"first backup with a user set", std::nullopt, "#;", insensitive, "#;", "",
       "suggested quoting 'A-Z;' but override quoting '#;' will be used"},
      {"a set that is no bracket body", std::nullopt, "z-a", insensitive, "",
       "when processing char quote list z-a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    features_on();
    TwoSides sides;
    TempDir data;
    DirConfig config(data.path());
    // Plays the part of the earlier backup, so it has to happen before run().
    if (c.stored) config.set("chars_to_quote", *c.stored);
    // Stands for a set given by the user, which run() finds in the globals.
    if (c.user) globals().set("chars_to_quote", Value::bytes(*c.user));
    std::string fatal;
    try {
      Dir2RepoSetGlobals({sides.local, src}, {sides.peer, c.repo}, config).run();
    } catch (const FatalError& e) {
      fatal = e.what();
    }
    if (*c.fatal_part) {
      EXPECT_NE(fatal.find(c.fatal_part), std::string::npos) << fatal;
      // For the row with no stored set this also demands that no file was created: "z-a" is a
      // reversed range and has to be refused before anything is written, or it would be fixed for
      // later sessions.
      EXPECT_EQ(config.get("chars_to_quote"), c.stored);  // untouched
      continue;
    }
    EXPECT_EQ(fatal, "");
    EXPECT_EQ(sides.there("chars_to_quote"), Value::bytes(c.expected));
    EXPECT_EQ(config.get("chars_to_quote"), c.expected);
    // A row that expects no message must not log any note, so a backup that agrees with the stored
    // set stays quiet about quoting.
    if (*c.log_part) EXPECT_NE(log.text().find(c.log_part), std::string::npos) << log.text();
    else EXPECT_EQ(log.text().find("NOTE"), std::string::npos) << log.text();
  }
}

// The repository record needs no escapes, so the one that ends up on can only come from the stored
// file. The line end after the keyword must not hide it or count as a further keyword.
TEST(Dir2RepoSetGlobals, StoredSpecialEscapesWin) {
  LogCapture log;
  features_on();
  TwoSides sides;
  TempDir data;
  DirConfig config(data.path());
  // Written at API level 200: each keyword line ends with a newline.
  config.set("special_escapes", "escape_dos_devices\n");
  config.set("chars_to_quote", "");
  Dir2RepoSetGlobals({sides.local, linux_fs("/home")}, {sides.peer, linux_fs("/srv/repo")}, config).run();
  EXPECT_EQ(sides.there("escape_dos_devices"), Value(true));
  EXPECT_EQ(sides.there("escape_trailing_spaces"), Value(false));
  EXPECT_NE(log.text().find("System no longer needs DOS devices to be escaped"), std::string::npos) << log.text();
  // Compared with its line end: the old form of the file is left as it was and not rewritten in
  // the joined form without one.
  EXPECT_EQ(config.get("special_escapes"), "escape_dos_devices\n");
}

TEST(Dir2RepoSetGlobals, UserChoicesAreKept) {
  struct Case {
    const char* what;
    std::function<void(Globals&)> options;
    const char* fatal_part;
    std::function<void(const TwoSides&)> check;
  } cases[] = {
      {"--no-eas leaves the extended-attribute settings alone", [](Globals& g) { g.eas_active = false; }, "",
       [](const TwoSides& s) {
         // False, not empty: the user's choice is still in place, whereas a kind that run() turns
         // off itself reads as empty.
         EXPECT_EQ(s.here("eas_active"), Value(false));
         EXPECT_EQ(s.there("eas_active"), Value());  // never sent
         EXPECT_EQ(s.there("acls_active"), Value(true));
       }},
      {"--no-hard-links stays off", [](Globals& g) { g.preserve_hardlinks = 0; }, "",
       [](const TwoSides& s) { EXPECT_EQ(s.here("preserve_hardlinks"), Value(0)); }},
      {"--never-drop-acls with ACLs on the source", [](Globals& g) { g.never_drop_acls = true; }, "",
       [](const TwoSides& s) { EXPECT_EQ(s.here("acls_active"), Value(true)); }},
      {"--never-drop-acls with --no-acls",
       [](Globals& g) {
         // The source record does have ACLs, but switching them off counts as missing support, and
         // together with this flag that ends the session.
         g.never_drop_acls = true;
         g.acls_active = false;
       },
       "--never-drop-acls specified, but ACL support missing from source filesystem", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    features_on();
    // Applied after features_on(), which would otherwise undo the switches.
    c.options(globals());
    TwoSides sides;
    TempDir data;
    DirConfig config(data.path());
    std::string fatal;
    try {
      Dir2RepoSetGlobals({sides.local, linux_fs("/home")}, {sides.peer, linux_fs("/srv/repo")}, config).run();
    } catch (const FatalError& e) {
      fatal = e.what();
    }
    EXPECT_NE(fatal.find(c.fatal_part), std::string::npos) << fatal;
    // The row that ends the session has no check, and calling an empty function would throw.
    if (c.check) c.check(sides);
  }
}

TEST(Dir2RepoSetGlobals, CompatibleTimeStringsForTheWholeSession) {
  LogCapture log(5);
  features_on();
  TwoSides sides;
  globals().api_version.actual = 201;
  set_current_time(1000000000.0);
  // Makes sure the time string starts out with a colon. Without this the check after run() could
  // pass although nothing had been converted.
  ASSERT_NE(getcurtimestr()->find(':'), std::string::npos);
  TempDir data;
  DirConfig config(data.path());
  Dir2RepoSetGlobals({sides.local, linux_fs("/home")}, {sides.peer, windows_like("/mnt/share")}, config).run();
  EXPECT_EQ(getcurtimestr()->find(':'), std::string::npos) << *getcurtimestr();
  // The peer has to get the converted string as well, or the two sides would write the same
  // session time in two forms.
  EXPECT_EQ(sides.there("current_time_string"), Value(*getcurtimestr()));
  EXPECT_NE(log.text().find("Enabled use_compatible_timestamps"), std::string::npos);
}

// Restores: the repository is the peer, the target this process.
TEST(Repo2DirSetGlobals, RecordsToSettings) {
  LogCapture log;
  features_on();
  TwoSides sides;
  TempDir data;
  DirConfig config(data.path());
  // The two records differ in opposite ways: extended attributes are supported by the target only
  // and ACLs by the repository only. This shows that on a restore the target decides whether a
  // kind is active.
  FSAbilities repo = linux_fs("/srv/repo", false), target = windows_like("/mnt/restore");
  target.eas = true;
  repo.eas = false;
  ASSERT_EQ(Repo2DirSetGlobals({sides.peer, repo}, {sides.local, target}, config).run(), RET_CODE_OK);
  EXPECT_EQ(sides.there("eas_active"), Value(true));
  EXPECT_EQ(sides.here("eas_conn"), Value(true));
  EXPECT_EQ(sides.here("eas_write"), Value(true));
  EXPECT_EQ(sides.there("eas_conn"), Value());
  EXPECT_EQ(sides.there("eas_write"), Value());
  EXPECT_EQ(sides.there("acls_active"), Value());  // the target has none
  // Taken from the target, which refuses high bits; the read-only repository record says nothing
  // about them.
  EXPECT_EQ(sides.here("permission_mask"), Value(0777));
  EXPECT_EQ(sides.here("change_ownership"), Value(false));
  EXPECT_EQ(sides.here("fsync_directories"), Value());  // a restore leaves it alone
  // Without the files: no quoting (with a warning), escapes only where the repository
  // needs them and the target does not, so none here.
  EXPECT_NE(log.text().find("chars_to_quote config not found"), std::string::npos) << log.text();
  // The empty set is really sent and is not just left unset, so the peer holds a definite value.
  EXPECT_EQ(sides.there("chars_to_quote"), Value::bytes(""));
  EXPECT_EQ(sides.here("escape_dos_devices"), Value(false));
  EXPECT_FALSE(config.get("chars_to_quote"));  // only a backup writes the files
  EXPECT_FALSE(config.get("special_escapes"));

  // With the files, they decide.
  LogCapture log2;
  features_on();
  // Replaces the connections and the remote caller of the first half, so the settings of the
  // second restore go into a table of their own.
  TwoSides sides2;
  config.set("chars_to_quote", "A-Z;");
  config.set("special_escapes", "escape_trailing_spaces");
  // Neither record asks for quoting or escapes this time, so what is found afterwards comes from
  // the two files.
  Repo2DirSetGlobals({sides2.peer, repo}, {sides2.local, linux_fs("/restore")}, config).run();
  EXPECT_EQ(sides2.here("chars_to_quote"), Value::bytes("A-Z;"));
  // A restore turns quoted names back into the originals, so the expression for that direction has
  // to be ready on this side.
  EXPECT_TRUE(globals().chars_to_quote_unregexp);
  EXPECT_EQ(sides2.there("escape_trailing_spaces"), Value(true));
  EXPECT_EQ(sides2.here("escape_dos_devices"), Value(false));
}

TEST(SingleRepoSetGlobals, ReadOnlyAndWritableRepositories) {
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    LogCapture log;
    features_on();
    TwoSides sides;
    TempDir data;
    DirConfig config(data.path());
    FSAbilities repo = windows_like("/srv/repo");
    // Only the flag changes; the abilities taken from windows_like() stay in the record. The
    // read-only round thus expects 07777 and 1 although the record refuses high bits and hard
    // links, which shows that run() skips those abilities when the repository is not writable.
    repo.writable = writable;
    repo.eas = true;
    ASSERT_EQ(SingleRepoSetGlobals({sides.peer, repo}, config).run(), RET_CODE_OK);
    EXPECT_EQ(sides.here("eas_active"), Value(true));
    EXPECT_EQ(sides.here("eas_write"), Value(true));
    // The repository is the only location and belongs to the peer, so the connection setting is
    // true there and stays empty here.
    EXPECT_EQ(sides.here("eas_conn"), Value());
    EXPECT_EQ(sides.there("eas_conn"), Value(true));
    EXPECT_EQ(sides.here("acls_active"), Value());
    // The repository's own escapes when it has no file.
    EXPECT_EQ(sides.there("escape_dos_devices"), Value(true));
    EXPECT_EQ(sides.here("permission_mask"), Value(writable ? 0777 : 07777));
    EXPECT_EQ(sides.here("preserve_hardlinks"), Value(writable ? 0 : 1));
    EXPECT_EQ(sides.there("fsync_directories"), writable ? Value(true) : Value());
  }
}

// A set given on the command line is used as it is, over the repository's file.
TEST(SingleRepoSetGlobals, UserQuotingWins) {
  LogCapture log;
  features_on();
  TwoSides sides;
  TempDir data;
  DirConfig config(data.path());
  config.set("chars_to_quote", "A-Z;");
  globals().set("chars_to_quote", Value::bytes("#;"));
  SingleRepoSetGlobals({sides.peer, linux_fs("/srv/repo", false)}, config).run();
  EXPECT_EQ(sides.there("chars_to_quote"), Value::bytes("#;"));
  // Unlike a backup, where a set that differs from the stored one ends the session, this session
  // goes on with the user's set and leaves the file alone.
  EXPECT_EQ(config.get("chars_to_quote"), "A-Z;");
}

TEST(SuggestedCharsToQuote, Table) {
  FSAbilities sensitive = linux_fs("/a"), insensitive = linux_fs("/b");
  insensitive.case_sensitive = false;
  FSAbilities no_ext = linux_fs("/c");
  no_ext.extended_filenames = false;
  struct Case {
    const char* what;
    // Refers to the local records above, which outlive the table, while repo is a copy.
    const FSAbilities& src;
    FSAbilities repo;
    std::string expected;
  } cases[] = {
      {"same", sensitive, sensitive, ""},
      {"insensitive source", insensitive, insensitive, ""},
      {"to insensitive", sensitive, insensitive, "A-Z;"},
      {"to no extended names", sensitive, no_ext, raw("\x00-\x1F\x80-\xFF;")},
      {"to Windows-like", insensitive, windows_like("/d"), raw("\x00-\x1F\"*/:<>?\\\\|\x7F;")},
  };
  // "A-Z" appears only when a case-sensitive source meets a case-insensitive repository. The
  // Windows-like row has a source that ignores case, so its set begins with the control bytes,
  // while the backup test above gets "A-Z" in front for the same kind of repository.
  for (const auto& c : cases) EXPECT_EQ(suggested_chars_to_quote(c.src, c.repo), c.expected) << c.what;
}

}  // namespace
}  // namespace vantrel::engine::fs
