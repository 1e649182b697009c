// ACLs and extended attributes with the real binary: a tree with a named-user ACL, a
// default ACL and user attributes is backed up into its session files, a change of an ACL
// alone reaches the mirror in the next session, both sessions restore exactly, and
// --no-acls --no-eas records none of it.
#include <sys/stat.h>
#include <sys/xattr.h>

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

// Each test builds one small source tree in its own temporary directory, runs the engine over it,
// and compares text dumps of ACLs and user attributes taken from the source, the mirror and the
// restored trees. The source dump is the expected value, so make_tree has to come first and the
// dump has to be taken before the source changes again. Session files are found by time: the value
// given to backup_at as --current-time is the one session_file turns into a file name. Helpers
// that return a value record failures with EXPECT and carry on, while backup_at uses ASSERT and
// needs ASSERT_NO_FATAL_FAILURE around it.
constexpr long T0 = 1600000000;
// One day later, 1600086400, so the second session gets file names of its own.
constexpr long T1 = T0 + 86400;

class EasAclsTest : public ::testing::Test {
 protected:
  std::string sh(const std::string& command) {
    RunResult r = run_program("/bin/sh", {"-c", command});
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    return r.out;
  }
  RunResult engine(std::vector<std::string> args, int api = 201) { return run_engine(dir_.path(), std::move(args), api); }
  // pre: options before the action word; a repository with "::" is remote.
  void backup_at(long t, const std::string& repo, std::vector<std::string> extra = {}, std::vector<std::string> pre = {},
                 int api = 201) {
    // The order matters: general options, then the action word, then the options of that action,
    // then source and repository.
    std::vector<std::string> args = pre;
    args.insert(args.end(), {"--current-time", std::to_string(t), "backup"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir_ / "src");
    // A plain name such as "repo" is placed under dir_; one with "::" already holds host and full
    // path and is passed as it is.
    args.push_back(repo.find("::") == std::string::npos ? dir_ / repo : repo);
    RunResult r = engine(args, api);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // The content of a session file, whether it was compressed or not.
  std::string session_file(const std::string& repo, const std::string& prefix, long t) {
    const std::string base = dir_ / (repo + "/tarnwick-data/" + prefix + "." + utc_time_string(t) + ".snapshot");
    if (fs::exists(base)) return read_file(base);
    return sh("zcat '" + base + ".gz'");
  }
  // getfacl and getfattr of every path below root in name order, names relative to it.
  std::string acls_and_eas(const std::string& root) {
    // Pruning tarnwick-data lets a mirror's dump equal that of its source. Sorting in the C locale
    // fixes the order, the owner and group lines are dropped, and base64 keeps binary values
    // printable.
    return sh("cd '" + root + "' && find . -path ./tarnwick-data -prune -o -print | LC_ALL=C sort | " +
              "while read -r p; do getfacl -p -n \"$p\" | grep -v '^# owner\\|^# group'; " +
              "getfattr -d -e base64 -m '^user\\.' \"$p\"; done");
  }

  void make_tree() {
    const std::string src = dir_ / "src";
    fs::create_directories(src + "/d");
    write_file(src + "/f", "named user");
    write_file(src + "/plain", "nothing special");
    write_file(src + "/d/x", "attributes");
    ::chmod((src + "/f").c_str(), 0640);
    // setfacl also works out a mask from the group entry and the named user: r-- and r-- give
    // mask::r--.
    sh("setfacl -m u:daemon:r-- " + src + "/f");
    // d/x already exists, so it does not inherit this default ACL and stays without an ACL record.
    // The default mask is the union of r-x and rwx, hence rwx.
    sh("setfacl -d -m u::rwx,g::r-x,o::---,u:bin:rwx " + src + "/d");
    // The explicit length is needed because the first byte is NUL; without it the string would be
    // empty. The bytes 00 01 ff are AAH/ in base64.
    const std::string bin("\0\x01\xff", 3);
    ASSERT_EQ(::setxattr((src + "/d/x").c_str(), "user.bin", bin.data(), bin.size(), 0), 0);
    ASSERT_EQ(::setxattr((src + "/d/x").c_str(), "user.note", "hello", 5, 0), 0);
    ASSERT_EQ(::setxattr((src + "/d/x").c_str(), "user.empty", "", 0, 0), 0);
    // Times are set last because creating entries updates the modification time of their
    // directory. The empty string stands for src itself and gets no slash.
    for (const char* p : {"f", "plain", "d/x", "d", ""}) set_mtime(src + (*p ? "/" : "") + p, 1500000000);
  }

  TempDir dir_;
};

TEST_F(EasAclsTest, BackedUpIntoSessionFilesUpdatedOnAnAclChangeAndRestored) {
  make_tree();
  const std::string at_t0 = acls_and_eas(dir_ / "src");
  ASSERT_NO_FATAL_FAILURE(backup_at(T0, "repo"));
  // Only d and f appear, since the other paths have nothing beyond their mode bits. The group and
  // other entries of d presume a umask of 022 when the tree is made.
  EXPECT_EQ(session_file("repo", "access_control_lists", T0),
            "# file: d\n"
            "user::rwx\ngroup::r-x\nother::r-x\n"
            "default:user::rwx\ndefault:user:bin:rwx\ndefault:group::r-x\ndefault:mask::rwx\ndefault:other::---\n"
            "# file: f\n"
            "user::rw-\nuser:daemon:r--\ngroup::r--\nmask::r--\nother::---\n");
  // The empty value is written as a bare name without "=", which keeps it apart from a missing
  // attribute.
  EXPECT_EQ(session_file("repo", "extended_attributes", T0),
            "# file: d/x\nuser.bin=0sAAH/\nuser.empty\nuser.note=0saGVsbG8=\n");
  EXPECT_EQ(acls_and_eas(dir_ / "repo"), at_t0);  // the mirror carries them too

  // Only the ACL changes: the times and content stay as they were.
  sh("setfacl -m u:bin:rw- " + dir_ / "src/f");
  set_mtime(dir_ / "src/f", 1500000000);
  const std::string at_t1 = acls_and_eas(dir_ / "src");
  // Guards the later comparisons: if both dumps were equal, a mirror that missed the change would
  // still match.
  ASSERT_NE(at_t1, at_t0);
  ASSERT_NO_FATAL_FAILURE(backup_at(T1, "repo"));
  EXPECT_THAT(session_file("repo", "access_control_lists", T1), HasSubstr("user:bin:rw-\n"));
  EXPECT_EQ(acls_and_eas(dir_ / "repo"), at_t1);
  // Each session's file stands on its own.
  EXPECT_THAT(session_file("repo", "access_control_lists", T0), Not(HasSubstr("user:bin:rw-")));

  struct Case {
    const char* at;
    const std::string& expected;
  };
  // 1600000000 is T0 as text, so this case must bring back the older ACL although the mirror
  // already holds the newer one.
  for (const Case& c : {Case{"1600000000", at_t0}, Case{"now", at_t1}}) {
    const std::string target = dir_ / (std::string("restored-") + c.at);
    RunResult r = engine({"restore", "--at", c.at, dir_ / "repo", target});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(acls_and_eas(target), c.expected) << c.at;
  }
}

TEST_F(EasAclsTest, TravelOverSshAtBothApiLevels) {
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
    GTEST_SKIP() << "no sshd on this machine: " << reason;
  SshServer server;
  make_tree();
  const std::string expected = acls_and_eas(dir_ / "src");
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    const std::string name = "remote" + std::to_string(api);
    // The server side is started with the same API version as the client, so each round tests one
    // level at both ends.
    const std::string schema =
        server.remote_schema(SchemaPlaceholder::percent_s, "--api-version " + std::to_string(api) + " server");
    ASSERT_NO_FATAL_FAILURE(
        backup_at(T0, std::string(HOST_ALIAS) + "::" + dir_ / name, {}, {"--remote-schema", schema}, api));
    EXPECT_THAT(session_file(name, "access_control_lists", T0), HasSubstr("user:daemon:r--\n"));
    EXPECT_THAT(session_file(name, "extended_attributes", T0), HasSubstr("user.bin=0sAAH/\n"));
    // The mirror was written through ssh but lies on this machine, so it can be read by its local
    // path.
    EXPECT_EQ(acls_and_eas(dir_ / name), expected);
    const std::string target = dir_ / ("restored-" + name);
    RunResult r = engine({"--remote-schema", schema, "restore", std::string(HOST_ALIAS) + "::" + dir_ / name, target}, api);
    ASSERT_EQ(r.status, 0) << r.out << r.err << server.log();
    EXPECT_EQ(acls_and_eas(target), expected);
  }
}

TEST_F(EasAclsTest, NoAclsNoEasRecordsNone) {
  make_tree();
  ASSERT_NO_FATAL_FAILURE(backup_at(T0, "repo", {"--no-acls", "--no-eas"}));
  for (const auto& e : fs::directory_iterator(dir_ / "repo/tarnwick-data")) {
    // The iterator does not descend, which is enough because session_file looks for these files
    // directly in tarnwick-data.
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("access_control_lists") || name.starts_with("extended_attributes")) << name;
  }
  EXPECT_EQ(sh("getfacl -p -n " + dir_ / "repo/f" + " | grep -c daemon || true"), "0\n");
  EXPECT_EQ(sh("getfattr -d -m '^user\\.' " + dir_ / "repo/d/x"), "");
}

}  // namespace
}  // namespace vantrel::testing
