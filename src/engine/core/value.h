#pragma once
// Value: everything that crosses a connection between engine processes.
//
// A value is none, a bool, a 64-bit integer, a double, bytes, text (UTF-8), or a list,
// tuple, dict or set of values, or a tagged record: the program's own types (attribute
// dictionaries, statistics, errors, ...) turn themselves into a record with to_value() and
// back with from_value(). Dicts keep their insertion order; equality of dicts and sets
// ignores order. How a value is encoded on the wire is the connection's business.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel::engine {

class Value;

struct None {
  bool operator==(const None&) const = default;
};
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};
struct List {
  std::vector<Value> items;
  bool operator==(const List&) const;
};
struct Tuple {
  std::vector<Value> items;
  bool operator==(const Tuple&) const;
};
struct Dict {
  std::vector<std::pair<Value, Value>> items;
  bool operator==(const Dict&) const;
  // The value for key, or null when absent.
  const Value* find(const Value& key) const;
  // Sets key to value, replacing an earlier entry of the same key in place.
  void set(Value key, Value value);
};
struct Set {
  std::vector<Value> items;
  bool operator==(const Set&) const;
  // Adds v unless an equal value is present.
  void add(Value v);
};
// A program type by its tag ("AttributeDict", "Error", ...) with named fields in order.
struct Record {
  std::string tag;
  std::vector<std::pair<std::string, Value>> fields;
  bool operator==(const Record&) const;
  const Value* find(const std::string& name) const;
};

class Value {
 public:
  using Variant = std::variant<None, bool, std::int64_t, double, Bytes, std::string, List, Tuple, Dict, Set, Record>;
  enum class Type { none, boolean, integer, real, bytes, text, list, tuple, dict, set, record };

  Value() = default;
  Value(None) {}
  Value(bool b) : v_(b) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Tuple t) : v_(std::move(t)) {}
  Value(Dict d) : v_(std::move(d)) {}
  Value(Set s) : v_(std::move(s)) {}
  Value(Record r) : v_(std::move(r)) {}

  static Value bytes(std::string data) { return Value(Bytes{std::move(data)}); }
  static Value list(std::vector<Value> items) { return Value(List{std::move(items)}); }
  static Value tuple(std::vector<Value> items) { return Value(Tuple{std::move(items)}); }
  static Value dict(std::initializer_list<std::pair<Value, Value>> items);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_none() const { return type() == Type::none; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v_); }
  // Throw std::bad_variant_access when the value holds another type.
  template <typename T>
  const T& get() const { return std::get<T>(v_); }
  template <typename T>
  T& get() { return std::get<T>(v_); }
  const Variant& variant() const { return v_; }

  bool operator==(const Value& other) const { return v_ == other.v_; }

  // Readable form for messages and traces: None, True, 42, 1.5, "text", b'by\x00tes',
  // [..], (..), {k: v}, {..}, Tag(name=value, ...).
  std::string display() const;

 private:
  Variant v_;
};

// Name of a value type for messages: "none", "bool", "int", "float", "bytes", "text", ...
const char* type_name(Value::Type type);

// Tags of the program's own records that name files and connections across processes.
// Record "RORPath": "index" (tuple of bytes), "data" (attribute dictionary).
inline constexpr const char* RORPATH_TAG = "RORPath";
// Records "RPath" / "QuotedRPath": "conn" (connection number), "base" (bytes), "index", "data".
inline constexpr const char* RPATH_TAG = "RPath";
inline constexpr const char* QUOTED_RPATH_TAG = "QuotedRPath";
// Record "ConnectionRef": "number".
inline constexpr const char* CONNECTION_REF_TAG = "ConnectionRef";

}  // namespace vantrel::engine
