#pragma once
// The registry of remotely callable operations, and what their arguments and results are.
//
// An operation has a dotted name ("Globals.get", "os.listdir",
// "_repo_shadow.RepoShadow.get_sigs") and is registered in one line beside its definition,
// with the access that request vetting grants to a peer and a typed function; the
// template unpacks the Item arguments and packs the result:
//
//   register_operation(registry, "Globals.get", access::ANY_LEVEL,
//                      [](const std::string& name) { return globals().get(name); });
//
// Parameter and result types: Item, Value, bool, integers, double, std::string (text; as a
// parameter also bytes), Bytes, std::optional<T> (none; trailing optional parameters may be
// omitted by the caller), std::vector<T> (list or tuple; results become lists),
// std::shared_ptr<File> / std::unique_ptr<File> (virtual files), std::shared_ptr<ItemIterator>,
// std::shared_ptr<Connection> (a ConnectionRef resolved in connection_dict), CloseValue,
// void (result none), and any type with `static T from_value(const Value&)` and
// `Value to_value() const`; a type with `static T from_item(const Item&)` is built from the
// whole item. Functions that take any number of arguments register a RemoteFunction
// directly.
//
// Each module registers its operations in a register_..._operations(OperationRegistry&)
// function; each engine library has one entry point that registers its modules' operations
// and those of the libraries it builds on (register_core_operations here,
// register_files_operations, register_wire_operations), and the engine calls the top one
// once at program start (register_engine_operations, main_run.h): nothing depends on which
// object files the linker keeps.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/file.h"
#include "engine/core/value.h"

namespace vantrel::engine {

class Connection;
class ItemIterator;
class RORPath;
class RPath;

// One thing that crosses a connection as one frame: a value, a file or an iterator. A
// value with a file is a path record with its attached file (the file travels only inside
// iterator streams; a frame sends the record alone).
struct Item {
  Value value;
  std::shared_ptr<File> file;
  std::shared_ptr<ItemIterator> iterator;
  // A path record argument as request vetting decoded and checked it: the operation is
  // given this very record instead of decoding the value again.
  std::shared_ptr<const RPath> record;
  // A path record handed on as it is, without being turned into a value, between the
  // streams of one process; an iterator stream that crosses a connection encodes it. The
  // value is then none.
  std::shared_ptr<RORPath> path_record;

  Item() = default;
  Item(Value v) : value(std::move(v)) {}  // NOLINT: implicit by design
  Item(std::shared_ptr<File> f) : file(std::move(f)) {}  // NOLINT
  Item(std::shared_ptr<ItemIterator> it) : iterator(std::move(it)) {}  // NOLINT
  Item(Value v, std::shared_ptr<File> f) : value(std::move(v)), file(std::move(f)) {}

  bool is_value() const { return !file && !iterator; }
  bool is_file() const { return file && value.is_none() && !iterator && !path_record; }
  // For messages and traces.
  std::string display() const;
};

// "iterator", "file", a record's tag or the value's type name: for messages.
std::string item_type_name(const Item& item);

// A pull iterator of items; nothing more means the end.
class ItemIterator {
 public:
  virtual ~ItemIterator() = default;
  virtual std::optional<Item> next() = 0;
};

// One side of a connection between engine processes, as the file model and the settings
// see it. The connections themselves (this process, pipe pairs, redirections) are in the
// wire library.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  explicit operator bool() const { return true; }
  virtual std::string display() const { return "Simple Connection"; }

  // Runs the operation on the side this connection leads to and answers its result; an
  // error raised there is raised here as the same class.
  virtual Item reval(const std::string& name, std::vector<Item> args) = 0;
  // reval with value arguments whose result must be a value.
  Value call(const std::string& name, std::vector<Value> args);
  // Ends the connection (pipe connections; the others do nothing).
  virtual void quit() {}

  std::int64_t conn_number = 0;
};

using RemoteFunction = std::function<Item(std::vector<Item>& args)>;

