/*
 * Escapes newlines and backslashes so that a path fits on one line, and turns such text back,
 * throwing on any sequence that quote_path does not produce.
 */
#include "engine/utils/quoting.h"

#include "engine/utils/error.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::utils {

std::string quote_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\n') out += "\\n";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

std::string unquote_path(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    const char next = i + 1 < quoted.size() ? quoted[i + 1] : '\0';
    if (i + 1 < quoted.size() && next == 'n') out += '\n';
    else if (i + 1 < quoted.size() && next == '\\') out += '\\';
    else throw Error("QuotingError", "Unknown quoted sequence " + to_str(quoted.substr(i, 2)) + " found");
    // Skips the second byte of the pair, so two backslashes and an n give a backslash and an n,
    // not a newline.
    ++i;
  }
  return out;
}

}  // namespace vantrel::engine::utils
