/*
 * Converts single name components to their stored form and back, using a 256-entry table that says
 * which bytes become four-character groups. quote() expands the bytes first and then checks the
 * end and the start of the result for the two optional escapes. unquote() need not know which rule
 * made a group, since all of them are decoded alike. current() keeps one table for the session's
 * settings and rebuilds it under a lock when a setting differs from the one it was built with.
 */
#include "engine/files/quoting.h"

#include <cctype>
#include <mutex>

#include "engine/core/globals.h"

namespace vantrel::engine::quoting {

namespace {

// The value is zero-padded to three digits, which gives groups their fixed length: byte 58 yields
// the digits 0, 5 and 8.
void put_code(std::string& out, unsigned char byte, char quoting_char) {
  out += quoting_char;
  out += static_cast<char>('0' + byte / 100);
  out += static_cast<char>('0' + byte / 10 % 10);
  out += static_cast<char>('0' + byte % 10);
}

// "aux", "prn", "con", "nul", "com0".."com9", "lpt1".."lpt9", alone or before a ".".
bool is_dos_device(std::string_view name) {
  // The cast matters for bytes above 127: a negative char is not a valid argument to tolower().
  auto lower = [&](size_t i) { return static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))); };
  if (name.size() < 3) return false;
  const std::string head = {lower(0), lower(1), lower(2)};
  size_t end = 3;
  if (head == "com" || head == "lpt") {
    if (name.size() < 4 || !std::isdigit(static_cast<unsigned char>(name[3]))) return false;
    if (head == "lpt" && name[3] == '0') return false;
    end = 4;
  } else if (head != "aux" && head != "prn" && head != "con" && head != "nul") {
    return false;
  }
  // A longer word is not a device: "con.txt" matches, while "console" has an "s" where the name
  // should end.
  return name.size() == end || name[end] == '.';
}

}  // namespace

Quoting Quoting::from_pattern(const utils::ByteRegex* pattern, char quoting_char, bool escape_dos_devices,
                              bool escape_trailing_spaces) {
  Quoting q;
  q.quoting_char = quoting_char;
  q.escape_dos_devices = escape_dos_devices;
  q.escape_trailing_spaces = escape_trailing_spaces;
  q.active = pattern != nullptr;
  // Without a pattern the table stays all false, but the two escape flags are already set and
  // still take effect.
  if (!pattern) return q;
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    q.quoted[b] = pattern->match(std::string_view(&byte, 1));
  }
  // Holds even if the pattern misses this character; a name ";058" stored as it is would come back
  // as ":".
  q.quoted[static_cast<unsigned char>(quoting_char)] = true;
  return q;
}

const Quoting& current() {
  static std::mutex mutex;
  static std::shared_ptr<const utils::ByteRegex> built_from;
  static std::string built_char;
  static bool built_dos = false, built_trailing = false, built = false;
  static Quoting q;
  const Globals& g = globals();
  std::lock_guard lock(mutex);
  // The pattern is compared by pointer, not by text. built_from shares ownership of it, so a new
  // pattern cannot turn up at the old address and pass for the same one.
  if (!built || built_from != g.chars_to_quote_regexp || built_char != g.quoting_char ||
      built_dos != g.escape_dos_devices || built_trailing != g.escape_trailing_spaces) {
    q = Quoting::from_pattern(g.chars_to_quote_regexp.get(), g.quoting_char.empty() ? ';' : g.quoting_char[0],
                              g.escape_dos_devices, g.escape_trailing_spaces);
    built_from = g.chars_to_quote_regexp;
    built_char = g.quoting_char;
    built_dos = g.escape_dos_devices;
    built_trailing = g.escape_trailing_spaces;
    built = true;
  }
  return q;
}

bool repository_quotes() {
  const auto& set = globals().chars_to_quote;
  return set && !set->empty();
}

std::string quote(std::string_view component, const Quoting& q) {
  if (!q.active && !q.escape_dos_devices && !q.escape_trailing_spaces) return std::string(component);
  std::string out;
  out.reserve(component.size() + 8);
  // With the escapes alone the quoting character is still quoted, so that unquoting stays
  // exact.
  for (char c : component) {
    const auto byte = static_cast<unsigned char>(c);
    if ((q.active && q.quoted[byte]) || c == q.quoting_char) put_code(out, byte, q.quoting_char);
    else out += c;
  }
  // Looks at the quoted text, so a period already turned into a group is not escaped twice. One
  // escape is enough to change the ending: "name.." becomes "name.;046".
  if (q.escape_trailing_spaces && !out.empty() && (out.back() == ' ' || out.back() == '.')) {
    const auto last = static_cast<unsigned char>(out.back());
    out.pop_back();
    put_code(out, last, q.quoting_char);
  }
  // Tested last, on what would really be stored: with trailing escapes on, "con." is "con;046" by
  // now and no longer counts as a device name.
  if (q.escape_dos_devices && is_dos_device(out)) {
    const auto first = static_cast<unsigned char>(out[0]);
    out = out.substr(1);
    std::string head;
    put_code(head, first, q.quoting_char);
    out = head + out;
  }
  return out;
}

std::string unquote(std::string_view component, const Quoting& q) {
  if (!q.active && !q.escape_dos_devices && !q.escape_trailing_spaces) return std::string(component);
  std::string out;
  out.reserve(component.size());
  for (size_t i = 0; i < component.size(); ++i) {
    if (component[i] != q.quoting_char) {
      out += component[i];
      continue;
    }
    // substr() shortens the group at the end of the name, so a cut group such as ";05" fails the
    // length test before its digits are read.
    const std::string_view group = component.substr(i, 4);
    if (group.size() != 4 || !std::isdigit(static_cast<unsigned char>(group[1])) ||
        !std::isdigit(static_cast<unsigned char>(group[2])) || !std::isdigit(static_cast<unsigned char>(group[3])))
      throw QuotingException("Quoted group wrong size: '" + std::string(group) + "'");
    const int value = (group[1] - '0') * 100 + (group[2] - '0') * 10 + (group[3] - '0');
    // Three digits reach 999, but a byte ends at 255.
    if (value > 255) throw QuotingException("Quoted out of range: '" + std::string(group) + "'");
    out += static_cast<char>(value);
    // The loop's own increment skips the fourth character. Decoded bytes are not scanned again, so
    // ";059058" gives ";058" and not ":".
    i += 3;
  }
  return out;
}

}  // namespace vantrel::engine::quoting