// Who may ask for an operation from another process: the security levels at which request
// vetting allows it, and whether it belongs to the set-up of a server's session (allowed
// to the security class "server" at every level). An operation with neither is for this
// process's own calls only.
struct Access {
  enum Bit : unsigned { minimal = 1, read_only = 2, update_only = 4, read_write = 8, server_setup = 16 };
  unsigned bits = 0;

  constexpr Access operator|(Access other) const { return Access{bits | other.bits}; }
  bool operator==(const Access&) const = default;
  // Whether a process of security class sec_class (none for actions without one) at level
  // ("minimal", "read-only", "update-only" or "read-write") allows the operation.
  bool allows(const std::optional<std::string>& sec_class, const std::string& level) const;
};

namespace access {
inline constexpr Access LOCAL{};
// Every process, whatever its level.
inline constexpr Access ANY_LEVEL{Access::minimal | Access::read_only | Access::update_only | Access::read_write};
// Levels that touch paths at all.
inline constexpr Access PATH_LEVELS{Access::read_only | Access::update_only | Access::read_write};
// Reading a source or a repository.
inline constexpr Access READING{Access::read_only | Access::read_write};
// Writing a backup into a repository.
inline constexpr Access UPDATING{Access::update_only | Access::read_write};
// Any change to files.
inline constexpr Access WRITING{Access::read_write};
// A client setting up its server's session.
inline constexpr Access SERVER_SETUP{Access::server_setup};
}  // namespace access

class OperationRegistry {
 public:
  struct Operation {
    RemoteFunction fn;
    Access access;
  };

  // Registers (or replaces) name.
  void add(const std::string& name, RemoteFunction fn, Access access = access::LOCAL) {
    ops_[name] = Operation{std::move(fn), access};
  }
  bool contains(const std::string& name) const { return ops_.count(name) != 0; }
  const RemoteFunction* find(const std::string& name) const;
  // access::LOCAL for a name that is not registered.
  Access access(const std::string& name) const;
  // The names that a process of sec_class at level lets a peer call.
  std::set<std::string> allowed(const std::optional<std::string>& sec_class, const std::string& level) const;
  const std::map<std::string, Operation>& operations() const { return ops_; }

 private:
  std::map<std::string, Operation> ops_;
};

// The process-wide registry, filled at program start (register_engine_operations).
OperationRegistry& remote_operations();

// Registers the operations of the core library (settings aside: the connection layer
// registers those): log, error log, signals, session clock. Runs once.
void register_core_operations();

// Runs the named operation in this process. Unknown names throw InternalError.
Item call_operation(const std::string& name, std::vector<Item> args);

// Called with every request a connection serves, before it is resolved; throws to refuse.
// It may attach what it checked to the arguments (Item::record). (Request vetting installs
// itself here.)
using RequestVetter = std::function<void(const std::string& name, std::vector<Item>& args)>;
void set_request_vetter(RequestVetter vetter);
const RequestVetter& request_vetter();

// How iterators cross a connection: to_stream wraps an iterator into a readable stream
// whose read_all() answers the next buffered piece (the sender keeps it as a virtual file);
// from_stream turns a proxy of such a stream back into an iterator. Unset, sending or
// receiving an iterator throws InternalError.
struct IteratorStreamCodec {
  std::function<std::shared_ptr<File>(std::shared_ptr<ItemIterator>)> to_stream;
  std::function<std::shared_ptr<ItemIterator>(std::shared_ptr<File>)> from_stream;
};
void set_iterator_stream_codec(IteratorStreamCodec codec);
const IteratorStreamCodec& iterator_stream_codec();

// The connection whose request this process is serving now (the innermost one), or null
// while it runs on its own account. The connection layer sets it around each request it
// serves.
Connection* requesting_connection();
class RequesterScope {
 public:
  explicit RequesterScope(Connection* requester);
  ~RequesterScope();
  RequesterScope(const RequesterScope&) = delete;
  RequesterScope& operator=(const RequesterScope&) = delete;

 private:
  Connection* saved_;
};

