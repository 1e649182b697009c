#include "client/core/properties.h"

#include <gtest/gtest.h>

namespace vantrel::core::properties {
namespace {

// Read as unsigned char because, where plain char is signed, bytes above 0x7F are negative and
// would pass the comparison.
bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c > 0x7F) return false;
  return true;
}

TEST(PropertiesEscapeTest, EscapedForms) {
  struct Case {
    const char* text;
    Part part;
    const char* escaped;
  };
  const Case cases[] = {
      {"plain", Part::value, "plain"},
      {"a=b:c#d!e", Part::value, "a\\=b\\:c\\#d\\!e"},
      {"a=b:c#d!e", Part::key, "a\\=b\\:c\\#d\\!e"},
      {"C:\\dir\\", Part::value, "C\\:\\\\dir\\\\"},
      {" two  blanks", Part::value, "\\ two  blanks"},
      {" two  blanks", Part::key, "\\ two\\ \\ blanks"},
      {"line\nfeed\r\ttab\f", Part::value, "line\\nfeed\\r\\ttab\\f"},
      {"\x01", Part::value, "\\u0001"},
      {"\x7f", Part::value, "\\u007f"},
      {"caf\xc3\xa9", Part::value, "caf\\u00e9"},
      {"\xe2\x82\xac", Part::value, "\\u20ac"},
      {"\xf0\x9f\x98\x80", Part::value, "\\ud83d\\ude00"},  // above U+FFFF: a surrogate pair
      {"bad\xff", Part::value, "bad\\ufffd"},              // undecodable byte
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.text, c.part), c.escaped) << c.text;
}

