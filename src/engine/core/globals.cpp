/*
 * Holds the settings of this process and makes them reachable by name as Values. One table pairs
 * each name with a getter and, unless the setting is read-only, a setter; reading, setting and
 * listing by name go through it. Setters convert and check the Value before they assign, so a
 * refused value leaves the field as it was. Setting a value for the whole session walks
 * connection_dict and needs a remote caller to have been installed before any connection but the
 * local one is reached. The rest answers the API level and describes the running program.
 */
#include "engine/core/globals.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>

#include "engine/core/errors.h"
#include "engine/core/remote_ops.h"
#include "engine/core/log.h"
#include "engine/utils/safe_text.h"
#include "version.h"

namespace vantrel::engine {

namespace {

// --- conversions between Values and field types ------------------------------------------

[[noreturn]] void bad_type(const std::string& name, const Value& v, const char* wanted) {
  // The function is marked noreturn, which is why the converters below can end with a call to it
  // and no return statement.
  throw ValueTypeError("Setting " + name + " needs " + wanted + ", received " + type_name(v.type()) + " " +
                       v.display());
}

// Strict on purpose of type: besides integers only bools pass, as 1 or 0. The text "5" or the
// double 5.0 throws here, while set_integer() would convert it first.
std::int64_t to_int(const std::string& name, const Value& v) {
  if (v.is<std::int64_t>()) return v.get<std::int64_t>();
  if (v.is<bool>()) return v.get<bool>() ? 1 : 0;
  bad_type(name, v, "an integer");
}

// Any integer but 0 counts as true, so 2 and -1 both give true.
bool to_bool(const std::string& name, const Value& v) {
  if (v.is<bool>()) return v.get<bool>();
  if (v.is<std::int64_t>()) return v.get<std::int64_t>() != 0;
  bad_type(name, v, "a bool");
}

// None is kept apart from false: these settings have three states, and an unset one must stay
// recognisable.
std::optional<bool> to_opt_bool(const std::string& name, const Value& v) {
  if (v.is_none()) return std::nullopt;
  return to_bool(name, v);
}

// Text is accepted too and its bytes are taken unchanged. The reverse does not hold: to_opt_text()
// refuses bytes.
std::string to_bytes(const std::string& name, const Value& v) {
  if (v.is<Bytes>()) return v.get<Bytes>().data;
  if (v.is<std::string>()) return v.get<std::string>();
  bad_type(name, v, "bytes");
}

std::optional<std::string> to_opt_bytes(const std::string& name, const Value& v) {
  if (v.is_none()) return std::nullopt;
  return to_bytes(name, v);
}

std::optional<std::string> to_opt_text(const std::string& name, const Value& v) {
  if (v.is_none()) return std::nullopt;
  if (v.is<std::string>()) return v.get<std::string>();
  bad_type(name, v, "text");
}

Value from_opt_bool(const std::optional<bool>& b) { return b ? Value(*b) : Value(); }
Value from_opt_bytes(const std::optional<std::string>& s) { return s ? Value::bytes(*s) : Value(); }
Value from_opt_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// A compiled expression is passed on as its pattern and flags; to_regex() compiles them again on
// the way back. A null pointer becomes none, and none becomes a null pointer.
Value from_regex(const std::shared_ptr<const utils::ByteRegex>& re) {
  if (!re) return Value();
  return Value(Record{"Regex", {{"pattern", Value::bytes(re->pattern())}, {"flags", Value(re->flags())}}});
}

std::shared_ptr<const utils::ByteRegex> to_regex(const std::string& name, const Value& v) {
  if (v.is_none()) return nullptr;
  if (v.is<Record>() && v.get<Record>().tag == "Regex") {
    const Record& r = v.get<Record>();
    const Value* pattern = r.find("pattern");
    const Value* flags = r.find("flags");
    // A record that lacks either field falls through to the type error below, just like a value of
    // another kind.
    if (pattern && flags)
      return std::make_shared<const utils::ByteRegex>(to_bytes(name, *pattern), static_cast<int>(to_int(name, *flags)));
  }
  bad_type(name, v, "a compiled regular expression");
}

// --- the name table ----------------------------------------------------------------------

struct Entry {
  // Entries hold no Globals of their own; the object is passed in with each call. The setter also
  // receives the name of the setting, which the converters put into their error messages.
  std::function<Value(const Globals&)> get;
  std::function<void(Globals&, const std::string&, const Value&)> set;  // empty: read-only
};

// F is deduced from the member pointer, so this one function serves integer fields whatever their
// declared type.
template <typename F>
Entry int_entry(F Globals::*field) {
  return {[field](const Globals& g) { return Value(g.*field); },
          [field](Globals& g, const std::string& n, const Value& v) { g.*field = to_int(n, v); }};
}
// A size that buffers are made of: another process may set it, so it is held to what
// one process can afford.
Entry size_entry(std::int64_t Globals::*field, std::int64_t max) {
  return {[field](const Globals& g) { return Value(g.*field); },
          [field, max](Globals& g, const std::string& n, const Value& v) {
            // Both bounds are allowed: 1 and max pass, 0 and max + 1 throw. The range is checked
            // before the assignment, so the old size stays in force after a refusal.
            const std::int64_t i = to_int(n, v);
            if (i < 1 || i > max)
              throw ValueTypeError("Setting '" + n + "' must be between 1 and " + std::to_string(max) + ", not " +
                                   std::to_string(i));
            g.*field = i;
          }};
}
Entry bool_entry(bool Globals::*field) {
  return {[field](const Globals& g) { return Value(g.*field); },
          [field](Globals& g, const std::string& n, const Value& v) { g.*field = to_bool(n, v); }};
}
// Setting none clears the field again, which a plain bool_entry() would refuse with a type error.
Entry opt_bool_entry(std::optional<bool> Globals::*field) {
  return {[field](const Globals& g) { return from_opt_bool(g.*field); },
          [field](Globals& g, const std::string& n, const Value& v) { g.*field = to_opt_bool(n, v); }};
}
Entry opt_bytes_entry(std::optional<std::string> Globals::*field) {
  return {[field](const Globals& g) { return from_opt_bytes(g.*field); },
          [field](Globals& g, const std::string& n, const Value& v) { g.*field = to_opt_bytes(n, v); }};
}
Entry regex_entry(std::shared_ptr<const utils::ByteRegex> Globals::*field) {
  return {[field](const Globals& g) { return from_regex(g.*field); },
          [field](Globals& g, const std::string& n, const Value& v) { g.*field = to_regex(n, v); }};
}

// A connection travels as a reference to its number, resolved in connection_dict.
Entry conn_entry(std::shared_ptr<Connection> Globals::*field) {
  return {[field](const Globals& g) {
            const auto& conn = g.*field;
            if (!conn) return Value();
            return Value(Record{CONNECTION_REF_TAG, {{"number", Value(conn->conn_number)}}});
          },
          [field](Globals& g, const std::string&, const Value& v) {
            // The reset gives up only this field's share of the connection; it lives on while
            // another owner holds it.
            if (v.is_none()) (g.*field).reset();
            else g.*field = connection_from_value(v);
          }};
}

// Built once, on the first call, and constant afterwards, so references to its entries stay valid.
// A new field of Globals cannot be read or set by name until it has a line here. The map keeps the
// names sorted, which is also the order setting_names() gives.
const std::map<std::string, Entry>& table() {
  static const std::map<std::string, Entry> entries = [] {
    std::map<std::string, Entry> t;
    // The empty second member marks the setting as read-only. The level in use is changed through
    // set_api_version(), which checks its range.
    t["api_version"] = {[](const Globals& g) { return g.api_version.to_value(); }, {}};
    t["version"] = {[](const Globals&) { return Value(engine_version()); }, {}};
    t["blocksize"] = size_entry(&Globals::blocksize, MAX_BLOCKSIZE);
    t["conn_bufsize"] = size_entry(&Globals::conn_bufsize, MAX_CONN_BUFSIZE);
    t["pipeline_max_length"] = size_entry(&Globals::pipeline_max_length, MAX_PIPELINE_LENGTH);
    t["server"] = opt_bool_entry(&Globals::server);
    t["process_uid"] = int_entry(&Globals::process_uid);
    t["process_gid"] = int_entry(&Globals::process_gid);
    t["process_groups"] = {
        [](const Globals& g) {
          List l;
          for (auto id : g.process_groups) l.items.emplace_back(id);
          return Value(std::move(l));
        },
        [](Globals& g, const std::string& n, const Value& v) {
          // Lists and tuples are both accepted. The pointer refers to the items inside v, so they
          // are not copied before they are converted.
          const std::vector<Value>* items = v.is<List>()    ? &v.get<List>().items
                                            : v.is<Tuple>() ? &v.get<Tuple>().items
                                                            : nullptr;
          if (!items) bad_type(n, v, "a list of integers");
          // The numbers are gathered in a separate vector first: if the third item is not an
          // integer, the throw leaves the old groups whole instead of a list of two.
          std::vector<std::int64_t> ids;
          for (const auto& item : *items) ids.push_back(to_int(n, item));
          g.process_groups = std::move(ids);
        }};
    t["change_ownership"] = opt_bool_entry(&Globals::change_ownership);
    t["preserve_atime"] = opt_bool_entry(&Globals::preserve_atime);
    t["eas_active"] = opt_bool_entry(&Globals::eas_active);
    t["eas_write"] = opt_bool_entry(&Globals::eas_write);
    t["eas_conn"] = opt_bool_entry(&Globals::eas_conn);
    t["acls_active"] = opt_bool_entry(&Globals::acls_active);
    t["acls_write"] = opt_bool_entry(&Globals::acls_write);
    t["acls_conn"] = opt_bool_entry(&Globals::acls_conn);
    t["win_acls_active"] = opt_bool_entry(&Globals::win_acls_active);
    t["win_acls_write"] = opt_bool_entry(&Globals::win_acls_write);
    t["win_acls_conn"] = opt_bool_entry(&Globals::win_acls_conn);
    t["resource_forks_active"] = opt_bool_entry(&Globals::resource_forks_active);
    t["resource_forks_write"] = opt_bool_entry(&Globals::resource_forks_write);
    t["resource_forks_conn"] = opt_bool_entry(&Globals::resource_forks_conn);
    t["carbonfile_active"] = opt_bool_entry(&Globals::carbonfile_active);
    t["carbonfile_write"] = opt_bool_entry(&Globals::carbonfile_write);
    t["carbonfile_conn"] = opt_bool_entry(&Globals::carbonfile_conn);
    t["connection_number"] = int_entry(&Globals::connection_number);
    t["isbackup_reader"] = opt_bool_entry(&Globals::isbackup_reader);
    t["client_conn"] = conn_entry(&Globals::client_conn);
    t["backup_reader"] = conn_entry(&Globals::backup_reader);
    t["backup_writer"] = conn_entry(&Globals::backup_writer);
    t["isbackup_writer"] = opt_bool_entry(&Globals::isbackup_writer);
    // Cannot be set by name: the list grows only as set() records a change.
    t["changed_settings"] = {[](const Globals& g) {
                               List l;
                               for (const auto& s : g.changed_settings) l.items.emplace_back(s);
                               return Value(std::move(l));
                             },
                             {}};
    t["rbdir"] = opt_bytes_entry(&Globals::rbdir);
    t["chars_to_quote"] = opt_bytes_entry(&Globals::chars_to_quote);
    t["chars_to_quote_regexp"] = regex_entry(&Globals::chars_to_quote_regexp);
    t["chars_to_quote_unregexp"] = regex_entry(&Globals::chars_to_quote_unregexp);
    t["quoting_char"] = {[](const Globals& g) { return Value::bytes(g.quoting_char); },
                         [](Globals& g, const std::string& n, const Value& v) { g.quoting_char = to_bytes(n, v); }};
    t["escape_dos_devices"] = bool_entry(&Globals::escape_dos_devices);
    t["escape_trailing_spaces"] = bool_entry(&Globals::escape_trailing_spaces);
    t["use_compatible_timestamps"] = int_entry(&Globals::use_compatible_timestamps);
    t["allow_duplicate_timestamps"] = bool_entry(&Globals::allow_duplicate_timestamps);
    t["preserve_hardlinks"] = int_entry(&Globals::preserve_hardlinks);
    t["compression"] = int_entry(&Globals::compression);
    t["no_compression_regexp_string"] = opt_bytes_entry(&Globals::no_compression_regexp_string);
    t["no_compression_regexp"] = regex_entry(&Globals::no_compression_regexp);
    t["null_separator"] = opt_bool_entry(&Globals::null_separator);
    t["print_statistics"] = opt_bool_entry(&Globals::print_statistics);
    t["file_statistics"] = int_entry(&Globals::file_statistics);
    t["restrict_path"] = opt_bytes_entry(&Globals::restrict_path);
    t["compare_inode"] = int_entry(&Globals::compare_inode);
    t["fsync_directories"] = opt_bool_entry(&Globals::fsync_directories);
    t["never_drop_acls"] = opt_bool_entry(&Globals::never_drop_acls);
    t["permission_mask"] = int_entry(&Globals::permission_mask);
    t["symlink_perms"] = opt_bool_entry(&Globals::symlink_perms);
    t["do_fsync"] = bool_entry(&Globals::do_fsync);
    t["current_time"] = {[](const Globals& g) -> Value {
                           if (!g.current_time) return Value();
                           const double t = *g.current_time;
                           // Whole seconds go out as an integer and others as a double: 1000.0
                           // becomes 1000, while 1000.5 stays as it is. The bound lies below 2^53,
                           // up to which a double holds every integer exactly; it also keeps
                           // infinity, which equals its own floor, away from the cast.
                           if (std::floor(t) == t && std::fabs(t) < 9e15) return Value(static_cast<std::int64_t>(t));
                           return Value(t);
                         },
                         [](Globals& g, const std::string& n, const Value& v) {
                           // Integers and bools are accepted besides doubles, so the integer form
                           // the getter produces can be set again. Text ends in the type error of
                           // to_int().
                           if (v.is_none()) g.current_time.reset();
                           else if (v.is<double>()) g.current_time = v.get<double>();
                           else g.current_time = static_cast<double>(to_int(n, v));
                         }};
    t["current_time_string"] = {[](const Globals& g) { return from_opt_text(g.current_time_string); },
                                [](Globals& g, const std::string& n, const Value& v) {
                                  g.current_time_string = to_opt_text(n, v);
                                }};
    return t;
  }();
  return entries;
}

// Every access by name passes here, so an unknown name gives the same error for reading and
// setting.
const Entry& entry(const std::string& name) {
  auto it = table().find(name);
  if (it == table().end()) throw ValueTypeError("Unknown setting '" + name + "'");
  return it->second;
}

// Raw text of a value for messages: text as it is, anything else in its display form.
std::string plain(const Value& v) {
  if (v.is<std::string>()) return v.get<std::string>();
  if (v.is<Bytes>()) return utils::to_str(v.get<Bytes>().data);
  return v.display();
}

// The integer a value converts to, if any: integers, bools, whole or fractional doubles
// (truncated) and the text of a decimal integer (surrounding blanks allowed).
std::optional<std::int64_t> convert_integer(const Value& v) {
  if (v.is<std::int64_t>()) return v.get<std::int64_t>();
  if (v.is<bool>()) return v.get<bool>() ? 1 : 0;
  if (v.is<double>()) {
    const double d = v.get<double>();
    // Casting a double outside the range of the integer type is undefined, so the limit sits just
    // below 2^63, about 9.22e18. NaN and infinity are refused as well. Within the range the
    // fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (!v.is<std::string>() && !v.is<Bytes>()) return std::nullopt;
  std::string_view s = v.is<std::string>() ? std::string_view(v.get<std::string>()) : v.get<Bytes>().data;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // from_chars accepts a leading minus but neither a plus nor blanks, so those are taken off
  // beforehand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: for "12x" the parse stops at the x and the value is refused. A
  // number too large for 64 bits sets ec and is refused too.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// Starts out empty and is filled by set_remote_caller(). As a static inside a function it is
// constructed on first use, whatever order other static objects are initialised in.
RemoteCaller& remote_caller() {
  static RemoteCaller caller;
  return caller;
}

}  // namespace

// --- ApiVersion, version -----------------------------------------------------------------

Value ApiVersion::to_value() const {
  return Value::dict({{"default", default_level}, {"min", min}, {"max", max}, {"actual", actual}});
}

std::string engine_version() {
  const std::string v = TARNWICK_VERSION_STRING;
  return v.empty() ? "DEV.no.metadata" : v;
}

// --- Globals -----------------------------------------------------------------------------

Globals::Globals() {
#if defined(_WIN32)
  escape_dos_devices = true;
  escape_trailing_spaces = true;
#else
  process_uid = ::getuid();
  process_gid = ::getgid();
  // The user and group numbers above are the real ones, but this looks at the effective user,
  // whose rights decide what system calls may do.
  super_user = ::geteuid() == 0;
  // POSIX leaves open whether getgroups() includes the effective group, so the process's own group
  // is put in first. It can therefore appear twice.
  process_groups = {process_gid};
  // A size of 0 asks only for the number of groups, which sizes the buffer for the second call.
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // If this call fails it answers -1, the loop does not run, and the list keeps just the group
    // put in at the start.
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i) process_groups.push_back(groups[static_cast<std::size_t>(i)]);
  }
#endif
}

std::vector<std::string> Globals::setting_names() {
  std::vector<std::string> names;
  for (const auto& [name, e] : table()) names.push_back(name);
  return names;
}

bool Globals::has_setting(const std::string& name) { return table().count(name) != 0; }

// set_local() does not consult this set, so code in this process can still change these settings
// by name.
const std::set<std::string>& Globals::remote_refused_settings() {
  // What this process is (server mode, its number in the session, its restriction, its own
  // user and groups) is decided here, never by a peer.
  static const std::set<std::string> refused{"server",      "connection_number", "restrict_path",
                                             "process_uid", "process_gid",       "process_groups"};
  return refused;
}

Value Globals::get(const std::string& name) const { return entry(name).get(*this); }

void Globals::set_local(const std::string& name, const Value& value) {
  const Entry& e = entry(name);
  // Without this check an empty std::function would be called, which throws an error that does not
  // name the setting.
  if (!e.set) throw ValueTypeError("Setting '" + name + "' cannot be changed");
  e.set(*this, name, value);
}

// The name is recorded only after the value was accepted, so a refused one leaves no trace. A
// setting that is set twice is listed twice.
void Globals::set(const std::string& name, const Value& value) {
  set_local(name, value);
  changed_settings.push_back(name);
}

// Accepts more than set() does: the text " 42 " and the double 42.9 both become 42, while the text
// "42.9" is refused. The converted number still goes through the setting's own setter, so the
// range of a buffer size applies here too. The code relies on log_fatal() not returning, since the
// last line reads *i.
void Globals::set_integer(const std::string& name, const Value& value) {
  const auto i = convert_integer(value);
  if (!i)
    log_fatal("Variable " + name + " must be set to an integer, received value '" + plain(value) + "' instead");
  set(name, Value(*i));
}

// The local connection is served directly and the others by a remote call of the same operation.
// Because set_local() is used, the change is not added to changed_settings here.
void Globals::set_all(const std::string& name, const Value& value) {
  bool local_done = false;
  for (const auto& [number, conn] : connection_dict) {
    if (conn == local_connection) {
      set_local(name, value);
      local_done = true;
    } else {
      call_remote(*conn, "Globals.set_local", {Value(name), value});
    }
  }
  // Before any connection is registered the loop has nothing to visit, and the value is set in
  // this process alone.
  if (!local_done && connection_dict.empty()) set_local(name, value);
}

// The pattern travels as plain bytes and is compiled by the setter, in the process where this
// runs. Naming a setting that holds no regular expression ends in that setter's type error.
void Globals::postset_regexp_local(const std::string& name, const std::string& pattern, int flags) {
  const Entry& e = entry(name);
  if (!e.set) throw ValueTypeError("Setting '" + name + "' cannot be changed");
  e.set(*this, name,
        Value(Record{"Regex", {{"pattern", Value::bytes(pattern)}, {"flags", Value(flags)}}}));
}

void Globals::set_api_version(const Value& value) {
  std::optional<std::int64_t> level;
  // convert_integer() would cut 2.5 down to 2, so a double with a fraction is held back here and
  // leaves level empty. 2.0 and the text "2" pass on. NaN does not equal its own floor and is
  // refused too.
  if (!value.is<double>() || std::floor(value.get<double>()) == value.get<double>()) level = convert_integer(value);
  if (!level) log_fatal("API version must be set to an integer, received value " + plain(value) + " instead.");
  // Both ends of the range are allowed. The level in use is changed only after this check.
  if (*level < api_version.min || *level > api_version.max)
    log_fatal("API version " + std::to_string(*level) + " must be between " + std::to_string(api_version.min) +
              " and " + std::to_string(api_version.max) + ".");
  api_version.actual = *level;
}

std::int64_t Globals::get_api_version() const {
  // An actual level of 0 means that none was chosen yet, and the default applies.
  return api_version.actual ? api_version.actual : api_version.default_level;
}

bool is_super_user() { return globals().super_user; }

// The one instance is built on the first call. User, groups and super-user state are read at that
// moment and are not refreshed if the process changes its identity later.
Globals& globals() {
  static Globals g;
  return g;
}

// --- remote calls ------------------------------------------------------------------------

void set_remote_caller(RemoteCaller caller) { remote_caller() = std::move(caller); }

Value call_remote(Connection& conn, const std::string& op, const std::vector<Value>& args) {
  // Setting a value on the local connection never gets here, so a process without remote
  // connections can do without a caller.
  if (!remote_caller()) throw InternalError("No connection layer to call '" + op + "' on a remote connection");
  return remote_caller()(conn, op, args);
}

// --- runtime information -----------------------------------------------------------------

Value get_runtime_info(const std::vector<std::string>& argv, const Value& parsed) {
  Dict exec;
  exec.set("version", engine_version());
  exec.set("api_version", globals().api_version.to_value());
  List args;
  for (const auto& a : argv) args.items.emplace_back(utils::to_str(a));
  exec.set("argv", Value(std::move(args)));
  exec.set("parsed", parsed);

  Dict runtime;
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so it has to be tested for before GCC.
  runtime.set("implementation", "Clang");
#elif defined(__GNUC__)
  runtime.set("implementation", "GCC");
#else
  runtime.set("implementation", "C++");
#endif
  std::string exe;
  char buf[PATH_MAX];
  // readlink() adds no terminating null, so the text is taken by the length it answers. Where the
  // link is missing or cannot be read, the result is not positive and the executable is reported
  // as an empty text.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n > 0) exe.assign(buf, static_cast<std::size_t>(n));
  runtime.set("executable", utils::to_str(exe));
#if defined(__VERSION__)
  runtime.set("version", __VERSION__);
#else
  runtime.set("version", "unknown");
#endif

  Dict system;
  std::string platform = "unknown";
  struct utsname u;
  // The platform reads as system name, release and machine joined by hyphens; if uname() fails it
  // stays "unknown".
  if (::uname(&u) == 0)
    platform = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
  system.set("platform", platform);
  system.set("fs_encoding", "utf-8");

  // The three parts are complete by now and are moved in, so exec, runtime and system must not be
  // used after this.
  Dict info;
  info.set("exec", Value(std::move(exec)));
  info.set("runtime", Value(std::move(runtime)));
  info.set("system", Value(std::move(system)));
  return Value(std::move(info));
}

}  // namespace vantrel::engine