// The process's table of virtual files: files and streams handed to another process, by id,
// each with the connection it was handed over (its owner). Ids start at 0 and are never
// reused. Only the owner may use an id: to any other connection it is not open.
std::int64_t add_virtual_file(std::shared_ptr<File> file, std::weak_ptr<Connection> owner);
// The file of id for requester; InternalError when id is not in the table or was handed
// to another connection.
std::shared_ptr<File> virtual_file(std::int64_t id, const Connection* requester);
// Removes id from the table and answers its file (same conditions).
std::shared_ptr<File> remove_virtual_file(std::int64_t id, const Connection* requester);

// Close values as values: none, an integer, or Record "Report" {"sha1_digest"}.
Value close_value_to_value(const CloseValue& cv);
CloseValue close_value_from_value(const Value& v);

// The connection of a ConnectionRef record, looked up in globals().connection_dict.
std::shared_ptr<Connection> connection_from_value(const Value& v);

// --- typed registration ------------------------------------------------------------------

namespace detail {

[[noreturn]] void bad_argument(const std::string& op, std::size_t pos, const char* wanted, const Item& got);
[[noreturn]] void bad_argument_count(const std::string& op, std::size_t wanted_min, std::size_t wanted_max,
                                     std::size_t got);

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

// A unique_ptr or shared_ptr to Base or a class derived from it.
template <typename T, typename Base>
struct is_pointer_to : std::false_type {};
template <typename T, typename Base>
struct is_pointer_to<std::unique_ptr<T>, Base> : std::bool_constant<std::is_base_of_v<Base, T>> {};
template <typename T, typename Base>
struct is_pointer_to<std::shared_ptr<T>, Base> : std::bool_constant<std::is_base_of_v<Base, T>> {};

template <typename T>
concept ValueType = requires(const T& t, const Value& v) {
  { T::from_value(v) } -> std::convertible_to<T>;
  { t.to_value() } -> std::convertible_to<Value>;
};

template <typename T>
concept ItemType = requires(const Item& item) {
  { T::from_item(item) } -> std::convertible_to<T>;
};

template <typename T>
T unpack(Item& item, const std::string& op, std::size_t pos);

template <typename T>
T unpack_value(const Value& v, const Item& item, const std::string& op, std::size_t pos) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is<bool>()) return v.get<bool>();
    bad_argument(op, pos, "bool", item);
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is<std::int64_t>()) {
      const auto i = v.get<std::int64_t>();
      if (std::in_range<T>(i)) return static_cast<T>(i);
    }
    bad_argument(op, pos, "int", item);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is<double>()) return static_cast<T>(v.get<double>());
    if (v.is<std::int64_t>()) return static_cast<T>(v.get<std::int64_t>());
    bad_argument(op, pos, "float", item);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is<std::string>()) return v.get<std::string>();
    if (v.is<Bytes>()) return v.get<Bytes>().data;
    bad_argument(op, pos, "text", item);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.is<Bytes>()) return v.get<Bytes>();
    bad_argument(op, pos, "bytes", item);
  } else if constexpr (is_optional<T>::value) {
    if (v.is_none()) return std::nullopt;
    return unpack_value<typename T::value_type>(v, item, op, pos);
  } else if constexpr (is_vector<T>::value) {
    const std::vector<Value>* items = nullptr;
    if (v.is<List>()) items = &v.get<List>().items;
    else if (v.is<Tuple>()) items = &v.get<Tuple>().items;
    else bad_argument(op, pos, "list", item);
    T out;
    out.reserve(items->size());
    for (const auto& x : *items) out.push_back(unpack_value<typename T::value_type>(x, item, op, pos));
    return out;
  } else if constexpr (std::is_same_v<T, std::shared_ptr<Connection>>) {
    return connection_from_value(v);
  } else if constexpr (std::is_same_v<T, CloseValue>) {
    return close_value_from_value(v);
  } else if constexpr (ValueType<T>) {
    return T::from_value(v);
  } else {
    static_assert(sizeof(T) == 0, "no conversion from a remote argument to this type");
  }
}

