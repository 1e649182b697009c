// The registry of remote operations against the list of operations one engine process may
// ask of another, and against the operation names the engine's own code sends.
#include "engine/core/remote_ops.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/wire/security.h"

namespace vantrel::engine {
namespace {

// The modules whose dotted names are remote operations.
const std::set<std::string> OPERATION_MODULES = {
    "os",    "rpath",  "log",    "Globals", "VirtualFile", "SetConnections", "Time",         "robust",
    "sys",   "shutil", "platform", "statistics", "backup",   "restore",        "compare",      "regress",
    "manage", "Main",  "fs_abilities", "Hardlink", "user_group", "FilenameMapping", "_repo_shadow", "_dir_shadow"};

// The text of a source line without its trailing // comment.
std::string without_comment(const std::string& line) {
  // True while the scan is inside a string literal, where "//" is text and does not begin a
  // comment.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Steps over the character after a backslash, so an escaped quote does not end the literal.
    if (line[i] == '\\' && quoted) ++i;
    else if (line[i] == '"') quoted = !quoted;
    else if (!quoted && line.compare(i, 2, "//") == 0) return line.substr(0, i);
  }
  return line;
}

// Every operation name written as a string literal in the engine's code (tests aside, and
// vetting, whose table of path arguments may name operations that are not there yet), with
// the file it is in.
std::map<std::string, std::string> operation_names_in_code() {
  // The source directory is compiled in as a macro, so the test needs the source tree at that
  // place when it runs.
  const char* root = VANTREL_TEST_SOURCE_DIR;
  // Maps each name to one file that holds it, the first one the directory walk comes to, since
  // emplace() keeps an existing entry. One place is enough for the failure message.
  std::map<std::string, std::string> names;
  // Matches a whole literal made of identifiers joined by dots, with at least one dot, or the
  // single undotted name RedirectedRun. "os.listdir" fits, "os" alone does not, and neither does
  // an include path, because of its slashes.
  const std::regex literal("\"([A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+|RedirectedRun)\"");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(root) + "/src/engine")) {
    const std::string path = entry.path().string();
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || file.ends_with("_test.cpp") || file.ends_with("_test_util.h") ||
        file == "test_support.h" || file == "security.cpp" || !(file.ends_with(".cpp") || file.ends_with(".h")))
      continue;
    std::ifstream in(path);
    std::string line;
    // The scan goes line by line, so an operation name is seen only if it stands complete in one
    // literal on one line. A name put together at run time or split over two literals would escape
    // this test.
    while (std::getline(in, line)) {
      const std::string code = without_comment(line);
      for (std::sregex_iterator it(code.begin(), code.end(), literal), end; it != end; ++it) {
        // Group 1 is the name without its quotes.
        const std::string name = (*it)[1];
        // The part before the first dot decides: "_repo_shadow.RepoShadow.lock" is kept for
        // "_repo_shadow", while dotted strings with any other first part are dropped. An operation
        // in a new module is overlooked until that module is added to OPERATION_MODULES.
        if (name == "RedirectedRun" || OPERATION_MODULES.count(name.substr(0, name.find('.'))))
          names.emplace(name, file);
      }
    }
  }
  return names;
}

// The operations one engine process may ask of another, by who may ask.
const char* const ANY_LEVEL[] = {
    "log.Log.open_logfile_allconn", "SetConnections.add_redirected_conn", "robust.install_signal_handlers",
    "log.Log.close_logfile_allconn", "Globals.get", "_repo_shadow.RepoShadow.is_locked", "VirtualFile.readfromid",
    "VirtualFile.closebyid", "RedirectedRun", "sys.stdout.write", "log.Log.log_to_file",
    "_repo_shadow.RepoShadow.setup_paths", "FilenameMapping.set_init_quote_vals_local", "Time.setcurtime_local",
    // for any setting but those only the process itself decides
    "Globals.set", "Globals.set_local"};
