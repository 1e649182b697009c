// Repository names on real directories: finding the repository of a path, increment names,
// the process id of a session marker, and the two configuration files.
#include "engine/repo/layout.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "process.h"

namespace vantrel::engine::repo {
namespace {

using engine::testing::ix;
using engine::testing::LogCapture;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// Each test starts with a repository that has a mirror path a/b and an empty increments directory,
// beside a directory named plain that is no repository.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "repo").c_str(), 0755);
    ::mkdir((dir_ / "repo/tarnwick-data").c_str(), 0755);
    ::mkdir((dir_ / "repo/tarnwick-data/increments").c_str(), 0755);
    ::mkdir((dir_ / "repo/a").c_str(), 0755);
    ::mkdir((dir_ / "repo/a/b").c_str(), 0755);
    ::mkdir((dir_ / "plain").c_str(), 0755);
  }
  RPath at(const std::string& rel) const { return RPath(nullptr, dir_ / rel); }
  TempDir dir_;
};

TEST_F(LayoutTest, FindsTheRepositoryOfAnyPathInside) {
  const std::string t = "2024-03-01T10:20:30+01:00";
  struct Case {
    std::string path;
    std::optional<RefType> type;
    std::string index;
    std::string error;  // part of the logged error when no repository is found
  };
  // The increment files named here and not-yet-there are never created: increments are recognised
  // by name, and a mirror path is found through its existing ancestors. The two misplaced
  // increments reach different errors, one without a data directory and one without increments
  // directly below it.
  const std::vector<Case> cases = {
      {"repo", RefType::base, "", ""},
      {"repo/a/b", RefType::subpath, "a/b", ""},
      {"repo/a/b/not-yet-there", RefType::subpath, "a/b/not-yet-there", ""},
      {"repo/tarnwick-data/increments/a/b." + t + ".diff.gz", RefType::inc, "a/b", ""},
      {"repo/tarnwick-data/increments." + t + ".dir", RefType::inc, "", ""},
      {"repo/a/b." + t + ".diff", std::nullopt, "", "doesn't have 'tarnwick-data' in its path"},
      {"repo/tarnwick-data/other/b." + t + ".diff", std::nullopt, "",
       "doesn't have 'tarnwick-data/increments' in its path."},
      {"plain", std::nullopt, "", "couldn't be identified as being within an existing backup repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh capture for each case keeps an earlier case's error from satisfying a later check.
    LogCapture log;
    const auto ref = get_repository_dirs(at(c.path));
    if (!c.type) {
      EXPECT_FALSE(ref);
      EXPECT_NE(log.err().find(c.error), std::string::npos) << log.err();
      continue;
    }
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->type, *c.type);
    // Whatever part of the repository was named, the root must come out the same; only type and
    // index differ.
    EXPECT_EQ(ref->root.path, dir_ / "repo");
    EXPECT_EQ(ref->index, ix(c.index));
  }
}

TEST_F(LayoutTest, IncrementNamesAppendTimeAndTypeAndNeverReuseAPath) {
  const std::string t = "2024-03-01T10:20:30+01:00";
  RPath base(nullptr, dir_ / "repo/tarnwick-data/increments");
  // This call takes the index route, where the suffix goes on the last index element; the next has
  // no index and extends the base path's own name.
  EXPECT_EQ(get_inc(base.new_index(ix("a/b")), "diff.gz", t).path,
            dir_ / ("repo/tarnwick-data/increments/a/b." + t + ".diff.gz"));
  EXPECT_EQ(get_inc(base, "dir", t).path, dir_ / ("repo/tarnwick-data/increments." + t + ".dir"));

  // Occupying the path just answered makes an identical call fail, and the failure must be fatal,
  // not a different name.
  write_file(dir_ / ("repo/tarnwick-data/increments." + t + ".dir"), "");
  LogCapture log;
  EXPECT_THROW(get_inc(base, "dir", t), FatalError);
  EXPECT_NE(log.err().find("shouldn't exist, something went really wrong."), std::string::npos);
}

