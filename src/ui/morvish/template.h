// Templates: the markup of a component parsed into an element tree, and the extractor of
// translatable texts.
//
// The markup is HTML-like: tag and attribute names are case-insensitive (kept in lower case),
// attribute values are unescaped as HTML, text and comments between tags are ignored, and
// `<tag ... />` closes itself. An end tag must name the innermost open element.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::morvish {

class TemplateSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Element;
using ElementPtr = std::shared_ptr<Element>;

// A node of a parsed template. Copying copies the attribute list and the list of children
// (the children themselves are shared).
struct Element {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;  // in template order
  std::vector<ElementPtr> children;
  Element* parent = nullptr;
  int line = 0;

  const std::string* attr(std::string_view name) const;
  bool has(std::string_view name) const { return attr(name) != nullptr; }
  void erase(std::string_view name);
  // `<tag name="value" ...>` as written in error messages (`<tag >` without attributes).
  std::string describe() const;
};

// Parses a template; the first start tag is the root. Throws TemplateSyntaxError.
ElementPtr parse_template(std::string_view markup);

// One translatable message found in a template.
struct ExtractedMessage {
  int line;
  std::string function;  // always "gettext"
  std::string message;
  std::vector<std::string> comments;  // always empty
  bool operator==(const ExtractedMessage&) const = default;
};

// Every `text` and `title` attribute whose value is not a binding, in document order.
// `encoding` must be "utf-8" (the only one supported); keywords and comment tags of the
// catalogue tools are not used.
std::vector<ExtractedMessage> extract_morvish(std::string_view markup,
                                              std::string_view encoding = "utf-8");

}  // namespace vantrel::morvish
