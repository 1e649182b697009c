/*
 * Checks the frame format first on byte strings in memory and then through real connections over
 * files and a pipe. The in-memory tests build streams with frame() and run them through
 * read_all_frames, which reads and decodes until an exception ends the loop and hands back its
 * message. Expected bytes and messages are mostly written out literally, so a change to the layout
 * or the wording shows up here. The pipe tests write or read with LowLevelPipeConnection and
 * compare against the same helpers.
 */
#include "engine/wire/wire_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/wire/connection.h"
#include "engine/core/errors.h"
#include "engine/core/value_codec.h"
#include "process.h"

namespace vantrel::engine {
namespace {

// The announced length is true to the payload here. Cases that need a false length spell out their
// header bytes by hand.
std::string frame(char format, std::uint8_t number, const std::string& payload) {
  return encode_frame_header(format, number, payload.size()) + payload;
}

// Reads every frame of data; answers the frames read and the error that ended the reading
// (the end of the data is a truncated, empty header).
std::pair<std::vector<Frame>, std::string> read_all_frames(const std::string& data,
                                                           std::uint64_t max_payload = DEFAULT_MAX_PAYLOAD) {
  // The source only views data, which the caller keeps alive for the whole call.
  MemoryByteSource source(data);
  FrameReader reader(source, max_payload);
  std::vector<Frame> frames;
  for (;;) {
    try {
      Frame f = reader.read();
      // The decoded content is dropped; the call is there so that a malformed payload ends the
      // loop before its frame is counted. Passing an lvalue picks the overload that leaves f
      // intact for the push_back.
      decode_frame_payload(f);
      frames.push_back(std::move(f));
    } catch (const ConnectionError& e) {
      // The quit signal ends up here too, which is how the fault table can check its message.
      return {frames, e.what()};
    }
  }
}

TEST(FrameFormatTest, HeaderAndMinimalIntegers) {
  // The explicit length 9 is needed because a plain literal would end at its first zero byte.
  EXPECT_EQ(encode_frame_header('o', 7, 0x010203), std::string("o\x07\x00\x00\x00\x00\x01\x02\x03", 9));
  EXPECT_EQ(encode_frame_header('q', 255, 0), std::string("q\xff\x00\x00\x00\x00\x00\x00\x00", 9));
  // This is 2 to the 56th, the first length that needs an eighth byte.
  EXPECT_THROW(encode_frame_header('b', 0, MAX_LENGTH_FIELD + 1), InternalError);
  const struct {
    std::uint64_t v;
    std::string bytes;
  } cases[] = {{0, ""}, {1, "\x01"}, {255, "\xff"}, {256, std::string("\x01\x00", 2)}, {65536, std::string("\x01\x00\x00", 3)}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode_min_uint(c.v), c.bytes) << c.v;
    EXPECT_EQ(decode_min_uint(c.bytes), c.v) << c.v;
  }
  // Nine bytes are refused by count alone, before their value is looked at.
  EXPECT_FALSE(decode_min_uint(std::string(9, '\x01')));
}

TEST(FrameFormatTest, ValuesChooseTheirFrame) {
  const Value rorp(Record{RORPATH_TAG, {{"index", Value::tuple({Value::bytes("a")})}, {"data", Value::dict({{"type", "reg"}})}}});
  const Value rp(Record{RPATH_TAG, {{"conn", Value(1)}, {"base", Value::bytes("/b")}, {"index", Value::tuple({})}, {"data", Value()}}});
  Value qrp = rp;
  // Only the tag differs from rp, so the two cases below expect the same payload under different
  // letters.
  qrp.get<Record>().tag = QUOTED_RPATH_TAG;
  const struct {
    Value value;
    char format;
    std::string payload;
  } cases[] = {
      {Value::bytes(""), 'b', ""},
      {Value::bytes("raw"), 'b', "raw"},
      {Value("text"), 'o', encode_value(Value("text"))},
      {Value(Record{CONNECTION_REF_TAG, {{"number", Value(0)}}}), 'c', ""},
      {Value(Record{CONNECTION_REF_TAG, {{"number", Value(258)}}}), 'c', std::string("\x01\x02", 2)},
      {rorp, 'r', encode_value(Value::tuple({Value::tuple({Value::bytes("a")}), Value::dict({{"type", "reg"}})}))},
      {rp, 'R', encode_value(Value::tuple({Value(1), Value::bytes("/b"), Value::tuple({}), Value()}))},
      {qrp, 'Q', encode_value(Value::tuple({Value(1), Value::bytes("/b"), Value::tuple({}), Value()}))},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT, because encoding a value under the wrong letter would read it as
    // a type it does not hold.
    ASSERT_EQ(frame_format_for(c.value), c.format) << c.value.display();
    const std::string payload = encode_frame_payload(c.format, c.value);
    EXPECT_EQ(payload, c.payload) << c.value.display();
    // And back: the same value comes out of the frame.
    Frame f{c.format, 3, encode_frame_header(c.format, 3, payload.size()), payload};
    // Comparing whole values also proves that the tag and the field names, which are not in the
    // payload, are put back from the letter.
    EXPECT_EQ(decode_frame_payload(f).value, c.value) << c.value.display();
  }
  // The letter fits the tag but the fields are absent, so the lookup of "index" throws.
  EXPECT_THROW(encode_frame_payload('r', Value(Record{RORPATH_TAG, {}})), InternalError);
}

TEST(FrameReaderTest, TruncationAtEveryLength) {
  const std::string first = frame('o', 1, encode_value(Value::list({"a", 1})));
  const std::string stream = first + frame('b', 2, "payload");
  // Covers each prefix, from the empty stream to the complete one; both ends are clean frame
  // boundaries that still finish with a truncated header error.
  for (std::size_t n = 0; n <= stream.size(); ++n) {
    auto [frames, error] = read_all_frames(stream.substr(0, n));
    // Counts the bytes present of the frame that was cut. It is 0 at a boundary: when n equals
    // first.size() the subtraction gives it, and the full stream is handled separately because a
    // third frame would start there.
    const std::size_t in_frame = n < first.size() ? n : n == stream.size() ? 0 : n - first.size();
    EXPECT_EQ(frames.size(), n < first.size() ? 0u : n < stream.size() ? 1u : 2u) << n;
    // With fewer than 9 bytes the header itself is short. From 9 on the header is complete and the
    // error speaks of data: 9 bytes into the second frame it is 0 of 7.
    if (in_frame < FRAME_HEADER_SIZE) {
      // The last in_frame bytes before the cut are what the reader saw of the header, and the
      // message must quote just those.
      const std::string cut = stream.substr(n - in_frame, in_frame);
      EXPECT_EQ(error, "Truncated header <" + display_bytes(cut) + "> (problem probably originated remotely)") << n;
    } else {
      EXPECT_EQ(error.rfind("Truncated data: ", 0), 0u) << n << ": " << error;
    }
  }
}

TEST(FrameReaderTest, FaultTable) {
  const std::string o_payload = encode_value(Value(1));
  const struct {
    const char* what;
    std::string data;
    std::string error;
  } cases[] = {
      {"five header bytes", std::string("o\x01\x00\x00\x00", 5),
       "Truncated header <b'o\\x01\\x00\\x00\\x00'> (problem probably originated remotely)"},
      {"bad letter", frame('x', 0, "abc"),
       "Format character 'x' invalid in <b'x\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x03'> (problem probably originated "
       "remotely)"},
      {"non-printable letter", frame('\x01', 0, ""), "Format character '\\x01' invalid in <"},
      {"length beyond the limit", std::string("b\x00\xff\xff\xff\xff\xff\xff\xff", 9),
       "Impossibly high data amount evaluated in header <b'b\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff'> (problem "
       "probably originated remotely)"},
      {"length just over a small limit", frame('b', 0, std::string(101, 'x')), "Impossibly high data amount"},
      {"length beyond the data", std::string("b\x00\x00\x00\x00\x00\x00\x00\x50", 9) + "abc",
       "Truncated data: 3 of 80 bytes announced in header"},
      {"malformed value", frame('o', 4, "Xyz"), "Malformed payload of a 'o' frame in <"},
      {"value with trailing bytes", frame('o', 4, o_payload + "N"), "trailing bytes"},
      {"path frame not a tuple", frame('r', 0, encode_value(Value(1))), "expected a tuple of 2 items, got 1"},
      {"rpath with a bad connection", frame('R', 0, encode_value(Value::tuple({"x", Value(), Value(), Value()}))),
       "connection number \"x\""},
      {"file id too long", frame('f', 0, std::string(9, '\x01')), "number of 9 bytes"},
      {"quit", frame('q', 255, ""), "Received quit signal"},
  };
  for (const auto& c : cases) {
    // The limit of 100 lets the 101-byte payload be refused for its length, while the header
    // announcing 80 bytes passes that check and fails later for lack of data.
    auto [frames, error] = read_all_frames(c.data, 100);
    // Holds for payload faults as well, since a frame is stored only after it decodes.
    EXPECT_TRUE(frames.empty()) << c.what;
    // A substring search, so a case may list only the part of the message that matters to it.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << "\n got: " << error;
  }
}

TEST(FrameReaderTest, QuitIsRaisedBeforeAnyPayload) {
  // The length bytes are all ones, far over the default limit of 1 GiB, and nothing follows them.
  // Checking the length before the letter would give a ConnectionReadError instead.
  const std::string data("q\xff\xff\xff\xff\xff\xff\xff\xff", 9);
  MemoryByteSource source(data);
  FrameReader reader(source);
  EXPECT_THROW(reader.read(), ConnectionQuit);
}

// Items written by a connection land as the exact frames, and read back as the same items.
TEST(PipeFramesTest, ItemsAsWrittenAndRead) {
  vantrel::testing::TempDir dir;
  const std::string path = dir / "frames";
  {
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    // The first descriptor is the one read from and the second the one written to; -1 stands for
    // the direction not used.
    LowLevelPipeConnection conn(-1, out);
    conn.put(Item(ConnectionRequest{"Globals.get", 0}.to_value()), 0);
    conn.put(Item(Value::bytes("")), 1);
    conn.put(Item(Value("quitting")), 2);
    conn.put_quit();
  }
  const std::string written = vantrel::testing::read_file(path);
  const std::string request = encode_value(ConnectionRequest{"Globals.get", 0}.to_value());
  // Comparing the whole file also shows that nothing is written between frames or after the quit
  // frame.
  EXPECT_EQ(written, frame('o', 0, request) + frame('b', 1, "") + frame('o', 2, encode_value(Value("quitting"))) +
                         frame('q', 255, ""));

  auto conn = std::make_shared<LowLevelPipeConnection>(::open(path.c_str(), O_RDONLY), -1);
  // get() answers the request number together with the item.
  auto [n0, i0] = conn->get();
  EXPECT_EQ(n0, 0);
  EXPECT_EQ(ConnectionRequest::from_value(i0.value)->display(), "ConnectionRequest: Globals.get with 0 arguments");
  auto [n1, i1] = conn->get();
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(i1.value, Value::bytes(""));
  EXPECT_EQ(conn->get().second.value, Value("quitting"));
  // The quit frame is a bare header, so after this throw the file is at its end and the next get()
  // finds no bytes.
  EXPECT_THROW(conn->get(), ConnectionQuit);
  EXPECT_THROW(conn->get(), ConnectionReadError);  // the end: a truncated (empty) header
}

// A connection holds what one frame costs in memory to its payload limit: the payload and
// the value decoded from it together.
TEST(PipeFramesTest, FrameMemoryIsBoundedByThePayloadLimit) {
  vantrel::testing::TempDir dir;
  const std::string path = dir / "frames";
  // Default-constructed values encode very compactly but take far more room once decoded, so the
  // payload fits the smaller limit while the list does not.
  const std::string nones = encode_value(Value::list(std::vector<Value>(2000)));  // 2003 bytes, 128 KiB decoded
  vantrel::testing::write_file(path, frame('o', 1, nones) + frame('b', 2, std::string(60000, 'x')));
  const struct {
    std::uint64_t limit;
    bool value_fits;
  } cases[] = {{64 * 1024, false}, {1 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // Opened anew for each limit, so both cases start at the first frame.
    auto conn = std::make_shared<LowLevelPipeConnection>(::open(path.c_str(), O_RDONLY), -1, c.limit);
    if (c.value_fits) {
      EXPECT_EQ(conn->get().second.value.get<List>().items.size(), 2000u);
    } else {
      try {
        conn->get();
        // Without this, a get() that returned normally would let the case pass.
        ADD_FAILURE() << "a value of 2000 items decoded within " << c.limit << " bytes";
      } catch (const ConnectionReadError& e) {
        // The words come from the value decoder's own error, carried inside the malformed payload
        // message, so a failure for some other reason is not accepted.
        EXPECT_NE(std::string(e.what()).find("bytes of memory"), std::string::npos) << e.what();
      }
    }
    // Raw bytes cost what they are: the frame after it is read whole.
    EXPECT_EQ(conn->get().second.value.get<Bytes>().data.size(), 60000u);
  }
}

TEST(PipeFramesTest, WritingToAVanishedReaderIsAWriteError) {
  int fds[2];
  // Writing to a pipe with no reader fails with EPIPE, but it also raises SIGPIPE, which ends the
  // process by default. The exception can be seen only where that signal is ignored or blocked.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  LowLevelPipeConnection conn(-1, fds[1]);
  EXPECT_THROW(conn.put(Item(Value(1)), 0), ConnectionWriteError);
}

}  // namespace
}  // namespace vantrel::engine
