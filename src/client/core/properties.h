#pragma once
// The properties file format of the settings and status files.
//
// On disk the text is ISO-8859-1. A file is a sequence of logical lines:
//   - a natural line ends at "\n", "\r" or "\r\n"; a line that ends in an odd number of
//     backslashes continues on the next natural line, whose leading blanks are skipped;
//   - leading blanks (space, tab, form feed) are skipped; blank lines are ignored; a line
//     whose first non-blank character is '#' or '!' is a comment;
//   - the key runs to the first unescaped '=', ':' or blank; the separator is blanks with
//     at most one '=' or ':' among them; the rest of the line is the value;
//   - in keys and values, "\t" "\n" "\r" "\f" are control characters, "\uXXXX" is a UTF-16
//     code unit (surrogate pairs combine), and a backslash before any other character
//     stands for that character ("\=", "\:", "\#", "\!", "\ ", "\\").
// The writer escapes backslash, '=', ':', '#', '!', control characters, every blank of a
// key and a leading blank of a value, and writes every character outside printable ASCII
// as "\uXXXX" (lower-case hex; surrogate pairs above U+FFFF), so its output is pure ASCII.
//
// In memory keys and values are UTF-8.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::properties {

// A properties text that cannot be read as it stands; what() names the file (when known),
// the line and the key: "<file>: line 3: malformed \uxxxx escape in the value of key 'k'".
class FormatError : public std::runtime_error {
 public:
  FormatError(std::size_t line, std::string key, std::string reason, std::string file = {});
  std::size_t line() const { return line_; }  // natural line (1 for the first) where the entry starts
  const std::string& key() const { return key_; }
  const std::string& reason() const { return reason_; }
  const std::string& file() const { return file_; }

 private:
  std::size_t line_;
  std::string key_;
  std::string reason_;
  std::string file_;
};

struct Entry {
  std::string key;
  std::string value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries of a file's bytes in file order, repeated keys included. A backslash at the
// very end of the text is dropped. A "\u" escape without four hex digits after it, or half
// of a surrogate pair, throws FormatError: its text can be neither read nor saved back
// unchanged.
std::vector<Entry> parse(std::string_view bytes);

// The file's bytes: for each line of `comment` (if not empty) a line "#" + that line,
// then one "key=value" line per entry; every line ends with "\n".
std::string serialize(const std::vector<Entry>& entries, std::string_view comment = {});

enum class Part { key, value };
// The escaped form of one key or value (UTF-8 in, ASCII out; undecodable bytes as U+FFFD).
std::string escape(std::string_view text, Part part);

}  // namespace vantrel::core::properties
