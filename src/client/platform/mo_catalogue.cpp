/*
 * Reads gettext MO catalogues into memory and looks up translations, including the choice of
 * plural form. load reads the file and parse checks its tables, takes the character set and plural
 * rule from the header entry, converts the strings to UTF-8 and indexes them by singular id. The
 * plural rule is a C-like expression in `n`, which Parser turns into a tree of nodes and eval
 * computes for a given number. Damaged files throw CatalogueError, whereas an unusable plural rule
 * or character set only falls back to simpler behaviour.
 */
#include "client/platform/mo_catalogue.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vantrel::i18n_detail {

// ---------------------------------------------------------------------------------------
// Plural expressions

struct PluralExpression::Node {
  // The kind decides which fields count: `value` for number, `a` for negate, `op` with `a` and `b`
  // for binary, and `a`, `b`, `c` as condition, true and false branch for conditional.
  enum class Kind { number, variable, negate, binary, conditional } kind;
  std::string op;  // binary operator text
  unsigned long value = 0;
  std::unique_ptr<Node> a, b, c;
};

namespace {

using Node = PluralExpression::Node;

// Recursive descent over the text, one method per kind of expression. A null node means a syntax
// error and is passed up unchanged by every level. `pos_` only moves forward and never passes the
// end, which the compare calls rely on. The text is held by reference and must outlive the parser.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  std::unique_ptr<Node> parse_all() {
    auto node = conditional();
    skip_space();
    // Text left over is an error too: "n != 1 )" parses as far as the bracket and is then refused
    // as a whole.
    if (!node || pos_ != text_.size()) return nullptr;
    return node;
  }

 private:
  // Binary levels from the loosest to the tightest.
  static const std::vector<std::vector<std::string>>& levels() {
    static const std::vector<std::vector<std::string>> table = {
        {"||"}, {"&&"}, {"==", "!="}, {"<=", ">=", "<", ">"}, {"+", "-"}, {"*", "/", "%"}};
    return table;
  }

  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  // Skips blanks even when the token is absent; `pos_` moves past the token only on a match.
  bool accept(const std::string& token) {
    skip_space();
    if (text_.compare(pos_, token.size(), token) != 0) return false;
    pos_ += token.size();
    return true;
  }

  std::unique_ptr<Node> conditional() {
    auto condition = binary(0);
    if (!condition) return nullptr;
    if (!accept("?")) return condition;
    auto when_true = conditional();
    if (!when_true || !accept(":")) return nullptr;
    // Recursing here makes chains group to the right: "a ? 0 : b ? 1 : 2" reads as "a ? 0 : (b ? 1
    // : 2)", the usual form of rules with three plurals.
    auto when_false = conditional();
    if (!when_false) return nullptr;
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::conditional;
    node->a = std::move(condition);
    node->b = std::move(when_true);
    node->c = std::move(when_false);
    return node;
  }

  // Parses operators of one level, with operands from the next tighter one, until unary takes over
  // past the last level. For "n%10==1" the level of "==" gets "n%10" as its left side, because "%"
  // is two levels or more further in.
  std::unique_ptr<Node> binary(size_t level) {
    if (level == levels().size()) return unary();
    auto left = binary(level + 1);
    while (left) {
      std::string matched;
      for (const auto& op : levels()[level]) {
        skip_space();
        // "!=" must not be read as "!" and "<=" not as "<": longer tokens come first.
        if (text_.compare(pos_, op.size(), op) == 0) {
          matched = op;
          break;
        }
      }
      if (matched.empty()) break;
      pos_ += matched.size();
      auto right = binary(level + 1);
      if (!right) return nullptr;
      auto node = std::make_unique<Node>();
      node->kind = Node::Kind::binary;
      node->op = matched;
      node->a = std::move(left);
      node->b = std::move(right);
      // The tree so far becomes the left operand of the next operator, so equal levels group to
      // the left: 10 - 4 - 3 is (10 - 4) - 3 = 3.
      left = std::move(node);
    }
    return left;
  }

  std::unique_ptr<Node> unary() {
    skip_space();
    // A "!=" here has no left operand; it is left alone, so primary rejects it.
    if (pos_ < text_.size() && text_[pos_] == '!' && text_.compare(pos_, 2, "!=") != 0) {
      ++pos_;
      auto operand = unary();
      if (!operand) return nullptr;
      auto node = std::make_unique<Node>();
      node->kind = Node::Kind::negate;
      node->a = std::move(operand);
      return node;
    }
    return primary();
  }

  std::unique_ptr<Node> primary() {
    skip_space();
    if (accept("(")) {
      auto inner = conditional();
      if (!inner || !accept(")")) return nullptr;
      return inner;
    }
    if (pos_ < text_.size() && text_[pos_] == 'n') {
      ++pos_;
      auto node = std::make_unique<Node>();
      node->kind = Node::Kind::variable;
      return node;
    }
    if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      auto node = std::make_unique<Node>();
      node->kind = Node::Kind::number;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])))
        node->value = node->value * 10 + static_cast<unsigned long>(text_[pos_++] - '0');
      return node;
    }
    return nullptr;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

