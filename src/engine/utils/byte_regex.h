#pragma once
// A compiled regular expression over byte strings (no text encoding assumed).
//
// Patterns are compiled once, with PCRE2's just-in-time compiler where the library has it,
// and keep their own match buffer: a ByteRegex is for one thread at a time (the engine has
// only one).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/utils/error.h"

namespace vantrel::engine::utils {

// A pattern that does not compile. Kind "RegexError"; the text is "Invalid regular
// expression '{pattern}' at offset {offset}: {reason}", reason being PCRE2's own.
class RegexError : public Error {
 public:
  RegexError(const std::string& pattern, std::size_t offset, std::string reason);
  const std::string& reason() const { return reason_; }
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
  std::string reason_;
};

class ByteRegex {
 public:
  enum Flags : int {
    NONE = 0,
    IGNORECASE = 1,  // ASCII letters match either case
    DOTALL = 2,      // "." also matches a newline byte
  };

  // Throws RegexError when the pattern does not compile.
  explicit ByteRegex(std::string pattern, int flags = NONE);
  ~ByteRegex();
  ByteRegex(const ByteRegex&) = delete;
  ByteRegex& operator=(const ByteRegex&) = delete;

  const std::string& pattern() const { return pattern_; }
  int flags() const { return flags_; }
  // True when the pattern matches somewhere in subject.
  bool search(std::string_view subject) const;
  // True when the pattern matches at the start of subject.
  bool match(std::string_view subject) const;
  // True when the pattern matches the whole of subject.
  bool fullmatch(std::string_view subject) const;

 private:
  bool run(std::string_view subject, unsigned options) const;

  std::string pattern_;
  int flags_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::engine::utils
