#pragma once
// SHA-1 digests of file content, computed while the content is read for another purpose.
//
// FileWrapper passes a stream through and digests every byte read; closing it closes the
// stream and returns a Report (file.h) with the digest as 40 lower-case hexadecimal
// characters. The report travels as the close value of whatever stream reads the wrapper
// (a delta stream, a copy), so the digest costs no extra read of the file.
#include <memory>
#include <string>

#include "engine/core/file.h"
#include "engine/files/rpath.h"

namespace vantrel::engine {

namespace detail {
class Sha1;
}

class FileWrapper : public File {
 public:
  // file must not be null.
  explicit FileWrapper(std::unique_ptr<File> file);
  ~FileWrapper() override;

  // Reading after close() is a program error (InternalError "You can't read from an
  // already closed file.").
  std::size_t read_into(char* buf, std::size_t n) override;
  // Closes the wrapped stream; returns Report(its close value, digest of the bytes read),
  // which checks the close value (see Report in file.h). Closing again returns none.
  CloseValue close() override;
  // The wrapped stream, so that a patch can use a wrapped real file as its basis.
  File* inner_file() override { return file_.get(); }
  bool short_read_is_end() const override { return file_->short_read_is_end(); }
  bool thread_movable() const override { return file_->thread_movable(); }

 private:
  std::unique_ptr<File> file_;
  std::unique_ptr<detail::Sha1> digest_;
  bool closed_ = false;
};

// The SHA-1 (hex) of everything left in file, read in FILE_BLOCKSIZE blocks; file is closed.
std::string compute_sha1_fp(File& file);

// The SHA-1 (hex) of the whole local file rp (read with the given compression), also
// stored as the record's sha1. A record on another connection is a program error
// (InternalError "It's inefficient to calculate hash remotely.").
std::string compute_sha1(RPath& rp, Compression compression = Compression::none);

}  // namespace vantrel::engine
