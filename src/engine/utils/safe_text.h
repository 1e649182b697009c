#pragma once
// Safe text: turning bytes (paths, command lines) into UTF-8 text for messages.
#include <string>
#include <string_view>
#include <type_traits>

namespace vantrel::engine::utils {

// Decodes bytes as UTF-8; each undecodable sequence (a maximal ill-formed subpart) becomes
// one U+FFFD. Valid input comes back unchanged.
std::string to_str(std::string_view bytes);

// Other values give their display text.
template <typename T>
  requires std::is_arithmetic_v<T>
std::string to_str(T value) {
  if constexpr (std::is_same_v<T, bool>) return value ? "True" : "False";
  else return std::to_string(value);
}

// A file name for a listing of one name per line: control characters become "\n", "\t" or
// "\xNN" and a backslash "\\", so that no name can end its line or pass for another line
// (a file named "x\ndeleted: y"). Other bytes stay as they are.
std::string escape_listed_name(std::string_view bytes);

// Length of the well-formed UTF-8 sequence starting at s[pos], or 0 when the bytes there
// do not start one; *bad_len gets the length of the maximal ill-formed subpart (>= 1).
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos, std::size_t* bad_len = nullptr);

}  // namespace vantrel::engine::utils
