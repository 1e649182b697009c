#pragma once
// File-name quoting inside a repository on a file system that cannot hold every source
// name: each byte of the repository's set, and the quoting character itself, is written
// as the quoting character and the byte's value in three decimal digits (":" is ";058",
// ";" is ";059"). A trailing space or period and the first byte of a DOS device name can
// be escaped the same way. Unquoting is exact because the quoting character is never left
// bare.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "engine/utils/byte_regex.h"
#include "engine/utils/error.h"

namespace vantrel::engine::quoting {

// A quoted name that does not unquote: "Quoted group wrong size: '...'" or "Quoted out of
// range: '...'".
class QuotingException : public utils::Error {
 public:
  explicit QuotingException(const std::string& message) : Error("QuotingException", message) {}
};

// What quoting one component needs, taken from a set's compiled pattern once.
struct Quoting {
  std::array<bool, 256> quoted{};  // bytes written as ";NNN"
  char quoting_char = ';';
  bool escape_dos_devices = false;
  bool escape_trailing_spaces = false;
  bool active = false;  // an empty set: names are stored as they are

  // From the pattern that matches one quoted byte (the set's bracket expression or the
  // quoting character); null: quoting is off.
  static Quoting from_pattern(const utils::ByteRegex* pattern, char quoting_char, bool escape_dos_devices,
                              bool escape_trailing_spaces);
};

// The settings of this process (the session's chars_to_quote_regexp, quoting_char and
// escapes), rebuilt when they change.
const Quoting& current();

// Whether the session's repository stores its names quoted (its set is not empty).
bool repository_quotes();

std::string quote(std::string_view component, const Quoting& q);
std::string unquote(std::string_view component, const Quoting& q);
inline std::string quote(std::string_view component) { return quote(component, current()); }
inline std::string unquote(std::string_view component) { return unquote(component, current()); }

}  // namespace vantrel::engine::quoting
