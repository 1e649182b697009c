// Reads a metadata file from arbitrary bytes, all of it or from an index on, as restore and
// backup read the metadata of a session. The first byte chooses the restriction: 0 reads
// everything, any other value restricts to the index named by the next that many bytes. The
// byte after that chooses the largest record read: 0 the real cap, any other value that many
// times 8 bytes, so that records reach and pass the cap within the fuzzer's input sizes.
// Records that cannot be parsed or are too long are skipped; nothing but an engine error may
// escape, and reading must end.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/errors.h"
#include "engine/core/log.h"
#include "engine/meta/flatfile.h"
#include "engine/meta/stdattr.h"

namespace {

using namespace vantrel::engine;

class ByteFile : public File {
 public:
  explicit ByteFile(std::string_view data) : data_(data) {}
  std::size_t read_into(char* buf, std::size_t n) override {
    // Short reads, so that records cross block boundaries in every possible place.
    n = std::min({n, data_.size(), std::size_t{4096}});
    data_.copy(buf, n);
    data_.remove_prefix(n);
    return n;
  }
  CloseValue close() override { return {}; }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Log.verbosity = Log.term_verbosity = 1;  // warnings about bad records are expected
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Index restrict_index;
  if (!in.empty()) {
    const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(in[0]), in.size() - 1);
    if (n > 0) {
      try {
        restrict_index = meta::index_of_name(in.substr(1, n));
      } catch (const meta::ParsingError&) {
      }
    }
    in.remove_prefix(n + 1);
  }
  std::size_t cap = meta::MAX_RECORD_SIZE;
  if (!in.empty()) {
    if (in[0] != 0) cap = 8 * static_cast<std::size_t>(static_cast<unsigned char>(in[0]));
    in.remove_prefix(1);
  }
  try {
    meta::FlatExtractor reader(std::make_unique<ByteFile>(in), "fuzz", restrict_index, cap);
    while (auto rp = reader.next()) {
      // What was read must write back as a record that reads back the same.
      const std::string text = meta::record_of(*rp);
      if (cap < meta::MAX_RECORD_SIZE && rp->get_indexpath().size() > cap) __builtin_trap();
      if (meta::record_of(meta::parse_record(text)) != text) __builtin_trap();
    }
  } catch (const FatalError&) {
  }
  return 0;
}
