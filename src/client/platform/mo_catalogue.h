#pragma once
// Reader of compiled GNU message catalogues (.mo files), used by the translation layer.
//
// Layout (every number is a 32-bit word in the file's byte order, told by the magic):
//   0  magic 0x950412de        4  revision (major part 0 or 1)
//   8  N, number of strings    12 offset of the original-string table
//   16 offset of the translation table   (20 and 24: hash table, not used here)
// Each table holds N (length, offset) pairs; the strings are NUL-terminated. A plural
// entry's original is "singular\0plural" and its translation "form0\0form1\0...". The
// entry with the empty original is the header: "Content-Type: ...; charset=..." and
// "Plural-Forms: nplurals=N; plural=EXPR;" are read from it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel::i18n_detail {

constexpr std::uint32_t MO_MAGIC = 0x950412de;

// Raised for a file that is not a readable catalogue; what() names the file and the fault.
class CatalogueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A C-like plural expression in `n` (?:, ||, &&, comparisons, + - * / %, !, parentheses).
class PluralExpression {
 public:
  struct Node;
  // nullopt when the text is not a valid expression.
  static std::optional<PluralExpression> parse(const std::string& text);
  unsigned long evaluate(unsigned long n) const;

  PluralExpression(PluralExpression&&) noexcept;
  PluralExpression& operator=(PluralExpression&&) noexcept;
  ~PluralExpression();

 private:
  explicit PluralExpression(std::unique_ptr<Node> root);
  std::unique_ptr<Node> root_;
};

class MoCatalogue {
 public:
  // Reads the whole file; throws CatalogueError when it cannot be read or is malformed.
  static MoCatalogue load(const std::string& path);
  static MoCatalogue parse(const std::string& bytes, const std::string& name);

  // The translation of `msgid` (the first form of a plural entry), or nullptr.
  const std::string* find(const std::string& msgid) const;
  // The form for `n` of the plural entry `singular`, or nullptr when absent.
  const std::string* find_plural(const std::string& singular, unsigned long n) const;
  // The plural form index this catalogue's rule gives for `n`.
  unsigned long plural_index(unsigned long n) const;

  MoCatalogue(MoCatalogue&&) noexcept = default;
  MoCatalogue& operator=(MoCatalogue&&) noexcept = default;

 private:
  MoCatalogue() = default;
  struct Entry {
    std::vector<std::string> forms;
    bool plural = false;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::optional<PluralExpression> plural_;  // nullopt: n != 1
};

}  // namespace vantrel::i18n_detail
