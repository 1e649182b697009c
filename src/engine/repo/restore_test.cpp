// Restore files on real increment chains: which chain rebuilds a file at a time, that the
// rebuilt content is right, and that a process that is not the super-user reads a repository
// whose files and folders lack owner permissions and leaves them as they were.
#include "engine/repo/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/core/time.h"
#include "engine/files/delta.h"
#include "process.h"

namespace vantrel::engine::repo {
namespace {

using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

constexpr std::int64_t T1 = 1600000000, T2 = T1 + 100, T3 = T1 + 200, T4 = T1 + 300;

std::string version(int i) {
  std::string text(30000, static_cast<char>('a' + i));
  text.replace(1000, 10, "version " + std::to_string(i));
  return text;
}

class RestoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "mirror").c_str(), 0755);
    ::mkdir((dir_ / "incs").c_str(), 0755);
    ::mkdir((dir_ / "work").c_str(), 0755);
  }

  std::string work(int i) {
    const std::string path = dir_ / ("work/v" + std::to_string(i));
    if (::access(path.c_str(), F_OK) != 0) write_file(path, version(i));
    return path;
  }

  // The increment of "f" at time t: "diff" (version i+1 → version i), "snapshot" (version i),
  // "missing"; compressed when gz.
  void add_inc(std::int64_t t, const std::string& type, int i, bool gz) {
    const std::string name = dir_ / ("incs/f." + timetostring(static_cast<double>(t)) + "." + type + (gz ? ".gz" : ""));
    RPath inc(nullptr, name);
    const Compression c = compression_of(gz);
    if (type == "diff") {
      write_delta(RPath(nullptr, work(i + 1)), RPath(nullptr, work(i)), inc, c);
    } else if (type == "snapshot") {
      inc.write_string(version(i), c);
    } else {
      inc.touch();
    }
  }

  RestoreFile restore_file() {
    RPath incs(nullptr, dir_ / "incs", {"f"});
    std::vector<RPath> list;
    for (const auto& name : RPath(nullptr, dir_ / "incs").listdir()) {
      RPath inc(nullptr, dir_ / "incs", {name});
      if (inc.isincfile()) list.push_back(inc);
    }
    return RestoreFile(RPath(nullptr, dir_ / "mirror", {"f"}), incs, list);
  }

  engine::testing::LogCapture log_;
  TempDir dir_;
};

TEST_F(RestoreFileTest, TheChainStartsAtTheFirstSnapshotAfterTheTime) {
  struct Inc {
    std::int64_t t;
    const char* type;
    int version;
    bool gz;
  };
  struct Case {
    const char* name;
    std::vector<Inc> incs;
    int mirror_version;
    std::int64_t at;
    std::size_t chain_length;
    int expected_version;  // -1: the file did not exist then
  };
  const std::vector<Case> cases = {
      // diff, diff, snapshot after the time: the snapshot and two patches (the mirror is
      // unrelated, so using it would give the wrong content).
      {"diffs then snapshot", {{T1, "diff", 1, true}, {T2, "diff", 2, false}, {T3, "snapshot", 3, true}}, 9, T1, 3, 1},
      {"half way", {{T1, "diff", 1, true}, {T2, "diff", 2, false}, {T3, "snapshot", 3, true}}, 9, T2, 2, 2},
      // All diffs: the mirror and every patch.
      {"all diffs", {{T1, "diff", 1, true}, {T2, "diff", 2, true}, {T3, "diff", 3, false}}, 4, T1, 4, 1},
      {"at the mirror time", {{T1, "diff", 1, true}}, 2, T4, 1, 2},
      {"did not exist", {{T1, "missing", 0, false}}, 2, T1, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "incs");
    std::filesystem::remove_all(dir_ / "work");
    ::mkdir((dir_ / "incs").c_str(), 0755);
    ::mkdir((dir_ / "work").c_str(), 0755);
    std::filesystem::remove(dir_ / "mirror/f");
    write_file(dir_ / "mirror/f", version(c.mirror_version));
    write_file(dir_ / ("work/v" + std::to_string(c.mirror_version)), version(c.mirror_version));
    for (const auto& inc : c.incs) add_inc(inc.t, inc.type, inc.version, inc.gz);
    RestoreFile::initialize(c.at, T4);
    RestoreFile rf = restore_file();
    EXPECT_EQ(rf.relevant_incs.size(), c.chain_length);
    if (c.expected_version < 0) {
      EXPECT_EQ(rf.get_attribs().lstat(), FileType::none);
      continue;
    }
    std::unique_ptr<File> fp = rf.get_restore_fp_or_throw();
    EXPECT_EQ(fp->read_all(), version(c.expected_version));
    fp->close();
  }
}

