// Values of the reactive data: what a context holds and what expressions compute.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::morvish {

class Context;
struct Value;

using List = std::vector<Value>;
using Record = std::map<std::string, Value>;
using Function = std::function<Value(const std::vector<Value>&)>;

// None, boolean, integer, number, text, list, record (plain fields), function, or a context
// used as a reactive record (its keys are read through member access and tracked).
// Lists and records are immutable once shared: a change is a new value written to a key.
struct Value {
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::shared_ptr<const List>, std::shared_ptr<const Record>,
                               std::shared_ptr<const Function>, std::shared_ptr<Context>>;
  Storage v;

  Value() = default;
  Value(bool b) : v(b) {}
  Value(int i) : v(std::int64_t{i}) {}
  Value(long i) : v(std::int64_t{i}) {}
  Value(long long i) : v(std::int64_t{i}) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(List l) : v(std::make_shared<const List>(std::move(l))) {}
  Value(Record r) : v(std::make_shared<const Record>(std::move(r))) {}
  Value(Function f) : v(std::make_shared<const Function>(std::move(f))) {}
  Value(std::shared_ptr<Context> c) : v(std::move(c)) {}

  bool is_none() const { return v.index() == 0; }
  const bool* as_bool() const { return std::get_if<bool>(&v); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&v); }
  const double* as_double() const { return std::get_if<double>(&v); }
  const std::string* as_text() const { return std::get_if<std::string>(&v); }
  const List* as_list() const;
  const Record* as_record() const;
  const Function* as_function() const;
  Context* as_context() const;
};

// Equality by value: numbers compare across integer and floating point, lists and records
// element by element, functions and contexts by identity.
bool operator==(const Value& a, const Value& b);

// False for none, false, zero, empty text, empty list and empty record; a context is always true.
bool truthy(const Value& v);

// The text a widget option receives: text as is, numbers in their shortest form, booleans as
// "1"/"0", none as "", lists as blank-separated items.
std::string to_text(const Value& v);

// A short name of the value's kind for messages ("text", "list", ...).
const char* kind_name(const Value& v);

}  // namespace vantrel::morvish
