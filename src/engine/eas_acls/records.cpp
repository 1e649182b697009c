// The ACL and extended-attribute records: escaping, equality, record text and the values
// they cross connections as.
#include <algorithm>
#include <array>

#include "engine/core/globals.h"
#include "engine/eas_acls/eas_acls.h"
#include "engine/meta/stdattr.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::eas_acls {

using meta::ParsingError;

namespace {

// from_record shows the first eight characters of a bad record in its message, which is the length
// of this text.
constexpr std::string_view FILE_KEYWORD = "# file: ";

// Record tags; at API level 200 the records travel under the older protocol's names.
constexpr const char* ACL_TAG = "AccessControlLists";
constexpr const char* EA_TAG = "ExtendedAttributes";
constexpr const char* ACL_TAG_200 = "eas_acls.AccessControlLists";
constexpr const char* EA_TAG_200 = "eas_acls.ExtendedAttributes";
constexpr const char* WIN_TAG = "WinAccessControlLists";
constexpr const char* WIN_TAG_200 = "eas_acls.ACL";
// Decides only the tag that is sent; record_with_tag accepts either name at any level.
bool api_200() { return globals().get_api_version() == 200; }

bool needs_escape(unsigned char c, std::size_t pos, std::size_t size) {
  // A newline would end the line, the backslash starts an escape, and '=' parts a name from its
  // value. Bytes of 0x80 and above pass unchanged, so UTF-8 names stay readable.
  if (c < 0x20 || c == 0x7f || c == '\\' || c == '=') return true;
  // A leading '#' would read as a comment or a start line, and a space at either end would be lost
  // to strip(). Spaces in the middle are kept as they are.
  if (pos == 0 && (c == '#' || c == ' ')) return true;
  return pos + 1 == size && c == ' ';
}

std::string strip(std::string_view s) {
  const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The record's lines, without their line ends.
std::vector<std::string_view> lines_of(std::string_view record) {
  // The views point into record, which must outlive them. A final newline adds no line: "a\nb\n"
  // gives two lines, while "a\n\n" gives "a" and an empty one.
  std::vector<std::string_view> lines;
  while (!record.empty()) {
    const std::size_t nl = record.find('\n');
    lines.push_back(record.substr(0, nl));
    if (nl == std::string_view::npos) break;
    record.remove_prefix(nl + 1);
  }
  return lines;
}

Index index_of(std::string_view quoted) {
  // A bare dot stands for the root of the tree, whose index is empty. It is tested before
  // unquoting.
  if (quoted == ".") return {};
  const std::string path = acl_unquote(quoted);
  std::optional<Index> index = index_of_relative_path(path);
  // Thrown as ParsingError, so that RecordReader drops this one record and goes on.
  if (!index) throw ParsingError("the name '" + path + "' is not a path inside the backed-up tree");
  return std::move(*index);
}

std::string start_line(const Index& index) { return std::string(FILE_KEYWORD) + acl_quote(index_path(index)) + "\n"; }

// --- Base64 ------------------------------------------------------------------------------

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in) {
  std::string out;
  // Each started group of three bytes takes four characters: 1 byte gives (1 + 2) / 3 * 4 = 4, and
  // 4 bytes give 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs of less than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += {B64[v >> 18], B64[(v >> 12) & 63], B64[(v >> 6) & 63], B64[v & 63]};
  }
  // One byte is left. For "M", 77, v is 77 << 16; its top six bits are 19, 'T', the next six are
  // 16, 'Q', and the result is "TQ==".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {B64[v >> 18], B64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {B64[v >> 18], B64[(v >> 12) & 63], B64[(v >> 6) & 63], '='};
  }
  return out;
}