TEST_F(RestoreFileTest, AChainThatCannotBeBuiltGivesAnEmptyFileAndAWarning) {
  write_file(dir_ / "mirror/f", version(2));
  write_file(dir_ / "incs/f." + timetostring(T1) + ".diff", "not a delta");
  RestoreFile::initialize(T1, T4);
  RestoreFile rf = restore_file();
  std::unique_ptr<File> fp = rf.get_restore_fp();
  EXPECT_EQ(fp->read_all(), "");
  EXPECT_NE(log_.text().find("Failed reading file f, substituting empty file."), std::string::npos) << log_.text();
  EXPECT_THROW(rf.get_restore_fp_or_throw(), std::exception);
}

TEST_F(RestoreFileTest, AnOrdinaryUserReadsALockedRepositoryAndLeavesItAsItWas) {
  // mirror/d (mode 0), mirror/d/e (mode 0100), mirror/d/e/f (mode 0): nothing readable.
  ::mkdir((dir_ / "mirror/d").c_str(), 0755);
  ::mkdir((dir_ / "mirror/d/e").c_str(), 0755);
  write_file(dir_ / "mirror/d/e/f", "locked content");
  write_file(dir_ / "mirror/d/g", "second");
  for (const char* p : {"mirror", "mirror/d", "mirror/d/e", "mirror/d/e/f", "mirror/d/g", "incs"})
    ASSERT_EQ(::chown((dir_ / p).c_str(), 65534, 65534), 0);
  ::chmod((dir_ / "mirror/d/e/f").c_str(), 0);
  ::chmod((dir_ / "mirror/d/g").c_str(), 0200);
  ::chmod((dir_ / "mirror/d/e").c_str(), 0100);
  ::chmod((dir_ / "mirror/d").c_str(), 0);
  const std::string base = dir_.path();
  const int rc = engine::testing::as_unprivileged(base, [&] {
    RestoreFile::initialize(T4, T4);
    RestoreFile root(RPath(nullptr, base + "/mirror"), RPath(nullptr, base + "/incs"), {});
    CachedRF cache(root);
    RORPath record(Index{"d", "e", "f"});
    std::unique_ptr<File> f = cache.get_fp(Index{"d", "e", "f"}, record);
    if (f->read_all() != "locked content") return 1;
    f->close();
    std::unique_ptr<File> g = cache.get_fp(Index{"d", "g"}, RORPath(Index{"d", "g"}));
    if (g->read_all() != "second") return 2;
    g->close();
    cache.finish();
    return 0;
  });
  EXPECT_EQ(rc, 0);
  struct stat st{};
  const std::pair<const char*, mode_t> expected[] = {
      {"mirror/d", 0}, {"mirror/d/e", 0100}, {"mirror/d/e/f", 0}, {"mirror/d/g", 0200}};
  for (const auto& [path, mode] : expected) {
    ASSERT_EQ(::lstat((dir_ / path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

// The cache walks the tree once, in index order: every file is found where it is; a file the
// metadata names but the repository lacks is absent (also when it sorts after all of its
// folder's entries, with later folders still ahead), and the walk goes on after it.
TEST_F(RestoreFileTest, TheCacheFindsEachFileInOrderAndPassesOverMissingOnes) {
  for (const char* d : {"mirror/d", "mirror/d/b1", "mirror/d/b2", "mirror/e"}) ::mkdir((dir_ / d).c_str(), 0755);
  for (const char* f : {"mirror/d/a", "mirror/d/b1/x", "mirror/d/b2/x", "mirror/e/y"}) write_file(dir_ / f, f);
  RestoreFile::initialize(T4, T4);
  CachedRF cache(RestoreFile(RPath(nullptr, dir_ / "mirror"), RPath(nullptr, dir_ / "incs"), {}));
  struct Ask {
    Index index;
    bool found;
  };
  const Ask asks[] = {
      {{"d", "a"}, true},           {{"d", "b1", "x"}, true}, {{"d", "b1", "zz"}, false},
      {{"d", "b15"}, false},        {{"d", "b2", "x"}, true}, {{"d", "c", "deep"}, false},
      {{"e", "y"}, true},           {{"f"}, false},
  };
  for (const Ask& ask : asks) {
    SCOPED_TRACE(index_path_text(ask.index));
    RestoreFile* rf = cache.get_rf(ask.index);
    ASSERT_EQ(rf != nullptr, ask.found);
    if (rf) {
      EXPECT_EQ(rf->index, ask.index);
    }
  }
}

}  // namespace
}  // namespace vantrel::engine::repo
