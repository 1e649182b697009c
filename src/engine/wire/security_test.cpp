// Request vetting in one process: level and restricted path per security class, the
// allowed lists, and the ways a path could lead out of the restricted tree.
#include "engine/wire/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/wire/connection.h"
#include "engine/core/globals.h"
#include "engine/files/rpath.h"
#include "engine/core/test_support.h"
#include "process.h"

namespace vantrel::engine::security {
namespace {

using ::testing::HasSubstr;

// Makes a byte-string argument, the form the paths in these requests take; Item(Value("...")) is
// used where a test needs a plain string argument instead.
Item text(const std::string& s) { return Item(Value::bytes(s)); }

// The reason of the Violation that vetting raises, or "" when the request is allowed.
std::string refusal(const std::string& name, std::vector<Item> args) {
  // The arguments are taken by value, so whatever vet_request attaches to them stays in this copy;
  // a test that needs the attached record must call vet_request itself. Only Violation is caught:
  // another exception escapes and fails the test, so it cannot pass for a refusal.
  try {
    vet_request(name, args);
    return "";
  } catch (const Violation& v) {
    return v.what();
  }
}

// Fixture for tests that change the process-wide vetting state. Each test calls initialize for the
// state it needs, and TearDown replaces that state afterwards, so no restriction carries over into
// the next test.
class SecurityTest : public ::testing::Test {
 protected:
  // Class "server" without a level or path gives read-write with no restricted path, the widest
  // state for that class.
  void TearDown() override { initialize("server", {}); }
  vantrel::testing::TempDir dir_;
};

TEST_F(SecurityTest, LevelAndRestrictedPathFollowClassAndLocations) {
  const CommandPair local_a{std::nullopt, "/src"};
  const CommandPair local_b{std::nullopt, "/repo"};
  const CommandPair remote_a{"ssh a tarnwick server", "/src"};
  const CommandPair remote_b{"ssh b tarnwick server", "/repo"};
  const std::string tmp = temp_directory();
  // With one local and one remote location, the local one decides: a backup from local "/src" only
  // reads there, a backup into local "/repo" only updates there, and a restore into local "/src"
  // may write there. When both sides are local or both are remote, the level drops to minimal and
  // the path to the temporary directory.
  const struct {
    std::optional<std::string> sec_class;
    std::vector<CommandPair> pairs;
    std::string level;
    std::optional<std::string> restrict_path;
  } cases[] = {
      {"backup", {local_a, local_b}, MINIMAL, tmp},
      {"backup", {remote_a, remote_b}, MINIMAL, tmp},
      {"backup", {local_a, remote_b}, READ_ONLY, "/src"},
      {"backup", {remote_a, local_b}, UPDATE_ONLY, "/repo"},
      {"restore", {local_a}, MINIMAL, tmp},
      {"restore", {remote_b, local_a}, READ_WRITE, "/src"},
      {"validate", {remote_a}, MINIMAL, tmp},
      {"server", {}, READ_WRITE, std::nullopt},
      {std::nullopt, {}, READ_WRITE, std::nullopt},
  };
  for (const auto& c : cases) {
    // No level is passed, so the default read-write applies. The last two rows keep it, while the
    // backup, restore and validate rows show that those classes choose their own level.
    initialize(c.sec_class, c.pairs);
    EXPECT_EQ(level(), c.level) << c.sec_class.value_or("none");
    EXPECT_EQ(restrict_path(), c.restrict_path) << c.sec_class.value_or("none");
    // The restricted path is also published in the globals, and the two copies must agree after
    // every initialize.
    EXPECT_EQ(globals().restrict_path, c.restrict_path);
  }
  EXPECT_THROW(initialize("bogus", {}), InternalError);
}

TEST_F(SecurityTest, RestoreFromALocalRepositoryIsRestrictedToItsBase) {
  const std::string repo = dir_ / "repo";
  // The "tarnwick-data" directory is what makes "repo" recognizable as a repository; the "plain"
  // path at the end of the test has none.
  std::filesystem::create_directories(repo + "/tarnwick-data/increments");
  std::filesystem::create_directories(repo + "/sub");
  const CommandPair target{"ssh b tarnwick server", "/restore"};
  // The base must be found from the repository itself, from a subdirectory and from an increment
  // file. That file is not created on disk, so the search upwards cannot depend on the given path
  // existing.
  for (const std::string& given : {repo, repo + "/sub", repo + "/tarnwick-data/increments/f.2020-01-01T00:00:00Z.diff.gz"}) {
    initialize("restore", {{std::nullopt, given}, target});
    EXPECT_EQ(level(), READ_ONLY);
    EXPECT_EQ(restrict_path(), repo) << given;
  }
  initialize("restore", {{std::nullopt, dir_ / "plain"}, target});  // no repository: the path itself
  EXPECT_EQ(restrict_path(), dir_ / "plain");
}

TEST_F(SecurityTest, EachLevelAllowsItsListsOnly) {
  // "log.ErrorLog.open" passes at update-only but not at read-only, which shows that update-only
  // is no mere subset of reading. "os.unlink" passes only at read-write.
  const struct {
    std::string level;
    const char* op;
    bool allowed;
  } cases[] = {
      {MINIMAL, "Globals.get", true},
      {MINIMAL, "os.listdir", false},
      {READ_ONLY, "os.listdir", true},
      {READ_ONLY, "log.ErrorLog.open", false},
      {READ_ONLY, "os.unlink", false},
      {UPDATE_ONLY, "log.ErrorLog.open", true},
      {UPDATE_ONLY, "os.listdir", true},
      {UPDATE_ONLY, "os.unlink", false},
      {READ_WRITE, "os.unlink", true},
      {READ_WRITE, "no.such.operation", false},
      // Listed for reading, but nothing runs it here yet: not allowed either.
      {READ_ONLY, "_repo_shadow.RepoShadow.get_diffs", false},
  };
  for (const auto& c : cases) {
    // Without a security class the given level is used as it stands, and no path is restricted, so
    // the operation name alone decides the outcome.
    initialize(std::nullopt, {}, c.level);
    const std::string why = refusal(c.op, {text("/x")});
    EXPECT_EQ(why.empty(), c.allowed) << c.level << " " << c.op << why;
    // The reason is checked too, so that a refusal over the arguments would not count as a refusal
    // of the operation.
    if (!c.allowed) {
      EXPECT_THAT(why, HasSubstr("due to invalid request for function: " + std::string(c.op)));
    }
  }
  // Session set-up from a client is for servers alone.
  initialize(std::nullopt, {}, READ_WRITE);
  // The class counts here, not the level: the request is refused at read-write without a class,
  // yet allowed to a server at minimal.
  EXPECT_NE(refusal("log.Log.setverbosity", {Item(Value(5))}), "");
  initialize("server", {}, MINIMAL);
  EXPECT_EQ(refusal("log.Log.setverbosity", {Item(Value(5))}), "");
}

TEST_F(SecurityTest, NoPeerDecidesWhatThisProcessIs) {
  initialize("server", {}, MINIMAL);
  for (const char* op : {"Globals.set", "Globals.set_local"}) {
    // Ordinary settings must get through even at minimal, so that the refusals below come from the
    // setting's name and not from the operation.
    EXPECT_EQ(refusal(op, {Item(Value("compression")), Item(Value(0))}), "") << op;
    EXPECT_EQ(refusal(op, {Item(Value("isbackup_reader")), Item(Value(true))}), "") << op;
    for (const char* own : {"server", "connection_number", "restrict_path", "process_uid", "process_gid",
                            "process_groups"}) {
      EXPECT_NE(refusal(op, {Item(Value(own)), Item(Value(false))}), "") << op << " " << own;
      // The same name sent as bytes must be refused as well; otherwise the spelling of the
      // argument would get around the check.
      EXPECT_NE(refusal(op, {text(own), Item(Value(false))}), "") << op << " " << own;
    }
  }
}

TEST_F(SecurityTest, RestrictedPathsAreComparedByComponents) {
  // "/srv/backupsX" begins with the same characters as the restricted path but differs in its
  // second component, so a plain prefix test would wrongly accept it. "/srv//backups/./a/"
  // normalizes to "/srv/backups/a" and passes. The last row lies inside the tree but is refused
  // because read-only does not allow the operation.
  initialize("server", {}, READ_ONLY, "/srv/backups");
  const struct {
    const char* op;
    std::string path;
    std::string reason;  // "" when allowed
  } cases[] = {
      {"os.listdir", "/srv/backups/a", ""},
      {"os.listdir", "/srv/backups", ""},
      {"os.listdir", "/srv//backups/./a/", ""},
      {"os.listdir", "/etc", "normalized path '/etc' not within restricted path '/srv/backups'"},
      {"os.listdir", "/srv/backupsX", "not within restricted path"},
      {"os.listdir", "/srv/backups/../etc", "can't contain parent directory '..'"},
      {"os.listdir", "srv/backups/a", "not within restricted path"},
      {"os.unlink", "/srv/backups/a", "invalid request"},
  };
  for (const auto& c : cases) {
    const std::string why = refusal(c.op, {text(c.path)});
    if (c.reason.empty()) EXPECT_EQ(why, "") << c.path;
    else EXPECT_THAT(why, HasSubstr(c.reason)) << c.path;
  }
  EXPECT_EQ(refusal("os.listdir", {text("/srv/backups/a")}), "");
  // The whole message is compared here, including the restricted path and level at its end. A
  // missing path argument is refused, since there would be nothing to compare.
  EXPECT_EQ(refusal("os.listdir", {}),
            "\nWARNING: Security Violation due to argument list shorter than 1 for function: os.listdir\n"
            "with arguments: []\nCompared to /srv/backups restricted read-only.\n");
  EXPECT_THAT(refusal("os.listdir", {Item(Value(3))}), HasSubstr("argument 0 doesn't look like a filename"));

  // A relative restrict path is the server's working folder or a place in it: relative
  // requests are compared where they really point.
  const std::string cwd = std::filesystem::current_path().string();
  initialize("server", {}, READ_ONLY, ".");
  // With "." as the restriction, an absolute path under the working folder is accepted, while "/"
  // lies above it and "../elsewhere" contains a parent component.
  const struct {
    std::string path;
    bool allowed;
  } relative[] = {{".", true}, {"repo/x", true}, {cwd + "/repo", true}, {"/", false}, {"../elsewhere", false}};
  for (const auto& c : relative)
    EXPECT_EQ(refusal("os.listdir", {text(c.path)}).empty(), c.allowed) << "restricted to '.': " << c.path;
  initialize("server", {}, READ_ONLY, "repo");
  EXPECT_EQ(refusal("os.listdir", {text("repo/x")}), "");
  EXPECT_EQ(refusal("os.listdir", {text(cwd + "/repo/x")}), "");
  // The working folder is the parent of "repo" and so lies outside it. The message shows the
  // restricted path as it was given, not made absolute.
  EXPECT_THAT(refusal("os.listdir", {text(".")}), HasSubstr("not within restricted path 'repo'"));

  initialize("server", {}, READ_WRITE, "/");
  EXPECT_EQ(refusal("os.unlink", {text("/etc/anything")}), "");
  // Every absolute path lies within "/", yet ".." is still refused, although "/etc/../x" would
  // lead to "/x", inside the restriction.
  EXPECT_THAT(refusal("os.unlink", {text("/etc/../x")}), HasSubstr("parent directory"));
}

TEST_F(SecurityTest, BothPathsOfARenameAreVetted) {
  initialize("server", {}, READ_WRITE, "/srv");
  EXPECT_EQ(refusal("os.rename", {text("/srv/a"), text("/srv/b")}), "");
  EXPECT_THAT(refusal("os.rename", {text("/srv/a"), text("/tmp/b")}), HasSubstr("'/tmp/b' not within"));
  // For a hard link the first argument is an existing file that the new name would share, so it
  // must lie inside the tree too, unlike the target of a symbolic link below.
  EXPECT_THAT(refusal("os.link", {text("/etc/passwd"), text("/srv/b")}), HasSubstr("'/etc/passwd' not within"));
  // A link's target is its content, not a path it touches.
  EXPECT_EQ(refusal("os.symlink", {text("/etc/passwd"), text("/srv/b")}), "");
  EXPECT_THAT(refusal("os.symlink", {text("/srv/a"), text("/etc/b")}), HasSubstr("'/etc/b' not within"));
  // The log file a peer would have this process append to is a path it touches too.
  EXPECT_EQ(refusal("log.Log.open_logfile_local", {text("/srv/log")}), "");
  EXPECT_THAT(refusal("log.Log.open_logfile_local", {text("/etc/log")}), HasSubstr("'/etc/log' not within"));
}

TEST_F(SecurityTest, SymbolicLinksDoNotLeadOutOfTheTree) {
  const std::string root = dir_ / "root";
  const std::string outside = dir_ / "outside";
  std::filesystem::create_directories(root + "/real");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, root + "/escape");
  std::filesystem::create_directory_symlink(root + "/real", root + "/inside");
  initialize("server", {}, READ_WRITE, root);
  // The same link "escape" is accepted or refused depending on whether the operation follows its
  // last component. As a directory on the way, as in "escape/file", it is resolved for every
  // operation, so even "os.unlink" is refused there.
  const struct {
    const char* op;
    std::string path;
    bool allowed;
  } cases[] = {
      {"os.listdir", root + "/real", true},
      {"os.listdir", root + "/inside", true},            // a link that stays inside
      {"os.listdir", root + "/escape", false},           // followed out of the tree
      {"os.mkdir", root + "/escape/new", false},         // a directory on the way
      {"os.unlink", root + "/escape/file", false},
      {"os.unlink", root + "/escape", true},             // removes the link itself
      {"os.lchown", root + "/escape", true},
      {"os.chmod", root + "/escape", false},             // chmod follows the link
      {"os.makedirs", root + "/new/deeper/still", true},  // not there yet
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.op, {text(c.path)}).empty(), c.allowed) << c.op << " " << c.path;

