// Any bytes given to the value decoder either fail with a message or decode to a value
// whose encoding is exactly those bytes (the encoding is canonical). The memory limit is
// held low, in proportion to the input, so that both sides of it are reached: a byte may
// stand for a 64-byte value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/value_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::engine;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto value = decode_value(input, &error, 32 * size + 4096);
  if (!value) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (encode_value(*value) != input) std::abort();
  value->display();
  return 0;
}
