/*
 * Checks the template parser and the text extractor on small literal markups with known results.
 * Parsed trees are compared by names, decoded values, line numbers and links between nodes;
 * malformed input by its exact message; extraction as a whole list, so order counts too. The tests
 * share no state and can run in any order.
 */
#include "ui/morvish/template.h"

#include <gtest/gtest.h>

namespace vantrel::morvish {
namespace {

TEST(TemplateTest, ParsesCaseEscapesAndSelfClosingTags) {
  auto root = parse_template(
      "<!-- a window -->\n<TopLevel Title=\"A &amp; B &#x263A; &eacute;\">\n"
      "  some text\n  <Frame pack-side=left><Label TEXT='x'/><Entry/></Frame>\n"
      "  <Button text=\"{{ name }}\"></button>\n</toplevel>");
  EXPECT_EQ(root->tag, "toplevel");
  EXPECT_EQ(*root->attr("title"), "A & B \u263A \u00e9");
  // An assertion that stops the test, since the lines below index both children.
  ASSERT_EQ(root->children.size(), 2u);
  auto& frame = *root->children[0];
  EXPECT_EQ(frame.tag, "frame");
  EXPECT_EQ(*frame.attr("pack-side"), "left");
  EXPECT_EQ(frame.line, 4);
  ASSERT_EQ(frame.children.size(), 2u);
  EXPECT_EQ(frame.children[0]->tag, "label");
  EXPECT_EQ(*frame.children[0]->attr("text"), "x");
  EXPECT_EQ(frame.children[1]->parent, &frame);
  EXPECT_EQ(*root->children[1]->attr("text"), "{{ name }}");
  EXPECT_EQ(root->children[1]->describe(), "<button text=\"{{ name }}\">");
  EXPECT_EQ(frame.children[1]->describe(), "<entry >");
}

TEST(TemplateTest, EndTagMustCloseTheCurrentElement) {
  struct Case {
    const char* markup;
    const char* message;
  } cases[] = {
      {"<frame><label></frame></label>", "unexpected end of tag `frame` on line 1 "},
      {"<frame>\n\n</label>", "unexpected end of tag `label` on line 3 "},
      {"<frame></frame></frame>", "unexpected end of tag `frame` on line 1 "},
      {"", "template has no element"},
      {"just text", "template has no element"},
      {"<frame><label text=\"open", "unterminated attribute value of `text` on line 1"},
  };
  for (const auto& c : cases) {
    try {
      parse_template(c.markup);
      // Reached only when nothing was thrown, so a markup that parses is reported and the loop
      // goes on to the next case.
      ADD_FAILURE() << c.markup;
    } catch (const TemplateSyntaxError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.markup;
    }
  }
}

TEST(TemplateTest, CopyOfElementSharesChildrenButNotAttributes) {
  auto root = parse_template("<frame for=\"x in xs\"><label/></frame>");
  Element copy = *root;
  copy.erase("for");
  EXPECT_TRUE(root->has("for"));
  EXPECT_EQ(copy.children[0], root->children[0]);
}

TEST(TemplateTest, ExtractsLiteralTextsAndTitles) {
  auto messages = extract_morvish(
      "<toplevel title=\"Settings\">\n<label text=\"Hello\"/>\n<label text=\"{{ bound }}\"/>\n"
      "<button text=\"Save\" title=\"x\"/></toplevel>");
  std::vector<ExtractedMessage> expected{
      {1, "gettext", "Settings", {}}, {2, "gettext", "Hello", {}}, {4, "gettext", "Save", {}}, {4, "gettext", "x", {}}};
  EXPECT_EQ(messages, expected);
  EXPECT_THROW(extract_morvish("<a/>", "latin-1"), TemplateSyntaxError);
}

}  // namespace
}  // namespace vantrel::morvish
