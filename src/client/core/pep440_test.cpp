/*
 * Checks version parsing, normalised printing and ordering through tables of short texts. The two
 * parsing tests call Version::parse directly, one for texts that must be accepted and one for
 * texts that must be refused. The ordering and equality tests pass pairs of texts to expect_less
 * and expect_equal, which parse both sides and then try the comparison operators on them. The
 * tests share no state, so a new rule is covered by adding a row to the table it belongs to.
 */
#include "client/core/pep440.h"

#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

// A text that does not parse is recorded as a failure without stopping the test, and "0" stands in
// for it so that the comparison can go on. The fallback is parsed on each call, so "0" itself has
// to be a valid version.
Version must_parse(const char* text) {
  const auto v = Version::parse(text);
  if (!v) ADD_FAILURE() << "not parsed: \"" << text << '"';
  return v.value_or(*Version::parse("0"));
}

// Checks every comparison operator, so that == and <=> cannot disagree.
void expect_less(const char* lower, const char* higher) {
  const Version a = must_parse(lower), b = must_parse(higher);
  EXPECT_TRUE(a < b && b > a && a <= b && b >= a && a != b && !(a == b))
      << lower << " < " << higher;
}

void expect_equal(const char* x, const char* y) {
  const Version a = must_parse(x), b = must_parse(y);
  EXPECT_TRUE(a == b && !(a != b) && !(a < b) && !(b < a) && a <= b && a >= b) << x << " == " << y;
}

TEST(Pep440Test, ParsesAndNormalises) {
  struct Case {
    const char* text;
    const char* normalised;
    bool prerelease;
  };
  // "1.0a--1" shows how separators are shared out: the first hyphen belongs to the "a", which has
  // no number and gets 0, and the remaining "-1" is a post release. A local part made of digits
  // loses its leading zeros, while "0ab" is text and keeps them. The last number does not fit 64
  // bits and must come back digit for digit.
  const Case cases[] = {
      {"1.0", "1.0", false},
      {" \t1.0.0\n", "1.0.0", false},
      {"v1.0", "1.0", false},
      {"V1.0", "1.0", false},
      {"01.002.0", "1.2.0", false},
      {"0!1.0", "1.0", false},
      {"007!1.0", "7!1.0", false},
      {"v2!1.0", "2!1.0", false},
      {"1.0a", "1.0a0", true},
      {"1.0alpha1", "1.0a1", true},
      {"1.0-beta.2", "1.0b2", true},
      {"1.0_B_2", "1.0b2", true},
      {"1.0c1", "1.0rc1", true},
      {"1.0RC1", "1.0rc1", true},
      {"1.0.pre1", "1.0rc1", true},
      {"1.0preview-1", "1.0rc1", true},
      {"1.0a-1", "1.0a1", true},
      {"1.0a--1", "1.0a0.post1", true},
      {"1.0-1", "1.0.post1", false},
      {"1.0-r4", "1.0.post4", false},
      {"1.0rev", "1.0.post0", false},
      {"1.0.post", "1.0.post0", false},
      {"1.0_post_7", "1.0.post7", false},
      {"1.0-post-", "1.0.post0", false},
      {"1.0.dev", "1.0.dev0", true},
      {"1.0-dev-3", "1.0.dev3", true},
      {"1.0DEV3", "1.0.dev3", true},
      {"1.0.post1.dev2", "1.0.post1.dev2", true},
      {"1.0a-.dev", "1.0a0.dev0", true},
      {"V1.0-Alpha_2.R", "1.0a2.post0", true},
      {"1.0+abc.1-2_X", "1.0+abc.1.2.x", false},
      {"1.0+007", "1.0+7", false},
      {"1.0+0ab", "1.0+0ab", false},
      {"1!2.0rc3.post4.dev5+six", "1!2.0rc3.post4.dev5+six", true},
      {"99999999999999999999999.0", "99999999999999999999999.0", false},
  };
  for (const auto& c : cases) {
    const auto v = Version::parse(c.text);
    // Asserted, not expected, because the lines below dereference the result.
    ASSERT_TRUE(v) << '"' << c.text << '"';
    EXPECT_EQ(v->str(), c.normalised) << '"' << c.text << '"';
    EXPECT_EQ(v->is_prerelease(), c.prerelease) << '"' << c.text << '"';
    // The normalised form reads back as the same version.
    const auto again = Version::parse(v->str());
    ASSERT_TRUE(again) << c.normalised;
    EXPECT_EQ(again->str(), c.normalised);
  }
}

