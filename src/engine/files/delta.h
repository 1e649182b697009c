#pragma once
// Streamed signatures, deltas and patches.
//
// Each stream reads its input in RSM_JOB_BLOCKSIZE chunks, runs them through a librsync job
// and hands out what the job produced; memory per stream stays at about one chunk of input
// plus librsync's own small buffers, whatever the file size. The input is closed as soon as
// it is read to its end (its close value is kept); close() returns the input's close value,
// so a hashing reader as input delivers its report through the stream.
//
// Errors: librsyncError for corrupt or truncated signatures and deltas, and for a delta that
// does not fit its basis; errors of the input pass through.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/file.h"
#include "engine/files/librsync.h"
#include "engine/files/rpath.h"

namespace vantrel::engine {

using librsync::RS_DEFAULT_BLOCK_LEN;
using librsync::RSM_JOB_BLOCKSIZE;

// A readable stream of what a librsync job makes of an input stream.
class LikeFile : public File {
 public:
  ~LikeFile() override;

  std::size_t read_into(char* buf, std::size_t n) override;
  // Closes the stream: returns the input's close value (the one kept when the input was
  // already read to its end and closed, otherwise the value of closing it now).
  CloseValue close() override;
  // A job keeps only state of its own: the stream moves with its input.
  bool thread_movable() const override;

 protected:
  // infile must not be null.
  explicit LikeFile(std::unique_ptr<File> infile);
  // Called once by each stream's constructor.
  void set_job(librsync::Job job);

 private:
  void top_up_input();

  std::unique_ptr<File> infile_;
  std::optional<librsync::Job> job_;
  std::unique_ptr<char[]> inbuf_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  bool finished_ = false;
  bool infile_eof_ = false;
  bool infile_closed_ = false;
  bool closed_ = false;
  CloseValue infile_closeval_;
};

// The signature of the basis content read from basis.
class SigFile : public LikeFile {
 public:
  explicit SigFile(std::unique_ptr<File> basis, std::size_t blocksize = RS_DEFAULT_BLOCK_LEN);
};

// The delta from the content a signature describes to the content read from new_file.
class DeltaFile : public LikeFile {
 public:
  DeltaFile(std::string_view signature, std::unique_ptr<File> new_file);
  // The signature stream is read whole and closed at once, or, when it is made from a file
  // (thread_movable), at the first read: then the whole work happens on the thread that
  // reads the delta.
  DeltaFile(std::unique_ptr<File> signature, std::unique_ptr<File> new_file);
  std::size_t read_into(char* buf, std::size_t n) override;
  CloseValue close() override;
  bool thread_movable() const override;

 private:
  void load_signature();
  std::unique_ptr<File> signature_;  // not read yet
};

// The new content made by applying the delta read from delta to basis. basis must be a real
// seekable file with a descriptor, or a wrapper whose inner_file() is one; otherwise
// ValueTypeError "basis_file must be a (true) file". close() closes the basis too.
class PatchedFile : public LikeFile {
 public:
  PatchedFile(std::unique_ptr<File> basis, std::unique_ptr<File> delta);
  ~PatchedFile() override;
  CloseValue close() override;
  bool thread_movable() const override;

 private:
  std::unique_ptr<File> basis_;
};

// The signature block length for a file of file_length bytes: 64 below 10240 bytes, else
// about the square root of the length, rounded down to a multiple of 16.
std::size_t find_blocksize(std::int64_t file_length);

// ---------------------------------------------------------------------------------------
// Deltas of path records

// The signature stream of the file rp; the block length comes from the file's size unless
// given. Logs "Getting signature of file {fi} with blocksize {bs}" at DEBUG.
std::unique_ptr<File> get_signature(const RPath& rp, std::optional<std::size_t> blocksize = std::nullopt);

// Opens the source file rp for reading as the walk listed it: the file open under its name
// must still be the one listed (its device and inode), not another file or a link put in its
// place since (OSError ESTALE, ELOOP); only as many bytes as rp's record counts are read.
std::unique_ptr<File> open_as_listed(const RPath& rp);

// The delta stream from the signature attached to rp_signature to the file rp_new. The new
// file is read through a FileWrapper, so closing the delta stream returns the new content's
// hash Report; only as many bytes as rp_new's record counts are read. When rp_new cannot be
// opened, the signature stream is drained and closed (close_if_necessary) before the error
// passes on.
std::unique_ptr<File> get_delta_sigrp_hash(RORPath& rp_signature, const RPath& rp_new);

// Writes into delta (compressed as asked) the delta that turns basis into new; the
// signature of basis is made on the fly. A reverse increment is write_delta(new, mirror,
// inc): patching the new mirror file with it gives back the previous version.
void write_delta(const RPath& basis, const RPath& new_rp, RPath& delta,
                 Compression compression = Compression::none);
// The same from open streams: basis (basis_length bytes long, which sets the signature's
// block length) and new_file. Logs nothing.
void write_delta(std::unique_ptr<File> basis, std::int64_t basis_length, std::unique_ptr<File> new_file,
                 RPath& delta, Compression compression = Compression::none);

// Copies the patched stream (basis patched with delta) into out, then closes both inputs.
// Returns the delta stream's close value.
CloseValue write_patched_fp(std::unique_ptr<File> basis, std::unique_ptr<File> delta, File& out);

// Patches the local file rp_basis with the delta in rp_delta (a path, read with the
// compression delta_compression, or a record with an attached delta stream). With out_rp, the
// result is written there (it must not exist); without, it goes to a temporary sibling of
// the basis that is then renamed over the basis. Returns the delta's close value (a hash
// Report when the delta came from get_delta_sigrp_hash). On failure the basis is left as it
// was and a partly written output is removed. A basis on another connection is a program
// error (InternalError "This function must run locally and not over '{conn}'.").
CloseValue patch_local(RPath& rp_basis, RORPath& rp_delta, RPath* out_rp = nullptr,
                       Compression delta_compression = Compression::none);

}  // namespace vantrel::engine
