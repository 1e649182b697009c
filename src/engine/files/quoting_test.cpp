/*
 * Checks quoting in both directions against literal stored names, then the exact error texts for
 * groups that cannot be decoded. Each case builds its own settings instead of using the session's,
 * so the tests depend on no global state.
 */
#include "engine/files/quoting.h"

#include <gtest/gtest.h>

namespace vantrel::engine::quoting {
namespace {

Quoting with(const std::string& set, bool dos = false, bool trailing = false) {
  // An empty set becomes a null pattern, which leaves the two escapes to be tested on their own.
  if (set.empty()) return Quoting::from_pattern(nullptr, ';', dos, trailing);
  utils::ByteRegex pattern("[" + set + "]|;");
  // The pattern may go out of scope here because from_pattern() copies its answers into the table.
  return Quoting::from_pattern(&pattern, ';', dos, trailing);
}

TEST(QuotingTest, NamesAreStoredQuotedAndComeBackExactly) {
  const struct {
    const char* name;
    Quoting q;
    std::string source, stored;
  } cases[] = {
      {"upper case", with("A-Z"), "Photo.JPG", ";080hoto.;074;080;071"},
      {"the quoting character itself", with("A-Z"), "a;b", "a;059b"},
      {"Windows' characters", with("\\\\:*?\"<>|"), "a:b*c?.txt", "a;058b;042c;063.txt"},
      {"bytes above 127", with("\\x80-\\xff"), "caf\xe9", "caf;233"},
      {"trailing period", with("", false, true), "name.", "name;046"},
      {"trailing space", with("", false, true), "name ", "name;032"},
      {"device name", with("", true), "CON", ";067ON"},
      {"device name with an extension", with("", true), "com1.log", ";099om1.log"},
      {"not a device name", with("", true), "console", "console"},
      {"lpt0 is no device", with("", true), "lpt0", "lpt0"},
      {"quoting off", with(""), "A:b;c", "A:b;c"},
  };
  // Both directions use the same settings; with quoting off, "A:b;c" survives only because
  // unquote() then leaves ";" alone.
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.source, c.q), c.stored) << c.name;
    EXPECT_EQ(unquote(c.stored, c.q), c.source) << c.name;
  }
}

TEST(QuotingTest, MalformedGroupsAreErrors) {
  const Quoting q = with("A-Z");
  const struct {
    const char* stored;
    const char* message;
  } cases[] = {
      {"a;05", "Quoted group wrong size: ';05'"},
      {"a;0x5b", "Quoted group wrong size: ';0x5'"},
      {";", "Quoted group wrong size: ';'"},
      {"x;256", "Quoted out of range: ';256'"},
  };
  for (const auto& c : cases) {
    try {
      unquote(c.stored, q);
      ADD_FAILURE() << c.stored;
    } catch (const QuotingException& e) {
      // The message quotes at most four characters from the quoting character on, so "a;0x5b" is
      // reported as ";0x5".
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vantrel::engine::quoting
