/*
 * Converts a path record to the text lines of a metadata file and back. Writing starts with the
 * quoted name and the type, then adds the attributes that are set and apply to that type. Reading
 * cuts the text into lines, picks a target attribute by field name and passes the value to a small
 * parser. Bad values surface as ParsingError. Nothing is kept between calls, but the writer
 * consults the global hard-link setting, so the same record can give different text.
 */
#include "engine/meta/stdattr.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/utils/error.h"
#include "engine/utils/quoting.h"

namespace vantrel::engine::meta {

namespace {

void add_line(std::string& out, std::string_view field, std::string_view value) {
  out += "  ";
  out += field;
  out += ' ';
  out += value;
  out += '\n';
}

// The longest value, -9223372036854775808, takes 20 characters, so 24 bytes cannot run out and the
// error code can be dropped.
void add_number(std::string& out, std::string_view field, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  add_line(out, field, std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

// The loop variable is unsigned so that a byte such as 0xff indexes digits with 15 and 15; a
// signed char would give a negative index.
std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Returns -1 for anything else. Capitals are accepted too, although to_hex writes small letters.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string from_hex(std::string_view text) {
  // Digits are taken in pairs below, so an odd length would read past the end. Empty text passes
  // and gives an empty string.
  if (text.size() % 2) throw ParsingError("odd number of hexadecimal digits in '" + std::string(text) + "'");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) throw ParsingError("bad hexadecimal digits in '" + std::string(text) + "'");
    // For "4a" this is 4 * 16 + 10 = 74.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The whole text must be one decimal number that fits 64 bits: "3x" stops before its end, empty
// text has no digits, and a value out of range sets ec. All three throw, naming the field.
std::int64_t to_int(std::string_view field, std::string_view text) {
  std::int64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus sign but no plus sign, so a plus is stepped over first. A lone "+"
  // then leaves nothing and is rejected.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last || first == last)
    throw ParsingError("invalid number '" + std::string(text) + "' in field " + std::string(field));
  return v;
}

// An unset, null or empty name becomes ":", because parse_record ignores a line with nothing after
// the field name. The three cases all read back as null.
std::string owner_name(const std::optional<NullableText>& name) {
  return name && *name && !(*name)->empty() ? **name : std::string(":");
}

NullableText read_owner_name(std::string_view value) {
  if (value == ":" || value == "None") return std::nullopt;
  return std::string(value);
}

// Creator and type go out as hexadecimal, so their bytes cannot clash with the '|' and ':'
// separators: "ab" becomes "creator:6162".
std::string carbonfile_text(const std::shared_ptr<const CarbonFile>& cf) {
  if (!cf) return "None";
  std::string out = "creator:" + to_hex(cf->creator) + "|type:" + to_hex(cf->type) + "|location:" +
                    std::to_string(cf->location.first) + "," + std::to_string(cf->location.second) +
                    "|flags:" + std::to_string(cf->flags);
  if (cf->create_date) out += "|createDate:" + std::to_string(*cf->create_date);
  return out;
}

std::shared_ptr<const CarbonFile> parse_carbonfile(std::string_view text) {
  if (text == "None") return nullptr;
  CarbonFile cf;
  std::size_t start = 0;
  // The last part sets start to size + 1, which ends the loop. With <=, empty text or a trailing
  // '|' still yields an empty part, which has no colon and is rejected.
  while (start <= text.size()) {
    std::size_t end = text.find('|', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    const std::size_t colon = part.find(':');
    if (colon == std::string_view::npos) throw ParsingError("bad Finder information '" + std::string(text) + "'");
    const std::string_view key = part.substr(0, colon), value = part.substr(colon + 1);
    // Parts may come in any order, and one that is absent leaves the member at its default.
    if (key == "creator") cf.creator = from_hex(value);
    else if (key == "type") cf.type = from_hex(value);
    else if (key == "flags") cf.flags = to_int("CarbonFile", value);
    else if (key == "createDate") cf.create_date = to_int("CarbonFile", value);
    else if (key == "location") {
      const std::size_t comma = value.find(',');
      if (comma == std::string_view::npos) throw ParsingError("bad Finder location '" + std::string(value) + "'");
      cf.location = {to_int("CarbonFile", value.substr(0, comma)), to_int("CarbonFile", value.substr(comma + 1))};
    } else {
      // Stricter than parse_record, which skips a field it does not know.
      throw ParsingError("unknown Finder information '" + std::string(key) + "'");
    }
    start = end + 1;
  }
  return std::make_shared<const CarbonFile>(std::move(cf));
}

// Five characters is the shortest form: kind, space, digit, space, digit. Checking the length
// first makes text[0] and text[1] readable. A fourth item, as in "c 1 3 4", ends up in the minor
// number's text "3 4" and to_int rejects it.
DevNums parse_devnums(std::string_view text) {
  // "c 1 3" or "b 8 0"
  if (text.size() < 5 || (text[0] != 'c' && text[0] != 'b') || text[1] != ' ')
    throw ParsingError("bad device line '" + std::string(text) + "'");
  const std::string_view rest = text.substr(2);
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) throw ParsingError("bad device line '" + std::string(text) + "'");
  return DevNums{text[0], to_int("DeviceNum", rest.substr(0, space)), to_int("DeviceNum", rest.substr(space + 1))};
}

// Plain ASCII ranges keep the answer independent of the locale and valid for negative char values.
bool is_field_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Adds to out without clearing it, so records can be collected in one buffer. Fields go out in a
// fixed order, though parse_record accepts them in any order.
void append_record(std::string& out, const RORPath& rp) {
  const AttributeDict& d = rp.data;
  out += STDATTR_KEYWORD;
  out += rp.index.empty() ? std::string(".") : utils::quote_path(index_path(rp.index));
  out += '\n';
  add_line(out, "Type", file_type_name(d.type));
  // A file that does not exist has no attributes to write, so its record ends after the type line.
  if (!d.exists()) return;
  if (d.type == FileType::reg) {
    if (d.size) add_number(out, "Size", *d.size);
    // An empty fork needs the word "None", since a line without a value would be skipped on
    // reading. It cannot be confused with data, as 'N' is not a hexadecimal digit.
    if (d.resourcefork) add_line(out, "ResourceFork", d.resourcefork->empty() ? std::string("None") : to_hex(*d.resourcefork));
    if (d.carbonfile) add_line(out, "CarbonFile", carbonfile_text(*d.carbonfile));
    // Link count, inode and device matter only for a file with several names; with a count of 1
    // they are left out and read back as unset.
    if (globals().preserve_hardlinks != 0 && d.nlink && *d.nlink > 1) {
      add_number(out, "NumHardLinks", *d.nlink);
      if (d.inode) add_number(out, "Inode", *d.inode);
      if (d.devloc) add_number(out, "DeviceLoc", *d.devloc);
    }
    if (d.sha1) add_line(out, "SHA1Digest", *d.sha1);
  } else if (d.type == FileType::sym) {
    // The target is optional and may also be null, so both layers are tested before it is taken.
    add_line(out, "SymData", utils::quote_path(d.linkname && *d.linkname ? **d.linkname : std::string()));
  } else if (d.type == FileType::dev && d.devnums) {
    add_line(out, "DeviceNum", std::string(1, d.devnums->kind) + " " + std::to_string(d.devnums->major) + " " +
                                   std::to_string(d.devnums->minor));
  }
  // Symlinks and devices get no modification time, even when the record holds one.
  if (d.type != FileType::sym && d.type != FileType::dev && d.mtime) add_number(out, "ModTime", *d.mtime);
  if (d.uid) add_number(out, "Uid", *d.uid);
  add_line(out, "Uname", owner_name(d.uname));
  if (d.gid) add_number(out, "Gid", *d.gid);
  add_line(out, "Gname", owner_name(d.gname));
  // Written in decimal: 0644 appears as 420.
  if (d.perms) add_number(out, "Permissions", *d.perms);
  // At most one alternate name is written, and the mirror name wins when both are set.
  if (d.mirrorname) add_line(out, "AlternateMirrorName", *d.mirrorname);
  else if (d.incname) add_line(out, "AlternateIncrementName", *d.incname);
}

std::string record_of(const RORPath& rp) {
  std::string out;
  append_record(out, rp);
  return out;
}

Index index_of_name(std::string_view quoted_name) {
  if (quoted_name == ".") return {};
  std::string name;
  try {
    // Quoting errors are rethrown as ParsingError, so callers have a single exception type to
    // handle for a bad record.
    name = utils::unquote_path(quoted_name);
  } catch (const utils::Error& e) {
    throw ParsingError(e.what());
  }
  // A crafted "File ../x" would make a backup read and delete beside the repository.
  std::optional<Index> index = index_of_relative_path(name);
  if (!index) throw ParsingError("the name '" + name + "' is not a path inside the backed-up tree");
  return std::move(*index);
}

// Fields may come in any order, a repeated field overrides the earlier one, and attributes without
// a line stay unset.
RORPath parse_record(std::string_view record) {
  RORPath rp;
  AttributeDict& d = rp.data;
  bool have_name = false;
  std::size_t pos = 0;
  while (pos < record.size()) {
    std::size_t end = record.find('\n', pos);
    // A last line without a newline is accepted; pos then becomes size + 1 and the loop ends.
    if (end == std::string_view::npos) end = record.size();
    std::string_view line = record.substr(pos, end - pos);
    pos = end + 1;
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t name_start = i;
    while (i < line.size() && is_field_char(line[i])) ++i;
    // Skips blank lines, names without a value and names not followed by a space. The length test
    // comes before line[i] is read.
    if (i == name_start || i + 1 >= line.size() || line[i] != ' ') continue;  // not a field line
    const std::string_view field = line.substr(name_start, i - name_start);
    // Exactly one space separates field and value, so further spaces belong to the value. In "
    // Size 3" the name starts at 2, i is 6 and the value starts at 7.
    const std::string_view value = line.substr(i + 1);
    if (field == "File") {
      rp.index = index_of_name(value);
      have_name = true;
    } else if (field == "Type") {
      auto type = parse_file_type(value);
      if (!type) throw ParsingError("unknown file type '" + std::string(value) + "'");
      d.type = *type;
    } else if (field == "Size") {
      d.size = to_int(field, value);
    } else if (field == "ResourceFork") {
      d.resourcefork = std::make_shared<const std::string>(value == "None" ? std::string() : from_hex(value));
    } else if (field == "CarbonFile") {
      d.carbonfile = parse_carbonfile(value);
    } else if (field == "NumHardLinks") {
      d.nlink = to_int(field, value);
    } else if (field == "Inode") {
      d.inode = to_int(field, value);
    } else if (field == "DeviceLoc") {
      d.devloc = to_int(field, value);
    } else if (field == "SHA1Digest") {
      d.sha1 = std::string(value);
    } else if (field == "SymData") {
      try {
        d.linkname = NullableText(utils::unquote_path(value));
      } catch (const utils::Error& e) {
        throw ParsingError(e.what());
      }
    } else if (field == "DeviceNum") {
      d.devnums = parse_devnums(value);
    } else if (field == "ModTime") {
      d.mtime = to_int(field, value);
    } else if (field == "Uid") {
      d.uid = to_int(field, value);
    } else if (field == "Gid") {
      d.gid = to_int(field, value);
    } else if (field == "Uname") {
      d.uname = read_owner_name(value);
    } else if (field == "Gname") {
      d.gname = read_owner_name(value);
    } else if (field == "Permissions") {
      d.perms = static_cast<std::uint32_t>(to_int(field, value));
    } else if (field == "AlternateMirrorName") {
      d.mirrorname = std::string(value);
    } else if (field == "AlternateIncrementName") {
      d.incname = std::string(value);
    } else {
      Log("Unknown field in line field/data '" + std::string(field) + "/" + std::string(value) + "'",
          log_level::WARNING);
    }
  }
  // Known only once all lines are read, as the name may stand anywhere. A missing type is no error
  // and leaves the default.
  if (!have_name) throw ParsingError("record without a File line");
  return rp;
}

}  // namespace vantrel::engine::meta
