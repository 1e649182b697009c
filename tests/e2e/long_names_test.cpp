// Names too long for the repository's file system, with the real binary: a name at the
// limit (its increments would pass it), a folder whose own increment would, names that
// pass the limit only once quoted on a case-folding volume. Each is kept in the long-name
// store, and every session comes back exactly; verify, compare and a regress agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "casefold_mount.h"
#include "process.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr long T0 = 1600000000;

const std::string AT_LIMIT(255, 'n');   // the mirror takes it; "<name>.<time>.diff.gz" does not
const std::string NEAR_LIMIT(220, 'm');
const std::string FOLDER(240, 'f');      // a folder: its own ".dir" increment does not fit
const std::string UPPER(100, 'U');       // 400 bytes once quoted on a case-folding volume
const std::string UPPER_DIR(80, 'D');    // a folder that is too long only quoted

// A file of the source tree as session writes it, its folders made.
void put_file(const std::string& src, const std::string& rel, const std::string& content, int session) {
  fs::create_directories(fs::path(src + "/" + rel).parent_path());
  write_file(src + "/" + rel, content);
  set_mtime(src + "/" + rel, 1500000000 + session);
}

void change_tree(const std::string& src, int session) {
  const auto put = [&](const std::string& rel, const std::string& content) { put_file(src, rel, content, session); };
  switch (session) {
    case 0:
      put(AT_LIMIT, "at the limit, first");
      put(FOLDER + "/" + NEAR_LIMIT, "in the long folder");
      put(FOLDER + "/short", "short name, first");
      put("plain", "plain");
      break;
    case 1:
      put(AT_LIMIT, "at the limit, second and longer");
      fs::remove(src + "/" + FOLDER + "/" + NEAR_LIMIT);
      put(FOLDER + "/short", "short name, second");
      put(NEAR_LIMIT, "near the limit, new");
      break;
    case 2:
      fs::remove(src + "/" + AT_LIMIT);
      put(NEAR_LIMIT, "near the limit, changed");
      put(FOLDER + "/" + NEAR_LIMIT, "back in the long folder");
      fs::permissions(src + "/" + FOLDER, fs::perms(0750));
      break;
  }
  set_mtime(src + "/" + FOLDER, 1500000000 + session);
  set_mtime(src, 1500000000 + session);
}

// The same over a volume that quotes upper-case letters.
void change_quoted_tree(const std::string& src, int session) {
  const auto put = [&](const std::string& rel, const std::string& content) { put_file(src, rel, content, session); };
  switch (session) {
    case 0:
      put(UPPER, "upper, first");
      put(UPPER_DIR + "/inside", "inside the quoted folder");
      put(UPPER_DIR + "/Sub/deeper", "deeper");
      put("Short", "short");
      // A later name of a file whose own name is too long: linked to the store's copy.
      fs::create_hard_link(src + "/" + UPPER, src + "/Zlink");
      break;
    case 1:
      put(UPPER, "upper, second");
      put(UPPER_DIR + "/Sub/deeper", "deeper, changed");
      put(UPPER_DIR + "/new", "new inside");
      break;
    case 2:
      fs::remove(src + "/" + UPPER);
      fs::remove_all(src + "/" + UPPER_DIR + "/Sub");
      put(UPPER_DIR + "/inside", "inside, changed");
      break;
  }
  set_mtime(src + "/" + UPPER_DIR, 1500000000 + session);
  set_mtime(src, 1500000000 + session);
}

