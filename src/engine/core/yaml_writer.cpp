#include "engine/core/yaml_writer.h"

#include <yaml-cpp/yaml.h>

#include <regex>

#include "engine/utils/safe_text.h"

namespace vantrel::engine {

namespace {

// Texts that readers resolve to something other than a string when written plain: the
// booleans, nulls, integers, floats and timestamps of YAML 1.1 and 1.2, and the merge and
// value keys.
bool resolves_to_other_type(const std::string& text) {
  static const std::regex other(
      // null and booleans
      "~|null|Null|NULL|"
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      // integers: binary, octal, decimal, hexadecimal, sexagesimal
      "[-+]?0b[0-1_]+|[-+]?0o?[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+|"
      // floats, with or without a dot or an exponent, sexagesimal, infinities, not-a-number
      "[-+]?(\\.[0-9][0-9_]*|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|"
      // dates and date-times
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \\t].*)?|"
      // merge and value keys
      "<<|=");
  return std::regex_match(text, other);
}

void emit_text(YAML::Emitter& out, const std::string& text) {
  // yaml-cpp itself quotes texts that would break the structure (": ", a leading space, a
  // newline, an indicator character, ...); the implicit types are left to us.
  if (text.empty() || resolves_to_other_type(text)) out << YAML::DoubleQuoted;
  out << text;
}

void emit(YAML::Emitter& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::none: out << YAML::Null; break;
    case Value::Type::boolean: out << v.get<bool>(); break;
    case Value::Type::integer: out << static_cast<long long>(v.get<std::int64_t>()); break;
    case Value::Type::real: out << v.get<double>(); break;
    case Value::Type::bytes: emit_text(out, utils::to_str(v.get<Bytes>().data)); break;
    case Value::Type::text: emit_text(out, utils::to_str(v.get<std::string>())); break;
    case Value::Type::list:
    case Value::Type::tuple:
    case Value::Type::set: {
      const auto& items = v.is<List>() ? v.get<List>().items : v.is<Tuple>() ? v.get<Tuple>().items : v.get<Set>().items;
      out << YAML::BeginSeq;
      for (const auto& item : items) emit(out, item);
      out << YAML::EndSeq;
      break;
    }
    case Value::Type::dict:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.get<Dict>().items) {
        out << YAML::Key;
        if (k.is<std::string>() || k.is<Bytes>() || k.is<std::int64_t>() || k.is<bool>() || k.is_none())
          emit(out, k);
        else
          emit_text(out, k.display());
        out << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      break;
    case Value::Type::record:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.get<Record>().fields) {
        out << YAML::Key;
        emit_text(out, k);
        out << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

std::string value_to_yaml(const Value& value) {
  YAML::Emitter out;
  emit(out, value);
  std::string text = out.c_str();
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

std::string yaml_document(const Value& value) { return "---\n" + value_to_yaml(value) + "...\n"; }

}  // namespace vantrel::engine
