/*
 * Writes values with value_to_yaml, loads the result with yaml-cpp and checks both the content and
 * the quoting of what comes back. Quoting is read from the node tag: yaml-cpp gives a quoted
 * scalar "!" and a plain one "?". One test runs a table of awkward texts through list items,
 * mapping values and mapping keys, where each must be quoted; the other checks that harmless texts
 * and typed values stay plain.
 */
#include "engine/core/yaml_writer.h"

#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

namespace vantrel::engine {
namespace {

// Texts that a plain scalar would turn into something else on reading: booleans, nulls,
// numbers, dates, the merge and value keys, or broken structure.
const char* const TRICKY_TEXTS[] = {
    "yes", "No", "ON", "off", "y", "N", "true", "False", "null", "~", "", "2002-04-26",
    "2002-04-26T04:22:01-07:00", "2002-04-26 04:22:01", "1e3", "1E+3", "-1.5", ".5", "1_000", "0x1F", "0o17", "017",
    "0b101", "1:20", "+12", "-0", ".inf", "-.Inf", ".NaN", "=", "<<", " leading space", "trailing space ",
    "colon: space", "key:", "- dash", "? question", "# hash", "a #b", "line\nbreak", "two\n\nlines\n", "'", "\"",
    "@at", "`tick", "%pct", "!tag", "&anchor", "*alias", "{brace", "[bracket", "|", ">", ",comma", "tab\there",
};

// A tricky text must come back as the same text and as a quoted (non-plain) scalar, so
// that no reader resolves it to another type.
void expect_text(const YAML::Node& node, const std::string& text) {
  // A failure here leaves only this helper, so the calling loop still goes on to the next text.
  ASSERT_TRUE(node.IsScalar()) << "'" << text << "'";
  EXPECT_EQ(node.Scalar(), text);
  EXPECT_EQ(node.Tag(), "!") << "'" << text << "' is written plain";
}

TEST(YamlWriterTest, TrickyTextsReadBackAsTheSameTexts) {
  List list;
  Dict values, keys;
  for (const char* text : TRICKY_TEXTS) {
    list.items.emplace_back(text);
    // The size is taken before the insertion, so the keys run k0, k1, ... and match the index the
    // reading loop counts in i.
    values.set(std::string("k") + std::to_string(values.items.size()), text);
    keys.set(text, 1);
  }
  const std::string yaml = value_to_yaml(Value::dict({{"list", Value(list)}, {"values", Value(values)}, {"keys", Value(keys)}}));
  YAML::Node doc;
  ASSERT_NO_THROW(doc = YAML::Load(yaml)) << yaml;
  std::size_t i = 0;
  for (const char* text : TRICKY_TEXTS) {
    SCOPED_TRACE(yaml);
    expect_text(doc["list"][i], text);
    expect_text(doc["values"]["k" + std::to_string(i)], text);
    ++i;
  }
  ASSERT_EQ(doc["keys"].size(), std::size(TRICKY_TEXTS)) << yaml;
  // The expected text is the key's own scalar, so what this checks is the quoting of the key.
  for (const auto& entry : doc["keys"]) expect_text(entry.first, entry.first.Scalar());
}

TEST(YamlWriterTest, OrdinaryTextsAndOtherValuesStayPlain) {
  const std::string yaml =
      value_to_yaml(Value::dict({{"text", "utf-8"},
                                 {"path", "/usr/bin/vantrel"},
                                 {"platform", "Linux-6.1.0-x86_64"},
                                 {"base", "increments.2002-04-26T04:22:01-07:00.dir"},
                                 {"bytes", Value::bytes("a\xff")},
                                 {"int", 42},
                                 {"real", 1.5},
                                 {"bool", true},
                                 {"none", Value()}}));
  const YAML::Node doc = YAML::Load(yaml);
  // The key "none" is left out because it is checked with IsNull below.
  for (const char* key : {"text", "path", "platform", "base", "bytes", "int", "real", "bool"})
    EXPECT_EQ(doc[key].Tag(), "?") << key << "\n" << yaml;
  // The date-time is only part of this text, and the type pattern must match a text from end to
  // end.
  EXPECT_EQ(doc["base"].as<std::string>(), "increments.2002-04-26T04:22:01-07:00.dir");
  // The byte 0xff is not valid UTF-8 and comes back as U+FFFD, the three bytes ef bf bd.
  EXPECT_EQ(doc["bytes"].as<std::string>(), "a\xef\xbf\xbd");
  EXPECT_EQ(doc["int"].as<int>(), 42);
  EXPECT_EQ(doc["real"].as<double>(), 1.5);
  EXPECT_TRUE(doc["bool"].as<bool>());
  EXPECT_TRUE(doc["none"].IsNull());
}

}  // namespace
}  // namespace vantrel::engine
