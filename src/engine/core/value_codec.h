#pragma once
// The byte encoding of Value: how a value travels as the payload of an 'o' frame and inside
// the path frames of a connection.
//
// Every value is one tag byte followed by its body:
//   'N' none                'F' false               'T' true
//   'I' integer: zig-zag varint (1-10 bytes)
//   'D' double: 8 bytes, IEEE 754 bits, big-endian
//   'B' bytes, 'S' text:    varint length, then the bytes
//   'L' list, 'U' tuple, 'E' set:  varint count, then each item
//   'M' dict:               varint count, then key, value for each entry (in order)
//   'R' record:             varint tag length, tag, varint field count, then for each field
//                           varint name length, name, value
// Varints are unsigned LEB128 (7 bits per byte, low group first) in their shortest form;
// anything longer is refused, so every value has exactly one encoding and
// encode(decode(b)) == b whenever decode(b) succeeds.
//
// Decoding is bounds-checked: it never reads past the input, refuses counts that the
// remaining bytes cannot hold (so it never allocates more than the input justifies), and
// refuses nesting deeper than MAX_VALUE_DEPTH.
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/value.h"

namespace vantrel::engine {

inline constexpr int MAX_VALUE_DEPTH = 100;

// Appends the encoding of value to out.
void encode_value(const Value& value, std::string& out);
std::string encode_value(const Value& value);

// Decodes exactly one value filling all of data. On failure answers nothing and, when error
// is given, stores a precise message there (what was wrong and at which offset).
std::optional<Value> decode_value(std::string_view data, std::string* error);
// Same, throwing ValueTypeError "Malformed value: {message}".
Value decode_value(std::string_view data);

}  // namespace vantrel::engine
