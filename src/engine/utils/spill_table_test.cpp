// The spilled table against an in-memory map under a random mix of operations, through
// several doublings and tombstone rebuilds, and the traces it leaves (none).
#include "engine/utils/spill_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "engine/utils/error.h"

namespace vantrel::engine::utils {
namespace {

namespace fs = std::filesystem;

class SpillTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spill_table_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", saved_.c_str(), 1);
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  std::string dir_, saved_;
};

TEST_F(SpillTableTest, AgreesWithAMapThroughGrowthAndErasure) {
  SpillTable table;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> model;
  std::mt19937_64 random(7);
  // Keys from a small range of the first word and a few second words, so that the same key
  // comes back often: overwrites, erasures and re-insertions over tombstones.
  for (int step = 0; step < 60000; ++step) {
    const SpillKey key{random() % 20000, random() % 3};
    const auto model_key = std::make_pair(key.first, key.second);
    switch (random() % 4) {
      case 0:
      case 1: {
        std::string value(random() % 40, static_cast<char>('a' + step % 26));
        if (step % 7 == 0) value.clear();
        table.put(key, value);
        model[model_key] = value;
        break;
      }
      case 2:
        EXPECT_EQ(table.erase(key), model.erase(model_key) == 1);
        break;
      default: {
        auto it = model.find(model_key);
        const std::optional<std::string> got = table.get(key);
        ASSERT_EQ(got.has_value(), it != model.end()) << step;
        if (got) {
          EXPECT_EQ(*got, it->second) << step;
        }
      }
    }
    ASSERT_EQ(table.size(), model.size());
  }
  for (const auto& [k, v] : model) {
    EXPECT_EQ(table.get(SpillKey{k.first, k.second}), std::optional<std::string>(v));
  }
  // Everything gone again: the table answers nothing for any key.
  for (const auto& [k, v] : model) {
    EXPECT_TRUE(table.erase(SpillKey{k.first, k.second}));
  }
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.get(SpillKey{1, 1}), std::nullopt);
}

TEST_F(SpillTableTest, LeavesNoFileAndReportsAnUnusableFolder) {
  {
    SpillTable unused;  // never put: no file at all
    EXPECT_EQ(unused.get(SpillKey{1, 2}), std::nullopt);
    EXPECT_FALSE(unused.erase(SpillKey{1, 2}));
    SpillTable table;
    for (std::uint64_t i = 0; i < 5000; ++i) table.put(SpillKey{i, i}, "value");
    EXPECT_TRUE(fs::is_empty(dir_));  // unlinked while in use
  }
  EXPECT_TRUE(fs::is_empty(dir_));

  fs::remove(dir_);
  SpillTable table;
  EXPECT_THROW(table.put(SpillKey{1, 2}, "x"), OSError);
  EXPECT_EQ(table.get(SpillKey{1, 2}), std::nullopt);
  fs::create_directory(dir_);
}

}  // namespace
}  // namespace vantrel::engine::utils