TEST(Pep440Test, RejectsNonVersions) {
  // Several rows are near misses of accepted spellings. "1.0-1" is a post release but "1.0_1" is
  // not, "v" may stand before the epoch but not after it, and "1.0a.-.dev" has one separator more
  // than the accepted "1.0a-.dev".
  const char* const cases[] = {
      "",      "  ",      "v",       "DEV",       "abc",     "1..0",     "1.0.",      ".1.0",
      "1.0+",  "1.0-",    "1.0+a..b", "1.0+a.",   "1.0+a+b", "1.0+a/b",  "!1.0",      "1!",
      "1!v1",  "1.0a1a2", "1.0gamma", "1.0_1",  "1.0.post1.post2", "1.0dev1a1",
      "1.0.dev1.post1", "1 .0", "1.0 a1", "+1.0", "1,0", "1.0a.-.dev",
  };
  for (const char* text : cases) EXPECT_FALSE(Version::parse(text)) << '"' << text << '"';
}

TEST(Pep440Test, OrdersTheFullRangeOfOneRelease) {
  const char* const chain[] = {
      "1.0.dev456",  "1.0a1",          "1.0a2.dev456", "1.0a12.dev456", "1.0a12",
      "1.0b1.dev456", "1.0b2",         "1.0b2.post345.dev456", "1.0b2.post345", "1.0rc1.dev456",
      "1.0rc1",      "1.0",            "1.0+abc.5",    "1.0+abc.7",     "1.0+5",
      "1.0.post456.dev34", "1.0.post456", "1.0.15",    "1.1.dev1",
  };
  const size_t n = std::size(chain);
  // Compares each entry with all later ones, not just its neighbour: 19 entries give 171 pairs,
  // which also catches an ordering that is not transitive.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) expect_less(chain[i], chain[j]);
}

TEST(Pep440Test, OrdersPairs) {
  struct Pair {
    const char* lower;
    const char* higher;
  };
  // The long numbers exceed 64 bits and would sort the wrong way round as text. In local parts a
  // numeric piece ranks above a textual one, so "zzz" is below "0", and "9z" counts as text and is
  // below "a".
  const Pair pairs[] = {
      {"2.0", "1!0.1"},
      {"1!1.0", "2!0.0.dev0"},
      {"1.9", "1.10"},
      {"1.0", "1.0.0.1"},
      {"99999999999999999999", "100000000000000000000"},
      {"1.0a9", "1.0a10"},
      {"1.0.dev999", "1.0a0.dev0"},
      {"1.0rc9", "1.0.post0.dev0"},
      {"1.0a1", "1.0a1.post0"},
      {"1.0a1.post99", "1.0a2.dev0"},
      {"1.0.dev9", "1.0.dev10"},
      {"1.0", "1.0.post0"},
      {"1.0.post9", "1.0.post10"},
      {"1.0a1", "1.0a1+local"},
      {"1.0+abc", "1.0+abc.0"},
      {"1.0+abc", "1.0+abd"},
      {"1.0+zzz", "1.0+0"},
      {"1.0+9", "1.0+10"},
      {"1.0+a.9", "1.0+a.10"},
      {"1.0+9z", "1.0+a"},
  };
  for (const auto& p : pairs) expect_less(p.lower, p.higher);
}

TEST(Pep440Test, EqualsAcrossSpellings) {
  struct Pair {
    const char* a;
    const char* b;
  };
  // Trailing zeros of the release do not count in comparisons, although str() keeps them.
  const Pair pairs[] = {
      {"1.0", "1.0.0"},
      {"1.0a1", "1.0.0.0a1"},
      {"v1.0", "1.0"},
      {"0!1.0", "1.0"},
      {"1.0-r4", "1.0.post4"},
      {"1.0-4", "1.0.post4"},
      {"1.0RC1", "1.0rc1"},
      {"1.0c1", "1.0rc1"},
      {"1.0.dev", "1.0.dev0"},
      {"01.00.0003", "1.0.3"},
      {"1.0+abc.007", "1.0.0+ABC-7"},
  };
  for (const auto& p : pairs) expect_equal(p.a, p.b);
}

}  // namespace
}  // namespace vantrel::core
