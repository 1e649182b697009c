#pragma once
// Errors as values: an error raised while serving a request travels back to the caller as
// a record and is raised there again as the same C++ class, with the same text and, for
// operating-system errors, the same error number, system message and file names.
//
// The record is Record "Error" with the fields "kind" (the class's kind name), "text" (what())
// and the extra fields its kind adds: OSError "errno", "message", "filename", "filename2"
// (file names as bytes); FatalError "return_code", "reported".
//
// Every error kind of errors.h and utils/error.h is known here (keep the table in
// error_value.cpp in step with errors.h). Another kind registers a codec
// with register_error_kind(); an error of a kind nobody registered is rebuilt as a plain
// Error that keeps the kind name and the text. A non-Error exception travels as the kind
// "Exception" with its what() text.
#include <functional>
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/value.h"

namespace vantrel::engine {

inline constexpr const char* ERROR_RECORD_TAG = "Error";

struct ErrorKindCodec {
  // Extra fields of the error (called with an error of this kind); may be empty.
  std::function<std::vector<std::pair<std::string, Value>>(const Error&)> fields;
  // Throws the error rebuilt from the record (kind and text are in it too).
  std::function<void(const Record&)> raise;
};

// Registers (or replaces) the codec of kind.
void register_error_kind(const std::string& kind, ErrorKindCodec codec);

Value error_to_value(const std::exception& error);
bool is_error_value(const Value& value);
// Throws the error that value describes. A value that is not an error record is an
// InternalError.
[[noreturn]] void raise_error_value(const Value& value);

}  // namespace vantrel::engine
