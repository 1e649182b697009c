/*
 * Converts UTF-8 bytes to code points and back, and checks or escapes text that may be malformed.
 * decode has its input repaired first and then does plain bit arithmetic, while is_valid and
 * printable step through the raw bytes and treat a sequence length of 0 as a bad byte.
 */
#include "client/core/utf8.h"

#include "engine/utils/safe_text.h"

namespace vantrel::core::utf8 {

std::vector<char32_t> decode(std::string_view text) {
  // The loop below reads continuation bytes without a bounds check, so it depends on this result
  // being well-formed.
  const std::string valid = engine::utils::to_str(text);
  std::vector<char32_t> out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the length and the first bits. For E2 82 AC the length is 3, and 0x2,
    // 0x02 and 0x2C join to 0x20AC.
    const int length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(length);
  }
  return out;
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = engine::utils::utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string printable(std::string_view text) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t length = engine::utils::utf8_sequence_length(text, i); length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    // Takes a single byte, so a good sequence right after a bad byte is still copied unchanged.
    const auto byte = static_cast<unsigned char>(text[i++]);
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  // Must come before the range tests, which would otherwise encode a surrogate as three bytes.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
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

}  // namespace vantrel::core::utf8
