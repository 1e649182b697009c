/*
 * Checks byte-wise matching, the difference between search, match and fullmatch, and the errors of
 * patterns that do not compile. A last test covers the plugin registry, from registering a factory
 * to creating an object by name.
 */
#include "engine/utils/byte_regex.h"

#include <gtest/gtest.h>

#include "engine/utils/error.h"
#include "engine/utils/plugins.h"

namespace vantrel::engine::utils {
namespace {

TEST(ByteRegexTest, MatchesBytesWithAndWithoutCase) {
  ByteRegex re("(?:\\.gz|\\.zip)$", ByteRegex::IGNORECASE);
  EXPECT_TRUE(re.search("archive.GZ"));
  EXPECT_FALSE(re.search("archive.gzip"));
  ByteRegex bytes("\\xff\\x00", ByteRegex::NONE);
  // The explicit length of 3 keeps the NUL byte in the subject.
  EXPECT_TRUE(bytes.search(std::string("a\xff\0", 3)));
  EXPECT_FALSE(ByteRegex("b").match("ab"));
  EXPECT_TRUE(ByteRegex("b").search("ab"));
  EXPECT_THROW(ByteRegex("("), Error);
}

TEST(ByteRegexTest, FullMatchDotAllAndRepeatedUse) {
  ByteRegex re("a.b", ByteRegex::DOTALL);
  // The same compiled pattern answers many subjects in a row (its match buffer is reused).
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(re.fullmatch("a\nb"));
    EXPECT_FALSE(re.fullmatch("a\nbc"));
    EXPECT_TRUE(re.match("a\nbc"));
  }
  EXPECT_FALSE(ByteRegex("a.b").search("a\nb"));
}

TEST(ByteRegexTest, StaysInByteModeAndAnswersOnLongSubjects) {
  // The pattern asks for UTF mode itself, which the compile options forbid, so the constructor
  // throws.
  EXPECT_THROW(ByteRegex("(*UTF)a"), RegexError);
  EXPECT_TRUE(ByteRegex("^caf.$").search("caf\xe9"));  // one byte, not a character
  // A long path with many components: the answer must not depend on the matcher's stack.
  std::string path;
  for (int i = 0; i < 2000; ++i) path += "/d" + std::to_string(i);
  // The greedy ".*" can back off to each of the 2000 slashes, so a negative answer takes many
  // attempts.
  ByteRegex glob("^(?:.*/[^/]*\\.tmp)(?:\\z|/)", ByteRegex::DOTALL);
  EXPECT_FALSE(glob.search(path));
  EXPECT_TRUE(glob.search(path + "/x.tmp"));
  EXPECT_TRUE(glob.search(path + "/x.tmp/" + path));
}

TEST(ByteRegexTest, CompileErrorCarriesTheLibrarysReason) {
  try {
    ByteRegex bad("ab(c");
    FAIL() << "compiled";
  } catch (const RegexError& e) {
    EXPECT_EQ(e.kind(), "RegexError");
    // The offset equals the pattern's length: the missing parenthesis is noticed only at the end.
    EXPECT_EQ(e.offset(), 4u);
    EXPECT_NE(e.reason().find("missing closing parenthesis"), std::string::npos) << e.reason();
    EXPECT_EQ(std::string(e.what()), "Invalid regular expression 'ab(c' at offset 4: " + e.reason());
  }
}

struct Plugin {
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
};
struct One : Plugin {
  std::string name() const override { return "one"; }
};

TEST(PluginRegistryTest, CreatesRegisteredPlugins) {
  PluginRegistry<Plugin> registry;
  // Constructing the registrar is what adds the factory; the lookups below depend on it.
  Registrar<Plugin> reg(registry, "one", [] { return std::make_unique<One>(); });
  EXPECT_TRUE(registry.contains("one"));
  EXPECT_EQ(registry.create("one")->name(), "one");
  // An unknown name gives a null pointer and no exception.
  EXPECT_EQ(registry.create("two"), nullptr);
  EXPECT_EQ(registry.plugins().size(), 1u);
}

}  // namespace
}  // namespace vantrel::engine::utils
