// Parsing of increment file names.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/files/rpath.h"
#include "engine/core/test_support.h"
#include "engine/core/time.h"
#include "process.h"

namespace vantrel::engine {
namespace {

// The expected fields are compressed, time, type and base, in that order. The names cover a base
// with dots, a base equal to a type ("dir") or to the suffix ("gz"), and a base with a non-UTF-8
// byte and a newline.
TEST(IncrementName, GoodNames) {
  const struct {
    const char* name;
    IncrementInfo info;
  } cases[] = {
      {"x.2024-03-01T10:20:30+01:00.missing", {false, "2024-03-01T10:20:30+01:00", "missing", "x"}},
      {"report.v2.txt.2024-03-01T10:20:30+01:00.diff.gz", {true, "2024-03-01T10:20:30+01:00", "diff", "report.v2.txt"}},
      {"a.2001-01-01T00:00:00Z.snapshot.gz", {true, "2001-01-01T00:00:00Z", "snapshot", "a"}},
      {"dir.2024-03-01T10-20-30+01-00.dir", {false, "2024-03-01T10-20-30+01-00", "dir", "dir"}},
      {"session_statistics.2024-03-01T10:20:30-07:00.data", {false, "2024-03-01T10:20:30-07:00", "data", "session_statistics"}},
      {"b\xff\n.2024-03-01T10:20:30+01:00.data.gz", {true, "2024-03-01T10:20:30+01:00", "data", "b\xff\n"}},
      {"gz.2024-03-01T10:20:30+01:00.diff", {false, "2024-03-01T10:20:30+01:00", "diff", "gz"}},
  };
  for (const auto& c : cases) {
    const auto got = get_incfile_info(c.name);
    // Stops before got is dereferenced empty.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.info) << c.name;
  }
}

// Each name breaks one of the parser's conditions. "x.<time>.diff.bz2" fails because only "gz" is
// skipped as a suffix, so "bz2" is taken for the type; month 13 has the right shape but doesn't
// parse as a time.
TEST(IncrementName, NotIncrements) {
  const char* cases[] = {
      "x.notatime.diff",
      "x.2024-03-01T10:20:30+01:00.other",
      "x.2024-03-01T10:20:30+01:00.other.gz",
      "a.gz",
      "x.gz.gz",
      "2024-03-01T10:20:30+01:00.diff",  // no base part
      "2024-03-01T10:20:30+01:00.diff.gz",
      "x.2024-03-01T10:20:30+01:00.DIFF",
      "x.2024-13-01T10:20:30+01:00.diff",
      "x.2024-03-01T10:20:30+01:00.diff.bz2",
      "plain",
      "",
  };
  for (const char* name : cases) EXPECT_FALSE(get_incfile_info(name).has_value()) << name;
}

TEST(IncrementName, RecordsKeepTheParts) {
  vantrel::testing::TempDir dir;
  const std::string t = "2024-03-01T10:20:30+01:00";
  // Of these five files two are increments of "f.txt". The others are the file itself, an
  // increment of "f.txt.x" and one of "g", which the listing must leave out.
  for (const std::string& name : std::vector<std::string>{"f.txt", "f.txt." + t + ".diff.gz", "f.txt." + t + ".snapshot", "f.txt.x." + t + ".diff",
                                  "g." + t + ".missing"})
    vantrel::testing::write_file(dir / name, "");

  RPath base(nullptr, dir.path(), {"f.txt"});
  auto incs = base.get_incfiles_list();
  ASSERT_EQ(incs.size(), 2u);
  // Directory order isn't fixed, so the paths are sorted: ".diff.gz" comes before ".snapshot",
  // which settles what incs[0] and incs[1] are.
  std::sort(incs.begin(), incs.end(), [](const RPath& a, const RPath& b) { return a.path < b.path; });
  EXPECT_TRUE(incs[0].isinccompressed());
  EXPECT_EQ(incs[0].getinctype(), "diff");
  EXPECT_EQ(incs[0].getinctime(), *stringtotime(t));
  EXPECT_EQ(incs[0].getincbase_bname(), "f.txt");
  EXPECT_EQ(incs[0].getincbase().path, dir / "f.txt");
  // The base path leads to the real "f.txt" written above.
  EXPECT_TRUE(incs[0].getincbase().isreg());
  EXPECT_FALSE(incs[1].isinccompressed());
  EXPECT_EQ(incs[1].getinctype(), "snapshot");

  // With an empty index the base itself is the name.
  RPath whole(nullptr, dir / ("g." + t + ".missing"));
  // Must run before getincbase(), which reads the parse that isincfile() stores.
  ASSERT_TRUE(whole.isincfile());
  EXPECT_EQ(whole.getincbase().path, dir / "g");
  RPath plain(nullptr, dir.path(), {"f.txt"});
  EXPECT_FALSE(plain.isincfile());
  // After a failed parse the getters throw instead of returning an empty type.
  EXPECT_THROW(plain.getinctype(), InternalError);

  // A parent that is not a directory has no increments.
  RPath below_file(nullptr, dir / "f.txt", {"inner"});
  // The parent here is the regular file "f.txt", so the list comes back empty without an error.
  EXPECT_TRUE(below_file.get_incfiles_list().empty());
}

}  // namespace
}  // namespace vantrel::engine
