/*
 * Turns values into frames for a connection and frames back into values. On the way out,
 * frame_format_for picks the letter, encode_frame_payload builds the bytes that go with that
 * letter, and encode_frame_header puts the length in front. On the way in, FrameReader::read takes
 * one whole frame from a ByteSource and decode_frame_payload rebuilds the value or id. Both
 * directions must agree on letters and field order, because record tags and field names do not
 * travel in path and connection frames.
 */
#include "engine/wire/wire_format.h"

#include <algorithm>
#include <cstring>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/value_codec.h"

namespace vantrel::engine {

// A piece of an iterator stream at the largest sizes a peer may set still fits in a frame.
static_assert(static_cast<std::uint64_t>(MAX_CONN_BUFSIZE + 2 * MAX_BLOCKSIZE) < DEFAULT_MAX_PAYLOAD);

namespace {

const char* const REMOTE_HINT = " (problem probably originated remotely)";

// Goes through unsigned char so that bytes from 0x80 up give valid indexes into hex: 0xff shows as
// \xff, 0x01 as \x01.
std::string format_char_display(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string(1, c);
  static const char hex[] = "0123456789abcdef";
  return std::string("\\x") + hex[u >> 4] + hex[u & 15];
}

// The reference points into the record, so it is good only while the record lives.
const Value& record_field(const Record& r, const char* name) {
  const Value* v = r.find(name);
  if (!v) throw InternalError("Record " + r.tag + " sent over a connection lacks its field '" + name + "'");
  return *v;
}

}  // namespace

// FrameFormat has char as its underlying type, so casting any byte is defined and unknown letters
// fall through to false. A new format needs a case here and in decode_payload, or the reader
// refuses it.
bool is_frame_format(char c) {
  switch (static_cast<FrameFormat>(c)) {
    case FrameFormat::value:
    case FrameFormat::bytes:
    case FrameFormat::file:
    case FrameFormat::iterator:
    case FrameFormat::rorpath:
    case FrameFormat::rpath:
    case FrameFormat::quoted_rpath:
    case FrameFormat::connection:
    case FrameFormat::quit:
      return true;
  }
  return false;
}

std::string encode_frame_header(char format, std::uint8_t request_number, std::uint64_t length) {
  // A longer length would lose its top byte in the 7-byte field and the peer would misread where
  // the frame ends.
  if (length > MAX_LENGTH_FIELD) throw InternalError("Frame payload of " + std::to_string(length) + " bytes is too long");
  std::string h(FRAME_HEADER_SIZE, '\0');
  h[0] = format;
  h[1] = static_cast<char>(request_number);
  // The highest byte goes first, with shifts from 48 down to 0: length 0x010203 puts 01 02 03 in
  // h[6] to h[8].
  for (int i = 0; i < 7; ++i) h[2 + i] = static_cast<char>((length >> (8 * (6 - i))) & 0xff);
  return h;
}

std::string encode_min_uint(std::uint64_t v) {
  std::string out;
  while (v) {
    // The low byte is taken first and each later one goes in front of it: 258 gives 02, then 01
    // 02. Zero never enters the loop and stays empty.
    out.insert(out.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  return out;
}

std::optional<std::uint64_t> decode_min_uint(std::string_view bytes) {
  // Eight bytes fill the 64-bit result; a ninth would shift the first one out unnoticed.
  if (bytes.size() > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

std::string display_bytes(std::string_view bytes) { return Value::bytes(std::string(bytes)).display(); }

char frame_format_for(const Value& value) {
  if (value.is<Bytes>()) return 'b';
  if (value.is<Record>()) {
    const std::string& tag = value.get<Record>().tag;
    if (tag == CONNECTION_REF_TAG) return 'c';
    if (tag == QUOTED_RPATH_TAG) return 'Q';
    if (tag == RPATH_TAG) return 'R';
    if (tag == RORPATH_TAG) return 'r';
  }
  // Records with other tags also end here and are encoded whole, tag included.
  return 'o';
}

// The format must be the one frame_format_for gives for this value, since each case takes the
// value as the type that letter implies.
std::string encode_frame_payload(char format, const Value& value) {
  switch (format) {
    case 'b': return value.get<Bytes>().data;
    case 'c': {
      const Value& n = record_field(value.get<Record>(), "number");
      if (!n.is<std::int64_t>() || n.get<std::int64_t>() < 0)
        throw InternalError("Connection number " + n.display() + " cannot be sent");
      return encode_min_uint(static_cast<std::uint64_t>(n.get<std::int64_t>()));
    }
    case 'r': {
      const Record& r = value.get<Record>();
      // The tag is left out because the letter stands for it. decode_payload picks the items up by
      // position, so the order is part of the format.
      return encode_value(Value::tuple({record_field(r, "index"), record_field(r, "data")}));
    }
    case 'R':
    case 'Q': {
      const Record& r = value.get<Record>();
      return encode_value(Value::tuple(
          {record_field(r, "conn"), record_field(r, "base"), record_field(r, "index"), record_field(r, "data")}));
    }
    default: return encode_value(value);
  }
}

std::size_t MemoryByteSource::read_some(char* buf, std::size_t n) {
  n = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

// Loops because a source may hand over less than asked. A result below n therefore means the
// source has ended, and callers treat it as truncation.
std::size_t FrameReader::read_full(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t r;
    try {
      r = source_.read_some(buf + got, n - got);
    } catch (const OSError& e) {
      throw ConnectionReadError(std::string("Error reading from the connection: ") + e.what());
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

Frame FrameReader::read() {
  Frame f;
  f.header.resize(FRAME_HEADER_SIZE);
  const std::size_t got = read_full(f.header.data(), FRAME_HEADER_SIZE);
  if (got < FRAME_HEADER_SIZE) {
    f.header.resize(got);
    // An end exactly between two frames gets its own exception type, so callers can tell it from a
    // header cut in the middle.
    if (got == 0) throw ConnectionClosed("Truncated header <" + display_bytes(f.header) + ">" + REMOTE_HINT);
    throw ConnectionReadError("Truncated header <" + display_bytes(f.header) + ">" + REMOTE_HINT);
  }
  f.format = f.header[0];
  f.request_number = static_cast<std::uint8_t>(f.header[1]);
  // Tested ahead of the length, so a quit frame is honoured whatever its length bytes hold.
  if (f.format == 'q') throw ConnectionQuit();
  if (!is_frame_format(f.format))
    throw ConnectionReadError("Format character '" + format_char_display(f.format) + "' invalid in <" +
                              display_bytes(f.header) + ">" + REMOTE_HINT);
  std::uint64_t length = 0;
  for (std::size_t i = 2; i < FRAME_HEADER_SIZE; ++i) length = (length << 8) | static_cast<unsigned char>(f.header[i]);
  // Must come before the reserve below, which trusts length for its size.
  if (length > max_payload_)
    throw ConnectionReadError("Impossibly high data amount evaluated in header <" + display_bytes(f.header) + ">" +
                              REMOTE_HINT);
  // Room for the whole payload up to a cap is reserved at once (pages are only touched as
  // data arrives), so the bytes are written once and never moved; past the cap the string
  // grows by doubling with the data received. Each step is sized to stay in cache between
  // the zero-fill of resize() and the read that overwrites it.
  constexpr std::uint64_t RESERVE_CAP = std::uint64_t{16} << 20;
  constexpr std::size_t STEP = 64 * 1024;
  f.payload.reserve(static_cast<std::size_t>(std::min(length, RESERVE_CAP)));
  std::size_t have = 0;
  while (have < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - have, STEP));
    // Growing to at least twice the capacity keeps copying in proportion to the data. A 40 MiB
    // payload starts at 16 MiB, then moves to 32 and 64.
    if (have + want > f.payload.capacity()) f.payload.reserve(std::max(have + want, 2 * f.payload.capacity()));
    f.payload.resize(have + want);
    const std::size_t r = read_full(f.payload.data() + have, want);
    have += r;
    if (r < want) {
      // Drops the zero-filled tail that no data reached.
      f.payload.resize(have);
      throw ConnectionReadError("Truncated data: " + std::to_string(have) + " of " + std::to_string(length) +
                                " bytes announced in header <" + display_bytes(f.header) + ">" + REMOTE_HINT);
    }
  }
  return f;
}

namespace {

// Moves a 'b' payload into the value when the frame may be given up.
FrameContent decode_payload(const Frame& frame, std::string* movable_payload, std::uint64_t max_memory) {
  auto malformed = [&](const std::string& detail) {
    return ConnectionReadError("Malformed payload of a '" + format_char_display(frame.format) + "' frame in <" +
                               display_bytes(frame.header) + ">: " + detail + REMOTE_HINT);
  };
  auto decode = [&]() {
    std::string error;
    const std::uint64_t held = frame.payload.size();
    // The payload stays in memory while its value is built, so its size comes off the budget
    // first: 65536 with a 2003-byte payload leaves 63533. The test avoids unsigned wrap-around
    // when the payload alone uses up the limit.
    auto v = decode_value(frame.payload, &error, max_memory > held ? max_memory - held : 0);
    if (!v) throw malformed(error);
    return std::move(*v);
  };
  // Checks the item count, so the callers can index the result directly.
  auto tuple_of = [&](std::size_t n) {
    Value v = decode();
    if (!v.is<Tuple>() || v.get<Tuple>().items.size() != n)
      throw malformed("expected a tuple of " + std::to_string(n) + " items, got " + v.display());
    return std::move(v.get<Tuple>().items);
  };
  FrameContent c;
  switch (frame.format) {
    case 'o': c.value = decode(); break;
    // movable_payload points at this same frame's payload, which must not be read after the move.
    // Error messages use only the header.
    case 'b': c.value = Value::bytes(movable_payload ? std::move(*movable_payload) : frame.payload); break;
    case 'f':
    case 'i':
    case 'c': {
      auto n = decode_min_uint(frame.payload);
      if (!n) throw malformed("number of " + std::to_string(frame.payload.size()) + " bytes");
      if (frame.format != 'c') {
        c.id = *n;
        break;
      }
      // Connection numbers are kept as signed 64-bit integers, while file and iterator ids use the
      // full unsigned range.
      if (*n > static_cast<std::uint64_t>(INT64_MAX)) throw malformed("connection number out of range");
      c.value = Value(Record{CONNECTION_REF_TAG, {{"number", Value(static_cast<std::int64_t>(*n))}}});
      break;
    }
    case 'r': {
      auto items = tuple_of(2);
      c.value = Value(Record{RORPATH_TAG, {{"index", std::move(items[0])}, {"data", std::move(items[1])}}});
      break;
    }
    case 'R':
    case 'Q': {
      auto items = tuple_of(4);
      if (!items[0].is<std::int64_t>()) throw malformed("connection number " + items[0].display());
      c.value = Value(Record{frame.format == 'R' ? RPATH_TAG : QUOTED_RPATH_TAG,
                             {{"conn", std::move(items[0])},
                              {"base", std::move(items[1])},
                              {"index", std::move(items[2])},
                              {"data", std::move(items[3])}}});
      break;
    }
    // The reader raises quit itself, so 'q' gets here only from a frame built some other way.
    default: throw malformed("unknown format");
  }
  return c;
}

}  // namespace

FrameContent decode_frame_payload(const Frame& frame, std::uint64_t max_memory) {
  return decode_payload(frame, nullptr, max_memory);
}

FrameContent decode_frame_payload(Frame&& frame, std::uint64_t max_memory) {
  // Inside the function frame is an lvalue and binds to the const parameter; the separate pointer
  // is what permits the move.
  return decode_payload(frame, &frame.payload, max_memory);
}

}  // namespace vantrel::engine
