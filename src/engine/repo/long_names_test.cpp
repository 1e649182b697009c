// The long-name store's counter on real folders: where numbering starts, that the counter
// survives a new process, and that a number in use is never handed out again.
#include "engine/repo/long_names.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/log_capture_test_util.h"
#include "process.h"

namespace vantrel::engine::repo {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

TEST(LongNamesTest, NextFreeNumbers) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;  // in the store before the first allocation
    std::optional<std::string> counter;
    std::vector<std::string> expected;  // two allocations, the second after a "restart"
    bool scans;                         // the directory is read for the first number
  };
  const std::vector<Case> cases = {
      {"empty store", {}, std::nullopt, {"1", "2"}, true},
      {"counter kept", {"1", "2"}, "5", {"5", "6"}, false},
      {"counter lost: after the highest entry, increments counted, other names not",
       {"3", "7.2020-09-13T12:26:40Z.diff.gz", "notanumber", "12x"}, std::nullopt, {"8", "9"}, true},
      {"counter behind the store", {"4"}, "4", {"5", "6"}, true},
      {"counter unreadable", {"2"}, "two", {"3", "4"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string store = dir / ("tarnwick-data/" + std::string(long_names::DIR_NAME));
    fs::create_directories(store);
    for (const auto& e : c.entries) write_file(store + "/" + e, "");
    if (c.counter) write_file(store + "/" + long_names::NEXT_FREE_NAME, *c.counter);
    RPath data_dir(nullptr, dir / "tarnwick-data");
    engine::testing::LogCapture log(5);
    long_names::reset();
    EXPECT_EQ(long_names::next_free(data_dir), c.expected[0]);
    EXPECT_EQ(log.text().find("Setting next free from long filenames dir") != std::string::npos, c.scans)
        << log.text();
    // A new process reads the counter written back.
    long_names::reset();
    EXPECT_EQ(long_names::next_free(data_dir), c.expected[1]);
    EXPECT_EQ(read_file(store + "/" + long_names::NEXT_FREE_NAME), std::to_string(std::stoi(c.expected[1]) + 1));
    EXPECT_FALSE(fs::exists(store + "/next_free.new"));
  }
}

TEST(LongNamesTest, TheStoreIsMadeOnFirstUse) {
  TempDir dir;
  fs::create_directories(dir / "tarnwick-data");
  long_names::reset();
  EXPECT_EQ(long_names::next_free(RPath(nullptr, dir / "tarnwick-data")), "1");
  EXPECT_TRUE(fs::is_directory(dir / "tarnwick-data/long_filename_data"));
}

// A new entry in a mirror folder the session made is not looked at when its name surely
// fits; one whose name, or whose folder's name, is beyond the file system's limit still goes
// to the store.
TEST(LongNamesTest, NewEntriesInAFolderTheSessionMadeAreLookedAtOnlyWhenTheyMayNotFit) {
  TempDir dir;
  fs::create_directories(dir / "mirror/made");
  fs::create_directories(dir / "mirror/tarnwick-data");
  write_file(dir / "mirror/made/there", "left by nobody the session knows");
  const RPath root(nullptr, dir / "mirror");
  const RPath data_dir(nullptr, dir / "mirror/tarnwick-data");
  const std::string too_long(300, 'n');
  struct Case {
    const char* name;
    Index index;
    bool in_made_dir;
    bool in_store;
    FileType seen;  // what the mirror path's record says
  } cases[] = {
      {"looked at as before", {"made", "there"}, false, false, FileType::reg},
      {"in a made folder: not looked at", {"made", "there"}, true, false, FileType::none},
      {"a name too long", {"made", too_long}, true, true, FileType::none},
      {"a folder's name too long", {too_long, "short"}, true, true, FileType::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long_names::reset();
    AttributeDict data;
    data.type = FileType::reg;
    RORPath source(c.index, data);
    const auto paths = long_names::get_mirror_inc_rps(c.index, &source, nullptr, root, root, data_dir, c.in_made_dir);
    EXPECT_EQ(source.has_alt_mirror_name(), c.in_store);
    EXPECT_EQ(paths.mirror.path.find("/long_filename_data/") != std::string::npos, c.in_store) << paths.mirror.path;
    if (!c.in_store) EXPECT_EQ(paths.mirror.path, dir / "mirror/made/there");
    EXPECT_EQ(paths.mirror.lstat(), c.seen);
  }
}

}  // namespace
}  // namespace vantrel::engine::repo