// A backup into an existing repository reads its settings first: update-only needs that too.
const char* const PATH_LEVELS[] = {"rpath.gzip_open_local_read", "rpath.make_file_dict", "rpath.open_local_read",
                                   "rpath.setdata_local", "os.getuid", "os.listdir", "os.name",
                                   "Hardlink.initialize_dictionaries", "platform.system",
                                   "_repo_shadow.RepoShadow.get_config"};
// These need at least the read-only level; a peer restricted to update-only is refused them, as
// the cases of AccessFollowsClassAndLevel show. A name may stand in more than one table:
// fs_abilities.single_set_globals is here and in WRITING, and listed_access() joins the two.
const char* const READING[] = {
    "backup.SourceStruct.get_source_select", "backup.SourceStruct.set_source_select", "backup.SourceStruct.get_diffs",
    "compare.DataSide.get_source_select", "compare.DataSide.compare_fast", "compare.DataSide.compare_hash",
    "compare.DataSide.compare_full", "compare.RepoSide.init_and_get_iter", "compare.RepoSide.close_rf_cache",
    "compare.RepoSide.attach_files", "compare.Verify", "fs_abilities.get_readonly_fsa",
    // Read-only too, unlike the list of the operations: listing, compare and verify need it.
    "fs_abilities.single_set_globals",
    "restore.MirrorStruct.get_increment_times", "restore.MirrorStruct.set_mirror_and_rest_times",
    "restore.MirrorStruct.set_mirror_select", "restore.MirrorStruct.initialize_rf_cache",
    "restore.MirrorStruct.close_rf_cache", "restore.MirrorStruct.get_diffs", "restore.ListChangedSince",
    "restore.ListAtTime", "_dir_shadow.ReadDirShadow.compare_full", "_dir_shadow.ReadDirShadow.compare_hash",
    "_dir_shadow.ReadDirShadow.compare_meta", "_dir_shadow.ReadDirShadow.get_diffs",
    "_dir_shadow.ReadDirShadow.get_fs_abilities", "_dir_shadow.ReadDirShadow.get_select",
    "_dir_shadow.ReadDirShadow.set_select", "_repo_shadow.RepoShadow.get_fs_abilities_readonly", "_repo_shadow.RepoShadow.init_loop",
    "_repo_shadow.RepoShadow.get_mirror_time", "_repo_shadow.RepoShadow.get_increment_times",
    "_repo_shadow.RepoShadow.set_select", "_repo_shadow.RepoShadow.finish_loop", "_repo_shadow.RepoShadow.get_diffs",
    "_repo_shadow.RepoShadow.list_files_changed_since", "_repo_shadow.RepoShadow.list_files_at_time",
    "_repo_shadow.RepoShadow.init_and_get_loop", "_repo_shadow.RepoShadow.verify"};
// Open to a peer at the update-only level but not at the read-only one. Neither of these two
// levels includes the other: update-only may ask for what is listed here and not for READING, and
// read-only the reverse.
const char* const UPDATING[] = {"VirtualFile.writetoid",
                                "log.ErrorLog.close",
                                "log.ErrorLog.isopen",
                                "log.ErrorLog.open",
                                "log.ErrorLog.write_if_open",
                                "log.Log.close_logfile_local",
                                "log.Log.open_logfile_local",
                                "statistics.record_error",
                                "backup.DestinationStruct.set_rorp_cache",
                                "backup.DestinationStruct.get_sigs",
                                "backup.DestinationStruct.patch_and_increment",
                                "fs_abilities.backup_set_globals",
                                "Main.backup_touch_curmirror_local",
                                "Main.backup_remove_curmirror_local",
                                "Main.backup_close_statistics",
                                "regress.check_pids",
                                "_repo_shadow.RepoShadow.close_statistics",
                                "_repo_shadow.RepoShadow.get_fs_abilities_readwrite",
                                "_repo_shadow.RepoShadow.get_sigs",
                                "_repo_shadow.RepoShadow.lock",
                                "_repo_shadow.RepoShadow.needs_regress",
                                "_repo_shadow.RepoShadow.apply",
                                "_repo_shadow.RepoShadow.remove_current_mirror",
                                "_repo_shadow.RepoShadow.set_config",
                                "_repo_shadow.RepoShadow.touch_current_mirror",
                                "_repo_shadow.RepoShadow.unlock"};
