#pragma once
// Code points of UTF-8 text, for the writers and readers of the client's files.

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// The code points of `text`; each undecodable byte sequence becomes one REPLACEMENT.
std::vector<char32_t> decode(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

// `text` for a message: well-formed UTF-8 as it is, every other byte as "\xNN" (lower-case
// hex), so that the exact bytes can be told apart.
std::string printable(std::string_view text);

// Appends the UTF-8 form of `cp` to `out`; surrogates and values above U+10FFFF are
// written as REPLACEMENT.
void append(std::string& out, char32_t cp);

}  // namespace vantrel::core::utf8
