/*
 * Reads, compares and prints the variant behind Value. The accessors return null for another kind,
 * and the comparison and conversions build on them; the switches and the name table go by the
 * variant's index, so their order must follow Storage in value.h.
 */
#include "ui/morvish/value.h"

#include <cstdio>

#include "ui/morvish/context.h"

namespace vantrel::morvish {

const List* Value::as_list() const {
  auto p = std::get_if<std::shared_ptr<const List>>(&v);
  return p ? p->get() : nullptr;
}
const Record* Value::as_record() const {
  auto p = std::get_if<std::shared_ptr<const Record>>(&v);
  return p ? p->get() : nullptr;
}
const Function* Value::as_function() const {
  auto p = std::get_if<std::shared_ptr<const Function>>(&v);
  return p ? p->get() : nullptr;
}
Context* Value::as_context() const {
  auto p = std::get_if<std::shared_ptr<Context>>(&v);
  return p ? p->get() : nullptr;
}

namespace {
bool number(const Value& v, double& out) {
  if (auto i = v.as_int()) { out = static_cast<double>(*i); return true; }
  if (auto d = v.as_double()) { out = *d; return true; }
  return false;
}
}  // namespace

bool operator==(const Value& a, const Value& b) {
  // Two integers are compared as such, since a double cannot tell 9007199254740993 from
  // 9007199254740992.
  if (auto ai = a.as_int(), bi = b.as_int(); ai && bi) return *ai == *bi;
  double x, y;
  if (number(a, x) && number(b, y)) return x == y;
  // Numbers of mixed kind are settled above, so 1 equals 1.0; booleans are not numbers, so true
  // and 1 differ here by index.
  if (a.v.index() != b.v.index()) return false;
  if (a.is_none()) return true;
  if (auto p = a.as_bool()) return *p == *b.as_bool();
  if (auto p = a.as_text()) return *p == *b.as_text();
  if (auto p = a.as_list()) {
    auto q = b.as_list();
    // Shared storage settles it without a walk; it also makes a list equal to itself when it holds
    // a NaN.
    if (p == q) return true;
    if (p->size() != q->size()) return false;
    for (size_t i = 0; i < p->size(); ++i)
      if (!((*p)[i] == (*q)[i])) return false;
    return true;
  }
  if (auto p = a.as_record()) {
    auto q = b.as_record();
    if (p == q) return true;
    if (p->size() != q->size()) return false;
    // Maps are sorted by key, so equal records line up pair by pair.
    for (auto it = p->begin(), jt = q->begin(); it != p->end(); ++it, ++jt)
      if (it->first != jt->first || !(it->second == jt->second)) return false;
    return true;
  }
  if (auto p = a.as_function()) return p == b.as_function();
  return a.as_context() == b.as_context();
}

bool truthy(const Value& v) {
  switch (v.v.index()) {
    case 0: return false;
    case 1: return *v.as_bool();
    case 2: return *v.as_int() != 0;
    case 3: return *v.as_double() != 0.0;
    case 4: return !v.as_text()->empty();
    case 5: return !v.as_list()->empty();
    case 6: return !v.as_record()->empty();
    default: return true;
  }
}

std::string to_text(const Value& v) {
  switch (v.v.index()) {
    case 0: return "";
    case 1: return *v.as_bool() ? "1" : "0";
    case 2: return std::to_string(*v.as_int());
    case 3: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", *v.as_double());
      // Prefer the shortest form that reads back the same.
      for (int p = 1; p <= 17; ++p) {
        char s[64];
        std::snprintf(s, sizeof s, "%.*g", p, *v.as_double());
        if (std::strtod(s, nullptr) == *v.as_double()) return s;
      }
      return buf;
    }
    case 4: return *v.as_text();
    case 5: {
      std::string out;
      for (const auto& item : *v.as_list()) {
        if (!out.empty()) out += ' ';
        // Nested lists are flattened: a list of 1 and the list 2, 3 gives "1 2 3".
        out += to_text(item);
      }
      return out;
    }
    default: return std::string("<") + kind_name(v) + ">";
  }
}

const char* kind_name(const Value& v) {
  static const char* const names[] = {"none", "boolean", "integer", "number", "text",
                                      "list", "record", "function", "context"};
  return names[v.v.index()];
}

}  // namespace vantrel::morvish
