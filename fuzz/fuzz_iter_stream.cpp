// Reads an iterator stream from arbitrary bytes, as the receiver of an iterator would, until
// the stream ends or the reader stops with an engine error. The input is cut into the
// pieces the reader fetches: each piece is a 2-byte big-endian length and that many bytes.
// Attached files are read in small and whole reads, or skipped. Nothing but an engine error
// may escape, and memory must stay bounded by the input.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/errors.h"
#include "engine/wire/iterfile.h"

namespace {

using namespace vantrel::engine;

class Pieces : public File {
 public:
  explicit Pieces(std::string_view data) : data_(data) {}
  std::size_t read_into(char*, std::size_t) override { throw InternalError("not used"); }
  std::string read_all() override {
    if (data_.size() < 2) throw ConnectionReadError("end of input");
    std::size_t n = (static_cast<unsigned char>(data_[0]) << 8) | static_cast<unsigned char>(data_[1]);
    data_.remove_prefix(2);
    if (n > data_.size()) n = data_.size();
    std::string piece(data_.substr(0, n));
    data_.remove_prefix(n);
    return piece;
  }
  CloseValue close() override { return {}; }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FileToMiscIter reader(std::make_shared<Pieces>(std::string_view(reinterpret_cast<const char*>(data), size)));
  std::size_t count = 0;
  try {
    while (auto item = reader.next()) {
      if (!item->file) continue;
      switch (++count % 3) {
        case 0: item->file->read(7); break;
        case 1: item->file->read_all(); item->file->close(); break;
        default: break;  // skipped by the next step
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