TEST(PropertiesFormatTest, TrickyKeysAndValuesRoundTrip) {
  // The key "ends\" is written with two backslashes before the '=', an even number, so the '='
  // still separates. The empty key gives a line that starts with '='. The two "dup" entries must
  // both survive, in this order.
  const std::vector<Entry> entries = {
      {"a=b", "c=d"},
      {"colon:key", "x:y"},
      {"#hash", "#value"},
      {"!bang", "!value"},
      {" leading", "  leading blanks"},
      {"trailing ", "trailing blanks  "},
      {"in side", "in side"},
      {"back\\slash", "C:\\path\\"},
      {"ends\\", "\\"},
      {"new\nline", "multi\nline\r\nend\r"},
      {"tab\tkey", "\ttab\f"},
      {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac 5"},
      {"emoji", "\xf0\x9f\x98\x80"},
      {"empty", ""},
      {"", "empty key"},
      {"dup", "first"},
      {"dup", "second"},
  };
  const std::string bytes = serialize(entries);
  EXPECT_TRUE(is_ascii(bytes));
  EXPECT_EQ(parse(bytes), entries) << bytes;
  // Reading and writing again must give the same bytes, so that saving an unchanged file does not
  // alter its entries.
  EXPECT_EQ(serialize(parse(bytes)), bytes);
}

TEST(PropertiesFormatTest, SerializeWritesCommentLinesFirst) {
  EXPECT_EQ(serialize({{"k", "v"}, {"n", "1"}}, "Tue, 05 Mar 2024"), "#Tue, 05 Mar 2024\nk=v\nn=1\n");
  // A line break in the comment opens a second "#" line, and characters outside ASCII are escaped
  // there as in values.
  EXPECT_EQ(serialize({}, "one\ntwo \xe2\x82\xac"), "#one\n#two \\u20ac\n");
  // With an empty comment not even a bare "#" is written.
  EXPECT_EQ(serialize({}), "");
}

TEST(PropertiesFormatTest, ParseReadsTheFormat) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Entry> expected;
  };
  const Case cases[] = {
      {"equals", "a=b", {{"a", "b"}}},
      {"colon", "a:b", {{"a", "b"}}},
      {"blank separator", "a b", {{"a", "b"}}},
      {"blanks around separator", "a \t= \fb", {{"a", "b"}}},
      {"blank then colon", "a :b", {{"a", "b"}}},
      {"only one separator char", "a==b", {{"a", "=b"}}},
      {"second separator after blanks", "a = :b", {{"a", ":b"}}},
      {"leading blanks", "   \ta=b", {{"a", "b"}}},
      {"trailing blanks kept", "a=b  ", {{"a", "b  "}}},
      {"key only", "alone", {{"alone", ""}}},
      {"empty value", "a=", {{"a", ""}}},
      {"empty key", "=v", {{"", "v"}}},
      {"comments", "#c=1\n!d=2\n   # e=3\n\t!f\na=b", {{"a", "b"}}},
      {"blank lines", "\n\n  \n\t\na=b\n\n", {{"a", "b"}}},
      {"CR LF lines", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"CR lines", "a=1\rb=2\r", {{"a", "1"}, {"b", "2"}}},
      {"continuation", "a=one\\\n    two\nb=3", {{"a", "onetwo"}, {"b", "3"}}},
      {"continuation CR LF", "a=x\\\r\n  y\r\nb=z", {{"a", "xy"}, {"b", "z"}}},
      {"continuation CR", "a=x\\\r  y", {{"a", "xy"}}},
      {"continuation in key", "ke\\\n  y=v", {{"key", "v"}}},
      {"continuation then comment char", "a=x\\\n  #y", {{"a", "x#y"}}},
      {"continuation then empty line", "a=x\\\n\nb=y", {{"a", "x"}, {"b", "y"}}},
      {"even backslashes do not continue", "a=x\\\\\nb=y", {{"a", "x\\"}, {"b", "y"}}},
      {"comment does not continue", "#c\\\na=b", {{"a", "b"}}},
      {"backslash at end of text", "a=v\\", {{"a", "v"}}},
      {"unicode escapes", "k=\\u00e9\\u20AC", {{"k", "\xc3\xa9\xe2\x82\xac"}}},
      {"surrogate pair", "k=\\ud83d\\ude00", {{"k", "\xf0\x9f\x98\x80"}}},
      {"ISO-8859-1 bytes", "k=caf\xe9", {{"k", "caf\xc3\xa9"}}},
      {"control escapes", "k=\\t\\n\\r\\f", {{"k", "\t\n\r\f"}}},
      {"other escapes stand for themselves", "k=\\q\\#\\!\\=\\:\\ ", {{"k", "q#!=: "}}},
      {"escaped separators in key", "a\\=b\\:c\\ d=v", {{"a=b:c d", "v"}}},
      {"escaped leading blank in value", "k=\\  x", {{"k", "  x"}}},
      {"repeated keys kept in order", "a=1\nb=2\na=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"empty text", "", {}},
  };
  // Whole lists are compared, so a missing, additional or reordered entry fails as well as a wrong
  // text.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.name;
}

TEST(PropertiesFormatTest, EscapesThatCannotBeReadNameTheLineAndTheKey) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t line;
    std::string key;
    std::string reason;
  };
  const Case cases[] = {
      {"short escape at the end", "a=1\nusername=\\u00", 2, "username", "malformed \\uxxxx escape in the value"},
      {"not hex", "k=\\u12g4", 1, "k", "malformed \\uxxxx escape in the value"},
      {"in the key", "# c\n\n  ke\\u0y=v", 3, "ke\\u0y", "malformed \\uxxxx escape in the key"},
      {"after continued lines", "a=x\\\n  y\r\nb=\\uZZZZ", 3, "b", "malformed \\uxxxx escape in the value"},
      {"CR lines", "a=1\rb=2\rc=\\u1", 3, "c", "malformed \\uxxxx escape in the value"},
      {"lone high surrogate", "k=\\ud83dx", 1, "k", "\\u escape of half a surrogate pair in the value"},
      {"lone low surrogate", "x=1\nk=\\ude00", 2, "k", "\\u escape of half a surrogate pair in the value"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      // Reached only when parse returns normally. An exception of another type is not caught here,
      // and the test framework reports it as a failure.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.line(), c.line) << c.name;
      EXPECT_EQ(e.key(), c.key) << c.name;
      EXPECT_EQ(e.reason(), c.reason) << c.name;
      // parse knows no file name, so the message starts directly with the line.
      EXPECT_EQ(std::string(e.what()), "line " + std::to_string(c.line) + ": " + c.reason + " of key '" + c.key + "'")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace vantrel::core::properties