  // A restricted path that is itself reached through a link still works.
  std::filesystem::create_directory_symlink(root, dir_ / "alias");
  // Both sides must be resolved before they are compared: "alias/real" leads to "root/real", which
  // is inside only because "alias" itself leads to "root". Resolving the request alone would put
  // it outside.
  initialize("server", {}, READ_WRITE, dir_ / "alias");
  EXPECT_EQ(refusal("os.listdir", {text(dir_ / "alias/real")}), "");
  EXPECT_NE(refusal("os.listdir", {text(dir_ / "alias/escape")}), "");
}

// A path record as it arrives over a connection.
Item record(std::int64_t conn, const std::string& base, const char* tag = "RPath", Value index = Value::tuple({})) {
  // The record is built by hand rather than from an RPath, so that tests can supply any tag,
  // connection number or malformed index. With the default empty index its path is the base alone.
  return Item(Value(Record{tag, {{"conn", Value(conn)}, {"base", Value::bytes(base)}, {"index", std::move(index)},
                                     {"data", AttributeDict{}.to_value()}}}));
}

TEST_F(SecurityTest, PathRecordsOfThisProcessAreVetted) {
  // Comes before the changes to connection_dict below, because that table is shared by the whole
  // process and the changes are meant for this test alone.
  testing::ScopedGlobals saved;
  initialize("server", {}, READ_WRITE, "/srv");
  const std::int64_t own = globals().connection_number;
  // Registers a number other than this process's own, bound to a redirected connection, so that
  // records carrying it belong elsewhere.
  globals().connection_dict[own + 7] = std::make_shared<RedirectedConnection>(own + 7);
  EXPECT_EQ(refusal("rpath.setdata_local", {record(own, "/srv/a")}), "");
  EXPECT_THAT(refusal("rpath.setdata_local", {record(own, "/etc")}), HasSubstr("not within restricted path"));
  EXPECT_THAT(refusal("rpath.setdata_local", {record(own, "/etc", "QuotedRPath")}), HasSubstr("not within"));
  // A record of another process names a path there, not here.
  EXPECT_EQ(refusal("rpath.setdata_local", {record(own + 7, "/etc")}), "");
  // Records inside lists are vetted as well.
  EXPECT_THAT(refusal("rpath.setdata_local", {Item(Value::list({record(own, "/etc").value}))}), HasSubstr("not within"));
  // What the operation will use is what was vetted: the index components join the base.
  const struct {
    const char* name;
    Value index;
  } disguises[] = {
      {"list", Value::list({Value::bytes("a")})},
      {"parent", Value::tuple({Value::bytes(".."), Value::bytes("etc")})},
      {"absolute", Value::tuple({Value::bytes("/etc")})},
      {"empty", Value::tuple({Value::bytes("")})},
      {"dot", Value::tuple({Value::bytes(".")})},
  };
  // Only the first row is acceptable: base "/srv" and component "a" give "/srv/a". The others hold
  // a component that is not a plain name, and are refused even where, as with ".", the path would
  // stay inside.
  for (const auto& d : disguises) {
    std::vector<Item> args{record(own, "/srv", "RPath", d.index)};
    const bool allowed = refusal("rpath.setdata_local", args).empty();
    EXPECT_EQ(allowed, std::string(d.name) == "list") << d.name;
    if (!allowed) continue;
    // Vets the original arguments, since refusal worked on a copy and left these without a record.
    vet_request("rpath.setdata_local", args);
    ASSERT_TRUE(args[0].record) << d.name;
    EXPECT_EQ(args[0].record->path, "/srv/a");
    // Decoding the argument again must give the vetted path, so that the operation cannot act on a
    // different one.
    EXPECT_EQ(RPath::from_item(args[0]).path, "/srv/a");
  }
  // No number makes a record of this process look like one of another: the connection it
  // resolves to counts.
  globals().connection_dict[own + 7] = globals().local_connection ? globals().local_connection : ensure_local_connection();
  EXPECT_THAT(refusal("rpath.setdata_local", {record(own + 7, "/etc")}), HasSubstr("not within"));
}

