// Repositories on volumes that cannot hold every name of the source, with the real binary
// and a real FUSE volume: the probe of the repository's file system sees that it folds
// case and refuses Windows' characters, the set of characters to quote is chosen and kept
// with the repository, and every name comes back exactly from every session at both API
// levels; a set changed by hand afterwards is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "casefold_mount.h"
#include "process.h"
#include "sshd.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(VolumesTest, ACaseFoldingVolumeGetsAQuotingSet) {
  if (std::string reason = CasefoldMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  TempDir dir;
  // The engine writes through volume.path(), while the test looks at the stored files through
  // volume.backing(), where the names appear as the volume holds them.
  CasefoldMount volume(dir.path());
  fs::create_directories(dir / "src");
  // These two names differ in case alone. They can both exist because the source lies beside the
  // volume, not on it.
  write_file(dir / "src/Photo.JPG", "upper");
  write_file(dir / "src/photo.jpg", "lower");
  RunResult r = run_engine(dir.path(), {"-v", "5", "backup", dir / "src", volume.path() + "/repo"}, 201);
  // The text must match down to the column padding. Both streams are searched, so it does not
  // matter which one carries the verbose report.
  EXPECT_THAT(r.out + r.err, HasSubstr("Case sensitivity                             Off"));
  const std::string set = read_file(volume.backing() + "/repo/tarnwick-data/chars_to_quote");
  // "A-Z" is looked for as a range, and the C++ literal "\\\\" means two backslashes in the stored
  // set. The semicolon belongs to the set because it introduces each quoted character.
  for (const char* quoted : {"A-Z", ":", "\\\\", "|", "?", "*", "<", ">", "\"", ";"})
    EXPECT_THAT(set, HasSubstr(quoted)) << set;
}

// Seconds since the epoch for the first backup. Session i runs at T0 + i * 3600, so the second is
// at 1600003600 and the third at 1600007200, and a restore names the same instants.
constexpr long T0 = 1600000000;

// Names a Windows-like volume cannot hold as they are, changed over three sessions.
void change_tree(const std::string& src, int session) {
  // Stamps each written file with the session's own time: Photo.JPG moves from 1500000000 to
  // 1500000001 in session 1, while files left alone keep their earlier stamp.
  auto put = [&](const std::string& rel, const std::string& content) {
    write_file(src + "/" + rel, content);
    set_mtime(src + "/" + rel, 1500000000 + session);
  };
  // The sessions build on each other and must be applied in order to the same directory: session 1
  // removes a file made in session 0, and session 2 brings that name back.
  switch (session) {
    case 0:
      fs::create_directories(src + "/Dir/Sub");
      fs::create_directories(src + "/dir");
      put("Photo.JPG", "upper");
      put("photo.jpg", "lower");
      put("a:b", "colon");
      put("what?*|<>\"\\", "every refused character");
      put("trail.", "trailing period");
      put("space ", "trailing space");
      put("con", "device name");
      put("aux.txt", "device name with an extension");
      put("semi;colon", "the quoting character");
      put("Dir/Sub/README", "deep");
      put("dir/readme", "other case");
      break;
    case 1:
      put("Photo.JPG", "upper, changed");
      fs::remove(src + "/photo.jpg");
      put("Dir/Sub/NUL", "device name below");
      put("new:file.", "new in the second session");
      break;
    case 2:
      put("photo.jpg", "lower again");
      fs::remove(src + "/a:b");
      // The folder has to go first, because the next step writes a regular file under the same
      // name.
      fs::remove_all(src + "/dir");
      put("dir", "a folder that became a file");
      put("semi;colon", "changed");
      break;
  }
  // Comes last, since creating or removing entries directly in src resets its modification time to
  // the present.
  set_mtime(src, 1500000000 + session);
}

