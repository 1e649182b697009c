/*
 * Turns template markup into a tree of elements and collects the translatable texts from such a
 * tree. The tokenizer goes through the markup once, front to back, hanging each new element under
 * the innermost open one and counting lines for its error messages. Attribute values have their
 * character references decoded on the way, and libxml2 is loaded only when a named reference turns
 * up. Parents own their children through shared pointers, while the link back to the parent is a
 * plain pointer, so the root must be kept for as long as the tree is used. Text extraction runs
 * the same parser and then walks the finished tree.
 */
#include "ui/morvish/template.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cctype>

#include "engine/utils/shared_library.h"

namespace vantrel::morvish {

// The comparison is exact and the tokenizer stores names in lower case, so ask in lower case. The
// pointer leads into attrs and must not be kept across a change to that list.
const std::string* Element::attr(std::string_view name) const {
  for (auto& [k, v] : attrs)
    if (k == name) return &v;
  return nullptr;
}

void Element::erase(std::string_view name) {
  attrs.erase(std::remove_if(attrs.begin(), attrs.end(), [&](auto& a) { return a.first == name; }),
              attrs.end());
}

// For error messages, not for parsing again: values appear decoded, and quotes inside them are not
// escaped.
std::string Element::describe() const {
  std::string out = "<" + tag + " ";
  for (size_t i = 0; i < attrs.size(); ++i) out += (i ? " " : "") + attrs[i].first + "=\"" + attrs[i].second + "\"";
  return out + ">";
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values, which bytes of UTF-8
  // text can be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void append_utf8(std::string& out, unsigned long cp) {
  // Zero, surrogates and numbers beyond Unicode's range have no valid encoding here and become the
  // replacement character U+FFFD.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2, 82, AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// libxml2's HTML entity look-up, loaded with the first named reference.
decltype(&::htmlEntityLookup) entity_lookup() {
  // Both statics are set up once, on the first call, and in this order, since the function is
  // looked up in the loaded library.
  static const engine::utils::SharedLibrary library(MORVISH_XML_LIBRARY, "the XML library");
  static const auto lookup = VANTREL_FUNCTION(library, htmlEntityLookup);
  return lookup;
}

// Character references: numeric ones, and named ones through libxml2's HTML entity table.
// A reference that is not recognised stays as written.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    // A semicolon more than 32 bytes ahead is not taken as the end of a reference, so a bare
    // ampersand in running text stays a plain character.
    if (semi == std::string_view::npos || semi - i > 32) {
      out += s[i++];
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (ref.size() > 1 && ref[0] == '#') {
      // "#x41" is read in base 16 and "#65" in base 10; both give 65, the letter A.
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string digits(ref.substr(hex ? 2 : 1));
      char* end = nullptr;
      if (!digits.empty()) {
        unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        // Leftover characters after the digits void the whole reference. A number too large for
        // strtoul comes back as its maximum, which append_utf8 turns into U+FFFD.
        if (*end == '\0') {
          append_utf8(out, cp);
          done = true;
        }
      }
    } else if (!ref.empty()) {
      // The look-up expects a null-terminated string, which a view into the markup is not.
      std::string name(ref);
      if (const htmlEntityDesc* e = entity_lookup()(reinterpret_cast<const xmlChar*>(name.c_str()))) {
        append_utf8(out, e->value);
        done = true;
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      // Only the ampersand is copied and scanning goes on right behind it, so a genuine reference
      // between it and the semicolon is still decoded.
      out += s[i++];
    }
  }
  return out;
}

// The markup is read by this small tokenizer rather than libxml2's HTML parser: that parser
// applies HTML's content model (`frame` is an empty element there, so a Frame would lose its
// children; mismatched end tags are repaired instead of reported). Only the entity table of
// libxml2 is used, for named character references.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  // `current` is the innermost open element, null before the root opens and after it closes. Once
  // the root is closed, a further start tag is an error.
  ElementPtr parse() {
    ElementPtr root;
    Element* current = nullptr;
    while (pos_ < s_.size()) {
      if (s_[pos_] != '<') {
        // Text between tags is dropped; only attributes carry content.
        advance(1);
        continue;
      }
      // Must be tested before the shorter "<!" case, which would end a comment at the first ">"
      // inside it.
      if (starts("<!--")) {
        skip_past("-->");
      } else if (starts("<!") || starts("<?")) {
        skip_past(">");
      } else if (starts("</")) {
        advance(2);
        // Taken before skipping, because the rest of the end tag may contain line breaks.
        int line = line_;
        std::string name = lower(read_name());
        skip_past(">");
        if (!current || current->tag != name)
          throw TemplateSyntaxError("unexpected end of tag `" + name + "` on line " +
                                    std::to_string(line) + " ");
        current = current->parent;
      } else if (pos_ + 1 < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_ + 1]))) {
        advance(1);
        auto e = std::make_shared<Element>();
        e->line = line_;
        e->tag = lower(read_name());
        bool self_closing = read_attributes(*e);
        if (!root) {
          root = e;
        } else if (!current) {
          throw TemplateSyntaxError("unexpected tag `" + e->tag + "` after the root element on line " +
                                    std::to_string(e->line));
        } else {
          e->parent = current;
          current->children.push_back(e);
        }
        // A self-closing element cannot have children, so the element around it stays the open
        // one.
        if (!self_closing) current = e.get();
      } else {
        advance(1);  // a lone "<" in text
      }
    }
    if (!root) throw TemplateSyntaxError("template has no element");
    return root;
  }

 private:
  bool starts(std::string_view p) const { return s_.compare(pos_, p.size(), p) == 0; }
  // The one place that moves pos_, which keeps line_ correct; it stops at the end of the markup,
  // so pos_ never exceeds the size.
  void advance(size_t n) {
    for (size_t i = 0; i < n && pos_ < s_.size(); ++i)
      if (s_[pos_++] == '\n') ++line_;
  }
  void skip_past(std::string_view end) {
    size_t at = s_.find(end, pos_);
    // When the end text is not found, everything left is skipped.
    advance(at == std::string_view::npos ? s_.size() - pos_ : at - pos_ + end.size());
  }
  void skip_blanks() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) advance(1);
  }
  static bool name_char(char c) {
    return !std::isspace(static_cast<unsigned char>(c)) && c != '/' && c != '>' && c != '=' &&
           c != '"' && c != '\'' && c != '<';
  }
  std::string_view read_name() {
    size_t start = pos_;
    while (pos_ < s_.size() && name_char(s_[pos_])) advance(1);
    return s_.substr(start, pos_ - start);
  }
  // Reads attributes up to and including ">"; true for "/>".
  bool read_attributes(Element& e) {
    for (;;) {
      skip_blanks();
      if (pos_ >= s_.size())
        throw TemplateSyntaxError("unterminated tag `" + e.tag + "` on line " + std::to_string(e.line));
      // Has to come before the check for a single slash, which is skipped as noise.
      if (starts("/>")) {
        advance(2);
        return true;
      }
      if (s_[pos_] == '>') {
        advance(1);
        return false;
      }
      if (s_[pos_] == '/') {
        advance(1);
        continue;
      }
      std::string name = lower(read_name());
      if (name.empty()) {
        // read_name() stops at such a character without consuming it, so the loop would never end
        // without this step.
        advance(1);  // stray quote or "=": skip it
        continue;
      }
      // Stays empty for an attribute written without "=".
      std::string value;
      skip_blanks();
      if (pos_ < s_.size() && s_[pos_] == '=') {
        advance(1);
        skip_blanks();
        if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
          char q = s_[pos_];
          advance(1);
          size_t end = s_.find(q, pos_);
          if (end == std::string_view::npos)
            throw TemplateSyntaxError("unterminated attribute value of `" + name + "` on line " +
                                      std::to_string(line_));
          // The closing quote is searched in the raw text and decoding comes afterwards, so a
          // quote written as a character reference does not end the value.
          value = unescape(s_.substr(pos_, end - pos_));
          advance(end - pos_ + 1);
        } else {
          size_t start = pos_;
          // An unquoted value may contain slashes: a/b is kept whole, and only a slash directly
          // before ">" ends it.
          while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_])) && s_[pos_] != '>' &&
                 !starts("/>"))
            advance(1);
          value = unescape(s_.substr(start, pos_ - start));
        }
      }
      // A repeated attribute keeps its first position and takes the last value.
      auto it = std::find_if(e.attrs.begin(), e.attrs.end(), [&](auto& a) { return a.first == name; });
      if (it != e.attrs.end()) {
        it->second = std::move(value);
      } else {
        e.attrs.emplace_back(std::move(name), std::move(value));
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

void collect(const Element& e, std::vector<ExtractedMessage>& out) {
  // Values that begin with "{{" are bindings and are left out; a text with a binding further on,
  // such as "Hi {{name}}", is collected. Parents come before their children, so messages follow
  // document order.
  for (auto& [k, v] : e.attrs)
    if ((k == "text" || k == "title") && v.rfind("{{", 0) != 0) out.push_back({e.line, "gettext", v, {}});
  for (auto& c : e.children) collect(*c, out);
}

}  // namespace

ElementPtr parse_template(std::string_view markup) {
  if (markup.substr(0, 3) == "\xEF\xBB\xBF") markup.remove_prefix(3);
  return Tokenizer(markup).parse();
}

std::vector<ExtractedMessage> extract_morvish(std::string_view markup, std::string_view encoding) {
  // Checked before parsing and regardless of case: "UTF-8" and "utf8" both pass, any other name
  // throws.
  std::string enc = lower(encoding);
  if (enc != "utf-8" && enc != "utf8")
    throw TemplateSyntaxError("unsupported template encoding: " + std::string(encoding));
  std::vector<ExtractedMessage> out;
  collect(*parse_template(markup), out);
  return out;
}

}  // namespace vantrel::morvish