std::string base64_decode(std::string_view in) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    // -1 marks characters outside the alphabet. Line ends are among them, so wrapped base64 is
    // refused.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(B64[i])] = i;
    return t;
  }();
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (const char ch : in) {
    if (ch == '=') {
      ++pad;
      continue;
    }
    const int v = table[static_cast<unsigned char>(ch)];
    // Once a '=' has been seen only more of them may follow.
    if (v < 0 || pad) throw ParsingError("Invalid base64 value: " + utils::to_str(in));
    // Old bits run off the top of acc, which is well defined for an unsigned type, and only the
    // low ones are used. For "TQ==", 19 << 6 | 16 = 1232 with 12 bits; taking 8 gives 1232 >> 4 =
    // 77, 'M', and the four bits left over are discarded.
    acc = acc << 6 | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The length counts the padding. The test on pad refuses "====", which passes the length test.
  if ((in.size() % 4) != 0 || pad > 2) throw ParsingError("Invalid base64 value: " + utils::to_str(in));
  return out;
}

// --- ACL entries -------------------------------------------------------------------------

std::string perm_text(int perms) {
  // The reverse of the loop in parse_entry: 5 is 4 | 1 and gives "r-x".
  return {perms & 4 ? 'r' : '-', perms & 2 ? 'w' : '-', perms & 1 ? 'x' : '-'};
}

std::string entry_text(const AclEntry& e) {
  std::string kind, qual;
  switch (e.tag) {
    case 'U': kind = "user"; break;
    case 'G': kind = "group"; break;
    case 'M': kind = "mask"; break;
    case 'O': kind = "other"; break;
    case 'u':
    case 'g':
      kind = e.tag == 'u' ? "user" : "group";
      // The name is preferred, and the number is written only for an owner without one.
      // parse_entry reads back whichever was written, so the other half of the pair is not kept in
      // the file.
      if (e.owner && e.owner->name) qual = acl_quote(*e.owner->name);
      else if (e.owner && e.owner->id) qual = std::to_string(*e.owner->id);
      break;
    // Tags are checked where values come in, so another letter here is an error in the program and
    // not bad input.
    default: throw InternalError(std::string("Unknown ACL tag ") + e.tag);
  }
  return kind + ":" + qual + ":" + perm_text(e.perms);
}

bool is_decimal(std::string_view s) {
  // At most 18 digits pass, and 999999999999999999 still fits in 64 bits, so std::stoll can't
  // overflow. A longer row of digits is taken as a name.
  return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

AclEntry parse_entry(std::string_view line) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t colon = line.find(':');
    // "user:web:r-x" gives three parts with "web" in the middle; "user::rw-" also gives three,
    // with an empty middle part that marks the owning user.
    parts.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  if (parts.size() != 3)
    throw ParsingError("ACL entry '" + utils::to_str(line) + "' must have three parts separated by ':'");
  const std::string atype(parts[0]), qual(parts[1]), perm(parts[2]);
  AclEntry e;
  if (!qual.empty()) {
    // Only named users and named groups have a qualifier; mask and other must leave it empty.
    if (atype != "user" && atype != "group")
      throw ParsingError("Type " + utils::to_str(atype) + " of ACL must be one of user or group if qualifier " +
                         utils::to_str(qual) + " is present.");
    e.tag = atype == "user" ? 'u' : 'g';
    AclOwner owner;
    if (is_decimal(qual)) owner.id = std::stoll(qual);
    else owner.name = acl_unquote(qual);
    e.owner = owner;
  } else if (atype == "user") e.tag = 'U';
  else if (atype == "group") e.tag = 'G';
  else if (atype == "mask") e.tag = 'M';
  else if (atype == "other") e.tag = 'O';
  else
    throw ParsingError("Type " + utils::to_str(atype) +
                       " of ACL must be one of user, group, mask or other if qualifier is absent.");
  static constexpr char LETTERS[] = "rwx";
  if (perm.size() != 3)
    throw ParsingError("Permission " + utils::to_str(perm) +
                       " in ACLs must be a three characters string made of 'rwx' or dashes.");
  for (int i = 0; i < 3; ++i) {
    // Each letter counts only in its own place, with 4 >> i giving 4, 2 and 1. "r-x" becomes 4 | 1
    // = 5, while "xr-" is refused at its first letter.
    if (perm[i] == LETTERS[i]) e.perms |= 4 >> i;
    else if (perm[i] != '-')
      throw ParsingError("Permission " + utils::to_str(perm) +
                         " in ACLs must be a three characters string made of 'rwx' or dashes.");
  }
  return e;
}

