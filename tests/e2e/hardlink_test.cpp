// Hard-linked files with the real binary: names of one inode are stored as one inode of as
// many names in the mirror, their metadata records carry the link fields, restores recreate
// the links, verification uses the group's digest; changes of the link structure count as
// changes; --no-hard-links stores copies. Locally at both API levels and over a real sshd.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "sshd.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr long T1 = 1600000000, T2 = 1600086400;

struct stat stat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "no " << path;
  return st;
}

// The fields of each record of the metadata snapshot written at t: path → field → value.
using Records = std::map<std::string, std::map<std::string, std::string>>;
Records metadata(const std::string& repo, long t) {
  const std::string file = repo + "/tarnwick-data/mirror_metadata." + utc_time_string(t) + ".snapshot.gz";
  RunResult r = run_program("/bin/gunzip", {"-c", file});
  EXPECT_EQ(r.status, 0) << file << r.err;
  Records out;
  std::string current;
  std::size_t pos = 0;
  while (pos < r.out.size()) {
    std::size_t end = r.out.find('\n', pos);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("File ")) {
      current = line.substr(5);
      out[current];
    } else if (line.starts_with("  ")) {
      const std::size_t space = line.find(' ', 2);
      out[current][line.substr(2, space - 2)] = line.substr(space + 1);
    }
  }
  return out;
}

class HardlinkTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "src/sub"); }

  RunResult engine(std::vector<std::string> args, int api) { return run_engine(dir_.path(), std::move(args), api); }

  void backup(long t, const std::string& repo, int api, std::vector<std::string> pre = {},
              std::vector<std::string> sub = {}) {
    pre.insert(pre.end(), {"--current-time", std::to_string(t), "backup"});
    pre.insert(pre.end(), sub.begin(), sub.end());
    pre.insert(pre.end(), {dir_ / "src", repo});
    RunResult r = engine(pre, api);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Traceback")));
  }

  void write(const std::string& rel, const std::string& content) {
    write_file(dir_ / ("src/" + rel), content);
    set_mtime(dir_ / ("src/" + rel), 1500000000);
  }
  void link(const std::string& existing, const std::string& rel) {
    fs::create_hard_link(dir_ / ("src/" + existing), dir_ / ("src/" + rel));
  }
  // Directory times are kept by the backup; fixed ones keep trees comparable.
  void fix_dir_times() {
    set_mtime(dir_ / "src/sub", 1400000000);
    set_mtime(dir_ / "src", 1400000000);
  }

  // The names under root are one inode with as many links as names.
  static void expect_one_inode(const std::string& root, const std::vector<std::string>& names) {
    SCOPED_TRACE(root);
    const struct stat first = stat_of(root + "/" + names[0]);
    EXPECT_EQ(first.st_nlink, names.size());
    for (const auto& n : names) EXPECT_EQ(stat_of(root + "/" + n).st_ino, first.st_ino) << n;
  }

  // The metadata records of names carry the link count and the source's inode and device.
  void expect_link_fields(const Records& meta, const std::vector<std::string>& names) {
    const struct stat src = stat_of(dir_ / ("src/" + names[0]));
    for (const auto& n : names) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(meta.count(n));
      const auto& rec = meta.at(n);
      EXPECT_EQ(rec.count("NumHardLinks") ? rec.at("NumHardLinks") : "", std::to_string(names.size()));
      EXPECT_EQ(rec.count("Inode") ? rec.at("Inode") : "", std::to_string(src.st_ino));
      EXPECT_EQ(rec.count("DeviceLoc") ? rec.at("DeviceLoc") : "", std::to_string(src.st_dev));
      EXPECT_EQ(rec.count("SHA1Digest") ? rec.at("SHA1Digest") : "", meta.at(names[0]).at("SHA1Digest"));
    }
  }

  void expect_verified(const std::string& repo, int api) {
    RunResult r = engine({"verify", repo}, api);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("All files verified successfully"));
  }

  TempDir dir_;
};

