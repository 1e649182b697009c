// Owners of written files with the real binary: the stored name decides the id by default,
// mapping files translate names and ids, --preserve-numerical-ids keeps the ids; the maps
// apply to the mirror at backup, to the target at restore (also a remote one over a real
// sshd, at both API levels) and to the named entries of ACLs; a mapping file that cannot be
// used ends the session before anything is written.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "sshd.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr long T0 = 1600000000;

std::pair<uid_t, gid_t> owner_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}

class OwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners are only changed by root";
    fs::create_directories(dir_ / "src");
    // daemon 1, bin 2, nobody/nogroup 65534 on Debian; 4242 has no name.
    write_file(dir_ / "src/named", "owned by daemon:bin");
    ASSERT_EQ(::chown((dir_ / "src/named").c_str(), 1, 2), 0);
    write_file(dir_ / "src/unnamed", "owned by ids without names");
    ASSERT_EQ(::chown((dir_ / "src/unnamed").c_str(), 4242, 4343), 0);
  }

  RunResult engine(std::vector<std::string> args, int api = 201) { return run_engine(dir_.path(), std::move(args), api); }

  void backup(const std::string& repo, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"--current-time", std::to_string(T0), "backup"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {dir_ / "src", repo});
    RunResult r = engine(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  RunResult restore(const std::string& repo, const std::string& target, std::vector<std::string> options = {},
                    int api = 201, std::vector<std::string> pre = {}) {
    std::vector<std::string> args = pre;
    args.push_back("restore");
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {repo, target});
    return engine(args, api);
  }

  std::string map_file(const std::string& name, const std::string& text) {
    write_file(dir_ / name, text);
    return dir_ / name;
  }

  TempDir dir_;
};

// The metadata of the latest session with one line replaced (a repository made elsewhere).
void edit_metadata(const std::string& repo, const std::string& from, const std::string& to) {
  for (auto& e : fs::directory_iterator(repo + "/tarnwick-data")) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("mirror_metadata.") || !name.ends_with(".snapshot.gz")) continue;
    const std::string plain = e.path().string().substr(0, e.path().string().size() - 3);
    ASSERT_EQ(run_program("/bin/gunzip", {e.path().string()}).status, 0);
    std::string text = read_file(plain);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    write_file(plain, text);
    ASSERT_EQ(run_program("/bin/gzip", {plain}).status, 0);
  }
}

TEST_F(OwnersTest, RestoreMapsByNameByFileOrByNumber) {
  const std::string repo = dir_ / "repo";
  ASSERT_NO_FATAL_FAILURE(backup(repo));
  // As if made on a machine where the file's owner was called "bin" with id 1.
  ASSERT_NO_FATAL_FAILURE(edit_metadata(repo, "Uname daemon", "Uname bin"));
  const std::string users = map_file("users.map", "  bin:nobody \n\n4242:daemon\n");
  const std::string groups = map_file("groups.map", "bin:daemon\n");

  const struct {
    const char* name;
    std::vector<std::string> options;
    std::pair<uid_t, gid_t> named, unnamed;
  } cases[] = {
      {"default: the stored name's id here, else the stored id", {}, {2, 2}, {4242, 4343}},
      {"numerical: the stored ids", {"--preserve-numerical-ids"}, {1, 2}, {4242, 4343}},
      {"mapping files: names and ids translated, the rest by name or id",
       {"--user-mapping-file", users, "--group-mapping-file", groups},
       {65534, 1},
       {1, 4343}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string target = dir_ / ("out" + std::to_string(n++));
    RunResult r = restore(repo, target, c.options);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(owner_of(target + "/named"), c.named) << c.name;
    EXPECT_EQ(owner_of(target + "/unnamed"), c.unnamed) << c.name;
    EXPECT_EQ(read_file(target + "/named"), "owned by daemon:bin");
  }
}

TEST_F(OwnersTest, BackupMapsTheMirrorAndAclEntries) {
  ASSERT_EQ(run_program("/bin/sh", {"-c", "setfacl -m u:daemon:r--,u:4242:r--,g:bin:r-- " + dir_ / "src/named"}).status,
            0);
  const std::string repo = dir_ / "repo";
  const std::string users = map_file("users.map", "daemon:nobody\n");
  ASSERT_NO_FATAL_FAILURE(backup(repo, {"--user-mapping-file", users}));
  // The mirror's copy belongs to the mapped user; the record keeps the source's owner.
  EXPECT_EQ(owner_of(repo + "/named"), (std::pair<uid_t, gid_t>{65534, 2}));
  const std::string target = dir_ / "out";
  RunResult r = restore(repo, target, {"--user-mapping-file", users});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(owner_of(target + "/named").first, 65534u);
  // The named user entry follows the map; the entry of an id no name and no line covers
  // is dropped with a warning rather than given to whoever has that id here.
  RunResult acl = run_program("/bin/sh", {"-c", "getfacl -p -n " + target + "/named"});
  EXPECT_THAT(acl.out, HasSubstr("user:65534:r--"));
  EXPECT_THAT(acl.out, Not(HasSubstr("user:4242:")));
  EXPECT_THAT(acl.out, Not(HasSubstr("user:1:")));
  EXPECT_THAT(acl.out, HasSubstr("group:2:r--"));
  EXPECT_THAT(r.out + r.err, HasSubstr("dropping entry"));
}

TEST_F(OwnersTest, AMappingFileThatCannotBeUsedEndsTheSessionFirst) {
  const std::string repo = dir_ / "repo";
  ASSERT_NO_FATAL_FAILURE(backup(repo));
  const struct {
    const char* text;
    int status;
    const char* message;
  } cases[] = {
      {"daemon:bin\na:b:c\n", 1, "Failed parsing user/group mapping file, bad line a:b:c"},
      {"daemon:no-such-user-here\n", 1, "Cannot get id for user or group name no-such-user-here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string file = map_file("bad.map", c.text);
    const std::string target = dir_ / "never";
    RunResult r = restore(repo, target, {"--user-mapping-file", file});
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(target)) << "nothing is written";
    const std::string new_repo = dir_ / "never-repo";
    r = engine({"backup", "--user-mapping-file", file, dir_ / "src", new_repo});
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(new_repo)) << "nothing is written";
  }
  // A file that cannot be read is a usage error.
  RunResult r = restore(repo, dir_ / "never", {"--group-mapping-file", dir_ / "missing.map"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("missing.map"));
}

TEST_F(OwnersTest, ARemoteTargetGetsTheMapsAtBothApiLevels) {
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
    GTEST_SKIP() << "no sshd on this machine: " << reason;
  SshServer server;
  const std::string repo = dir_ / "repo";
  ASSERT_NO_FATAL_FAILURE(backup(repo));
  const std::string users = map_file("users.map", "daemon:nobody\n4242:bin\n");
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    const std::string schema =
        server.remote_schema(SchemaPlaceholder::percent_s, "--api-version " + std::to_string(api) + " server");
    const std::string target = dir_ / ("remote" + std::to_string(api));
    RunResult r = restore(repo, std::string(HOST_ALIAS) + "::" + target, {"--user-mapping-file", users}, api,
                          {"--remote-schema", schema});
    ASSERT_EQ(r.status, 0) << r.err << server.log();
    EXPECT_EQ(owner_of(target + "/named"), (std::pair<uid_t, gid_t>{65534, 2}));
    EXPECT_EQ(owner_of(target + "/unnamed"), (std::pair<uid_t, gid_t>{2, 4343}));
  }
}

}  // namespace
}  // namespace vantrel::testing