bool list_empty(const AclEntries& l) { return !l || l->empty(); }

// Owner pairs, this side first: a name on this side decides by name; otherwise an id.
bool owners_match(const std::optional<AclOwner>& a, const std::optional<AclOwner>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  // When this side has a name the ids are ignored, so {1000, web} and {33, web} match: the same
  // user can have another number on another system.
  if (a->name) return b->name == a->name;
  if (b->name) return false;
  return a->id == b->id;
}

bool lists_match(const AclEntries& a, const AclEntries& b) {
  // Absent and empty are the same here, though entries_value sends them as different values.
  if (list_empty(a) && list_empty(b)) return true;
  if (list_empty(a) || list_empty(b) || a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    // Entries are compared by position, so the same entries in another order do not match.
    const AclEntry &x = (*a)[i], &y = (*b)[i];
    if (x.tag != y.tag || x.perms != y.perms || !owners_match(x.owner, y.owner)) return false;
  }
  return true;
}

// An absent list is sent as none, and an owner as a pair of id and name, either of which may be
// none. entries_from checks for exactly this layout, so both must change together. Names go as
// bytes, since they need not be valid text.
Value entries_value(const AclEntries& l) {
  if (!l) return Value();
  std::vector<Value> items;
  for (const AclEntry& e : *l) {
    Value owner;
    if (e.owner) {
      owner = Value::tuple({e.owner->id ? Value(*e.owner->id) : Value(),
                            e.owner->name ? Value::bytes(*e.owner->name) : Value()});
    }
    items.push_back(Value::tuple({Value(std::string(1, e.tag)), owner, Value(e.perms)}));
  }
  return Value::list(std::move(items));
}

[[noreturn]] void bad_value(const char* what) { throw ValueTypeError(std::string("Malformed ") + what + " value"); }

AclEntries entries_from(const Value* v) {
  // A missing key and an explicit none both mean an absent list.
  if (!v || v->is_none()) return std::nullopt;
  if (!v->is<List>()) bad_value("ACL");
  std::vector<AclEntry> out;
  for (const Value& item : v->get<List>().items) {
    // Each shape is checked before its parts are used, and bad_value does not return, so the lines
    // below can rely on the type and size.
    if (!item.is<Tuple>() || item.get<Tuple>().items.size() != 3) bad_value("ACL entry");
    const auto& t = item.get<Tuple>().items;
    if (!t[0].is<std::string>() || t[0].get<std::string>().size() != 1 || !t[2].is<std::int64_t>())
      bad_value("ACL entry");
    AclEntry e;
    e.tag = t[0].get<std::string>()[0];
    if (std::string_view("UuGgMO").find(e.tag) == std::string_view::npos) bad_value("ACL entry");
    // Keeps only the three permission bits; higher ones in the value are ignored.
    e.perms = static_cast<int>(t[2].get<std::int64_t>() & 7);
    if (!t[1].is_none()) {
      if (!t[1].is<Tuple>() || t[1].get<Tuple>().items.size() != 2) bad_value("ACL owner");
      const auto& o = t[1].get<Tuple>().items;
      AclOwner owner;
      if (o[0].is<std::int64_t>()) owner.id = o[0].get<std::int64_t>();
      else if (!o[0].is_none()) bad_value("ACL owner");
      if (o[1].is<Bytes>()) owner.name = o[1].get<Bytes>().data;
      else if (!o[1].is_none()) bad_value("ACL owner");
      e.owner = owner;
    }
    out.push_back(std::move(e));
  }
  return out;
}

const Record& record_with_tag(const Value& v, const char* tag, const char* tag200) {
  if (!v.is<Record>()) bad_value(tag);
  // The result refers into v, so the value must stay alive while the record is used.
  const Record& r = v.get<Record>();
  if (r.tag != tag && r.tag != tag200) bad_value(tag);
  return r;
}