// Computes in unsigned long, so subtraction below zero wraps to a large number; comparisons and
// logic give 0 or 1. For "n%10==1 && n%100!=11 ? 0 : 1", n = 21 gives 1 and 21, hence 0, while n =
// 11 gives 1 and 11, hence 1.
unsigned long eval(const Node& node, unsigned long n) {
  switch (node.kind) {
    case Node::Kind::number:
      return node.value;
    case Node::Kind::variable:
      return n;
    case Node::Kind::negate:
      return eval(*node.a, n) == 0;
    case Node::Kind::conditional:
      return eval(*node.a, n) ? eval(*node.b, n) : eval(*node.c, n);
    case Node::Kind::binary:
      break;
  }
  const std::string& op = node.op;
  unsigned long x = eval(*node.a, n);
  // Decided before the right side is computed, as in C.
  if (op == "||") return x || eval(*node.b, n);
  if (op == "&&") return x && eval(*node.b, n);
  unsigned long y = eval(*node.b, n);
  if (op == "==") return x == y;
  if (op == "!=") return x != y;
  if (op == "<") return x < y;
  if (op == ">") return x > y;
  if (op == "<=") return x <= y;
  if (op == ">=") return x >= y;
  if (op == "+") return x + y;
  if (op == "-") return x - y;
  if (op == "*") return x * y;
  // A zero divisor gives 0, as the expression comes from a file and dividing by zero would be
  // undefined.
  if (op == "/") return y ? x / y : 0;
  return y ? x % y : 0;  // "%"
}

}  // namespace

PluralExpression::PluralExpression(std::unique_ptr<Node> root) : root_(std::move(root)) {}
PluralExpression::PluralExpression(PluralExpression&&) noexcept = default;
PluralExpression& PluralExpression::operator=(PluralExpression&&) noexcept = default;
// Defined here because destroying the root needs the complete Node type.
PluralExpression::~PluralExpression() = default;

std::optional<PluralExpression> PluralExpression::parse(const std::string& text) {
  auto root = Parser(text).parse_all();
  if (!root) return std::nullopt;
  return PluralExpression(std::move(root));
}

unsigned long PluralExpression::evaluate(unsigned long n) const { return eval(*root_, n); }

// ---------------------------------------------------------------------------------------
// Catalogue files

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of header field `name` ("Name: value" lines), or empty.
std::string header_field(const std::string& header, const std::string& name) {
  std::istringstream lines(header);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(name)) continue;
    std::string value = line.substr(colon + 1);
    // A value of blanks only is erased entirely, as the search then returns npos.
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return {};
}

// The text after `key=` up to the next ';' in `text` ("nplurals=2; plural=n != 1;").
std::string assignment(const std::string& text, const std::string& key) {
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    size_t after = pos + key.size();
    // In "nplurals=2; plural=n != 1;" the key "plural" is first found inside "nplurals", where the
    // letter before it rules it out; the second hit gives "n != 1".
    bool starts_word = pos == 0 || !std::isalnum(static_cast<unsigned char>(text[pos - 1]));
    size_t eq = text.find_first_not_of(" \t", after);
    if (starts_word && eq != std::string::npos && text[eq] == '=') {
      size_t end = text.find(';', eq + 1);
      return text.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    }
    pos = after;
  }
  return {};
}

// Converts `text` from `charset` to UTF-8; the bytes are kept when no conversion exists.
std::string to_utf8(const std::string& text, iconv_t cd) {
  if (cd == reinterpret_cast<iconv_t>(-1) || text.empty()) return text;
  // Four bytes of UTF-8 for each input byte, with some room to spare; only the part used is kept.
  std::string out(text.size() * 4 + 16, '\0');
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  // One descriptor serves all strings, so it is put back to its initial state in case the last
  // conversion stopped midway.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) return text;
  out.resize(out.size() - out_left);
  return out;
}

// Returns at least one part, even for empty text, which lets callers use the first without a
// check; "file\0files" gives "file" and "files".
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    size_t end = text.find('\0', pos);
    parts.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return parts;
}

}  // namespace

MoCatalogue MoCatalogue::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CatalogueError(path + ": cannot open catalogue: " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw CatalogueError(path + ": cannot read catalogue");
  return parse(bytes.str(), path);
}

