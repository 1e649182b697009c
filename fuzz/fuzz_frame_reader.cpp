// Reads frames from arbitrary bytes until the reader stops with a ConnectionError; every
// frame's payload is decoded as the connection would. Nothing else may escape, and memory
// must stay bounded by the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/errors.h"
#include "engine/wire/wire_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::engine;
  MemoryByteSource source(std::string_view(reinterpret_cast<const char*>(data), size));
  // A small limit lets the fuzzer reach the "impossibly high" branch too.
  FrameReader reader(source, 1 << 16);
  for (;;) {
    try {
      const Frame frame = reader.read();
      const FrameContent content = decode_frame_payload(frame, reader.max_payload());
      if (frame.format == 'f' || frame.format == 'i') {
        if (!content.id) std::abort();
      } else if (frame.format != 'c' && frame_format_for(content.value) == frame.format) {
        // A value read from the frame it would be sent in is sent as the same bytes again.
        if (encode_frame_payload(frame.format, content.value) != frame.payload) std::abort();
      }
    } catch (const ConnectionQuit&) {
      continue;
    } catch (const ConnectionError&) {
      return 0;
    }
  }
}