// The start line of a record, checked; the index it names.
Index record_index(std::string_view first_line, std::string_view shown) {
  if (!first_line.starts_with(FILE_KEYWORD)) throw ParsingError("Bad record beginning: " + utils::to_str(shown));
  return index_of(first_line.substr(FILE_KEYWORD.size()));
}

}  // namespace

// --- escaping ----------------------------------------------------------------------------

std::string acl_quote(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!needs_escape(c, i, name.size())) {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    // Always three octal digits. A newline, 10, becomes \012: 10 >> 6 = 0, 10 >> 3 = 1 and 10 & 7
    // = 2. A byte is at most 255, so the first digit never exceeds 3.
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
  }
  return out;
}

std::string acl_unquote(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      out += quoted[i];
      continue;
    }
    const auto octal = [&](std::size_t k) { return k < quoted.size() && quoted[k] >= '0' && quoted[k] <= '7'; };
    // All three digits must be there, and a first digit above 3 would not fit in a byte: \400
    // would be 256. octal() checks the length, so an escape cut off at the end is refused and not
    // read past.
    if (!octal(i + 1) || !octal(i + 2) || !octal(i + 3) || quoted[i + 1] > '3')
      throw ParsingError("Bad escape sequence in '" + utils::to_str(quoted) + "'");
    out += static_cast<char>((quoted[i + 1] - '0') << 6 | (quoted[i + 2] - '0') << 3 | (quoted[i + 3] - '0'));
    // Skips the three digits; the loop's own step takes the backslash.
    i += 3;
  }
  return out;
}

// --- ACLs --------------------------------------------------------------------------------

bool AccessControlLists::is_basic() const {
  // Three access entries are the owner, group and other ones that each ACL must have, so they say
  // no more than the permission bits. Any default entry makes the ACL more than basic.
  if (list_empty(access_) && list_empty(default_)) return true;
  return access_ && access_->size() == 3 && list_empty(default_);
}

bool AccessControlLists::equals(const AttrRecord& other) const {
  const auto* o = dynamic_cast<const AccessControlLists*>(&other);
  if (!o) return false;
  // Two basic ACLs are equal whatever their permissions, so blank_acl() equals one read with just
  // three entries. A basic and an extended ACL always differ.
  if (is_basic() || o->is_basic()) return is_basic() && o->is_basic();
  return lists_match(access_, o->access_) && lists_match(default_, o->default_);
}

std::string AccessControlLists::display() const {
  std::string out;
  if (access_)
    for (const auto& e : *access_) out += (out.empty() ? "" : ",") + utils::to_str(entry_text(e));
  if (default_)
    for (const auto& e : *default_) out += (out.empty() ? "" : ",") + ("default:" + utils::to_str(entry_text(e)));
  return "ACL(" + out + ")";
}

Value AccessControlLists::to_value() const {
  return Value(Record{api_200() ? ACL_TAG_200 : ACL_TAG,
                      {{"access", entries_value(access_)}, {"default", entries_value(default_)}}});
}

std::shared_ptr<const AccessControlLists> AccessControlLists::from_value(const Value& value) {
  const Record& r = record_with_tag(value, ACL_TAG, ACL_TAG_200);
  return std::make_shared<AccessControlLists>(entries_from(r.find("access")), entries_from(r.find("default")));
}

std::string AccessControlLists::to_record(const Index& index) const {
  std::string out = start_line(index);
  // Access entries come first and default ones follow with a "default:" prefix. The order within a
  // list is kept, which matters because lists_match compares by position.
  if (access_)
    for (const auto& e : *access_) out += entry_text(e) + "\n";
  if (default_)
    for (const auto& e : *default_) out += "default:" + entry_text(e) + "\n";
  return out;
}