MoCatalogue MoCatalogue::parse(const std::string& bytes, const std::string& name) {
  const size_t size = bytes.size();
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended and do not spoil
  // the words built by shifting.
  auto byte = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  if (size < 20) throw CatalogueError(name + ": catalogue too short (" + std::to_string(size) + " bytes)");
  // The magic number is read in both byte orders; the one that matches sets the order for every
  // later word.
  std::uint32_t little = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  std::uint32_t big = byte(3) | byte(2) << 8 | byte(1) << 16 | byte(0) << 24;
  bool is_big;
  if (little == MO_MAGIC)
    is_big = false;
  else if (big == MO_MAGIC)
    is_big = true;
  else
    throw CatalogueError(name + ": bad magic number");
  auto word = [&](size_t at) -> std::uint32_t {
    // The first test keeps `size - at` from wrapping below zero.
    if (at > size || size - at < 4)
      throw CatalogueError(name + ": word at offset " + std::to_string(at) + " beyond end of file");
    return is_big ? (byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3))
                  : (byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24);
  };
  std::uint32_t revision = word(4);
  if ((revision >> 16) > 1) throw CatalogueError(name + ": unknown revision " + std::to_string(revision >> 16));
  // Held in 64 bits so that the sums and products in the range checks cannot overflow, whatever
  // 32-bit values the file holds. Each table entry takes 8 bytes: length, then offset.
  const std::uint64_t count = word(8), originals = word(12), translations = word(16);
  if (originals + count * 8 > size || translations + count * 8 > size)
    throw CatalogueError(name + ": string tables beyond end of file");
  auto string_at = [&](std::uint64_t table, std::uint64_t i) {
    std::uint64_t length = word(table + i * 8), offset = word(table + i * 8 + 4);
    // In a file of 100 bytes, a string of 9 bytes at offset 90 passes with its NUL at byte 99,
    // while one of 10 bytes is refused.
    if (offset + length >= size)  // the terminating NUL must be inside the file too
      throw CatalogueError(name + ": string " + std::to_string(i) + " beyond end of file");
    return bytes.substr(offset, length);
  };

  MoCatalogue catalogue;
  // The strings are kept raw at first, because the character set for converting them is known only
  // once the header, the entry with the empty id, has been found.
  std::vector<std::pair<std::string, std::string>> raw;
  raw.reserve(count);
  std::string header;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string original = string_at(originals, i);
    std::string translation = string_at(translations, i);
    if (original.empty()) header = translation;
    raw.emplace_back(std::move(original), std::move(translation));
  }

  std::string charset;
  std::string content_type = header_field(header, "Content-Type");
  if (auto at = content_type.find("charset="); at != std::string::npos) {
    charset = content_type.substr(at + 8);
    charset = charset.substr(0, charset.find_first_of("; \t\r"));
  }
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  std::string cs = lower(charset);
  // UTF-8 and its subset ASCII need no conversion, and "charset" is the unfilled placeholder of
  // gettext's template header. For an unknown set iconv_open returns -1, which to_utf8 takes as
  // "keep the bytes".
  if (!cs.empty() && cs != "utf-8" && cs != "utf8" && cs != "ascii" && cs != "us-ascii" && cs != "charset")
    cd = iconv_open("UTF-8", charset.c_str());

  std::string plural_forms = header_field(header, "Plural-Forms");
  // A rule that does not parse leaves `plural_` empty, as if the header had none.
  if (!plural_forms.empty()) catalogue.plural_ = PluralExpression::parse(assignment(plural_forms, "plural"));

  for (auto& [original, translation] : raw) {
    if (original.empty()) continue;
    Entry entry;
    // A plural entry stores singular and plural id with a NUL between them. Only the singular
    // becomes the key; the second part just marks the entry as plural.
    auto ids = split_nul(original);
    entry.plural = ids.size() > 1;
    for (auto& form : split_nul(translation)) entry.forms.push_back(to_utf8(form, cd));
    catalogue.entries_[to_utf8(ids[0], cd)] = std::move(entry);
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return catalogue;
}

// The pointer refers into the catalogue and is valid only while the entry exists. For a plural
// entry it gives the first form, and an untranslated entry gives an empty string rather than null.
const std::string* MoCatalogue::find(const std::string& msgid) const {
  auto it = entries_.find(msgid);
  if (it == entries_.end() || it->second.forms.empty()) return nullptr;
  return &it->second.forms[0];
}

unsigned long MoCatalogue::plural_index(unsigned long n) const {
  // Without a usable rule the Germanic one applies: 1 gives form 0, while 0 and 2 give form 1.
  return plural_ ? plural_->evaluate(n) : (n != 1 ? 1 : 0);
}

const std::string* MoCatalogue::find_plural(const std::string& singular, unsigned long n) const {
  auto it = entries_.find(singular);
  if (it == entries_.end() || !it->second.plural) return nullptr;
  unsigned long index = plural_index(n);
  // The rule comes from the file and may yield more than the forms present, also by wrapping below
  // zero; null then tells the caller there is no translation.
  if (index >= it->second.forms.size()) return nullptr;
  return &it->second.forms[index];
}

}  // namespace vantrel::i18n_detail