TEST_F(SecurityTest, ReadingContentFollowsTheLinkOfARecord) {
  const std::string root = dir_ / "root";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/plain") << "x";
  std::ofstream(dir_ / "secret") << "x";
  // The link lies inside the tree but its target beside it, so only an operation that follows the
  // last component would reach the outside file.
  std::filesystem::create_symlink(dir_ / "secret", root + "/leak");
  initialize("server", {}, READ_WRITE, root);
  const std::int64_t own = globals().connection_number;
  for (const char* op : {"rpath.open_local_read", "rpath.gzip_open_local_read"}) {
    EXPECT_EQ(refusal(op, {record(own, root + "/plain")}), "") << op;
    EXPECT_THAT(refusal(op, {record(own, root + "/leak")}), HasSubstr("not within restricted path")) << op;
  }
  // The source is the link and the destination a new name inside the tree, so the refusal can only
  // come from following the source.
  EXPECT_THAT(refusal("rpath.copy_reg_file", {record(own, root + "/leak"), record(own, root + "/copy"), Item(Value(false))}),
              HasSubstr("not within restricted path"));
  // Attributes are read from the link itself.
  EXPECT_EQ(refusal("rpath.setdata_local", {record(own, root + "/leak")}), "");
}

}  // namespace
}  // namespace vantrel::engine::security