std::pair<Index, std::shared_ptr<const AccessControlLists>> AccessControlLists::from_record(std::string_view record) {
  const std::vector<std::string_view> lines = lines_of(record);
  // An empty record has no first line; the empty view makes record_index throw ParsingError where
  // lines[0] would read out of bounds.
  const std::string_view first = lines.empty() ? std::string_view() : lines[0];
  Index index = record_index(first, first);
  std::vector<AclEntry> access, dflt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Cuts a trailing comment. Without a '#', find gives npos and the whole line is kept.
    line = line.substr(0, line.find('#'));
    const std::string entry = strip(line);
    if (entry.empty()) continue;
    // The prefix has eight characters, so "default:user::rwx" is parsed as "user::rwx".
    if (entry.starts_with("default:")) dflt.push_back(parse_entry(std::string_view(entry).substr(8)));
    else access.push_back(parse_entry(entry));
  }
  // One or two access entries mean a damaged record. None at all is accepted, as for a directory
  // that has only default entries.
  if (!access.empty() && access.size() < 3)
    throw ParsingError("ACL of " + utils::to_str(index_path(index)) + " has " + std::to_string(access.size()) +
                       " access entries, fewer than a valid ACL has");
  // Lists without entries stay absent and do not become empty ones, the same form read_acl gives
  // for a missing default ACL.
  AclEntries a, d;
  if (!access.empty()) a = std::move(access);
  if (!dflt.empty()) d = std::move(dflt);
  return {std::move(index), std::make_shared<AccessControlLists>(std::move(a), std::move(d))};
}

// --- extended attributes -----------------------------------------------------------------

bool ExtendedAttributes::equals(const AttrRecord& other) const {
  const auto* o = dynamic_cast<const ExtendedAttributes*>(&other);
  return o && o->attrs_ == attrs_;
}

std::string ExtendedAttributes::display() const {
  std::string out;
  for (const auto& [name, value] : attrs_)
    out += (out.empty() ? "" : ",") + utils::to_str(name) + "=" + std::to_string(value.size()) + "B";
  return "EA(" + out + ")";
}

Value ExtendedAttributes::to_value() const {
  Dict d;
  for (const auto& [name, value] : attrs_) d.items.emplace_back(Value::bytes(name), Value::bytes(value));
  return Value(Record{api_200() ? EA_TAG_200 : EA_TAG, {{"attrs", Value(std::move(d))}}});
}

std::shared_ptr<const ExtendedAttributes> ExtendedAttributes::from_value(const Value& value) {
  const Record& r = record_with_tag(value, EA_TAG, EA_TAG_200);
  const Value* attrs = r.find("attrs");
  if (!attrs || !attrs->is<Dict>()) bad_value(EA_TAG);
  Map m;
  for (const auto& [k, v] : attrs->get<Dict>().items) {
    if (!k.is<Bytes>() || !v.is<Bytes>()) bad_value(EA_TAG);
    // If a name comes twice, the last value wins, as it does in from_record.
    m[k.get<Bytes>().data] = v.get<Bytes>().data;
  }
  return std::make_shared<ExtendedAttributes>(std::move(m));
}

std::string ExtendedAttributes::to_record(const Index& index) const {
  std::string out = start_line(index);
  for (const auto& [name, value] : attrs_) {
    out += acl_quote(name);
    // An empty value is written as the bare name, which from_record reads back as empty. Otherwise
    // "0s" marks base64: a value of "M" is written as name=0sTQ==.
    if (!value.empty()) out += "=0s" + base64_encode(value);
    out += "\n";
  }
  return out;
}

