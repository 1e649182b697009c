// Packed names come back exactly, sort by key then name as std::string would, and refuse
// what they cannot hold.
#include "engine/utils/packed_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::engine::utils {
namespace {

std::vector<std::string> all(const PackedNames& names) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i]);
  return out;
}

TEST(PackedNamesTest, SortsLikeStringsAndByKeyFirst) {
  // Whole names as keys: bytewise order, bytes above 0x7f after ASCII, a prefix first.
  const std::vector<std::string> input = {"b", "a\xff", "a", "", "ab", std::string("a\0c", 3), "\x80", "B"};
  PackedNames names;
  for (const auto& n : input) names.add(n);
  names.sort();
  std::vector<std::string> expected = input;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all(names), expected);

  // Increment names keyed by their base: "f1" and its increments come before "f1-x", though
  // '-' sorts before '.'; the flag travels with its name.
  PackedNames incs;
  incs.add("f1-x.2020-01-01T00:00:00Z.diff", 4, false);
  incs.add("f1.2020-01-02T00:00:00Z.diff", 2, false);
  incs.add("f1", 2, true);
  incs.add("f1.2020-01-01T00:00:00Z.missing", 2, false);
  incs.sort();
  EXPECT_EQ(all(incs), (std::vector<std::string>{"f1", "f1.2020-01-01T00:00:00Z.missing", "f1.2020-01-02T00:00:00Z.diff",
                                                 "f1-x.2020-01-01T00:00:00Z.diff"}));
  EXPECT_TRUE(incs.flag(0));
  EXPECT_FALSE(incs.flag(1));
  EXPECT_EQ(incs.key(3), "f1-x");

  // Many names across blocks come back in order.
  PackedNames many;
  std::vector<std::string> expected_many;
  for (int i = 0; i < 20000; ++i) {
    std::string name = std::to_string(i * 7919 % 20000) + std::string(i % 50, 'x');
    many.add(name);
    expected_many.push_back(name);
  }
  // An empty name right where a block is full belongs to the next block, not past the end.
  while (many.size() < 30000) {
    std::string name = "y" + std::to_string(many.size());
    many.add(name);
    expected_many.push_back(name);
    if (many.size() % 1000 == 0) {
      many.add("");
      expected_many.emplace_back();
    }
  }
  many.sort();
  std::sort(expected_many.begin(), expected_many.end());
  EXPECT_EQ(all(many), expected_many);

  // Names that fill a block to its last byte, then an empty one.
  PackedNames full;
  full.add(std::string(32767, 'a'));
  full.add(std::string(32767, 'b'));
  full.add("cc");
  full.add("");
  EXPECT_EQ(full[3], "");
  EXPECT_EQ(full[2], "cc");
  EXPECT_EQ(full[1], std::string(32767, 'b'));

  PackedNames bad;
  EXPECT_THROW(bad.add(std::string(40000, 'x')), std::length_error);
  EXPECT_THROW(bad.add("abc", 4, false), std::length_error);
  EXPECT_TRUE(bad.empty());
}

}  // namespace
}  // namespace vantrel::engine::utils
