/*
 * Turns exceptions into tagged records and raises such records again as exceptions of the matching
 * class. A table keyed by kind name holds a codec for each known class: one function lists the
 * fields beyond the text, the other throws the class from a record. Both directions look up the
 * same table, so a kind added with register_error_kind works both ways. Kinds without a codec
 * still keep their name and text.
 */
#include "engine/core/error_value.h"

#include <map>

namespace vantrel::engine {

namespace {

const Value* field(const Record& r, const char* name) { return r.find(name); }

// Accepts text and bytes alike, since file names are written as bytes and messages as text. A
// missing field or one of another type gives an empty string.
std::string text_field(const Record& r, const char* name) {
  const Value* v = field(r, name);
  if (v && v->is<std::string>()) return v->get<std::string>();
  if (v && v->is<Bytes>()) return v->get<Bytes>().data;
  return {};
}

std::int64_t int_field(const Record& r, const char* name, std::int64_t fallback) {
  const Value* v = field(r, name);
  return v && v->is<std::int64_t>() ? v->get<std::int64_t>() : fallback;
}

// For classes built from their text alone. The fields function is null because error_to_value
// writes the text for every kind.
template <typename E>
ErrorKindCodec text_only() {
  return {nullptr, [](const Record& r) { throw E(text_field(r, "text")); }};
}

std::map<std::string, ErrorKindCodec> builtin_kinds() {
  std::map<std::string, ErrorKindCodec> kinds;
  kinds["OSError"] = {
      [](const Error& e) {
        // The cast to a reference throws std::bad_cast when an error bears this kind name but is
        // of another class; error_to_value catches that.
        const auto& os = dynamic_cast<const OSError&>(e);
        return std::vector<std::pair<std::string, Value>>{{"errno", Value(os.error_number())},
                                                          {"message", Value(os.message())},
                                                          {"filename", Value::bytes(os.filename())},
                                                          {"filename2", Value::bytes(os.filename2())}};
      },
      [](const Record& r) {
        throw OSError(static_cast<int>(int_field(r, "errno", 0)), text_field(r, "message"), text_field(r, "filename"),
                      text_field(r, "filename2"));
      }};
  kinds["FatalError"] = {
      [](const Error& e) {
        const auto& f = dynamic_cast<const FatalError&>(e);
        return std::vector<std::pair<std::string, Value>>{{"return_code", Value(f.return_code())},
                                                          {"reported", Value(f.reported())}};
      },
      [](const Record& r) {
        const Value* reported = field(r, "reported");
        // A missing return code becomes 1, and a missing or mistyped flag counts as not reported.
        throw FatalError(text_field(r, "text"), static_cast<int>(int_field(r, "return_code", 1)),
                         reported && reported->is<bool>() && reported->get<bool>());
      }};
  kinds["InternalError"] = text_only<InternalError>();
  kinds["ValueTypeError"] = text_only<ValueTypeError>();
  kinds["LoggerError"] = text_only<LoggerError>();
  kinds["TimeException"] = text_only<TimeException>();
  kinds["librsyncError"] = text_only<librsyncError>();
  kinds["ZlibError"] = text_only<ZlibError>();
  kinds["SkipFileException"] = text_only<SkipFileException>();
  kinds["RPathException"] = text_only<RPathException>();
  kinds["UnknownFileTypeError"] = text_only<UnknownFileTypeError>();
  kinds["SignalException"] = {nullptr, [](const Record& r) {
                                const std::string text = text_field(r, "text");
                                int n = 0;
                                // Collects the digits of the text and skips the rest, so "signal
                                // 15" gives 15. Digits are ignored once n reaches 100000, which
                                // keeps it below 1000000 and free of overflow.
                                for (char c : text) n = c >= '0' && c <= '9' && n < 100000 ? n * 10 + (c - '0') : n;
                                throw SignalException(n);
                              }};
  kinds["Violation"] = text_only<Violation>();
  kinds["SetConnectionsException"] = text_only<SetConnectionsException>();
  kinds["ConnectionError"] = text_only<ConnectionError>();
  kinds["ConnectionReadError"] = text_only<ConnectionReadError>();
  kinds["ConnectionWriteError"] = text_only<ConnectionWriteError>();
  kinds["ConnectionQuit"] = text_only<ConnectionQuit>();
  return kinds;
}

// Built on first use, so a registration made during static initialisation elsewhere finds the
// table ready.
std::map<std::string, ErrorKindCodec>& kinds() {
  static std::map<std::string, ErrorKindCodec> k = builtin_kinds();
  return k;
}

}  // namespace

// Replaces the codec if the kind is already known, including a built-in one.
void register_error_kind(const std::string& kind, ErrorKindCodec codec) { kinds()[kind] = std::move(codec); }

Value error_to_value(const std::exception& error) {
  Record r;
  r.tag = ERROR_RECORD_TAG;
  const auto* e = dynamic_cast<const Error*>(&error);
  // Exceptions from outside the Error hierarchy share the kind "Exception" and carry just their
  // text.
  r.fields.emplace_back("kind", Value(e ? e->kind() : std::string("Exception")));
  r.fields.emplace_back("text", Value(std::string(error.what())));
  if (e) {
    auto it = kinds().find(e->kind());
    if (it != kinds().end() && it->second.fields) {
      // A class may reuse another's kind name without its fields; then only the text goes.
      try {
        // The fields are complete before the first is added, so a failed cast leaves no partial
        // set in the record.
        for (auto& f : it->second.fields(*e)) r.fields.push_back(std::move(f));
      } catch (const std::bad_cast&) {
      }
    }
  }
  return Value(std::move(r));
}

bool is_error_value(const Value& value) {
  return value.is<Record>() && value.get<Record>().tag == ERROR_RECORD_TAG;
}

void raise_error_value(const Value& value) {
  if (!is_error_value(value)) throw InternalError("Not an error value: " + value.display());
  const Record& r = value.get<Record>();
  const std::string kind = text_field(r, "kind");
  auto it = kinds().find(kind);
  if (it != kinds().end() && it->second.raise) {
    it->second.raise(r);
    // A codec's raise function has to throw; returning normally would let the error vanish, so
    // that is reported as an error itself.
    throw InternalError("Error codec of kind '" + kind + "' raised nothing");
  }
  // An unknown kind is raised as a plain Error under its own name; further fields of the record
  // are lost.
  throw Error(kind.empty() ? std::string("Exception") : kind, text_field(r, "text"));
}

}  // namespace vantrel::engine