TEST_P(HardlinkTest, ThreeNamesOfOneInodeStayOneInode) {
  const int api = GetParam();
  const std::string repo = dir_ / "repo";
  write("a", "the content of the group");
  link("a", "b");
  link("a", "sub/c");
  write("single", "alone");
  fix_dir_times();
  ASSERT_NO_FATAL_FAILURE(backup(T1, repo, api));
  const Tree first_state = tree_of(dir_ / "src");
  expect_one_inode(repo, {"a", "b", "sub/c"});
  Records meta = metadata(repo, T1);
  expect_link_fields(meta, {"a", "b", "sub/c"});
  EXPECT_FALSE(meta.at("single").count("NumHardLinks"));
  EXPECT_FALSE(meta.at("single").count("Inode"));

  RunResult r = engine({"restore", repo, dir_ / "out"}, api);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_one_inode(dir_ / "out", {"a", "b", "sub/c"});
  EXPECT_EQ(tree_of(dir_ / "out"), first_state);
  expect_verified(repo, api);
  r = engine({"compare", "--method", "hash", dir_ / "src", repo}, api);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // The first name goes: the name now first takes over the group and its digest.
  fs::remove(dir_ / "src/a");
  fix_dir_times();
  ASSERT_NO_FATAL_FAILURE(backup(T2, repo, api));
  EXPECT_FALSE(fs::exists(repo + "/a"));
  expect_one_inode(repo, {"b", "sub/c"});
  meta = metadata(repo, T2);
  expect_link_fields(meta, {"b", "sub/c"});
  expect_verified(repo, api);

  // The earlier session comes back with its three names.
  r = engine({"restore", "--at", utc_time_string(T1), repo, dir_ / "old"}, api);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_one_inode(dir_ / "old", {"a", "b", "sub/c"});
  EXPECT_EQ(tree_of(dir_ / "old"), first_state);
}

TEST_P(HardlinkTest, ChangesOfTheLinkStructureCountAsChanges) {
  const int api = GetParam();
  const std::string repo = dir_ / "repo";
  write("x", "gets a second name");
  write("p", "p's content");
  write("q", "q's own content");
  write("r", "r's content");
  link("r", "sub/r2");
  write("s", "s's own content");
  fix_dir_times();
  ASSERT_NO_FATAL_FAILURE(backup(T1, repo, api));
  const Tree before = tree_of(dir_ / "src");

  link("x", "sub/y");        // one link becomes two
  fs::remove(dir_ / "src/q");
  link("p", "q");            // two separate files become one group
  fs::remove(dir_ / "src/sub/r2");
  fs::remove(dir_ / "src/s");
  link("r", "s");            // a file joins a group in place of a name that went
  fix_dir_times();
  ASSERT_NO_FATAL_FAILURE(backup(T2, repo, api));
  expect_one_inode(repo, {"x", "sub/y"});
  expect_one_inode(repo, {"p", "q"});
  // An entry taken as unchanged would keep its old single-link record.
  const Records meta = metadata(repo, T2);
  expect_link_fields(meta, {"x", "sub/y"});
  expect_link_fields(meta, {"p", "q"});
  expect_one_inode(repo, {"r", "s"});
  expect_link_fields(meta, {"r", "s"});
  EXPECT_EQ(tree_of(repo), tree_of(dir_ / "src"));
  expect_verified(repo, api);

  RunResult r = engine({"restore", "--at", utc_time_string(T1), repo, dir_ / "old"}, api);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(dir_ / "old"), before);
  expect_one_inode(dir_ / "old", {"r", "sub/r2"});
  for (const char* n : {"x", "p", "q", "s"}) EXPECT_EQ(stat_of(dir_ / ("old/" + std::string(n))).st_nlink, 1u) << n;
}

TEST_P(HardlinkTest, NoHardLinksStoresCopies) {
  const int api = GetParam();
  const std::string repo = dir_ / "repo";
  write("a", "copied, not linked");
  link("a", "sub/b");
  fix_dir_times();
  ASSERT_NO_FATAL_FAILURE(backup(T1, repo, api, {}, {"--no-hard-links"}));
  EXPECT_NE(stat_of(repo + "/a").st_ino, stat_of(repo + "/sub/b").st_ino);
  EXPECT_EQ(stat_of(repo + "/a").st_nlink, 1u);
  const Records meta = metadata(repo, T1);
  for (const char* n : {"a", "sub/b"})
    for (const char* field : {"NumHardLinks", "Inode", "DeviceLoc"}) EXPECT_FALSE(meta.at(n).count(field)) << n << field;
  RunResult r = engine({"restore", repo, dir_ / "out"}, api);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / "out/sub/b"), "copied, not linked");
  EXPECT_EQ(stat_of(dir_ / "out/a").st_nlink, 1u);
  expect_verified(repo, api);
}

