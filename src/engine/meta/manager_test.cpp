// The metadata manager over real data directories: sessions written one after the other,
// snapshots turned into diffs, any session read back, and a snapshot rebuilt for a regress.
#include "engine/meta/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/core/errors.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/core/time.h"
#include "engine/meta/stdattr.h"
#include "process.h"

namespace vantrel::engine::meta {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

constexpr std::int64_t T0 = 1700000000;

// The tree of session s: "keep" changes size each session, "s<k>" exists from session k on
// and is deleted in session k + 3, and the directory "d" holds one file per session.
std::vector<RORPath> tree_of(int s) {
  std::vector<RORPath> out;
  AttributeDict dir;
  dir.type = FileType::dir;
  dir.perms = 0755, dir.uid = 0, dir.gid = 0, dir.mtime = 1;
  out.emplace_back(Index{}, dir);
  out.emplace_back(Index{"d"}, dir);
  AttributeDict f;
  f.type = FileType::reg;
  f.perms = 0644, f.uid = 0, f.gid = 0, f.mtime = 5, f.size = s;
  out.emplace_back(Index{"d", "f" + std::to_string(s)}, f);
  out.emplace_back(Index{"keep"}, f);
  for (int k = std::max(0, s - 2); k <= s; ++k) out.emplace_back(Index{"s" + std::to_string(k)}, f);
  std::sort(out.begin(), out.end(), [](const RORPath& a, const RORPath& b) { return a.index < b.index; });
  return out;
}

std::vector<std::string> texts(const std::vector<RORPath>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(record_of(r));
  return out;
}

class ManagerTest : public ::testing::Test {
 protected:
  RPath data_dir() const { return RPath(nullptr, dir_.path()); }
  // Session s as a backup writes it: a snapshot, then the previous one becomes a diff.
  void backup(int s) {
    Manager& m = get_meta_manager(data_dir(), true);
    auto w = m.get_writer("snapshot", T0 + s);
    for (const auto& r : tree_of(s)) w->write_object(r);
    w->close();
    m.convert_meta_main_to_diff();
  }
  std::string type_at(int s) const {
    for (const auto& rp : Manager(data_dir()).files_at_time(T0 + s)) return RPath(rp).getinctype();
    return "missing";
  }
  std::vector<RORPath> read(int s, const Index& restrict_index = {}) {
    auto it = get_meta_manager(data_dir(), true).get_metas_at_time(T0 + s, restrict_index);
    return it ? collect(*it) : std::vector<RORPath>{};
  }

  TempDir dir_;
  engine::testing::ScopedGlobals globals_;
};

TEST_F(ManagerTest, EverySessionReadsBackAsItWasWritten) {
  for (int s = 0; s < 3; ++s) backup(s);
  EXPECT_EQ(type_at(0), "diff");
  EXPECT_EQ(type_at(1), "diff");
  EXPECT_EQ(type_at(2), "snapshot");
  for (int s = 0; s < 3; ++s) EXPECT_EQ(texts(read(s)), texts(tree_of(s))) << s;
  // Restricted to a directory: the directory and what lies below it.
  auto d = read(0, {"d"});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].index, (Index{"d", "f0"}));
}

TEST_F(ManagerTest, ASnapshotIsKeptAfterEightDiffs) {
  for (int s = 1; s <= 11; ++s) backup(s);
  for (int s = 1; s <= 8; ++s) EXPECT_EQ(type_at(s), "diff") << s;
  EXPECT_EQ(type_at(9), "snapshot");
  EXPECT_EQ(type_at(10), "diff");
  EXPECT_EQ(type_at(11), "snapshot");
  for (int s = 1; s <= 11; ++s) EXPECT_EQ(texts(read(s)), texts(tree_of(s))) << s;
}

TEST_F(ManagerTest, RecreatedSnapshotHoldsTheSessionsRecords) {
  for (int s = 0; s < 3; ++s) backup(s);
  Manager& m = get_meta_manager(data_dir(), true);
  m.recreate_attr(T0 + 1);
  auto files = Manager(data_dir()).files_at_time(T0 + 1);
  ASSERT_EQ(files.size(), 2u);  // the diff and the new snapshot
  RPath snapshot = RPath(files[0]).getinctype() == "snapshot" ? files[0] : files[1];
  FlatFile f(main_kind(), snapshot, "rb");
  auto it = f.get_objects();
  EXPECT_EQ(texts(collect(*it)), texts(tree_of(1)));
}

