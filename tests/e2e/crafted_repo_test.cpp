// Repositories and trees that someone else can change, with the real binary: crafted
// metadata, names, links and pipes inside a repository, or a source file swapped after the
// walk, must never lead a backup, restore, verify or compare to read, write or delete
// anything outside the repository, the tree and the target, nor make it hang.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "process.h"
#include "sshd.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr long T1 = 1600000000, T2 = T1 + 1000, T3 = T1 + 2000;
std::string ts(long t) { return utc_time_string(t); }

class CraftedRepoTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "src"); }

  RunResult engine(std::vector<std::string> args, int api = 201) {
    // A hang is a failure too: every run here is bounded.
    args.insert(args.begin(), {"30", vantrel_binary(), "tarnwick", "--api-version", std::to_string(api)});
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"TARNWICK_VERBOSITY", std::nullopt}, {"COLUMNS", "300"}, {"TZ", "UTC"}};
    return run_program("/usr/bin/timeout", args, options);
  }
  void write(const std::string& rel, const std::string& content, time_t mtime = 1500000000) {
    write_file(dir_ / ("src/" + rel), content);
    set_mtime(dir_ / ("src/" + rel), mtime);
  }
  void backup(long t, int api = 201) {
    RunResult r = engine({"--current-time", std::to_string(t), "backup", dir_ / "src", dir_ / "repo"}, api);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // Rewrites the (compressed) metadata snapshot of the session at t through edit.
  void edit_metadata(long t, const std::function<void(std::string&)>& edit) {
    const std::string gz = dir_ / ("repo/tarnwick-data/mirror_metadata." + ts(t) + ".snapshot.gz");
    ASSERT_EQ(run_program("/bin/gunzip", {gz}).status, 0);
    const std::string plain = gz.substr(0, gz.size() - 3);
    std::string text = read_file(plain);
    edit(text);
    write_file(plain, text);
    ASSERT_EQ(run_program("/bin/gzip", {plain}).status, 0);
  }

  TempDir dir_;
};

// A record "File ../victim" in the metadata: the next backup reads it as an entry of the
// tree that is gone from the source, and used to copy the file beside the repository into
// an increment and delete it.
TEST_F(CraftedRepoTest, MetadataNamingAPathOutsideTheTreeTouchesNothingThere) {
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    fs::remove_all(dir_ / "repo");
    write("a", "in the tree");
    write_file(dir_ / "victim", "beside the repository");
    backup(T1, api);
    edit_metadata(T1, [](std::string& text) {
      const std::size_t at = text.find("File a\n");
      ASSERT_NE(at, std::string::npos) << text;
      const std::size_t end = text.find("File ", at + 1);
      std::string record = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      record.replace(0, 6, "File ../victim");
      text.insert(at, record);
    });
    write("a", "changed", 1500000001);
    RunResult r = engine({"--current-time", std::to_string(T2), "backup", dir_ / "src", dir_ / "repo"}, api);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir_ / "victim"), "beside the repository");
    r = engine({"restore", "--at", std::to_string(T1), dir_ / "repo", dir_ / ("out" + std::to_string(api))}, api);
    EXPECT_EQ(read_file(dir_ / "victim"), "beside the repository");
    EXPECT_EQ(read_file(dir_ / ("out" + std::to_string(api) + "/a")), "in the tree") << r.out << r.err;
    for (auto& e : fs::recursive_directory_iterator(dir_ / "repo/tarnwick-data"))
      EXPECT_EQ(e.path().filename().string().find("victim"), std::string::npos) << e.path();
  }
}

