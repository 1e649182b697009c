/*
 * Holds the process-wide state behind remote calls: the table of named operations, the files lent
 * out by number, the request vetter, the iterator stream codec and the connection now being
 * served. Each sits in a function-local static, so it is created on first use and does not depend
 * on the initialisation order of source files. Operations are found by name and run with Items,
 * while helpers turn close values and connection references to and from plain Values.
 * register_core_operations() must run before the core operations can be found by name.
 */
#include "engine/core/remote_ops.h"

#include "engine/core/errorlog.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/signals.h"
#include "engine/core/time.h"

namespace vantrel::engine {

namespace {

// Files that other connections refer to by number. The owner is held weakly, so an entry does not
// keep its connection alive.
struct VirtualFileTable {
  struct Entry {
    std::shared_ptr<File> file;
    std::weak_ptr<Connection> owner;
  };
  std::map<std::int64_t, Entry> files;
  // Only ever goes up, so a removed id is not handed out again and a stale one cannot reach a
  // newer file.
  std::int64_t counter = 0;
};

// Returns a reference to the pointer itself, so that RequesterScope can replace and restore it.
Connection*& requester() {
  static Connection* r = nullptr;
  return r;
}

VirtualFileTable& vfiles() {
  static VirtualFileTable t;
  return t;
}

RequestVetter& vetter() {
  static RequestVetter v;
  return v;
}

IteratorStreamCodec& stream_codec() {
  static IteratorStreamCodec c;
  return c;
}

}  // namespace

// An iterator wins over the other parts. A file that comes with a value shows both, the value
// first.
std::string Item::display() const {
  if (iterator) return "<iterator>";
  if (file && value.is_none()) return "<file>";
  if (file) return value.display() + " with <file>";
  return value.display();
}

// The server_setup bit grants the "server" class whatever the level, so it is tested first; an
// absent class does not equal "server". An unknown level is refused.
bool Access::allows(const std::optional<std::string>& sec_class, const std::string& level) const {
  if ((bits & server_setup) && sec_class == "server") return true;
  if (level == "minimal") return bits & minimal;
  if (level == "read-only") return bits & read_only;
  if (level == "update-only") return bits & update_only;
  if (level == "read-write") return bits & read_write;
  return false;
}

// The result points into the registry's own entry rather than to a copy, and is null for an
// unknown name.
const RemoteFunction* OperationRegistry::find(const std::string& name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second.fn;
}

// An unknown name answers LOCAL rather than failing, so use find() to learn whether an operation
// exists.
Access OperationRegistry::access(const std::string& name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? access::LOCAL : it->second.access;
}

std::set<std::string> OperationRegistry::allowed(const std::optional<std::string>& sec_class,
                                                 const std::string& level) const {
  std::set<std::string> names;
  for (const auto& [name, op] : ops_)
    if (op.access.allows(sec_class, level)) names.insert(name);
  return names;
}

OperationRegistry& remote_operations() {
  static OperationRegistry registry;
  return registry;
}

Item call_operation(const std::string& name, std::vector<Item> args) {
  const RemoteFunction* fn = remote_operations().find(name);
  if (!fn) throw InternalError("No remote operation named '" + name + "'");
  return (*fn)(args);
}

void set_request_vetter(RequestVetter v) { vetter() = std::move(v); }
const RequestVetter& request_vetter() { return vetter(); }

void set_iterator_stream_codec(IteratorStreamCodec codec) { stream_codec() = std::move(codec); }
const IteratorStreamCodec& iterator_stream_codec() { return stream_codec(); }

Connection* requesting_connection() { return requester(); }

// Scopes nest: each one remembers the requester it replaced and puts it back on destruction, also
// when an exception leaves the scope. They must therefore end in the reverse order of their
// creation.
RequesterScope::RequesterScope(Connection* r) : saved_(requester()) { requester() = r; }
RequesterScope::~RequesterScope() { requester() = saved_; }

// Ids start at 0 and count up: the first file gets 0, the next 1. The file can later be fetched
// only by the connection given here as owner, while that connection exists.
std::int64_t add_virtual_file(std::shared_ptr<File> file, std::weak_ptr<Connection> owner) {
  auto& t = vfiles();
  const std::int64_t id = t.counter++;
  t.files.emplace(id, VirtualFileTable::Entry{std::move(file), std::move(owner)});
  return id;
}

// The null check on requester matters: an expired owner locks to null, and without the check a
// null requester would match it.
std::shared_ptr<File> virtual_file(std::int64_t id, const Connection* requester) {
  auto& t = vfiles();
  auto it = t.files.find(id);
  // An id handed to another connection looks the same as one never handed out.
  if (it == t.files.end() || !requester || it->second.owner.lock().get() != requester)
    throw InternalError("Virtual file id " + std::to_string(id) + " is not open");
  return it->second.file;
}

std::shared_ptr<File> remove_virtual_file(std::int64_t id, const Connection* requester) {
  // Does the ownership check and throws before anything is erased; the pointer it returns keeps
  // the file alive once the entry is gone.
  auto file = virtual_file(id, requester);
  vfiles().files.erase(id);
  return file;
}

// A return code becomes an integer, a report becomes a Record tagged "Report" with its digest, and
// anything else becomes none. close_value_from_value() reverses this, so both must change
// together.
Value close_value_to_value(const CloseValue& cv) {
  if (const auto* code = cv.code()) return Value(*code);
  if (const auto* report = cv.report()) return Value(Record{"Report", {{"sha1_digest", Value(report->sha1_digest)}}});
  return Value();
}

CloseValue close_value_from_value(const Value& v) {
  if (v.is<std::int64_t>()) return CloseValue::return_code(v.get<std::int64_t>());
  if (v.is<Record>() && v.get<Record>().tag == "Report") {
    const Value* d = v.get<Record>().find("sha1_digest");
    // A "Report" whose digest is absent or not a string falls through to the ValueTypeError at the
    // end.
    if (d && d->is<std::string>()) return CloseValue(Report(d->get<std::string>()));
  }
  if (v.is_none()) return CloseValue();
  throw ValueTypeError("Not a close value: " + v.display());
}

// Connections travel as a number that is looked up in this process's connection_dict. A value of
// the wrong shape gives ValueTypeError; a well-formed number with no entry, or a null one, gives
// InternalError.
std::shared_ptr<Connection> connection_from_value(const Value& v) {
  if (v.is<Record>() && v.get<Record>().tag == CONNECTION_REF_TAG) {
    const Value* n = v.get<Record>().find("number");
    if (n && n->is<std::int64_t>()) {
      const auto& dict = globals().connection_dict;
      auto it = dict.find(n->get<std::int64_t>());
      if (it != dict.end() && it->second) return it->second;
      throw InternalError("No connection number " + std::to_string(n->get<std::int64_t>()) + " in this process");
    }
  }
  throw ValueTypeError("Not a connection: " + v.display());
}

namespace detail {

void bad_argument(const std::string& op, std::size_t pos, const char* wanted, const Item& got) {
  std::string kind = got.iterator ? "iterator" : got.is_file() ? "file" : type_name(got.value.type());
  throw ValueTypeError("Argument " + std::to_string(pos) + " of '" + op + "' must be " + wanted + ", got " + kind +
                       " " + got.display());
}

void bad_argument_count(const std::string& op, std::size_t wanted_min, std::size_t wanted_max, std::size_t got) {
  // Equal bounds read as one number, such as "2"; otherwise the text is a range, such as "1 to 3".
  const std::string wanted = wanted_min == wanted_max
                                 ? std::to_string(wanted_max)
                                 : std::to_string(wanted_min) + " to " + std::to_string(wanted_max);
  throw ValueTypeError("'" + op + "' takes " + wanted + " arguments, got " + std::to_string(got));
}

}  // namespace detail


// A Record is named by its own tag, for example "Report", which says more in an error message than
// its general type.
std::string item_type_name(const Item& item) {
  if (item.iterator) return "iterator";
  if (item.is_file()) return "file";
  if (item.value.is<Record>()) return item.value.get<Record>().tag;
  return type_name(item.value.type());
}

// Wraps reval() for callers that deal only in plain values: the arguments are moved into Items,
// and an answer that is a file or iterator raises InternalError.
Value Connection::call(const std::string& name, std::vector<Value> args) {
  std::vector<Item> items(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  Item result = reval(name, std::move(items));
  if (!result.is_value()) throw InternalError("Operation '" + name + "' answered a " + item_type_name(result) + ", not a value");
  return std::move(result.value);
}

void register_core_operations() {
  // The static's initialiser runs once, so repeated calls do not register anything twice. If a
  // registration throws, the static stays uninitialised and the next call starts again from the
  // first one.
  static const bool registered = [] {
    OperationRegistry& r = remote_operations();
    register_log_operations(r);
    register_errorlog_operations(r);
    register_signal_operations(r);
    register_time_operations(r);
    return true;
  }();
  (void)registered;
}

}  // namespace vantrel::engine