// The operations that need the full read-write level; update-only is not enough for them. Moving a
// name from here to another table widens who may call it, and the test passes only if the
// registration is changed in the same way.
const char* const WRITING[] = {"rpath.delete_dir_no_files",
                               "rpath.copy_reg_file",
                               "rpath.make_socket_local",
                               "rpath.RPath.fsync_local",
                               "os.chmod",
                               "os.chown",
                               "os.lchown",
                               "os.link",
                               "os.makedev",
                               "os.makedirs",
                               "os.mkdir",
                               "os.mkfifo",
                               "os.mknod",
                               "os.remove",
                               "os.rename",
                               "os.rmdir",
                               "os.symlink",
                               "os.unlink",
                               "os.utime",
                               "shutil.rmtree",
                               "backup.DestinationStruct.patch",
                               "manage.delete_earlier_than_local",
                               "fs_abilities.restore_set_globals",
                               "fs_abilities.single_set_globals",
                               "regress.Regress",
                               "restore.TargetStruct.get_initial_iter",
                               "restore.TargetStruct.patch",
                               "restore.TargetStruct.set_target_select",
                               "_repo_shadow.RepoShadow.regress",
                               "_repo_shadow.RepoShadow.remove_increments_older_than",
                               "_dir_shadow.WriteDirShadow.get_fs_abilities",
                               "_dir_shadow.WriteDirShadow.get_sigs_select",
                               "_dir_shadow.WriteDirShadow.apply",
                               "_dir_shadow.WriteDirShadow.set_select"};
// Access here hangs on the security class, not on the level: a "server" may be asked at the
// minimal level, while a "backup" is refused even at read-write.
const char* const SERVER_SETUP[] = {"log.Log.setverbosity",
                                    "log.Log.setterm_verbosity",
                                    "SetConnections.init_connection_remote",
                                    "Globals.postset_regexp_local",
                                    "Time.setprevtime_local",
                                    "user_group.init_user_mapping",
                                    "user_group.init_group_mapping",
                                    "_repo_shadow.RepoShadow.init_owners_mapping",
                                    "_dir_shadow.WriteDirShadow.init_owners_mapping",
                                    "Globals.set_api_version"};

// Builds the expected access of each operation from the tables above, as a map from its name. Each
// table is paired with the access constant of the same name, and the qualified access:: name is
// the one the registry's values are compared with.
std::map<std::string, Access> listed_access() {
  std::map<std::string, Access> listed;
  // A generic lambda, because the tables are arrays of different lengths; taken by reference they
  // keep their size, which the loop over them needs.
  auto add = [&](const auto& names, Access access) {
    // Adds to what earlier tables gave instead of replacing it, so a name in both READING and
    // WRITING ends up with the access of both, whatever the order of the calls below. For a new
    // name it starts from a default Access, which has to contribute no bits of its own.
    for (const char* name : names) listed[name] = listed[name] | access;
  };
  add(ANY_LEVEL, access::ANY_LEVEL);
  add(PATH_LEVELS, access::PATH_LEVELS);
  add(READING, access::READING);
  add(UPDATING, access::UPDATING);
  add(WRITING, access::WRITING);
  add(SERVER_SETUP, access::SERVER_SETUP);
  return listed;
}

