#pragma once
// YAML output of values: the runtime information, the repository lock file and the
// parsable listings.
#include <string>

#include "engine/core/value.h"

namespace vantrel::engine {

// A value as YAML (dicts become mappings, lists/tuples/sets sequences, bytes are decoded as
// safe text, none is null), block style. Texts that a reader would take for something else
// (yes, 2002-04-26, 1e3, =, an empty text, ": ", a leading space, a newline, ...) are quoted,
// so every text reads back as the same text. Ends with a newline.
std::string value_to_yaml(const Value& value);

// The same as one document with explicit start and end markers ("---" ... "...").
std::string yaml_document(const Value& value);

}  // namespace vantrel::engine