TEST(MarkerTest, ProcessIdComesFromTheFirstPidLine) {
  // The cases cover a skipped junk line, mixed letter case, a tab or nothing before the digits,
  // and a number of 24 digits, which is over the 18 accepted.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"PID 1234\n", 1234},      {"pid\t77\n", 77},          {"junk\nPid 5\nPID 6\n", 5},
      {"PID NA\n", std::nullopt}, {"", std::nullopt},         {"PIDX\n", std::nullopt},
      {"PID99", 99},              {"PID 123456789012345678901234\n", std::nullopt},
  };
  for (const auto& [content, pid] : cases) EXPECT_EQ(marker_pid(content), pid) << content;
  // Checks that the writer and the parser of markers agree on the format.
  EXPECT_EQ(marker_pid(marker_content()), ::getpid());
}

// The steps build on each other's stored values, so their order matters: first write, unchanged
// write, change to empty.
TEST_F(LayoutTest, ConfigurationFilesAreWrittenOnlyWhenTheyChange) {
  const RPath data = at("repo/tarnwick-data");
  EXPECT_TRUE(get_config(data, "chars_to_quote").is_none());
  EXPECT_TRUE(set_config(data, "chars_to_quote", Value::bytes("A-Z;")).is_none());
  EXPECT_EQ(vantrel::testing::read_file(dir_ / "repo/tarnwick-data/chars_to_quote"), "A-Z;");
  EXPECT_EQ(get_config(data, "chars_to_quote"), Value::bytes("A-Z;"));

  struct stat before{};
  ::stat((dir_ / "repo/tarnwick-data/chars_to_quote").c_str(), &before);
  ::chmod((dir_ / "repo/tarnwick-data/chars_to_quote").c_str(), 0600);  // marks the file
  // set_config deletes the file before writing it anew, so the 0600 set by hand survives only if
  // nothing was written.
  EXPECT_EQ(set_config(data, "chars_to_quote", Value::bytes("A-Z;")), Value(false));
  struct stat after{};
  ::stat((dir_ / "repo/tarnwick-data/chars_to_quote").c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0600u) << "an unchanged value is not rewritten";
  // Empty bytes are a value of their own: storing them is a change, and reading them back must not
  // answer none.
  EXPECT_EQ(set_config(data, "chars_to_quote", Value::bytes("")), Value(true));
  EXPECT_EQ(get_config(data, "chars_to_quote"), Value::bytes(""));

  Set escapes;
  escapes.add(Value("escape_dos_devices"));
  escapes.add(Value("escape_trailing_spaces"));
  EXPECT_TRUE(set_config(data, "special_escapes", Value(escapes)).is_none());
  // Written by hand with leading blanks, another order and blank lines at the end, the file must
  // still read as the same set, and storing that set again must count as unchanged.
  write_file(dir_ / "repo/tarnwick-data/special_escapes", "  escape_trailing_spaces\nescape_dos_devices\n\n");
  EXPECT_EQ(get_config(data, "special_escapes"), Value(escapes));
  EXPECT_EQ(set_config(data, "special_escapes", Value(escapes)), Value(false));
  // An empty set leaves an empty file, which must read back as an empty set and not as one holding
  // an empty text.
  EXPECT_EQ(set_config(data, "special_escapes", Value(Set{})), Value(true));
  EXPECT_EQ(get_config(data, "special_escapes"), Value(Set{}));

  try {
    get_config(data, "chars");
    // Reached only if no exception was thrown; without it the test would pass silently.
    ADD_FAILURE() << "an unknown key was accepted";
  } catch (const ValueTypeError& e) {
    EXPECT_STREQ(e.what(), "Config key 'chars' isn't valid");
  }
}

}  // namespace
}  // namespace vantrel::engine::repo
