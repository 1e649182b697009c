// The compare and verify actions with the real binary: locally and over a real sshd, the
// report lines and their YAML form, the exit codes, and a mirror file altered on disk.
#include <fcntl.h>
#include <sys/stat.h>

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

// Time of the first backup session, passed as --current-time. It lies after the file times
// (1500000000) and folder times (1400000000) used below.
constexpr long T1 = 1600000000;

// Sets access and modification time to a whole second; a symbolic link is changed itself, not its
// target.
void set_mtime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Builds a small source tree with fixed times, so that a comparison reports what a test changed
// and nothing that depends on when it ran.
class CompareVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "src/sub");
    write("same", "unchanged");
    write("sub/edit", std::string(5000, 'e'));
    fix_dir_times();
  }

  void write(const std::string& rel, const std::string& content) {
    write_file(dir_ / ("src/" + rel), content);
    // The same time on each write makes a rewritten file of equal size look untouched to a
    // comparison of metadata.
    set_mtime(dir_ / ("src/" + rel), 1500000000);
  }
  // Creating a file renews the time of its folder, so this has to come after the last write.
  void fix_dir_times() {
    set_mtime(dir_ / "src/sub", 1400000000);
    set_mtime(dir_ / "src", 1400000000);
  }
  // A same-size edit of sub/edit (time kept) and a new file.
  void change_source() {
    std::string edited(5000, 'e');
    // One byte of 5000 differs, while size and time stay the same: only a method that looks at the
    // content can notice.
    edited[100] = 'X';
    write("sub/edit", edited);
    write("new", "new file");
    fix_dir_times();
  }

  RunResult engine(std::vector<std::string> args, int api = 201) { return run_engine(dir_.path(), std::move(args), api); }

  TempDir dir_;
};

TEST_F(CompareVerifyTest, LocalRepository) {
  const std::string src = dir_ / "src", repo = dir_ / "repo";
  ASSERT_EQ(engine({"--current-time", std::to_string(T1), "backup", src, repo}).status, 0);
  // On an unchanged tree the three methods must agree, which makes their differing answers below
  // meaningful.
  for (const char* method : {"meta", "hash", "full"}) {
    RunResult r = engine({"compare", "--method", method, src, repo});
    EXPECT_EQ(r.status, 0) << method << r.err;
    EXPECT_THAT(r.out, HasSubstr("No changes found. Directory matches backup data")) << method;
  }

  change_source();
  RunResult r = engine({"compare", "--method", "full", src, repo});
  EXPECT_EQ(r.status, 8) << r.err;
  EXPECT_EQ(r.out, "new: new\nmetadata the same, data changed: sub/edit\n");
  EXPECT_THAT(r.err, HasSubstr("WARNING: Directory has 2 file differences to backup"));
  // Without --method the edit goes unnoticed and just the new file is reported.
  r = engine({"compare", src, repo});
  EXPECT_EQ(r.out, "new: new\n");
  r = engine({"--parsable-output", "compare", "--method", "hash", src, repo});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out,
            "---\n- reason: new\n  path: new\n- reason: metadata the same, data changed\n  path: sub/edit\n...\n");
  r = engine({"compare", "--at", "not a time", src, repo});
  // 1 stands for a comparison that could not be made, as opposed to 8 for one that found
  // differences.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Action compare failed on step setup"));

  r = engine({"verify", repo});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("All files verified successfully"));
  // Alters the stored copy at equal size; verify finds it by computing the digest again.
  write_file(dir_ / "repo/sub/edit", std::string(5000, 'z'));
  r = engine({"verify", repo});
  EXPECT_EQ(r.status, 4);
  EXPECT_THAT(r.err, HasSubstr("Computed SHA1 digest of file sub/edit '"));
  EXPECT_THAT(r.err, Not(HasSubstr("file same")));
  EXPECT_THAT(r.err, HasSubstr("Verification found 1 potentially corrupted files"));
}

TEST_F(CompareVerifyTest, OverSsh) {
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
    GTEST_SKIP() << "no sshd on this machine: " << reason;
  SshServer server;
  const std::string src = dir_ / "src";
  // The level is given to both ends, in the server's command line and to the local engine, and
  // each level gets its own repository.
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    const std::string name = "remote" + std::to_string(api);
    const std::string repo = std::string(HOST_ALIAS) + "::" + dir_ / name;
    const std::string schema =
        server.remote_schema(SchemaPlaceholder::percent_s, "--api-version " + std::to_string(api) + " server");
    RunResult r = engine({"--remote-schema", schema, "--current-time", std::to_string(T1), "backup", src, repo}, api);
    ASSERT_EQ(r.status, 0) << r.err << server.log();
    r = engine({"--remote-schema", schema, "compare", "--method", "full", src, repo}, api);
    EXPECT_EQ(r.status, 0) << r.err;

    change_source();
    for (const char* method : {"hash", "full"}) {
      r = engine({"--remote-schema", schema, "compare", "--method", method, src, repo}, api);
      EXPECT_EQ(r.status, 8) << method << r.err;
      EXPECT_EQ(r.out, "new: new\nmetadata the same, data changed: sub/edit\n") << method;
    }
    r = engine({"--remote-schema", schema, "verify", repo}, api);
    // The source has changed by now, but verify checks the repository against its own records and
    // is content.
    EXPECT_EQ(r.status, 0) << r.err;
    write_file(dir_ / (name + "/sub/edit"), std::string(5000, 'z'));
    r = engine({"--remote-schema", schema, "verify", repo}, api);
    EXPECT_EQ(r.status, 4) << r.err;  // the same at both levels
    // (The server wraps its own lines.)
    EXPECT_THAT(r.err, HasSubstr("Computed SHA1 digest of file sub/edit"));
    EXPECT_THAT(r.err, HasSubstr("Verification found 1 potentially corrupted files"));

    fs::remove(dir_ / "src/new");  // the source as it was, for the next round
    // Rewrites the edited file and resets the times, but would not delete an extra file, hence the
    // removal before it.
    SetUp();
  }
}

}  // namespace
}  // namespace vantrel::testing
