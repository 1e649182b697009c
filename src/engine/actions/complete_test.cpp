/*
 * Checks what complete_words offers at the cursor: a table of command lines with their full
 * candidate lists, then separate tests for an empty word, for lines that mix both interfaces and
 * for a cursor outside the words. The calls go through complete, which supplies the built-in
 * actions and leaves out options typed already unless told otherwise. The tests share one
 * registry, filled on first use and only read afterwards. On a failure, joined shows the command
 * line concerned.
 */
#include "engine/actions/complete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/actions/builtin.h"
#include "engine/core/errors.h"

namespace vantrel::engine {
namespace {

using ::testing::Contains;
using ::testing::Not;

// The built-in actions only: other tests of this binary register actions of their own.
const ActionMap& builtin_actions() {
  // Being static, the registry is filled once, on the first call, and outlives every test, so the
  // reference handed out below does not dangle.
  static const ActionRegistry registry = [] {
    ActionRegistry r;
    actions::register_builtin_actions(r);
    return r;
  }();
  return registry.plugins();
}

std::vector<std::string> complete(const std::vector<std::string>& words, std::int64_t cword,
                                  Uniqueness uniqueness = Uniqueness::unique) {
  return complete_words(builtin_actions(), words, cword, uniqueness);
}

// Quotes each word so that an empty one stays visible: {"tarnwick", ""} becomes 'tarnwick' ''. The
// quotes also make s non-empty after the first word, which is what the separator test relies on.
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + ("'" + w + "'");
  return s;
}

TEST(CompleteWordsTest, Candidates) {
  const std::string F = FILE_CANDIDATE;
  const struct {
    std::vector<std::string> words;
    // Index into words with the program at 0. Negative values count from the end, so -1 in a line
    // of two words means index 1, and the first two rows ask the same question.
    std::int64_t cword;
    Uniqueness uniqueness;
    // Compared as a whole, so order counts and a surplus candidate fails the row. An empty list
    // means nothing to offer, which differs from F, where the shell completes file names.
    std::vector<std::string> expected;
  } cases[] = {
      // Two words: both interfaces.
      {{"tarnwick", "back"}, 1, Uniqueness::unique, {"backup"}},
      {{"tarnwick", "back"}, -1, Uniqueness::unique, {"backup"}},
      {{"tarnwick", "/ho"}, 1, Uniqueness::unique, {F}},
      // Sorted with hyphens ignored: "--list-increments" before "--list-increment-sizes".
      {{"tarnwick", "--list-inc"}, 1, Uniqueness::unique, {"--list-increments", "--list-increment-sizes"}},
      // The action word, the cursor on it, before it and after it.
      {{"tarnwick", "backup", "/s", "/r"}, 1, Uniqueness::unique, {"backup"}},
      {{"tarnwick", "--n", "backup"}, 1, Uniqueness::unique,
       {"--new", "--no-fsync", "--no-new", "--no-ssh-compression", "--null-separator"}},
      {{"tarnwick", "list", ""}, 2, Uniqueness::unique, {"files", "-h", "--help", "increments", "versions"}},
      {{"tarnwick", "-v", "5", "list", "incr"}, 4, Uniqueness::unique, {"increments"}},
      {{"tarnwick", "remove", "increments", "--"}, 3, Uniqueness::unique,
       {"--dry-run", "--help", "--no-size", "--older-than", "--size"}},
      // Values of the option before the cursor: choices, a file, or nothing to offer.
      {{"tarnwick", "-v", ""}, 2, Uniqueness::unique, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {{"tarnwick", "compare", "--method", ""}, 3, Uniqueness::unique, {"meta", "full", "hash"}},
      {{"tarnwick", "server", "--restrict-mode", "read"}, 3, Uniqueness::unique,
       {"read-write", "read-only", "update-only"}},
      {{"tarnwick", "backup", "--exclude-globbing-filelist", ""}, 3, Uniqueness::unique, {F}},
      {{"tarnwick", "backup", "--user-mapping-file", ""}, 3, Uniqueness::unique, {F}},
      {{"tarnwick", "list", "files", "--at", ""}, 4, Uniqueness::unique, {}},
      {{"tarnwick", "backup", "--exclude", "--inc"}, 3, Uniqueness::unique, {}},
      // Locations: a fixed number of them is typed last.
      {{"tarnwick", "backup", "/s"}, 2, Uniqueness::unique, {F}},
      {{"tarnwick", "backup", "x", "/s", "/r"}, 2, Uniqueness::unique, {}},
      {{"tarnwick", "list", "files", "/r"}, 3, Uniqueness::unique, {F}},
      {{"tarnwick", "test", "a::/r", "b::"}, 3, Uniqueness::unique, {F}},
      // Options typed already.
      {{"tarnwick", "backup", "--exclude-fifos", "--exclude-f"}, 3, Uniqueness::unique,
       {"--exclude-filelist", "--exclude-filelist-stdin"}},
      {{"tarnwick", "backup", "--exclude-fifos", "--exclude-f"}, 3, Uniqueness::all,
       {"--exclude-fifos", "--exclude-filelist", "--exclude-filelist-stdin"}},
      {{"tarnwick", "backup", "--acls", "--acls"}, 3, Uniqueness::unique, {"--acls"}},
      // The interface decided without an action word.
      {{"tarnwick", "--new", "/x"}, 2, Uniqueness::unique, {}},
      {{"tarnwick", "--no-new", "/x"}, 2, Uniqueness::unique, {F}},
      {{"tarnwick", "--no-new", "ba"}, 2, Uniqueness::unique, {F}},  // no action words there
      {{"tarnwick", "--new", "ba"}, 2, Uniqueness::unique, {"backup"}},
      {{"tarnwick", "--exclude", "x", "--restore-a"}, 3, Uniqueness::unique, {"--restore-as-of"}},
      {{"tarnwick", "@args", "--ver"}, 2, Uniqueness::unique, {"--verbosity", "--version"}},
      // The cursor on the program itself.
      {{"tarnwick", "ba", "x"}, 0, Uniqueness::unique, {}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
  for (const auto& c : cases)
    EXPECT_EQ(complete(c.words, c.cword, c.uniqueness), c.expected)
        << joined(c.words) << " at " << c.cword << (c.uniqueness == Uniqueness::all ? " (all)" : "");
}

// The empty word fits every name and nothing typed before it decides the interface, so action
// words and the options of both are expected side by side.
TEST(CompleteWordsTest, EmptyWordOffersEverythingOfBothInterfaces) {
  const std::vector<std::string> all = complete({"tarnwick", ""}, 1);
  for (const char* name : {"backup", "complete", "list", "--backup-mode", "-b", "--new", "--exclude", "--help"})
    EXPECT_THAT(all, Contains(name));
  // Contrast "/ho" in the table above, for which the file candidate is the sole answer.
  EXPECT_THAT(all, Not(Contains(FILE_CANDIDATE)));
  // Comparing neighbours is enough because the candidates come sorted, which brings equal names
  // together.
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "no name twice";
}

TEST(CompleteWordsTest, SignsOfBothInterfacesAreFatal) {
  // The first two lines show the compatibility interface first and the current one second; the
  // last two have them the other way round, so the error may not depend on which sign comes first.
  const std::vector<std::vector<std::string>> mixtures = {
      {"tarnwick", "--exclude", "x", "backup", ""},
      {"tarnwick", "--no-new", "backup", ""},
      {"tarnwick", "--new", "-b", ""},
      {"tarnwick", "@args", "--no-new", ""},
  };
  for (const auto& words : mixtures) {
    try {
      // With -1 the cursor sits on the trailing empty word, so both signs are among the words
      // already typed.
      complete(words, -1);
      // Reached only when no exception came; it records the failure and the loop moves on to the
      // next line.
      ADD_FAILURE() << joined(words) << ": no error";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "There is a mixture of old and new options") << joined(words);
    }
  }
}

TEST(CompleteWordsTest, CursorOutOfRangeGivesNothing) {
  // Two words allow the positions -2 to 1, so 2 and -3 are the nearest values outside on either
  // side. With no words at all, even -1 has nothing to point at.
  EXPECT_TRUE(complete({"tarnwick", "back"}, 2).empty());
  EXPECT_TRUE(complete({"tarnwick", "back"}, -3).empty());
  EXPECT_TRUE(complete({}, -1).empty());
}

}  // namespace
}  // namespace vantrel::engine
