/*
 * Runs text helpers on literal inputs and compares the results with exact text or fixed prefixes.
 * Odd bytes get two treatments: to_str replaces what is not UTF-8, whereas escape_listed_name
 * keeps such bytes and escapes control characters and backslashes. Paths go through quote_path and
 * back through unquote_path, and OSError's wording is fixed too.
 */
#include "engine/utils/safe_text.h"

#include <gtest/gtest.h>

#include "engine/utils/quoting.h"
#include "engine/utils/error.h"

namespace vantrel::engine::utils {
namespace {

// Bytes that could still begin a valid sequence collapse into one mark, while bytes that cannot
// continue one count singly: E2 82 before "A" gives one R, but ED A0 80 gives three, since A0 may
// not follow ED.
TEST(SafeTextTest, ReplacesEachUndecodableSequenceOnce) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain/path", "plain/path"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},               // valid two-byte sequence stays
      {"a\xFF" "b", "a" + R + "b"},                  // a byte that never starts a sequence
      {"\xE2\x82" "A", R + "A"},                     // truncated three-byte sequence: one mark
      {"\xC0\x80", R + R},                           // overlong lead bytes are invalid alone
      {"\xED\xA0\x80", R + R + R},                   // surrogates are not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // four-byte sequence
      {"\xF0\x9F\x98", R},                           // cut at the end
      {std::string("nul\0x", 5), std::string("nul\0x", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_str(c.in), c.out) << c.in;
}

// Doubling the backslash keeps names distinct: a real newline is shown as \n, a literal backslash
// followed by n as \\n.
TEST(SafeTextTest, ListedNamesStayOnTheirLine) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"x\ndeleted: important.doc", "x\\ndeleted: important.doc"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0bell\a\x7f", 10), "nul\\x00bell\\x07\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_listed_name(c.name), c.shown) << c.shown;
}

TEST(SafeTextTest, OtherValuesGiveTheirDisplayText) {
  EXPECT_EQ(to_str(42), "42");
  EXPECT_EQ(to_str(true), "True");
}

TEST(QuotingTest, RoundTripKeepsPathOnOneLine) {
  // The explicit length 3 keeps the leading NUL; without it the string would end there and be
  // empty.
  const std::string paths[] = {"", "a", "new\nline", "back\\slash", "both\\n\n\\", std::string("\0\xff\n", 3), "\\\\n"};
  for (const auto& p : paths) {
    const std::string q = quote_path(p);
    EXPECT_EQ(q.find('\n'), std::string::npos) << p;
    EXPECT_EQ(unquote_path(q), p) << q;
  }
  // A round trip would also pass with other escapes, so this fixes the format itself.
  EXPECT_EQ(quote_path("a\nb\\c"), "a\\nb\\\\c");
}

TEST(QuotingTest, UnknownSequenceFails) {
  for (const std::string bad : {"tab\\there", "end\\", "\\x41"}) {
    try {
      unquote_path(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const Error& e) {
      // rfind from position 0 can match only at the start, which makes it a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind("Unknown quoted sequence ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(" found"), std::string::npos);
    }
  }
  try {
    unquote_path("a\\tb");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Unknown quoted sequence \\t found");
  }
}

TEST(OSErrorTest, TextCarriesNumberMessageAndFiles) {
  const OSError one(28, "No space left on device", "/repo/file", "");
  EXPECT_STREQ(one.what(), "[Errno 28] No space left on device: '/repo/file'");
  EXPECT_EQ(one.display(), "OSError: [Errno 28] No space left on device: '/repo/file'");
  EXPECT_EQ(one.error_number(), 28);
  // A second name adds the arrow; the empty one above does not.
  const OSError two(2, "No such file or directory", "a", "b\xff");
  EXPECT_STREQ(two.what(), "[Errno 2] No such file or directory: 'a' -> 'b\xEF\xBF\xBD'");
  const OSError bare(13);
  EXPECT_EQ(std::string(bare.what()).rfind("[Errno 13] ", 0), 0u);
}

}  // namespace
}  // namespace vantrel::engine::utils