// Turns an access into words, so that a failed comparison reads "read-only" against "update-only"
// and not as two bit patterns. Several bits are joined with commas in the order of the table
// below, and no bits at all give "this process only". A new access bit needs a row here, or the
// comparisons by text would not notice it.
std::string access_text(Access a) {
  std::string out;
  const std::pair<unsigned, const char*> bits[] = {{Access::minimal, "minimal"},
                                                   {Access::read_only, "read-only"},
                                                   {Access::update_only, "update-only"},
                                                   {Access::read_write, "read-write"},
                                                   {Access::server_setup, "server set-up"}};
  for (const auto& [bit, name] : bits)
    if (a.bits & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  return out.empty() ? "this process only" : out;
}

// Goes from the registry to the tables, so each registered operation is judged. A name that is in
// a table but not registered is not reported here; the two tests at the end look for missing
// registrations.
TEST(RemoteOperationsTest, EveryRegisteredOperationHasItsListedAccess) {
  const auto listed = listed_access();
  std::size_t engine_operations = 0;
  for (const auto& [name, op] : remote_operations().operations()) {
    auto it = listed.find(name);
    // An operation without a table entry must be closed to peers. Registering a new one with wider
    // access therefore fails until it is entered in the table that matches.
    if (it == listed.end()) {
      // Operations of the tests themselves, never for a peer.
      EXPECT_EQ(access_text(op.access), access_text(access::LOCAL)) << name;
      continue;
    }
    ++engine_operations;
    EXPECT_EQ(access_text(op.access), access_text(it->second)) << name;
  }
  // A lower bound, so the test can't pass on a registry that is empty or nearly so, where the loop
  // would have little or nothing to compare.
  EXPECT_GT(engine_operations, 40u);
}

TEST(RemoteOperationsTest, AccessFollowsClassAndLevel) {
  // Each row is one decision of allows(): the access an operation has, the security class and
  // level in force, and the expected answer. Mostly the rows come in pairs around a boundary, such
  // as UPDATING refused at read-only and granted at update-only. The class is optional because an
  // action may have none, as the complete action does, and reading is still possible then.
  const struct {
    Access access;
    std::optional<std::string> sec_class;
    std::string level;
    bool allowed;
  } cases[] = {
      {access::ANY_LEVEL, "backup", "minimal", true},
      {access::PATH_LEVELS, "backup", "minimal", false},
      {access::PATH_LEVELS, "validate", "update-only", true},
      {access::READING, "backup", "update-only", false},
      {access::READING, std::nullopt, "read-only", true},
      {access::UPDATING, "server", "read-only", false},
      {access::UPDATING, "server", "update-only", true},
      {access::WRITING, "restore", "update-only", false},
      {access::WRITING, "restore", "read-write", true},
      {access::SERVER_SETUP, "server", "minimal", true},
      {access::SERVER_SETUP, "backup", "read-write", false},
      {access::LOCAL, "server", "read-write", false},
  };
  // The message spells out access, class and level, with "none" for a missing class, as a bare
  // true or false would not tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(c.access.allows(c.sec_class, c.level), c.allowed)
        << access_text(c.access) << " " << c.sec_class.value_or("none") << " " << c.level;
}

// Catches a misspelt or unregistered operation name at test time; otherwise it would show only
// when one process asks another for it.
TEST(RemoteOperationsTest, EveryOperationTheCodeSendsIsRegistered) {
  const auto names = operation_names_in_code();
  EXPECT_GT(names.size(), 40u);  // the scan found the code
  // Checks all names before ending, and names the file where each missing one was found.
  for (const auto& [name, file] : names)
    EXPECT_TRUE(remote_operations().contains(name)) << name << " (in " << file << ") is not registered";
}

// The reverse side of the check on sent names: whatever vetting would let a peer ask for must
// exist, at each of the four levels.
TEST(RemoteOperationsTest, EveryOperationVettingAllowsIsRegistered) {
  for (const char* level : {security::MINIMAL, security::READ_ONLY, security::UPDATE_ONLY, security::READ_WRITE}) {
    // The level is kept as state of the security module, which allowed_requests() reads, so it has
    // to be set anew before each query. The class is "server" throughout; requests allowed only to
    // other classes are not covered.
    security::initialize("server", {}, level);
    for (const auto& name : security::allowed_requests())
      EXPECT_TRUE(remote_operations().contains(name)) << name << " is allowed at " << level << " but not registered";
  }
  // Sets the state again without naming a level, so that tests running later in the same process
  // don't inherit the read-write level of the last round.
  security::initialize("server", {});
}

}  // namespace
}  // namespace vantrel::engine
