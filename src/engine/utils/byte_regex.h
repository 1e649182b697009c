#pragma once
// A compiled regular expression over byte strings (no text encoding assumed).
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::engine::utils {

class ByteRegex {
 public:
  enum Flags : int { NONE = 0, IGNORECASE = 1 };

  // Throws Error of kind "RegexError" naming the pattern when it does not compile.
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

 private:
  bool run(std::string_view subject, bool anchored) const;

  std::string pattern_;
  int flags_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::engine::utils
