// Index and type names, the attribute dictionary (equality, display, hooks) and the
// serialized forms of the dictionary and of the path records.
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/globals.h"
#include "engine/core/remote_ops.h"
#include "engine/files/rpath.h"
#include "engine/files/rpath_internal.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine {

using detail::octal;
using detail::quote;

// --- indexes and types -----------------------------------------------------------------------

bool is_entry_name(std::string_view c) {
  // Accepts what can stand as one component below a base. A '/' would make one element cover two
  // levels, and ".." would step out of the base. Only the whole names "." and ".." are refused, so
  // "..a" passes.
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string_view::npos;
}

// Splits at each '/' and gives up at the first component that is no entry name. "a/b" becomes
// {"a", "b"}, while "", "/a", "a/" and "a//b" all give nullopt because they contain an empty
// component. "." is the one spelling of the empty index.
std::optional<Index> index_of_relative_path(std::string_view path) {
  if (path == ".") return Index{};
  Index index;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view c = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_entry_name(c)) return std::nullopt;
    index.emplace_back(c);
    // No further slash means the component just added was the last one. A trailing slash does not
    // end here: it leads to one more round with an empty component, which is refused.
    if (slash == std::string_view::npos) return index;
    start = slash + 1;
  }
}

// Inverse of index_of_relative_path for indexes made of entry names; the components are not
// checked here.
std::string index_path(const Index& index) {
  if (index.empty()) return ".";
  // Starts with the number of separators, then adds the component lengths: {"a", "bc"} needs 1 + 3
  // = 4 characters. The empty index has to be handled before this, since size() - 1 would wrap
  // around.
  std::size_t n = index.size() - 1;
  for (const auto& c : index) n += c.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (i) out += '/';
    out += index[i];
  }
  return out;
}