std::pair<Index, std::shared_ptr<const ExtendedAttributes>> ExtendedAttributes::from_record(std::string_view record) {
  const std::vector<std::string_view> lines = lines_of(record);
  const std::string_view first = lines.empty() ? std::string_view() : lines[0];
  Index index = record_index(first, record.substr(0, 8));
  Map attrs;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string line = strip(lines[i]);
    if (line.empty()) continue;
    // A name that starts with '#' is written as \043, so a bare hash here can't come from
    // acl_quote.
    if (line[0] == '#')
      throw ParsingError("Only the first line of a record can start with a hash: " + utils::to_str(line) + ".");
    // The first '=' is the separator: those inside a name are escaped, and those that pad the
    // base64 come after it.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      attrs[acl_unquote(line)] = "";
      continue;
    }
    const std::string_view value = std::string_view(line).substr(eq + 1);
    if (!value.starts_with("0s")) throw ParsingError("Currently only base64 encoding supported");
    attrs[acl_unquote(std::string_view(line).substr(0, eq))] = base64_decode(value.substr(2));
  }
  return {std::move(index), std::make_shared<ExtendedAttributes>(std::move(attrs))};
}

// --- Windows security descriptors --------------------------------------------------------

bool WinAccessControlLists::equals(const AttrRecord& other) const {
  const auto* o = dynamic_cast<const WinAccessControlLists*>(&other);
  // Only the descriptor text counts; the index is not compared.
  return o && o->sddl_ == sddl_;
}

std::string WinAccessControlLists::display() const { return "WinACL(" + utils::to_str(sddl_) + ")"; }

Value WinAccessControlLists::to_value() const {
  std::vector<Value> index;
  for (const auto& c : index_) index.push_back(Value::bytes(c));
  return Value(Record{api_200() ? WIN_TAG_200 : WIN_TAG,
                      {{"index", Value::tuple(std::move(index))}, {"sddl", Value::bytes(sddl_)}}});
}

std::shared_ptr<const WinAccessControlLists> WinAccessControlLists::from_value(const Value& value) {
  const Record& r = record_with_tag(value, WIN_TAG, WIN_TAG_200);
  const Value* index = r.find("index");
  const Value* sddl = r.find("sddl");
  if (!index || !index->is<Tuple>() || !sddl || !sddl->is<Bytes>()) bad_value(WIN_TAG);
  Index ix;
  for (const Value& c : index->get<Tuple>().items) {
    // The components come from the value and not from a parsed path, so each must pass
    // is_entry_name before it becomes part of an index.
    if (!c.is<Bytes>() || !is_entry_name(c.get<Bytes>().data)) bad_value(WIN_TAG);
    ix.push_back(c.get<Bytes>().data);
  }
  return std::make_shared<WinAccessControlLists>(std::move(ix), sddl->get<Bytes>().data);
}

// The descriptor goes out unescaped on a line of its own, so it must hold no newline: from_record
// takes exactly two lines.
std::string WinAccessControlLists::to_record() const { return start_line(index_) + sddl_ + "\n"; }

std::shared_ptr<const WinAccessControlLists> WinAccessControlLists::from_record(std::string_view record) {
  const std::vector<std::string_view> lines = lines_of(record);
  const std::string_view first = lines.empty() ? std::string_view() : lines[0];
  Index index = record_index(first, record.substr(0, 8));
  // An empty descriptor still counts as a line: "# file: x\n\n" gives the start line and an empty
  // one, which is how a blank is stored.
  if (lines.size() != 2)
    throw ParsingError("Windows ACL record of " + utils::to_str(index_path(index)) + " has " +
                       std::to_string(lines.size()) + " lines instead of two");
  return std::make_shared<WinAccessControlLists>(std::move(index), std::string(lines[1]));
}

std::shared_ptr<const WinAccessControlLists> blank_win_acl(const Index& index) {
  return std::make_shared<WinAccessControlLists>(index, std::string());
}

// With null, install() sets no hook for reading or writing descriptors on files, but the kind is
// still added, so stored records can be read and compared.
WinSecurity* win_security() { return nullptr; }

std::shared_ptr<const AccessControlLists> blank_acl() {
  // One object is shared by all callers, which works because it is const. It has neither list, so
  // is_basic() is true for it.
  static const auto blank = std::make_shared<const AccessControlLists>();
  return blank;
}

std::shared_ptr<const ExtendedAttributes> blank_ea() {
  static const auto blank = std::make_shared<const ExtendedAttributes>();
  return blank;
}

}  // namespace vantrel::engine::eas_acls