std::vector<std::string> store_entries(const std::string& data_dir) {
  std::vector<std::string> names;
  if (!fs::exists(data_dir + "/long_filename_data")) return names;
  for (auto& e : fs::directory_iterator(data_dir + "/long_filename_data")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string metadata_text(const std::string& cwd, const std::string& data_dir) {
  std::string text;
  for (auto& e : fs::directory_iterator(data_dir)) {
    const std::string name = e.path().filename();
    if (!name.starts_with("mirror_metadata.")) continue;
    text += name.ends_with(".gz") ? run_program("/bin/gzip", {"-dc", e.path()}, RunOptions{cwd}).out : read_file(e.path());
  }
  return text;
}

pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Three sessions of change(src, i) into repo, then every session restored, verify, compare,
// and the last session rolled back by a regress. repo_on_disk is where the repository's
// files are (a volume's backing folder).
void three_sessions_and_back(const std::string& dir, const std::string& repo, const std::string& repo_on_disk,
                             void (*change)(const std::string&, int), int api,
                             const std::function<void(int)>& after_session = nullptr) {
  const std::string src = dir + "/src";
  fs::create_directories(src);
  std::vector<Tree> kept;
  for (int i = 0; i < 3; ++i) {
    change(src, i);
    RunResult r = run_engine(dir, {"--current-time", std::to_string(T0 + i * 3600), "backup", src, repo}, api);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    kept.push_back(tree_of(src));
    if (after_session) after_session(i);
  }
  for (int i = 0; i < 3; ++i) {
    const std::string target = dir + "/out" + std::to_string(i);
    RunResult r = run_engine(dir, {"restore", "--at", utc_time_string(T0 + i * 3600), repo, target}, api);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tree_of(target), kept[i]) << "session " << i;
  }
  RunResult r = run_engine(dir, {"verify", repo}, api);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = run_engine(dir, {"verify", "--at", utc_time_string(T0), repo}, api);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = run_engine(dir, {"compare", src, repo}, api);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // The last session undone: a marker of the session before, left by a dead process, and
  // the last session's statistics gone. The names are taken from the disk, in whatever form
  // the volume stores them.
  const std::string data_dir = repo_on_disk + "/tarnwick-data";
  std::vector<std::string> stats;
  for (auto& e : fs::directory_iterator(data_dir))
    if (e.path().filename().string().starts_with("session_statistics.")) stats.push_back(e.path().filename());
  std::sort(stats.begin(), stats.end());
  ASSERT_EQ(stats.size(), 3u);
  const std::string prefix = "session_statistics.";
  write_file(data_dir + "/current_mirror." + stats[1].substr(prefix.size()),
             "PID " + std::to_string(dead_pid()) + "\n");
  fs::remove(data_dir + "/" + stats[2]);
  r = run_engine(dir, {"regress", repo}, api);
  ASSERT_EQ(r.status, 2) << r.out << r.err;
  const std::string target = dir + "/after-regress";
  r = run_engine(dir, {"restore", repo, target}, api);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(target), kept[1]);
  r = run_engine(dir, {"verify", repo}, api);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(LongNamesTest, NamesAtTheLimitKeepTheirIncrementsInTheStore) {
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    TempDir dir;
    const auto listed = [&](int session) {
      if (session != 2) return;
      // The listing of one file finds its increments in the store: new in the second session,
      // changed in the third.
      RunResult r = run_engine(dir.path(), {"list", "increments", dir / ("repo/" + NEAR_LIMIT)}, api);
      EXPECT_THAT(r.out, HasSubstr("Found 2 increments:")) << r.out << r.err;
      r = run_engine(dir.path(), {"list", "increments", "--size", dir / ("repo/" + NEAR_LIMIT)}, api);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;
    };
    three_sessions_and_back(dir.path(), dir / "repo", dir / "repo", change_tree, api, listed);
    if (::testing::Test::HasFatalFailure()) return;
    // The mirror holds the names as they are; their increments went to numbered names.
    EXPECT_TRUE(fs::exists(dir / ("repo/" + FOLDER + "/short")));
    EXPECT_TRUE(fs::exists(dir / ("repo/" + NEAR_LIMIT)));
    const std::vector<std::string> store = store_entries(dir / "repo/tarnwick-data");
    ASSERT_FALSE(store.empty());
    EXPECT_EQ(store.back(), "next_free");
    EXPECT_TRUE(std::any_of(store.begin(), store.end(), [](const std::string& n) { return n.starts_with("1."); }))
        << ::testing::PrintToString(store);
    EXPECT_THAT(metadata_text(dir.path(), dir / "repo/tarnwick-data"), HasSubstr("AlternateIncrementName 1\n"));
  }
}

TEST(LongNamesTest, NamesTooLongOnlyOnceQuotedLiveInTheStore) {
  if (std::string reason = CasefoldMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    TempDir dir;
    CasefoldMount volume(dir.path());
    const auto link_count = [&](int session) {
      // A later name of a file kept in the store is a link to the store's copy.
      if (session < 2) EXPECT_EQ(fs::hard_link_count(volume.backing() + "/repo/;090link"), 2u) << session;
    };
    three_sessions_and_back(dir.path(), volume.path() + "/repo", volume.backing() + "/repo", change_quoted_tree, api,
                            link_count);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(fs::exists(volume.backing() + "/repo/;083hort"));
    EXPECT_FALSE(fs::exists(volume.backing() + "/repo/" + UPPER));
    const std::string text = metadata_text(dir.path(), volume.backing() + "/repo/tarnwick-data");
    EXPECT_THAT(text, HasSubstr("AlternateMirrorName 1\n"));
    // The store's counter went on across the engine's runs: no number was given twice.
    const std::vector<std::string> store = store_entries(volume.backing() + "/repo/tarnwick-data");
    EXPECT_THAT(store, ::testing::Contains("1"));
    EXPECT_EQ(read_file(volume.backing() + "/repo/tarnwick-data/long_filename_data/next_free").find('\n'),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::testing