// These names are also the serialized form of the type, written by to_value and read through
// parse_file_type, so changing one changes what the other side of a connection must understand.
const char* file_type_name(FileType type) {
  switch (type) {
    case FileType::none: return "None";
    case FileType::reg: return "reg";
    case FileType::dir: return "dir";
    case FileType::sym: return "sym";
    case FileType::dev: return "dev";
    case FileType::fifo: return "fifo";
    case FileType::sock: return "sock";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "None";
}

// Searches the names of file_type_name, so the two cannot disagree, but a new type must be added
// to this list to be parsed. "None" is accepted here; AttributeDict::from_value refuses it as
// text.
std::optional<FileType> parse_file_type(std::string_view name) {
  for (auto t : {FileType::none, FileType::reg, FileType::dir, FileType::sym, FileType::dev, FileType::fifo,
                 FileType::sock})
    if (name == file_type_name(t)) return t;
  return std::nullopt;
}

// --- attribute dictionary ----------------------------------------------------------------------

namespace {

// A left key that is present must be present and equal on the right.
template <typename T>
bool same_or_absent(const std::optional<T>& left, const std::optional<T>& right) {
  // The test runs in one direction: an absent left key passes whatever the right holds, so
  // swapping the sides can change the answer.
  return !left || (right && *left == *right);
}

// A null pointer means an absent key. Two pointers to the same record are equal without the call
// to equals().
bool same_record(const AttrRecordPtr& left, const AttrRecordPtr& right) {
  if (!left) return true;
  return right && (left == right || left->equals(*right));
}

// This key has three states: absent, present but null, and present with contents. An absent left
// passes, a null left matches only a null right, and otherwise the contents are compared.
bool same_carbonfile(const std::optional<std::shared_ptr<const CarbonFile>>& left,
                     const std::optional<std::shared_ptr<const CarbonFile>>& right) {
  if (!left) return true;
  if (!right) return false;
  if (!*left || !*right) return !*left && !*right;
  return **left == **right;
}

// A null pointer means no fork recorded; otherwise the bytes are compared, not the pointers.
bool same_fork(const std::shared_ptr<const std::string>& left, const std::shared_ptr<const std::string>& right) {
  return !left || (right && *left == *right);
}

// Right-side names that are empty, none or "None" never make records differ.
bool same_owner_name(const std::optional<NullableText>& left, const std::optional<NullableText>& right) {
  // An absent left name passes too. A left name that is present as none still differs from a real
  // name on the right, such as "root".
  if (!left || !right || !*right || (*right)->empty() || **right == "None") return true;
  return *left == *right;
}

// The keys compared in both kinds of equality, with the settings that decide them.
bool equal_common(const AttributeDict& l, const AttributeDict& r) {
  const Globals& g = globals();
  // A left entry for which isspecial() holds may be matched by an empty regular file on the right.
  // Only the type test is skipped: the keys below still count, so a left entry with devnums
  // differs from a right one without them.
  const bool type_ignored = l.isspecial() && r.type == FileType::reg && r.size && *r.size == 0;
  if (!type_ignored && l.type != r.type) return false;
  // Size counts only when the left side is a regular file; for other types a difference in size is
  // ignored.
  if (l.type == FileType::reg && !same_or_absent(l.size, r.size)) return false;
  if (!same_or_absent(l.perms, r.perms) || !same_or_absent(l.mtime, r.mtime)) return false;
  // An unset setting counts as off, so access times, and likewise the extended records below, are
  // compared only when their setting was explicitly turned on.
  if (g.preserve_atime.value_or(false) && !same_or_absent(l.atime, r.atime)) return false;
  if (!same_or_absent(l.linkname, r.linkname) || !same_or_absent(l.devnums, r.devnums)) return false;
  if (!same_or_absent(l.filetype, r.filetype) || !same_or_absent(l.linked, r.linked)) return false;
  if (g.eas_write.value_or(false) && !same_record(l.ea, r.ea)) return false;
  if (g.acls_write.value_or(false) && !same_record(l.acl, r.acl)) return false;
  if (g.win_acls_write.value_or(false) && !same_record(l.win_acl, r.win_acl)) return false;
  if (g.carbonfile_write.value_or(false) && !same_carbonfile(l.carbonfile, r.carbonfile)) return false;
  if (g.resource_forks_write.value_or(false) && !same_fork(l.resourcefork, r.resourcefork)) return false;
  return true;
}

}  // namespace

// Strict equality: the common keys plus ownership, hard link identity, checksum and increment
// names. ctime takes no part, and nlink only decides whether inodes are compared.
bool AttributeDict::equal(const AttributeDict& r) const {
  if (!equal_common(*this, r)) return false;
  // Ownership of symbolic links is not compared.
  if (type != FileType::sym) {
    if (!same_or_absent(uid, r.uid) || !same_or_absent(gid, r.gid)) return false;
    if (!same_owner_name(uname, r.uname) || !same_owner_name(gname, r.gname)) return false;
  }
  const Globals& g = globals();
  // Inode and device matter only for a regular file with several links, and only with both
  // settings on. A missing nlink counts as 1, so such a file skips the test; with nlink 2 a
  // changed inode makes the records differ.
  if (type == FileType::reg && nlink.value_or(1) > 1 && g.compare_inode && g.preserve_hardlinks) {
    if (!same_or_absent(inode, r.inode) || !same_or_absent(devloc, r.devloc)) return false;
  }
  return same_or_absent(sha1, r.sha1) && same_or_absent(mirrorname, r.mirrorname) &&
         same_or_absent(incname, r.incname);
}

// Leaves out what equal() adds, so a changed owner, inode or checksum alone does not make two
// records differ here.
bool AttributeDict::equal_loose(const AttributeDict& r) const { return equal_common(*this, r); }

// Absent keys are left out and the type always comes first: a regular file with only a size of 5
// shows as {type: 'reg', size: 5}.
std::string AttributeDict::display() const {
  std::string out = "{type: ";
  out += type == FileType::none ? "None" : std::string("'") + file_type_name(type) + "'";
  auto num = [&](const char* key, const auto& v) {
    if (v) out += std::string(", ") + key + ": " + std::to_string(*v);
  };
  // The outer optional tells whether the key is present, the inner one whether it has a value. A
  // key present as none prints None, an absent key prints nothing.
  auto text = [&](const char* key, const std::optional<NullableText>& v) {
    if (v) out += std::string(", ") + key + ": " + (*v ? quote(**v) : "None");
  };
  num("size", size);
  if (perms) out += ", perms: 0o" + octal(*perms);
  num("uid", uid);
  num("gid", gid);
  text("uname", uname);
  text("gname", gname);
  num("inode", inode);
  num("devloc", devloc);
  num("nlink", nlink);
  num("mtime", mtime);
  num("atime", atime);
  num("ctime", ctime);
  if (devnums)
    out += ", devnums: ('" + std::string(1, devnums->kind) + "', " + std::to_string(devnums->major) + ", " +
           std::to_string(devnums->minor) + ")";
  text("linkname", linkname);
  if (sha1) out += ", sha1: " + quote(*sha1);
  if (filetype) out += ", filetype: " + quote(*filetype);
  if (mirrorname) out += ", mirrorname: " + quote(*mirrorname);
  if (incname) out += ", incname: " + quote(*incname);
  if (linked) out += ", linked: " + quote(index_path(*linked));
  if (acl) out += ", acl: " + acl->display();
  if (ea) out += ", ea: " + ea->display();
  if (win_acl) out += ", win_acl: " + win_acl->display();
  // Bulky contents are only hinted at: a placeholder here, and the byte count for the resource
  // fork.
  if (carbonfile) out += std::string(", carbonfile: ") + (*carbonfile ? "{...}" : "None");
  if (resourcefork) out += ", resourcefork: <" + std::to_string(resourcefork->size()) + " bytes>";
  return out + "}";
}

// Returns a reference to the one set of hooks in the process, so a caller installs a hook by
// assigning to it. The local static is built on first use, which makes the call valid during the
// start-up of other static objects.
PathRecordHooks& path_record_hooks() {
  static PathRecordHooks hooks;
  return hooks;
}

// --- serialized forms --------------------------------------------------------------------------

namespace {

// Components travel as bytes, since file names need not be valid text. The empty index becomes an
// empty tuple.
Value index_value(const Index& index) {
  std::vector<Value> items;
  items.reserve(index.size());
  for (const auto& c : index) items.push_back(Value::bytes(c));
  return Value::tuple(std::move(items));
}

// Being noreturn lets the readers below end with this call and no return statement after it.
[[noreturn]] void bad_value(const std::string& what, const Value& v) {
  throw ValueTypeError("Bad " + what + " in a path record: " + v.display());
}

// No conversion is tried: a number sent as text is an error. The key is passed only for the
// message.
std::int64_t int_of(const Value& v, const char* key) {
  if (!v.is<std::int64_t>()) bad_value(key, v);
  return v.get<std::int64_t>();
}

// Stricter than bytes_of: a bytes value is refused, so the writer must send these keys as text.
std::string text_of(const Value& v, const char* key) {
  if (v.is<std::string>()) return v.get<std::string>();
  bad_value(key, v);
}

// Takes bytes or text, which lets keys such as the device kind be sent as text and still be read
// here.
std::string bytes_of(const Value& v, const char* key) {
  if (v.is<Bytes>()) return v.get<Bytes>().data;
  if (v.is<std::string>()) return v.get<std::string>();
  bad_value(key, v);
}

// The result refers into v, so v must outlive it. Tuples and lists are treated alike.
const std::vector<Value>& items_of(const Value& v, const char* key) {
  if (v.is<Tuple>()) return v.get<Tuple>().items;
  if (v.is<List>()) return v.get<List>().items;
  bad_value(key, v);
}

// An index from another process: entry names only.
Index index_of(const Value& v) {
  Index index;
  // An empty sequence is valid and gives the empty index.
  for (const auto& c : items_of(v, "index")) {
    std::string component = bytes_of(c, "index");
    // The same rule as for relative paths, so a component received as ".." or "a/b" is refused.
    // The message shows the component alone, not the whole index.
    if (!is_entry_name(component)) bad_value("index component", c);
    index.push_back(std::move(component));
  }
  return index;
}

// Checks the kind of the value before reading its tag, as get() needs a record. The result refers
// into v.
const Record& record_of(const Value& v, const char* tag) {
  if (!v.is<Record>() || v.get<Record>().tag != tag) bad_value(tag, v);
  return v.get<Record>();
}

// For fields that must be there: a missing one throws instead of taking a default. The result
// refers into the record.
const Value& field_of(const Record& r, const char* name) {
  const Value* v = r.find(name);
  if (!v) throw ValueTypeError(std::string("Path record without ") + name);
  return *v;
}

}  // namespace

// An absent key is omitted, while a key present as none is written with an empty value. from_value
// relies on this to restore the difference, which the comparisons depend on.
Value AttributeDict::to_value() const {
  Record r{"AttributeDict", {}};
  auto& f = r.fields;
  // The missing type is sent as an empty value, never as the text "None", which from_value
  // rejects.
  f.emplace_back("type", type == FileType::none ? Value() : Value(file_type_name(type)));
  // Widening to 64 bits gives the unsigned perms the one integer kind that int_of accepts.
  auto num = [&](const char* key, const auto& v) {
    if (v) f.emplace_back(key, Value(static_cast<std::int64_t>(*v)));
  };
  // The flag selects text or bytes and must suit the reader: user and group names are read by
  // text_of, which refuses bytes.
  auto text = [&](const char* key, const std::optional<NullableText>& v, bool bytes) {
    if (v) f.emplace_back(key, !*v ? Value() : bytes ? Value::bytes(**v) : Value(**v));
  };
  num("size", size);
  num("perms", perms);
  num("uid", uid);
  num("gid", gid);
  text("uname", uname, false);
  text("gname", gname, false);
  num("inode", inode);
  num("devloc", devloc);
  num("nlink", nlink);
  num("mtime", mtime);
  num("atime", atime);
  num("ctime", ctime);
  if (devnums)
    f.emplace_back("devnums", Value::tuple({Value(std::string(1, devnums->kind)), Value(devnums->major), Value(devnums->minor)}));
  text("linkname", linkname, true);
  // The checksum and file type go as text, the two file names after them as bytes, matching
  // text_of and bytes_of in from_value.
  if (sha1) f.emplace_back("sha1", Value(*sha1));
  if (filetype) f.emplace_back("filetype", Value(*filetype));
  if (mirrorname) f.emplace_back("mirrorname", Value::bytes(*mirrorname));
  if (incname) f.emplace_back("incname", Value::bytes(*incname));
  if (linked) f.emplace_back("linked", index_value(*linked));
  if (acl) f.emplace_back("acl", acl->to_value());
  if (ea) f.emplace_back("ea", ea->to_value());
  if (win_acl) f.emplace_back("win_acl", win_acl->to_value());
  if (carbonfile) {
    // A present but null value is sent as none, so that it does not arrive as an absent key.
    if (!*carbonfile) {
      f.emplace_back("carbonfile", Value());
    } else {
      const CarbonFile& c = **carbonfile;
      Dict d;
      d.set(Value("creator"), Value::bytes(c.creator));
      d.set(Value("type"), Value::bytes(c.type));
      d.set(Value("location"), Value::tuple({Value(c.location.first), Value(c.location.second)}));
      d.set(Value("flags"), Value(c.flags));
      // Written only when set; the reader otherwise leaves the field at its default.
      if (c.create_date) d.set(Value("createDate"), Value(*c.create_date));
      f.emplace_back("carbonfile", Value(std::move(d)));
    }
  }
  // The whole fork is copied into the record, so its size adds directly to the message.
  if (resourcefork) f.emplace_back("resourcefork", Value::bytes(*resourcefork));
  return Value(std::move(r));
}

namespace {

// One enumerator for each key that to_value writes, plus unknown. A new key needs an enumerator,
// an entry in the table below, a line in to_value and a case in from_value; without the table
// entry it would be rejected as unknown.
enum class AttributeKey : std::uint8_t {
  type, size, perms, uid, gid, uname, gname, inode, devloc, nlink, mtime, atime, ctime, devnums, linkname, sha1,
  filetype, mirrorname, incname, linked, acl, ea, win_acl, carbonfile, resourcefork, unknown
};

// The key of a received dictionary's field: one look-up instead of a comparison per name
// (every record of a stream across a connection has a dozen fields).
AttributeKey attribute_key(std::string_view key) {
  // Built once, on the first call. The views refer to string literals, so they stay valid for the
  // life of the process.
  static const std::unordered_map<std::string_view, AttributeKey> keys = {
      {"type", AttributeKey::type},         {"size", AttributeKey::size},
      {"perms", AttributeKey::perms},       {"uid", AttributeKey::uid},
      {"gid", AttributeKey::gid},           {"uname", AttributeKey::uname},
      {"gname", AttributeKey::gname},       {"inode", AttributeKey::inode},
      {"devloc", AttributeKey::devloc},     {"nlink", AttributeKey::nlink},
      {"mtime", AttributeKey::mtime},       {"atime", AttributeKey::atime},
      {"ctime", AttributeKey::ctime},       {"devnums", AttributeKey::devnums},
      {"linkname", AttributeKey::linkname}, {"sha1", AttributeKey::sha1},
      {"filetype", AttributeKey::filetype}, {"mirrorname", AttributeKey::mirrorname},
      {"incname", AttributeKey::incname},   {"linked", AttributeKey::linked},
      {"acl", AttributeKey::acl},           {"ea", AttributeKey::ea},
      {"win_acl", AttributeKey::win_acl},   {"carbonfile", AttributeKey::carbonfile},
      {"resourcefork", AttributeKey::resourcefork},
  };
  const auto found = keys.find(key);
  return found == keys.end() ? AttributeKey::unknown : found->second;
}

}  // namespace

// Rebuilds the dictionary strictly: a wrong kind of value, an unknown key or a missing type throws
// ValueTypeError. Fields may come in any order, and a repeated key takes its last value.
AttributeDict AttributeDict::from_value(const Value& value) {
  const Record& r = record_of(value, "AttributeDict");
  AttributeDict d;
  // Needed because none is itself a valid type, so the value in d.type cannot show whether the key
  // was received.
  bool typed = false;
  // Yields an inner optional: assigning it makes the key present even when the value is none,
  // which keeps none apart from absent.
  auto nullable = [](const Value& v, const char* key, bool bytes) -> NullableText {
    if (v.is_none()) return std::nullopt;
    return bytes ? bytes_of(v, key) : text_of(v, key);
  };
  // An installed hook may build its own kind of record from the value; without one the value is
  // kept in a ValueAttrRecord. The key tells the hook which of acl, ea and win_acl it is given.
  auto attr_record = [](const std::string& key, const Value& v) -> AttrRecordPtr {
    if (path_record_hooks().record_from_value) return path_record_hooks().record_from_value(key, v);
    return std::make_shared<ValueAttrRecord>(v);
  };
  for (const auto& [key, v] : r.fields) {
    const char* k = key.c_str();
    switch (attribute_key(key)) {
      case AttributeKey::type: {
        const auto t = v.is_none() ? std::optional<FileType>(FileType::none) : parse_file_type(text_of(v, k));
        // Refuses unknown names and also the text "None", which parses but is not how the missing
        // type is sent.
        if (!t || (!v.is_none() && *t == FileType::none)) bad_value(key, v);
        d.type = *t;
        typed = true;
        break;
      }
      case AttributeKey::size: d.size = int_of(v, k); break;
      case AttributeKey::perms: {
        const auto p = int_of(v, k);
        // Allows the twelve mode bits: read, write and execute for three classes plus setuid,
        // setgid and sticky. The test must come before the cast, which would turn -1 into
        // 4294967295.
        if (p < 0 || p > 07777) bad_value(key, v);
        d.perms = static_cast<std::uint32_t>(p);
        break;
      }
      case AttributeKey::uid: d.uid = int_of(v, k); break;
      case AttributeKey::gid: d.gid = int_of(v, k); break;
      case AttributeKey::uname: d.uname = nullable(v, k, false); break;
      case AttributeKey::gname: d.gname = nullable(v, k, false); break;
      case AttributeKey::inode: d.inode = int_of(v, k); break;
      case AttributeKey::devloc: d.devloc = int_of(v, k); break;
      case AttributeKey::nlink: d.nlink = int_of(v, k); break;
      case AttributeKey::mtime: d.mtime = int_of(v, k); break;
      case AttributeKey::atime: d.atime = int_of(v, k); break;
      case AttributeKey::ctime: d.ctime = int_of(v, k); break;
      case AttributeKey::devnums: {
        const auto& items = items_of(v, k);
        if (items.size() != 3) bad_value(key, v);
        const std::string kind = bytes_of(items[0], k);
        // Comparing the whole string also proves that it has exactly one character, so kind[0]
        // below is valid.
        if (kind != "c" && kind != "b") bad_value(key, v);
        d.devnums = DevNums{kind[0], int_of(items[1], k), int_of(items[2], k)};
        break;
      }
      case AttributeKey::linkname: d.linkname = nullable(v, k, true); break;
      case AttributeKey::sha1: d.sha1 = text_of(v, k); break;
      case AttributeKey::filetype: d.filetype = text_of(v, k); break;
      case AttributeKey::mirrorname: d.mirrorname = bytes_of(v, k); break;
      case AttributeKey::incname: d.incname = bytes_of(v, k); break;
      case AttributeKey::linked: d.linked = index_of(v); break;
      case AttributeKey::acl: d.acl = attr_record(key, v); break;
      case AttributeKey::ea: d.ea = attr_record(key, v); break;
      case AttributeKey::win_acl: d.win_acl = attr_record(key, v); break;
      case AttributeKey::carbonfile: {
        if (v.is_none()) {
          // Stores a null pointer inside a present optional. Assigning nullopt instead would make
          // the key absent.
          d.carbonfile = std::shared_ptr<const CarbonFile>();
          break;
        }
        if (!v.is<Dict>()) bad_value(key, v);
        const Dict& m = v.get<Dict>();
        CarbonFile c;
        // Names that are not sent leave their fields at the defaults of CarbonFile, and a name not
        // listed here is an error.
        for (const auto& [mk, mv] : m.items) {
          const std::string name = text_of(mk, k);
          if (name == "creator") c.creator = bytes_of(mv, k);
          else if (name == "type") c.type = bytes_of(mv, k);
          else if (name == "flags") c.flags = int_of(mv, k);
          else if (name == "createDate") c.create_date = int_of(mv, k);
          else if (name == "location") {
            const auto& loc = items_of(mv, k);
            if (loc.size() != 2) bad_value(key, v);
            c.location = {int_of(loc[0], k), int_of(loc[1], k)};
          } else bad_value(key, v);
        }
        d.carbonfile = std::make_shared<const CarbonFile>(std::move(c));
        break;
      }
      case AttributeKey::resourcefork: d.resourcefork = std::make_shared<const std::string>(bytes_of(v, k)); break;
      // An unknown key is an error rather than being skipped, so a key that only one side knows
      // stops the transfer instead of losing data silently.
      case AttributeKey::unknown: throw ValueTypeError("Unknown key '" + key + "' in an attribute dictionary");
    }
  }
  if (!typed) throw ValueTypeError("Attribute dictionary without type");
  return d;
}

// Only the index and the data are sent; there is no base or connection to translate between
// processes.
Value RORPath::to_value() const {
  return Value(Record{"RORPath", {{"index", index_value(index)}, {"data", data.to_value()}}});
}

RORPath RORPath::from_value(const Value& value) {
  const Record& r = record_of(value, "RORPath");
  return RORPath(index_of(field_of(r, "index")), AttributeDict::from_value(field_of(r, "data")));
}

// A connection pointer means nothing in another process, so it is replaced by the connection's
// number. A local path gets this process's own number, by which the receiver can find it.
Value RPath::to_value() const {
  std::int64_t number = globals().connection_number;
  if (!is_local()) {
    bool found = false;
    // The dictionary is keyed by number, so finding the number of a connection takes a search by
    // pointer.
    for (const auto& [n, c] : globals().connection_dict)
      if (c.get() == conn) {
        number = n;
        found = true;
      }
    // Without a number the receiver could not tell where the path lives, so nothing is sent.
    if (!found) throw InternalError("Connection of " + repr() + " has no number");
  }
  // The tag alone marks a quoted path; the quoting settings are not part of the record.
  return Value(Record{quoted ? QUOTED_RPATH_TAG : RPATH_TAG,
                      {{"conn", Value(number)},
                       {"base", base ? Value::bytes(*base) : Value()},
                       {"index", index_value(index)},
                       {"data", data.to_value()}}});
}

RPath RPath::from_value(const Value& value) {
  // A quoted path is rebuilt with this side's quoting settings.
  const bool quoted = value.is<Record>() && value.get<Record>().tag == QUOTED_RPATH_TAG;
  const Record& r = record_of(value, quoted ? QUOTED_RPATH_TAG : RPATH_TAG);
  const std::int64_t number = int_of(field_of(r, "conn"), "conn");
  Connection* conn = nullptr;
  // The receiver's own number means the path is local here and conn stays null. For example,
  // process 0 sends a path on connection 1: process 1 reads it as local, and a process 2 looks up
  // 1 in its own dictionary. Both sides must therefore number the connections alike.
  if (number != globals().connection_number) {
    const auto it = globals().connection_dict.find(number);
    if (it == globals().connection_dict.end()) throw ValueTypeError("Unknown connection number " + std::to_string(number));
    // A borrowed pointer: the dictionary keeps ownership, so its entry must outlive the path.
    conn = it->second.get();
  }
  const Value& base_value = field_of(r, "base");
  AttributeDict data = AttributeDict::from_value(field_of(r, "data"));
  // A base sent as none is different from an empty one and needs its own way of building the path.
  if (base_value.is_none()) return without_base(conn, index_of(field_of(r, "index")), std::move(data));
  RPath rp(conn, bytes_of(base_value, "base"), index_of(field_of(r, "index")), std::move(data));
  if (!quoted) return rp;
  // Set before derived() is called, so that the path is rebuilt from an object already marked as
  // quoted.
  rp.quoted = true;
  return rp.derived(*rp.base, rp.index, rp.data);
}

// An item that already carries a record is copied from it with no decoding. Otherwise its value is
// decoded, which can throw as from_value does.
RPath RPath::from_item(const Item& item) {
  if (item.record) return *item.record;
  return from_value(item.value);
}

}  // namespace vantrel::engine