INSTANTIATE_TEST_SUITE_P(ApiLevels, HardlinkTest, ::testing::Values(200, 201),
                         [](const auto& info) { return "Api" + std::to_string(info.param); });

class HardlinkSpillTest : public HardlinkTest {};

// More groups than the index keeps in memory whose other names lie outside the tree: the
// index spills them, and a group that spans the whole walk is still one inode everywhere.
TEST_F(HardlinkSpillTest, AGroupSpanningTheTreeSurvivesManyGroupsLeavingIt) {
  const int api = 201;  // the index is the same at both levels
  const std::vector<std::string> fast{"--no-fsync"};
  const std::string repo = dir_ / "repo";
  fs::create_directories(dir_ / "outside");
  fs::create_directories(dir_ / "src/m");
  fs::create_directories(dir_ / "src/z");
  write("a_first", "spans the walk");
  for (int i = 0; i < 12000; ++i) {
    const std::string name = "m/f" + std::to_string(i);
    write_file(dir_ / ("src/" + name), std::to_string(i));
    fs::create_hard_link(dir_ / ("src/" + name), dir_ / ("outside/" + std::to_string(i)));
  }
  link("a_first", "z/last");
  fix_dir_times();
  ASSERT_NO_FATAL_FAILURE(backup(T1, repo, api, fast));
  expect_one_inode(repo, {"a_first", "z/last"});
  expect_link_fields(metadata(repo, T1), {"a_first", "z/last"});
  expect_verified(repo, api);

  write("a_first", "changed in the second session");
  ASSERT_NO_FATAL_FAILURE(backup(T2, repo, api, fast));
  expect_one_inode(repo, {"a_first", "z/last"});
  for (const auto& [at, content] : {std::pair{T1, "spans the walk"}, std::pair{T2, "changed in the second session"}}) {
    const std::string out = dir_ / ("out" + std::to_string(at));
    RunResult r = engine({"restore", "--at", utc_time_string(at), repo, out}, api);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_one_inode(out, {"a_first", "z/last"});
    EXPECT_EQ(read_file(out + "/z/last"), content);
    EXPECT_EQ(read_file(out + "/m/f11999"), "11999");
  }
  RunResult r = engine({"compare", "--method", "hash", dir_ / "src", repo}, api);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

class HardlinkSshTest : public HardlinkTest {};

// A remote repository: links made and recreated by the far side; --no-hard-links reaches it.
TEST_F(HardlinkSshTest, BackupAndRestoreAtBothApiLevels) {
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
    GTEST_SKIP() << "no sshd on this machine: " << reason;
  SshServer server;
  write("a", "linked over the wire");
  link("a", "b");
  link("a", "sub/c");
  fix_dir_times();
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    const std::string schema =
        server.remote_schema(SchemaPlaceholder::percent_s, "--api-version " + std::to_string(api) + " server");
    const std::string local = dir_ / ("remote" + std::to_string(api));
    const std::string remote = std::string(HOST_ALIAS) + "::" + local;
    ASSERT_NO_FATAL_FAILURE(backup(T1, remote, api, {"--remote-schema", schema}));
    expect_one_inode(local, {"a", "b", "sub/c"});
    expect_link_fields(metadata(local, T1), {"a", "b", "sub/c"});
    const std::string out = dir_ / ("out" + std::to_string(api));
    RunResult r = engine({"--remote-schema", schema, "restore", remote, out}, api);
    ASSERT_EQ(r.status, 0) << r.err << server.log();
    expect_one_inode(out, {"a", "b", "sub/c"});

    const std::string copies = dir_ / ("copies" + std::to_string(api));
    ASSERT_NO_FATAL_FAILURE(
        backup(T1, std::string(HOST_ALIAS) + "::" + copies, api, {"--remote-schema", schema}, {"--no-hard-links"}));
    EXPECT_EQ(stat_of(copies + "/a").st_nlink, 1u);
    EXPECT_FALSE(metadata(copies, T1).at("b").count("NumHardLinks"));
  }
}

}  // namespace
}  // namespace vantrel::testing
