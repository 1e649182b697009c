#pragma once
// Line quoting of paths: makes a byte string fit on one line and back.
//   newline   -> backslash 'n'
//   backslash -> two backslashes
// every other byte stays as it is.
#include <string>
#include <string_view>

namespace vantrel::engine::utils {

std::string quote_path(std::string_view path);

// Reverses quote_path exactly. Any other backslash sequence (or a lone trailing backslash)
// throws Error of kind "QuotingError" with the text "Unknown quoted sequence {qs} found".
std::string unquote_path(std::string_view quoted);

}  // namespace vantrel::engine::utils
