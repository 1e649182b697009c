/*
 * Converts between the bytes of a properties file and a list of UTF-8 keys and values. Reading
 * runs in stages: logical_lines cuts the bytes into lines, split_line finds the key and the value,
 * and unescape resolves the escapes in each. The split has to come before the unescaping, because
 * afterwards an escaped '=' or blank could not be told from a real separator. Writing goes through
 * serialize and escape, which produce text that the reading side turns back into the same entries.
 * The functions keep no state between calls.
 */
#include "client/core/properties.h"

#include <algorithm>

#include "client/core/utf8.h"
#include "client/platform/i18n.h"

namespace vantrel::core::properties {

namespace {

bool is_blank(char32_t c) { return c == ' ' || c == '\t' || c == '\f'; }

// Returns -1 for a character that is not a hex digit; unescape relies on this to notice a short or
// broken escape.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Why a key or value cannot be read.
struct Malformed {
  // Holds the cause alone. split_line catches it and adds the line number, the key and which side
  // of the entry was at fault.
  std::string reason;
};

// UTF-16 code units (and Latin-1 characters, which are code units too) to UTF-8. Throws
// Malformed for half of a surrogate pair, which UTF-8 cannot hold.
std::string units_to_utf8(const std::u32string& units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // The low half is used up here; left in place, it would be taken for a lone half on the next
      // round and throw.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      throw Malformed{_("\\u escape of half a surrogate pair")};
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

// Resolves the escapes of one key or value of a logical line. Throws Malformed.
std::string unescape(std::u32string_view raw) {
  std::u32string units;
  units.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char32_t c = raw[i];
    if (c != '\\') {
      units += c;
      continue;
    }
    if (++i >= raw.size()) break;  // lone backslash at the end: dropped
    c = raw[i];
    switch (c) {
      case 't': units += U'\t'; break;
      case 'n': units += U'\n'; break;
      case 'r': units += U'\r'; break;
      case 'f': units += U'\f'; break;
      case 'u': {
        char32_t value = 0;
        size_t k = 0;
        for (; k < 4 && i + 1 + k < raw.size(); ++k) {
          const int h = hex_value(raw[i + 1 + k]);
          if (h < 0) break;
          value = value * 16 + static_cast<char32_t>(h);
        }
        if (k != 4) throw Malformed{_("malformed \\uxxxx escape")};
        units += value;
        // Leaves i on the last digit; the loop's own increment then moves past the escape.
        i += 4;
        break;
      }
      default: units += c;
    }
  }
  return units_to_utf8(units);
}

// A logical line and the natural line it starts on.
struct LogicalLine {
  std::u32string text;
  std::size_t number;
};

// Splits the text into logical lines: continuations joined, comments and blank lines
// dropped, leading blanks removed; escapes other than the line-continuing backslash stay.
std::vector<LogicalLine> logical_lines(std::string_view bytes) {
  std::vector<LogicalLine> lines;
  std::u32string line;
  std::size_t number = 1;       // natural line of the current byte
  std::size_t line_number = 1;  // natural line where `line` starts
  char32_t previous = 0;
  bool at_line_start = true;      // skipping blanks at the start of a natural line
  bool is_new_line = true;        // the natural line is the first of its logical line
  bool continued = false;         // the current natural line continues a logical line
  bool in_comment = false;
  // True while `line` ends in an odd number of backslashes, which means that the last one is not
  // itself escaped.
  bool preceding_backslash = false;
  // Set when a continued line ends in '\r'. Without it, the '\n' of a CR LF would look like an
  // empty continuation line and end the entry too early.
  bool skip_lf = false;

  // Also called at the end of a comment, where `line` is empty, so nothing is stored and only the
  // flags are reset.
  const auto end_line = [&] {
    if (!line.empty()) lines.push_back({line, line_number});
    line.clear();
    at_line_start = true;
    is_new_line = true;
    continued = false;
    preceding_backslash = false;
  };

  for (unsigned char byte : bytes) {
    const char32_t c = byte;  // ISO-8859-1: each byte is its own code point
    const std::size_t this_line = number;
    // The '\n' of a CR LF is not counted again. Counting comes before the `continue` statements
    // below, so comments and blank lines advance the number too.
    if (c == '\r' || (c == '\n' && previous != '\r')) ++number;
    previous = c;
    if (skip_lf) {
      skip_lf = false;
      if (c == '\n') continue;
    }
    if (in_comment) {
      if (c == '\n' || c == '\r') {
        in_comment = false;
        end_line();
      }
      continue;
    }
    if (at_line_start) {
      if (is_blank(c)) continue;
      // An empty line is skipped between entries, but after a continuation it has to go on to the
      // code below, where it ends the entry.
      if (!continued && (c == '\n' || c == '\r')) continue;
      at_line_start = false;
      continued = false;
    }
    // Checked once per logical line, so a '#' that opens a continuation line is ordinary text.
    if (is_new_line) {
      is_new_line = false;
      if (c == '#' || c == '!') {
        in_comment = true;
        continue;
      }
    }
    if (c == '\n' || c == '\r') {
      if (preceding_backslash) {
        line.pop_back();  // the backslash that continues the line
        preceding_backslash = false;
        at_line_start = true;
        continued = true;
        skip_lf = c == '\r';
      } else {
        end_line();
      }
      continue;
    }
    if (line.empty()) line_number = this_line;
    line += c;
    // A second backslash cancels the first: a line ending in "x\\" with two backslashes is
    // complete, while with three it continues.
    preceding_backslash = c == '\\' ? !preceding_backslash : false;
  }
  // The text ended right after an unpaired backslash, which has nothing left to escape or
  // continue.
  if (preceding_backslash) line.pop_back();
  if (!in_comment && !line.empty()) lines.push_back({line, line_number});
  return lines;
}

// Latin-1 code points of a raw key, for a message.
std::string raw_text(std::u32string_view raw) {
  std::string out;
  for (char32_t c : raw) utf8::append(out, c);
  return out;
}

// Finds the end of the key first, then the start of the value. In "a \t= \fb" the blank at index 1
// ends the key, the second loop passes the tab, the '=' and two more blanks, and the value starts
// at index 6. A line without a separator is all key and gets an empty value.
Entry split_line(std::u32string_view line, std::size_t number) {
  size_t key_end = 0;
  size_t value_start = line.size();
  bool has_separator = false;
  bool preceding_backslash = false;
  for (; key_end < line.size(); ++key_end) {
    const char32_t c = line[key_end];
    if ((c == '=' || c == ':') && !preceding_backslash) {
      value_start = key_end + 1;
      has_separator = true;
      break;
    }
    if (is_blank(c) && !preceding_backslash) {
      value_start = key_end + 1;
      break;
    }
    preceding_backslash = c == '\\' ? !preceding_backslash : false;
  }
  for (; value_start < line.size(); ++value_start) {
    const char32_t c = line[value_start];
    if (is_blank(c)) continue;
    // At most one separator character is consumed. In "a==b" the first loop has already taken one,
    // so the value is "=b".
    if (!has_separator && (c == '=' || c == ':')) {
      has_separator = true;
      continue;
    }
    break;
  }
  const std::u32string_view raw_key = line.substr(0, key_end);
  Entry entry;
  try {
    entry.key = unescape(raw_key);
  } catch (const Malformed& m) {
    // The key could not be decoded, so its raw spelling goes into the error. A fault in the value
    // can name the decoded key.
    throw FormatError(number, raw_text(raw_key), m.reason + " " + _("in the key"));
  }
  try {
    entry.value = unescape(line.substr(std::min(value_start, line.size())));
  } catch (const Malformed& m) {
    throw FormatError(number, entry.key, m.reason + " " + _("in the value"));
  }
  return entry;
}

void append_unit(std::string& out, char32_t unit) {
  static const char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

void append_escaped(std::string& out, char32_t c) {
  if (c >= 0x10000) {
    const char32_t v = c - 0x10000;
    append_unit(out, 0xD800 + (v >> 10));
    append_unit(out, 0xDC00 + (v & 0x3FF));
  } else {
    append_unit(out, c);
  }
}

}  // namespace

// The base class is initialised before the members, so the message is built from key, reason and
// file while they still hold their text. Moving them any earlier would leave holes in it.
FormatError::FormatError(std::size_t line, std::string key, std::string reason, std::string file)
    : std::runtime_error((file.empty() ? std::string() : file + ": ") + _("line") + " " + std::to_string(line) +
                         ": " + reason + " " + _("of key") + " '" + key + "'"),
      line_(line),
      key_(std::move(key)),
      reason_(std::move(reason)),
      file_(std::move(file)) {}

// The first unreadable entry ends the whole parse with an exception; the caller gets no partial
// list.
std::vector<Entry> parse(std::string_view bytes) {
  std::vector<Entry> entries;
  for (const auto& line : logical_lines(bytes)) entries.push_back(split_line(line.text, line.number));
  return entries;
}

std::string escape(std::string_view text, Part part) {
  std::string out;
  out.reserve(text.size() + 8);
  bool first = true;
  for (char32_t c : utf8::decode(text)) {
    switch (c) {
      case ' ':
        // An unescaped blank would end a key, so a key needs the backslash at each one. In a value
        // the parser skips only blanks before the first other character, so escaping the first
        // blank protects those after it as well.
        if (first || part == Part::key) out += '\\';
        out += ' ';
        break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\f': out += "\\f"; break;
      case '\\': out += "\\\\"; break;
      // Escaped at each position, though the parser gives '#' and '!' a meaning only at the start
      // of a line; the backslash is dropped again on reading.
      case '=':
      case ':':
      case '#':
      case '!':
        out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20 || c > 0x7E)
          append_escaped(out, c);
        else
          out += static_cast<char>(c);
    }
    first = false;
  }
  return out;
}

std::string serialize(const std::vector<Entry>& entries, std::string_view comment) {
  std::string out;
  if (!comment.empty()) {
    std::string line = "#";
    for (char32_t c : utf8::decode(comment)) {
      // Starts a new "#" line, so no part of the comment can be read back as an entry. A CR LF
      // counts as two breaks and leaves a bare "#" line between them.
      if (c == '\n' || c == '\r') {
        out += line + "\n";
        line = "#";
      } else if (c < 0x20 || c > 0x7E) {
        append_escaped(line, c);
      } else {
        line += static_cast<char>(c);
      }
    }
    out += line + "\n";
  }
  for (const auto& e : entries) {
    out += escape(e.key, Part::key);
    out += '=';
    out += escape(e.value, Part::value);
    out += '\n';
  }
  return out;
}

}  // namespace vantrel::core::properties