TEST(VolumesTest, EveryNameComesBackFromEverySessionAtBothApiLevels) {
  if (std::string reason = CasefoldMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    TempDir dir;
    // A new directory and volume for each API level, so neither the repository nor the source
    // carries over from the other pass.
    CasefoldMount volume(dir.path());
    const std::string src = dir / "src", repo = volume.path() + "/repo";
    fs::create_directories(src);
    std::vector<Tree> kept;
    for (int i = 0; i < 3; ++i) {
      change_tree(src, i);
      RunResult r = run_engine(dir.path(), {"--current-time", std::to_string(T0 + i * 3600), "backup", src, repo}, api);
      ASSERT_EQ(r.status, 0) << r.err;
      // The snapshot is taken before the next change_tree call alters src in place; it is what the
      // restore of this session is measured against.
      kept.push_back(tree_of(src));
    }
    for (int i = 0; i < 3; ++i) {
      // Each session is restored to a directory of its own beside the source, where names that
      // differ in case can coexist.
      const std::string target = dir / ("out" + std::to_string(i));
      RunResult r = run_engine(dir.path(), {"restore", "--at", utc_time_string(T0 + i * 3600), repo, target}, api);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(tree_of(target), kept[i]) << "session " << i;
    }
    RunResult r = run_engine(dir.path(), {"verify", repo}, api);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The source has not changed since the last backup, so comparing it with the repository must
    // report no difference.
    r = run_engine(dir.path(), {"compare", src, repo}, api);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Listing the first session matters for "a:b", which session 2 deleted. The names must appear
    // as in the source, not in their quoted form.
    r = run_engine(dir.path(), {"list", "files", "--at", utc_time_string(T0), repo}, api);
    EXPECT_THAT(r.out, HasSubstr("what?*|<>\"\\"));
    EXPECT_THAT(r.out, HasSubstr("a:b"));
    // What the volume holds: quoted names, none of them refused.
    EXPECT_TRUE(fs::exists(volume.backing() + "/repo/;080hoto.;074;080;071"));
    // A quoted character becomes a semicolon and its three-digit decimal code: "P" is ;080 and ";"
    // itself is ;059. Quoting the semicolon too keeps a source name that contains one from being
    // read as a quoted character.
    EXPECT_TRUE(fs::exists(volume.backing() + "/repo/semi;059colon"));
  }
}

TEST(VolumesTest, ARemoteRepositoryOnSuchAVolumeOverSsh) {
  if (std::string reason = CasefoldMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  SshServer server;
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    TempDir dir;
    CasefoldMount volume(dir.path());
    const std::string src = dir / "src";
    // The remote end runs on this same machine, so the volume's local path is valid there, and the
    // stored names can be checked directly afterwards.
    const std::string repo = std::string(HOST_ALIAS) + "::" + volume.path() + "/repo";
    // The API level is passed to the remote command as well as to the local engine, so that both
    // ends run at the same one. These options go ahead of the action in each call.
    const std::vector<std::string> remote = {
        "--remote-schema",
        server.remote_schema(SchemaPlaceholder::percent_s, "--api-version " + std::to_string(api) + " server")};
    fs::create_directories(src);
    std::vector<Tree> kept;
    for (int i = 0; i < 2; ++i) {
      change_tree(src, i);
      std::vector<std::string> args = remote;
      args.insert(args.end(), {"--current-time", std::to_string(T0 + i * 3600), "backup", src, repo});
      RunResult r = run_engine(dir.path(), args, api);
      ASSERT_EQ(r.status, 0) << r.err << server.log();
      kept.push_back(tree_of(src));
    }
    for (int i = 0; i < 2; ++i) {
      const std::string target = dir / ("out" + std::to_string(i));
      std::vector<std::string> args = remote;
      args.insert(args.end(), {"restore", "--at", utc_time_string(T0 + i * 3600), repo, target});
      RunResult r = run_engine(dir.path(), args, api);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(tree_of(target), kept[i]) << "session " << i;
    }
    // ":" has code 58, giving "a;058b". The file is still in the source here, as just sessions 0
    // and 1 are run and session 2 is the one that deletes it.
    EXPECT_TRUE(fs::exists(volume.backing() + "/repo/a;058b"));
  }
}

TEST(VolumesTest, AQuotingSetChangedByHandIsRefusedAndNothingRewritten) {
  if (std::string reason = CasefoldMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  TempDir dir;
  CasefoldMount volume(dir.path());
  const std::string src = dir / "src", repo = volume.path() + "/repo";
  fs::create_directories(src);
  change_tree(src, 0);
  RunResult r = run_engine(dir.path(), {"--current-time", std::to_string(T0), "backup", src, repo}, 201);
  ASSERT_EQ(r.status, 0) << r.err;
  // Written beneath the mount, in place of the set the first backup stored. It still covers upper
  // case and the semicolon, but no longer the colon or the other refused characters.
  write_file(volume.backing() + "/repo/tarnwick-data/chars_to_quote", "A-Z;");
  // Taken after the edit, so the changed set is part of the expected state and a backup that put
  // the old one back would be noticed.
  const Tree before = tree_of(volume.backing() + "/repo");
  // Gives the second backup real changes to store; an unchanged source might leave the repository
  // alike even if the backup went ahead.
  change_tree(src, 1);
  r = run_engine(dir.path(), {"--current-time", std::to_string(T0 + 3600), "backup", src, repo}, 201);
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("would need to be migrated from old quoting chars 'A-Z;'"));
  Tree after = tree_of(volume.backing() + "/repo");
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace vantrel::testing
