/*
 * Pins the encoding byte for byte, checks that values survive a round trip, and checks that bad
 * input is refused with the right message. The expected offsets and counts follow from the layout
 * of each input, so a change to the format, to the order of the decoder's checks or to the wording
 * of an error shows up here. The last test covers errors turned into values and raised again.
 */
#include "engine/core/value_codec.h"

#include <cerrno>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/core/error_value.h"
#include "engine/core/errors.h"

namespace vantrel::engine {
namespace {

// Mixes text, an integer, a double, none and a record inside a record, so the tests that reuse it
// pass through many kinds of body and several levels.
Value sample_record() {
  return Value(Record{"AttributeDict",
                      {{"type", Value("reg")},
                       {"size", Value(1234)},
                       {"mtime", Value(1.5)},
                       {"sha1", Value()},
                       {"acl", Value(Record{"AccessControlLists", {{"entries", Value::list({"u::rwx", "g::r-x"})}}})}}});
}

std::vector<std::pair<const char*, Value>> value_table() {
  Set set;
  set.add(Value(1));
  set.add(Value("one"));
  // Several rows sit on edges: the int64 limits need the full ten varint bytes, 300 characters
  // need a two-byte length, and the binary bytes hold a zero, so their length is given explicitly.
  return {
      {"none", Value()},
      {"false", Value(false)},
      {"true", Value(true)},
      {"zero", Value(0)},
      {"minus one", Value(-1)},
      {"int64 max", Value(std::numeric_limits<std::int64_t>::max())},
      {"int64 min", Value(std::numeric_limits<std::int64_t>::min())},
      {"double", Value(-2.75)},
      {"infinity", Value(std::numeric_limits<double>::infinity())},
      {"empty bytes", Value::bytes("")},
      {"binary bytes", Value::bytes(std::string("\x00\xff\n\x80", 4))},
      {"empty text", Value("")},
      {"utf-8 text", Value("caf\xc3\xa9")},
      {"list", Value::list({1, "two", Value::bytes("3")})},
      {"empty tuple", Value::tuple({})},
      {"index tuple", Value::tuple({Value::bytes("usr"), Value::bytes("bin")})},
      {"dict", Value::dict({{"a", 1}, {Value::bytes("b"), Value::list({})}})},
      {"set", Value(set)},
      {"record", sample_record()},
      {"nested", Value::list({Value::tuple({Value::dict({{"k", sample_record()}})})})},
      {"long text", Value(std::string(300, 'x'))},
  };
}

TEST(ValueCodecTest, RoundTripGivesSameValueAndBytes) {
  for (const auto& [name, v] : value_table()) {
    const std::string bytes = encode_value(v);
    std::string error;
    auto back = decode_value(bytes, &error);
    ASSERT_TRUE(back) << name << ": " << error;
    EXPECT_EQ(*back, v) << name;
    // Equality ignores the order of dicts and sets, so comparing the bytes as well catches entries
    // that came back reordered.
    EXPECT_EQ(encode_value(*back), bytes) << name;
  }
}

// NaN is not equal to itself, so the comparison in the round-trip test would fail for it; the
// bytes are compared instead.
TEST(ValueCodecTest, NanKeepsItsBits) {
  const Value v(std::numeric_limits<double>::quiet_NaN());
  const std::string bytes = encode_value(v);
  EXPECT_TRUE(std::isnan(decode_value(bytes).get<double>()));
  EXPECT_EQ(encode_value(decode_value(bytes)), bytes);
}

// The form is fixed: both ends of a connection must agree on it across builds.
TEST(ValueCodecTest, KnownEncodings) {
  // By hand, 150 zig-zags to 300, which is 0xac 0x02 as a varint, and -1 becomes 1. Literals such
  // as "B\x02" "ab" are split because a hex escape would otherwise swallow the letters a and b as
  // further digits.
  const struct {
    Value value;
    std::string bytes;
  } cases[] = {
      {Value(), "N"},
      {Value(true), "T"},
      {Value(0), std::string("I\x00", 2)},
      {Value(-1), "I\x01"},
      {Value(150), "I\xac\x02"},
      {Value(1.0), std::string("D\x3f\xf0\x00\x00\x00\x00\x00\x00", 9)},
      {Value::bytes("ab"), "B\x02" "ab"},
      {Value("ab"), "S\x02" "ab"},
      {Value::tuple({Value(), Value(true)}), "U\x02NT"},
      {Value::dict({{"k", Value()}}), "M\x01S\x01kN"},
      {Value(Record{"R", {{"f", Value(false)}}}), "R\x01R\x01\x01" "fF"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_value(c.value), c.bytes) << c.value.display();
}

TEST(ValueCodecTest, EveryTruncationFailsCleanly) {
  const std::string bytes = encode_value(Value::list({sample_record(), Value(-7), Value::bytes("xyz"), Value(0.5)}));
  // Runs over each proper prefix, from no bytes at all to all but the last one; the full length is
  // left out because it decodes.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::string error;
    EXPECT_FALSE(decode_value(std::string_view(bytes).substr(0, n), &error)) << n;
    // Either the bytes run out, or a count is found that the bytes left cannot hold.
    EXPECT_TRUE(error.find("underflow") != std::string::npos || error.find("exceeds") != std::string::npos)
        << n << ": " << error;
  }
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValueCodecTest, MalformedInputIsRefusedWithItsReason) {
  // Offsets count from the start of the input. In "B\x05" "abc" the body starts at offset 2 and 3
  // of 5 bytes are there, so 2 are missing. In the nesting case 101 lists of two bytes each take
  // depths 0 to 100, which puts the refused value at offset 202.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "data underflow of 1 byte at offset 0"},
      {"X", "unknown value tag 0x58 at offset 0"},
      {std::string("L\x01\x00", 3), "unknown value tag 0x00 at offset 2"},
      {"NN", "1 trailing bytes after the value at offset 1"},
      {"B\x05" "abc", "data underflow of 2 bytes at offset 2"},
      {"D\x01\x02", "data underflow of 6 bytes at offset 1"},
      // A count the remaining bytes cannot hold is refused before anything is reserved.
      {"L\xff\xff\xff\xff\x0f", "count 4294967295 exceeds what the remaining 0 bytes can hold at offset 1"},
      {"M\x02NNN", "count 2 exceeds what the remaining 3 bytes can hold at offset 1"},
      {std::string("I\x80\x00", 3), "varint not in its shortest form at offset 1"},
      {"I\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", "varint overflows 64 bits at offset 1"},
      {repeat("L\x01", MAX_VALUE_DEPTH + 1) + "N", "nesting deeper than 100 levels at offset 202"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(decode_value(c.bytes, &error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error;
  }
  // With a single argument the call goes to the overload that throws.
  EXPECT_THROW(decode_value(std::string_view("X")), ValueTypeError);
}

// A byte of input can stand for a 64-byte value: what a decoded value takes in memory is
// counted against a limit, not only the bytes it comes from.
TEST(ValueCodecTest, MemoryOfTheDecodedValueIsBounded) {
  // The size of a Value depends on the platform and standard library, so the limits are computed
  // from it and not written as numbers.
  const std::uint64_t value_size = sizeof(Value);
  // The limits add up what the decoder charges. A list of 1000 nones is 1001 values with the list
  // itself, and a dict of two entries is five. The record is two values, one std::string object
  // for the field name, one byte of tag and two of name.
  const struct {
    const char* what;
    std::string bytes;
    std::uint64_t fits;  // the least limit that lets it through
  } cases[] = {
      {"list of nones", encode_value(Value::list(std::vector<Value>(1000))), 1001 * value_size},
      {"dict of nones", "M\x02NNNN", 5 * value_size},
      {"bytes cost their length", encode_value(Value::bytes(std::string(1000, 'x'))), value_size + 1000},
      {"record fields cost their names", encode_value(Value(Record{"t", {{"ab", Value()}}})),
       2 * value_size + sizeof(std::string) + 1 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    // One byte below the limit must fail and the limit itself must pass, so a charge that is left
    // out or made twice breaks one of the two checks.
    EXPECT_FALSE(decode_value(c.bytes, &error, c.fits - 1));
    EXPECT_NE(error.find("value takes more than " + std::to_string(c.fits - 1) + " bytes of memory"), std::string::npos)
        << error;
    EXPECT_TRUE(decode_value(c.bytes, &error, c.fits)) << error;
  }
  // The default limit holds a frame's worth of plain values, not the 64 times more that
  // its bytes could stand for.
  EXPECT_GE(DEFAULT_MAX_DECODED_MEMORY, std::uint64_t{1} << 30);
}

TEST(ValueCodecTest, DeepNestingIsRefusedWhenEncoding) {
  Value v;
  // The loop runs 102 times, so the innermost none lies at depth 102, past the limit of 100.
  for (int i = 0; i <= MAX_VALUE_DEPTH + 1; ++i) v = Value::list({v});
  EXPECT_THROW(encode_value(v), ValueTypeError);
}

// Errors survive the trip as values: raised again as the same class, text and number.
TEST(ErrorValueTest, ErrorsAreRaisedAgainAsTheSameClass) {
  // The byte 0xff is not valid UTF-8, so this file name shows that such names come back byte for
  // byte.
  const OSError os(ENOENT, "/no/such\xff", "");
  const Value ov = decode_value(encode_value(error_to_value(os)));
  ASSERT_TRUE(is_error_value(ov));
  try {
    raise_error_value(ov);
    // Reached if nothing was thrown. An exception of another class would escape the catch and fail
    // the test too.
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.message(), os.message());
    EXPECT_EQ(e.filename(), "/no/such\xff");
    EXPECT_STREQ(e.what(), os.what());
  }

  try {
    // This error and those below go straight from error_to_value to raise_error_value, without
    // being encoded in between.
    raise_error_value(error_to_value(FatalError("stop now", 3, true)));
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "stop now");
    EXPECT_EQ(e.return_code(), 3);
    EXPECT_TRUE(e.reported());
  }

  EXPECT_THROW(raise_error_value(error_to_value(ConnectionReadError("x"))), ConnectionReadError);
  EXPECT_THROW(raise_error_value(error_to_value(librsyncError("x"))), librsyncError);
  try {
    raise_error_value(error_to_value(SignalException(15)));
    FAIL();
  } catch (const SignalException& e) {
    EXPECT_EQ(e.signal_number(), 15);
  }

  // A kind nobody registered keeps its kind name and text.
  try {
    raise_error_value(error_to_value(Error("Violation", "\nWARNING: Security Violation\n")));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "Violation");
    EXPECT_STREQ(e.what(), "\nWARNING: Security Violation\n");
  }
  try {
    // A standard exception comes back not as its own class but as an Error shown with the kind
    // "Exception".
    raise_error_value(error_to_value(std::length_error("too long")));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "Exception: too long");
  }
  // A value that does not describe an error cannot be raised as one and gives InternalError.
  EXPECT_THROW(raise_error_value(Value(1)), InternalError);
}

}  // namespace
}  // namespace vantrel::engine
