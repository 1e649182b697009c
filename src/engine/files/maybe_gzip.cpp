// An output that is compressed only when it receives data.
#include "engine/files/rpath.h"
#include "engine/files/rpath_internal.h"

namespace vantrel::engine {

using detail::base_of;

MaybeGzip::MaybeGzip(RPath base_rp, std::function<void(const RPath&)> callback)
    : base_rp_(std::move(base_rp)), callback_(std::move(callback)) {
  // Only the plain path is checked; the ".gz" path is not worked out until data arrives.
  if (base_rp_.lstat() != FileType::none)
    throw InternalError("Path '" + base_rp_.str() + "' shouldn't already exist.");
}

MaybeGzip::~MaybeGzip() = default;

std::size_t MaybeGzip::read_into(char*, std::size_t) { throw InternalError("MaybeGzip can only be written"); }

void MaybeGzip::write(std::string_view bytes) {
  if (out_) {
    out_->write(bytes);
    return;
  }
  // An empty write must not start the compressed file, so that close() can still leave a plain
  // empty one.
  if (bytes.empty()) return;
  // The suffix goes on the last index component, so {"a", "b"} becomes {"a", "b.gz"}; with an
  // empty index it goes on the base path itself.
  RPath gz_rp = base_rp_.index.empty()
                    ? RPath(base_rp_.conn, base_of(base_rp_) + ".gz", {}, AttributeDict{})
                    : [&] {
                        Index idx = base_rp_.index;
                        idx.back() += ".gz";
                        return base_rp_.new_index_empty(std::move(idx));
                      }();
  // The callback learns the final path before anything is opened there.
  if (callback_) callback_(gz_rp);
  out_ = gz_rp.open("wb", Compression::gzip);
  out_->write(bytes);
}

CloseValue MaybeGzip::close() {
  if (closed_) return CloseValue();
  // Set before the work, so a second close() neither calls the callback nor touches the path
  // again, even if the first one threw.
  closed_ = true;
  if (out_) return out_->close();
  if (callback_) callback_(base_rp_);
  base_rp_.touch();
  return CloseValue();
}

std::optional<int> MaybeGzip::fileno() const { return out_ ? out_->fileno() : std::nullopt; }

}  // namespace vantrel::engine