// A folder of the tree named like an increment of a file beside it: its increments folder
// is a folder of increments, never an increment of that file.
TEST_F(CraftedRepoTest, FolderNamedLikeAnIncrementIsNoIncrement) {
  const std::string odd = "report." + ts(1900000000) + ".missing";
  fs::create_directories(dir_ / ("src/" + odd));
  write("report", "report one");
  write(odd + "/x", "x one");
  backup(T1);
  const Tree first = tree_of(dir_ / "src");
  write("report", "report two", 1500000001);
  write(odd + "/x", "x two", 1500000001);
  backup(T2);
  ASSERT_TRUE(fs::is_directory(dir_ / ("repo/tarnwick-data/increments/" + odd)));
  RunResult r = engine({"restore", "--at", std::to_string(T1), dir_ / "repo", dir_ / "out"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(dir_ / "out"), first);
  r = engine({"restore", "--at", std::to_string(T1), dir_ / "repo/report", dir_ / "report-out"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir_ / "report-out"), "report one");
  write("report", "report three", 1500000002);
  backup(T3);
  r = engine({"--force", "regress", dir_ / "repo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = engine({"verify", dir_ / "repo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = engine({"list", "increments", dir_ / "repo/report"});
  EXPECT_THAT(r.out, HasSubstr(ts(T1)));
}

// A mirror file or an increment replaced by a link to a file the repository's user can
// read, or by a named pipe: restore, verify and compare read neither the link's target nor
// wait on the pipe, and report the file as failed.
TEST_F(CraftedRepoTest, LinksAndPipesInAPatchChainAreRefused) {
  write_file(dir_ / "secret", "not in any backup");
  write("f", std::string(5000, 'a'));
  backup(T1);
  write("f", std::string(5000, 'b'), 1500000001);
  backup(T2);
  const std::string mirror = dir_ / "repo/f";
  const std::string diff = dir_ / ("repo/tarnwick-data/increments/f." + ts(T1) + ".diff.gz");
  ASSERT_TRUE(fs::exists(diff));
  struct Case {
    const char* name;
    std::string path;
    bool pipe;
  };
  for (const Case& c : {Case{"mirror as link", mirror, false}, Case{"mirror as pipe", mirror, true},
                        Case{"increment as link", diff, false}, Case{"increment as pipe", diff, true}}) {
    SCOPED_TRACE(c.name);
    const std::string saved = dir_ / "saved";
    fs::rename(c.path, saved);
    if (c.pipe) ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    else fs::create_symlink(dir_ / "secret", c.path);
    fs::remove_all(dir_ / "out");
    RunResult r = engine({"restore", "--at", std::to_string(T1), dir_ / "repo", dir_ / "out"});
    EXPECT_NE(r.status, 124) << "restore hung";
    EXPECT_NE(r.status, 0) << r.out << r.err;
    if (fs::exists(dir_ / "out/f")) {
      EXPECT_NE(read_file(dir_ / "out/f"), "not in any backup");
    }
    r = engine({"verify", "--at", std::to_string(T1), dir_ / "repo"});
    EXPECT_NE(r.status, 124) << "verify hung";
    EXPECT_NE(r.status, 0) << r.out << r.err;
    r = engine({"compare", "--at", std::to_string(T1), dir_ / "src", dir_ / "repo"});
    EXPECT_NE(r.status, 124) << "compare hung";
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("not in any backup")));
    fs::remove(c.path);
    fs::rename(saved, c.path);
  }
}

// Links planted where a backup writes its own files (the lock, a log, the next session's
// marker): the backup fails or writes beside them, and never writes through them.
TEST_F(CraftedRepoTest, LinksPlantedInTheDataDirectoryAreNotWrittenThrough) {
  write("f", "one");
  backup(T1);
  write_file(dir_ / "target", "must stay");
  long t = T2;
  for (const char* kind : {"lock.yml", "backup.log", "marker"}) {
    SCOPED_TRACE(kind);
    const std::string name = kind == std::string("marker") ? "current_mirror." + ts(t) + ".data" : kind;
    const std::string planted = dir_ / ("repo/tarnwick-data/" + name);
    fs::remove(planted);
    fs::create_symlink(dir_ / "target", planted);
    write("f", "changed for " + name, 1500000000 + t - T1);
    engine({"--current-time", std::to_string(t), "backup", dir_ / "src", dir_ / "repo"});
    EXPECT_EQ(read_file(dir_ / "target"), "must stay");
    fs::remove(planted);
    // What a refused session left behind is rolled back by the next one.
    engine({"regress", dir_ / "repo"});
    t += 1000;
  }
}

// A source file replaced between the walk that listed it and the read of its content (by a
// link to a file its owner may not read, or by another file): a root backup stores neither
// under the listed name, and counts the file as failed.
TEST_F(CraftedRepoTest, SourceFileSwappedAfterTheWalkIsNotStored) {
  write_file(dir_ / "secret", "not the user's to back up");
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "other file");
    fs::remove_all(dir_ / "repo");
    write("mine", "the user's own");
    const std::string replacement = dir_ / "replacement";
    fs::remove(replacement);
    if (link) fs::create_symlink(dir_ / "secret", replacement);
    else fs::create_hard_link(dir_ / "secret", replacement);
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"TZ", "UTC"},
                   {"TARNWICK_VERBOSITY", std::nullopt},
                   {"LD_PRELOAD", VANTREL_SYNC_SHIM},
                   {"VANTREL_TEST_SWAP_ON_OPEN", dir_ / "src/mine:" + replacement},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    RunResult r = run_program(vantrel_binary(),
                              {"tarnwick", "--current-time", std::to_string(T1), "backup", dir_ / "src", dir_ / "repo"},
                              options);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    for (auto& e : fs::recursive_directory_iterator(dir_ / "repo")) {
      if (e.is_regular_file() && e.path().string().find("tarnwick-data") == std::string::npos) {
        EXPECT_NE(read_file(e.path()), "not the user's to back up") << e.path();
      }
    }
    fs::remove(dir_ / "src/mine");
  }
}