template <typename T>
T unpack(Item& item, const std::string& op, std::size_t pos) {
  if constexpr (std::is_same_v<T, Item>) {
    return std::move(item);
  } else if constexpr (std::is_same_v<T, std::shared_ptr<File>>) {
    if (!item.file) bad_argument(op, pos, "file", item);
    return item.file;
  } else if constexpr (std::is_same_v<T, std::shared_ptr<ItemIterator>>) {
    if (!item.iterator) bad_argument(op, pos, "iterator", item);
    return item.iterator;
  } else if constexpr (ItemType<T>) {
    if (!item.is_value()) bad_argument(op, pos, "value", item);
    return T::from_item(item);
  } else {
    if (!item.is_value()) bad_argument(op, pos, "value", item);
    return unpack_value<T>(item.value, item, op, pos);
  }
}

template <typename T>
Value pack_value(T&& r) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return std::forward<T>(r);
  } else if constexpr (std::is_same_v<U, bool> || std::is_integral_v<U> || std::is_floating_point_v<U> ||
                       std::is_same_v<U, std::string> || std::is_same_v<U, Bytes>) {
    return Value(std::forward<T>(r));
  } else if constexpr (std::is_same_v<U, const char*>) {
    return Value(std::string(r));
  } else if constexpr (is_optional<U>::value) {
    if (!r) return Value();
    return pack_value(*std::forward<T>(r));
  } else if constexpr (is_vector<U>::value) {
    List l;
    l.items.reserve(r.size());
    for (auto& x : r) l.items.push_back(pack_value(x));
    return Value(std::move(l));
  } else if constexpr (std::is_same_v<U, CloseValue>) {
    return close_value_to_value(r);
  } else if constexpr (ValueType<U>) {
    return r.to_value();
  } else {
    static_assert(sizeof(U) == 0, "no conversion from this type to a remote result");
  }
}

template <typename T>
Item pack(T&& r) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, Item>) {
    return std::forward<T>(r);
  } else if constexpr (is_pointer_to<U, File>::value) {
    return Item(std::shared_ptr<File>(std::forward<T>(r)));
  } else if constexpr (is_pointer_to<U, ItemIterator>::value) {
    return Item(std::shared_ptr<ItemIterator>(std::forward<T>(r)));
  } else {
    return Item(pack_value(std::forward<T>(r)));
  }
}

template <typename T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
};

// Number of trailing optional parameters of the argument tuple.
template <typename Tuple, std::size_t N = std::tuple_size_v<Tuple>>
constexpr std::size_t trailing_optionals() {
  if constexpr (N == 0) return 0;
  else if constexpr (is_optional<std::tuple_element_t<N - 1, Tuple>>::value) return 1 + trailing_optionals<Tuple, N - 1>();
  else return 0;
}

template <typename F, typename Args, std::size_t... I>
Item invoke_typed(F& f, const std::string& op, std::vector<Item>& args, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  constexpr std::size_t required = n - trailing_optionals<Args>();
  if (args.size() < required || args.size() > n) bad_argument_count(op, required, n, args.size());
  // Omitted trailing optional parameters are none.
  args.resize(n);
  using R = typename fn_traits<F>::result;
  if constexpr (std::is_void_v<R>) {
    f(unpack<std::tuple_element_t<I, Args>>(args[I], op, I)...);
    return Item();
  } else {
    return pack(f(unpack<std::tuple_element_t<I, Args>>(args[I], op, I)...));
  }
}

}  // namespace detail

// Registers f, a lambda or function pointer with typed parameters, under name, for the
// peers that access lets call it.
template <typename F>
void register_operation(OperationRegistry& registry, const std::string& name, Access access, F f) {
  using Args = typename detail::fn_traits<F>::args;
  registry.add(
      name,
      [name, f](std::vector<Item>& args) mutable {
        return detail::invoke_typed<F, Args>(f, name, args, std::make_index_sequence<std::tuple_size_v<Args>>{});
      },
      access);
}
// In the process-wide registry; without an access, for this process's own calls only.
template <typename F>
void register_operation(const std::string& name, Access access, F f) {
  register_operation(remote_operations(), name, access, std::move(f));
}
template <typename F>
void register_operation(const std::string& name, F f) {
  register_operation(remote_operations(), name, access::LOCAL, std::move(f));
}

}  // namespace vantrel::engine
