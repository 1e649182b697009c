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
// remaining bytes cannot hold, and refuses nesting deeper than MAX_VALUE_DEPTH. Memory is
// bounded too: one byte of input can stand for a whole value in memory (64 bytes and more),
// so the decoder counts what the value takes in memory as it builds it and refuses it past
// a limit; room for the items of a list, tuple, set, dict or record is made as they arrive,
// never ahead for a count that has not been shown to be true.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/value.h"

namespace vantrel::engine {

inline constexpr int MAX_VALUE_DEPTH = 100;
// What a decoded value may take in memory unless the caller says otherwise.
inline constexpr std::uint64_t DEFAULT_MAX_DECODED_MEMORY = std::uint64_t{1} << 30;

// Appends the encoding of value to out.
void encode_value(const Value& value, std::string& out);
std::string encode_value(const Value& value);

// Decodes exactly one value filling all of data. On failure answers nothing and, when error
// is given, stores a precise message there (what was wrong and at which offset). A value
// that would take more than max_memory bytes in memory (values, strings and the vectors
// that hold them; about, as the allocator adds its own) is a failure too.
std::optional<Value> decode_value(std::string_view data, std::string* error,
                                  std::uint64_t max_memory = DEFAULT_MAX_DECODED_MEMORY);
// Same, throwing ValueTypeError "Malformed value: {message}".
Value decode_value(std::string_view data);

}  // namespace vantrel::engine
