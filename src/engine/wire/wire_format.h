#pragma once
// The frame format of engine connections, shared by the frame writer and reader.
//
// Every transfer in either direction is one frame:
//   offset 0  1 byte   format letter (FrameFormat)
//   offset 1  1 byte   request number, 0-255
//   offset 2  7 bytes  payload length, unsigned big-endian
//   offset 9           payload
// Payloads by format:
//   'o' value_codec encoding of a value          'b' the raw bytes
//   'f' / 'i' the sender's virtual-file id       'c' a connection number
//       (ids and numbers as minimal big-endian unsigned integers: 0 is empty, 256 is 01 00)
//   'r' encoded tuple (index, attribute dict)    'R' / 'Q' encoded tuple (connection number,
//                                                    base, index, attribute dict)
//   'q' quit signal: empty, request number 255
//
// Path records and connection references are Values here: records tagged RORPATH_TAG,
// RPATH_TAG, QUOTED_RPATH_TAG and CONNECTION_REF_TAG, with the fields named below. The
// modules that own those types convert them with to_value() / from_value().
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/value.h"

namespace vantrel::engine {

enum class FrameFormat : char {
  value = 'o',
  bytes = 'b',
  file = 'f',
  iterator = 'i',
  rorpath = 'r',
  rpath = 'R',
  quoted_rpath = 'Q',
  connection = 'c',
  quit = 'q',
};

inline constexpr std::size_t FRAME_HEADER_SIZE = 9;
inline constexpr std::uint64_t MAX_LENGTH_FIELD = (std::uint64_t{1} << 56) - 1;
// Frames announcing more are refused before anything is allocated for them.
inline constexpr std::uint64_t DEFAULT_MAX_PAYLOAD = std::uint64_t{1} << 30;
inline constexpr std::uint8_t QUIT_REQUEST_NUMBER = 255;


bool is_frame_format(char c);

// The 9 header bytes.
std::string encode_frame_header(char format, std::uint8_t request_number, std::uint64_t length);

// Minimal big-endian unsigned integer: the fewest bytes that hold v.
std::string encode_min_uint(std::uint64_t v);
// Answers nothing for more than 8 bytes.
std::optional<std::uint64_t> decode_min_uint(std::string_view bytes);

// Bytes as a quoted byte string for messages: b'o\x00\x00'.
std::string display_bytes(std::string_view bytes);

// The frame letter and payload for a value: bytes 'b', ConnectionRef 'c', QuotedRPath 'Q',
// RPath 'R', RORPath 'r', anything else 'o'. Throws InternalError for a path or connection
// record without its fields.
char frame_format_for(const Value& value);
std::string encode_frame_payload(char format, const Value& value);

struct Frame {
  char format = 0;
  std::uint8_t request_number = 0;
  std::string header;  // the 9 bytes as read, for messages
  std::string payload;
};

// A source of bytes for the frame reader.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes (at least 1 unless at the end); 0 at the end. Throws OSError.
  virtual std::size_t read_some(char* buf, std::size_t n) = 0;
};

// Bytes held in memory (tests, fuzzing); they must outlive the source.
class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::string_view data) : data_(data) {}
  std::size_t read_some(char* buf, std::size_t n) override;

 private:
  std::string_view data_;
};

// Reads frames from a source. Every failure is ConnectionReadError with the message that
// names the header; the quit frame throws ConnectionQuit before any payload is read.
// Payload memory is committed only as bytes arrive; at most 16 MiB of address space is
// reserved ahead of them.
class FrameReader {
 public:
  explicit FrameReader(ByteSource& source, std::uint64_t max_payload = DEFAULT_MAX_PAYLOAD)
      : source_(source), max_payload_(max_payload) {}

  Frame read();
  std::uint64_t max_payload() const { return max_payload_; }

 private:
  std::size_t read_full(char* buf, std::size_t n);

  ByteSource& source_;
  std::uint64_t max_payload_;
};

// What a frame carries once its payload is decoded: a value for 'o', 'b', 'r', 'R', 'Q' and
// 'c' (path and connection frames give the records above), an id for 'f' and 'i'.
struct FrameContent {
  Value value;
  std::optional<std::uint64_t> id;
};
// Throws ConnectionReadError for a malformed payload. What a frame costs in memory is
// bounded, not only its length: the payload and the value decoded from it together may take
// about max_memory bytes (the frame reader's payload limit, normally).
FrameContent decode_frame_payload(const Frame& frame, std::uint64_t max_memory = DEFAULT_MAX_PAYLOAD);
// The same, moving a 'b' payload into the value; the frame's payload is left unspecified.
FrameContent decode_frame_payload(Frame&& frame, std::uint64_t max_memory = DEFAULT_MAX_PAYLOAD);

}  // namespace vantrel::engine
