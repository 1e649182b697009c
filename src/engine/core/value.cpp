/*
 * Compares, searches, builds and prints values. Lists, tuples and records compare in order, while
 * dicts and sets go through same_elements, which ignores it. Lookups are linear scans with ==, so
 * a value needs no hash or ordering to serve as a key. Unique keys and members are upheld by
 * Dict::set and Set::add alone, since items is public and can be filled directly. Printing
 * recurses: display() visits the held alternative, and containers call display() on their
 * children.
 */
#include "engine/core/value.h"

#include <algorithm>
#include <cstdio>

namespace vantrel::engine {

namespace {

// Equality of two unordered collections (each element matched once).
template <typename T>
bool same_elements(const std::vector<T>& a, const std::vector<T>& b) {
  // With equal sizes one direction is enough: once each element of a has claimed a different
  // element of b, nothing in b is left over.
  if (a.size() != b.size()) return false;
  // Claimed positions make duplicates count: {1, 1, 2} against {1, 2, 2} fails because the second
  // 1 finds its only partner taken.
  std::vector<bool> used(b.size(), false);
  for (const auto& x : a) {
    bool found = false;
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (!used[i] && b[i] == x) {
        used[i] = found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

void append_quoted(std::string& out, const std::string& s, char quote, bool escape_high) {
  out += quote;
  // Reading as unsigned char matters where char is signed: bytes from 0x80 up would be negative,
  // pass the c < 0x20 test and be escaped even in text, where UTF-8 must go through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || (escape_high && c >= 0x80)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
}

template <typename C>
std::string join(const C& items, const char* open, const char* close) {
  std::string out = open;
  bool first = true;
  for (const auto& v : items) {
    if (!first) out += ", ";
    first = false;
    out += v.display();
  }
  return out + close;
}

}  // namespace

bool List::operator==(const List& o) const { return items == o.items; }
bool Tuple::operator==(const Tuple& o) const { return items == o.items; }
bool Dict::operator==(const Dict& o) const { return same_elements(items, o.items); }
bool Set::operator==(const Set& o) const { return same_elements(items, o.items); }
bool Record::operator==(const Record& o) const { return tag == o.tag && fields == o.fields; }

const Value* Dict::find(const Value& key) const {
  for (const auto& [k, v] : items)
    if (k == key) return &v;
  return nullptr;
}

void Dict::set(Value key, Value value) {
  for (auto& [k, v] : items) {
    if (k == key) {
      // The entry keeps its position: setting a to 3 in {a: 1, b: 2} gives {a: 3, b: 2}.
      v = std::move(value);
      return;
    }
  }
  items.emplace_back(std::move(key), std::move(value));
}

void Set::add(Value v) {
  if (std::find(items.begin(), items.end(), v) == items.end()) items.push_back(std::move(v));
}

const Value* Record::find(const std::string& name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

Value Value::dict(std::initializer_list<std::pair<Value, Value>> items) {
  Dict d;
  // Going through set() lets a repeated key keep its first place and take its last value.
  for (const auto& [k, v] : items) d.set(k, v);
  return Value(std::move(d));
}

std::string Value::display() const {
  struct Visitor {
    std::string operator()(const None&) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      // 17 significant digits are enough to read back the same double, at the price of longer
      // output: 0.1 prints as 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      std::string s = buf;
      // A whole number such as 2.0 comes out as "2" and would look like an integer, so ".0" is
      // added. Finding 'e' or 'n' leaves 1e+20, inf and nan alone.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return s;
    }
    std::string operator()(const Bytes& b) const {
      std::string out = "b";
      append_quoted(out, b.data, '\'', true);
      return out;
    }
    std::string operator()(const std::string& s) const {
      std::string out;
      append_quoted(out, s, '"', false);
      return out;
    }
    std::string operator()(const List& l) const { return join(l.items, "[", "]"); }
    std::string operator()(const Tuple& t) const { return join(t.items, "(", ")"); }
    std::string operator()(const Set& s) const { return join(s.items, "{", "}"); }
    std::string operator()(const Dict& d) const {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : d.items) {
        if (!first) out += ", ";
        first = false;
        out += k.display() + ": " + v.display();
      }
      return out + "}";
    }
    std::string operator()(const Record& r) const {
      std::string out = r.tag + "(";
      bool first = true;
      for (const auto& [k, v] : r.fields) {
        if (!first) out += ", ";
        first = false;
        out += k + "=" + v.display();
      }
      return out + ")";
    }
  };
  return std::visit(Visitor{}, v_);
}

const char* type_name(Value::Type type) {
  switch (type) {
    case Value::Type::none: return "none";
    case Value::Type::boolean: return "bool";
    case Value::Type::integer: return "int";
    case Value::Type::real: return "float";
    case Value::Type::bytes: return "bytes";
    case Value::Type::text: return "text";
    case Value::Type::list: return "list";
    case Value::Type::tuple: return "tuple";
    case Value::Type::dict: return "dict";
    case Value::Type::set: return "set";
    case Value::Type::record: return "record";
  }
  // Reached just for a number outside the enumerators, as each of them returns above.
  return "unknown";
}

}  // namespace vantrel::engine