// Another user who can write in a restore target swaps a folder of it for a link to a place
// of their choosing, between the restore's check of that folder and its first write there.
// Every write (the file, its set-user-id mode, its owner, the rename into place) stays in the
// folder that was checked; nothing appears at the link's target.
TEST_F(CraftedRepoTest, TargetFolderSwappedForALinkDuringTheRestoreKeepsEveryWriteInside) {
  fs::create_directories(dir_ / "src/d");
  write("d/tool", "set-user-id program");
  ::chmod((dir_ / "src/d/tool").c_str(), 04755);
  write("d/notes", "more");
  backup(T1);
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere/keep", "theirs");
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "into an existing target" : "into a new target");
    fs::remove_all(dir_ / "out");
    fs::remove_all(dir_ / "out/d.moved");
    if (existing) fs::create_directories(dir_ / "out/d");
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"TZ", "UTC"},
                   {"TARNWICK_VERBOSITY", std::nullopt},
                   {"LD_PRELOAD", VANTREL_SYNC_SHIM},
                   {"VANTREL_TEST_SWAP_ON_CREATE", "tarnwick.tmp:" + (dir_ / "out/d") + ":" + (dir_ / "elsewhere")},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    std::vector<std::string> args = {"30", vantrel_binary(), "tarnwick", "--force", "restore", "--at",
                                     std::to_string(T1), dir_ / "repo", dir_ / "out"};
    if (!existing) args.erase(args.begin() + 3);
    RunResult r = run_program("/usr/bin/timeout", args, options);
    EXPECT_NE(r.status, 124) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Traceback"))) << r.err;
    ASSERT_TRUE(fs::is_symlink(dir_ / "out/d")) << "the swap did not happen: " << r.out << r.err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "elsewhere")) names.push_back(e.path().filename());
    EXPECT_THAT(names, ::testing::ElementsAre("keep"));
    EXPECT_EQ(read_file(dir_ / "elsewhere/keep"), "theirs");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // What was written went to the folder the restore had reached.
    EXPECT_EQ(read_file(dir_ / "out/d.moved/tool"), "set-user-id program");
  }
}

// Metadata that makes a folder of the session a link to a folder outside, with the folder's
// files still recorded below it: the restore makes the link, and then refuses to write the
// files through it.
TEST_F(CraftedRepoTest, FilesRecordedBelowALinkAreNotWrittenThroughIt) {
  fs::create_directories(dir_ / "src/d");
  write("d/tool", "from the backup");
  backup(T1);
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere/keep", "theirs");
  edit_metadata(T1, [this](std::string& text) {
    const std::size_t at = text.find("File d\n");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t end = text.find("File ", at + 1);
    text.replace(at, end - at, "File d\n  Type sym\n  SymData " + (dir_ / "elsewhere") + "\n  Permissions 511\n");
  });
  RunResult r = engine({"restore", "--at", std::to_string(T1), dir_ / "repo", dir_ / "out"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("is not a directory of the target"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "elsewhere")) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("keep"));
}

}  // namespace
}  // namespace vantrel::testing