// The diff of the previous snapshot against the newest one, compared as text where the
// records are the same, must be exactly the diff of the parsed records: changed, deleted
// and new files, records that do not parse on either side (they count as absent), records
// of the same meaning written differently, and a damaged record out of order.
TEST_F(ManagerTest, TheDiffOfTwoSnapshotsIsTheDiffOfTheirRecords) {
  engine::testing::LogCapture log(2);
  auto file = [](const std::string& name, std::int64_t size) {
    AttributeDict f;
    f.type = FileType::reg;
    f.perms = 0644, f.uid = 0, f.gid = 0, f.mtime = 5, f.size = size;
    return record_of(RORPath(Index{name}, f));
  };
  auto bad = [](const std::string& name) { return "File " + name + "\n  Type reg\n  Size many\n"; };
  // The record of "g" with its fields in another order.
  std::string g_other = file("g", 7);
  {
    const std::size_t type = g_other.find("  Type reg\n");
    ASSERT_NE(type, std::string::npos);
    g_other.erase(type, 11);
    g_other += "  Type reg\n";
    ASSERT_NE(g_other, file("g", 7));
  }
  // Without and with a damaged record out of order (which the text comparison cannot place).
  for (const std::string& out_of_order : {std::string(), bad("z")}) {
    SCOPED_TRACE(out_of_order);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    const std::string previous = file("a", 1) + file("b", 1) + file("c", 1) + bad("e") + file("f", 1) + file("g", 7) +
                                 bad("h") + bad("i") + out_of_order + file("k", 1);
    const std::string newest = file("a", 1) + file("b", 2) + file("d", 1) + file("e", 1) + bad("f") + g_other +
                               bad("h") + bad("i2") + file("k", 1);
    const std::string previous_name = "mirror_metadata." + timetostring(T0) + ".snapshot";
    write_file(dir_ / previous_name, previous);
    write_file(dir_ / ("mirror_metadata." + timetostring(T0 + 1) + ".snapshot"), newest);

    // The reference: both files parsed whole, merged by index.
    auto parsed = [&](const std::string& text) {
      const std::string path = dir_ / "reference";
      write_file(path, text);
      FlatFile f(main_kind(), RPath(nullptr, path), "rb", false);
      auto it = f.get_objects();
      return collect(*it);
    };
    const std::vector<RORPath> n = parsed(newest), o = parsed(previous);
    std::vector<std::string> expected;
    for (std::size_t i = 0, j = 0; i < n.size() || j < o.size();) {
      if (i < n.size() && (j == o.size() || n[i].index < o[j].index)) {
        expected.push_back(record_of(RORPath(n[i++].index)));
      } else if (j < o.size() && (i == n.size() || o[j].index < n[i].index)) {
        expected.push_back(record_of(o[j++]));
      } else {
        if (record_of(n[i]) != record_of(o[j])) expected.push_back(record_of(o[j]));
        ++i, ++j;
      }
    }
    ASSERT_EQ(expected.size(), 5u);  // b, c, d, e and f

    get_meta_manager(data_dir(), true).convert_meta_main_to_diff();
    EXPECT_FALSE(fs::exists(dir_ / previous_name));
    const auto at_previous = Manager(data_dir()).files_at_time(T0);
    ASSERT_EQ(at_previous.size(), 1u);
    const RPath diff_rp(at_previous.front());
    ASSERT_EQ(diff_rp.getinctype(), "diff");
    FlatFile diff(main_kind(), diff_rp, "rb");
    auto it = diff.get_objects();
    EXPECT_EQ(texts(collect(*it)), expected);
  }
}

TEST_F(ManagerTest, MissingAndInconsistentMetadata) {
  engine::testing::LogCapture log(3);
  EXPECT_EQ(get_meta_manager(data_dir(), true).get_metas_at_time(T0), nullptr);
  EXPECT_NE(log.text().find("Could not find mirror metadata file"), std::string::npos);

  // Only a diff at and after the time: no snapshot to start from.
  write_file(dir_ / ("mirror_metadata." + timetostring(T0 + 5) + ".diff"), "");
  EXPECT_THROW(read(5), FatalError);

  // Two files of one time.
  write_file(dir_ / ("mirror_metadata." + timetostring(T0 + 5) + ".snapshot"), "");
  EXPECT_THROW(read(5), FatalError);
  globals().allow_duplicate_timestamps = true;
  log.clear();
  EXPECT_NO_THROW(read(5));
  EXPECT_NE(log.text().find("duplicate timestamp date"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::engine::meta
