#include "engine/files/delta.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/files/hash.h"
#include "engine/core/log.h"
#include "engine/utils/error.h"

namespace vantrel::engine {

// The input buffer holds one chunk being worked on plus room to read the next one.
static constexpr std::size_t INBUF_CAPACITY = 2 * RSM_JOB_BLOCKSIZE;

LikeFile::LikeFile(std::unique_ptr<File> infile)
    : infile_(std::move(infile)), inbuf_(new char[INBUF_CAPACITY]) {
  if (!infile_) throw ValueTypeError("Basis file must have a read() method");
}

LikeFile::~LikeFile() = default;

void LikeFile::set_job(librsync::Job job) { job_.emplace(std::move(job)); }

// Reads chunks of RSM_JOB_BLOCKSIZE until the buffer holds at least that many bytes or the
// input ends; at the end the input is closed and its close value kept.
void LikeFile::top_up_input() {
  if (in_end_ - in_begin_ >= RSM_JOB_BLOCKSIZE) return;
  if (in_begin_ > 0) {
    std::memmove(inbuf_.get(), inbuf_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  while (in_end_ < RSM_JOB_BLOCKSIZE) {
    std::size_t got = infile_->read_into(inbuf_.get() + in_end_, RSM_JOB_BLOCKSIZE);
    if (got == 0) {
      infile_eof_ = true;
      infile_closed_ = true;
      infile_closeval_ = infile_->close();
      break;
    }
    in_end_ += got;
  }
}

std::size_t LikeFile::read_into(char* buf, std::size_t n) {
  if (closed_) throw InternalError("I/O operation on closed file");
  if (!job_) throw librsyncError("The stream's signature could not be read");
  // The job's own output queue is the output buffer: each cycle writes straight into the
  // caller's memory, at most what is still wanted.
  std::size_t done = 0;
  while (done < n && !finished_) {
    if (!infile_eof_) top_up_input();
    std::string_view input(inbuf_.get() + in_begin_, in_end_ - in_begin_);
    librsync::CycleResult step = job_->cycle(input, infile_eof_, buf + done, n - done);
    in_begin_ += step.consumed;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    done += step.produced;
    if (step.finished) {
      finished_ = true;
    } else if (step.consumed == 0 && step.produced == 0 &&
               (infile_eof_ || in_end_ - in_begin_ >= RSM_JOB_BLOCKSIZE)) {
      // The job neither takes input nor gives output although it has all there is.
      throw librsyncError("librsync job made no progress: input incomplete or corrupt");
    }
  }
  return done;
}

CloseValue LikeFile::close() {
  if (closed_) return infile_closeval_;
  closed_ = true;
  job_.reset();
  inbuf_.reset();
  if (!infile_closed_) {
    infile_closed_ = true;
    infile_closeval_ = infile_->close();
  }
  return infile_closeval_;
}

bool LikeFile::thread_movable() const { return !closed_ && infile_->thread_movable(); }

SigFile::SigFile(std::unique_ptr<File> basis, std::size_t blocksize) : LikeFile(std::move(basis)) {
  set_job(librsync::new_sigmaker(blocksize));
}

DeltaFile::DeltaFile(std::string_view signature, std::unique_ptr<File> new_file)
    : LikeFile(std::move(new_file)) {
  set_job(librsync::new_deltamaker(signature));
}

namespace {

std::string read_signature(File& signature) {
  std::string bytes = signature.read_all();
  signature.close();
  return bytes;
}

}  // namespace

DeltaFile::DeltaFile(std::unique_ptr<File> signature, std::unique_ptr<File> new_file)
    : LikeFile(std::move(new_file)) {
  if (!signature) throw ValueTypeError("The signature of a delta must be a stream");
  signature_ = std::move(signature);
  // A signature from a connection is taken off it now, in the order of the record stream.
  if (!signature_->thread_movable()) load_signature();
}

void DeltaFile::load_signature() {
  std::unique_ptr<File> signature = std::move(signature_);
  set_job(librsync::new_deltamaker(read_signature(*signature)));
}

std::size_t DeltaFile::read_into(char* buf, std::size_t n) {
  if (signature_) load_signature();
  return LikeFile::read_into(buf, n);
}

CloseValue DeltaFile::close() {
  if (signature_) {
    std::unique_ptr<File> signature = std::move(signature_);
    try {
      signature->close();
    } catch (...) {
      // the delta's own input matters more
    }
  }
  return LikeFile::close();
}

bool DeltaFile::thread_movable() const {
  return LikeFile::thread_movable() && (!signature_ || signature_->thread_movable());
}

PatchedFile::PatchedFile(std::unique_ptr<File> basis, std::unique_ptr<File> delta)
    : LikeFile(std::move(delta)) {
  if (!basis) throw ValueTypeError("basis_file must be a (true) file");
  File* real = basis->inner_file() ? basis->inner_file() : basis.get();
  if (!real->fileno() || !real->seekable()) throw ValueTypeError("basis_file must be a (true) file");
  set_job(librsync::new_patchmaker(*real));
  basis_ = std::move(basis);
}

PatchedFile::~PatchedFile() = default;

CloseValue PatchedFile::close() {
  CloseValue value = LikeFile::close();
  if (basis_) basis_->close();
  return value;
}

bool PatchedFile::thread_movable() const { return LikeFile::thread_movable() && basis_->thread_movable(); }

std::size_t find_blocksize(std::int64_t file_length) {
  if (file_length < 10240) return 64;
  auto length = static_cast<std::uint64_t>(file_length);
  int bits = std::bit_width(length);
  return static_cast<std::size_t>((length >> (bits / 2 + 4)) << 4);
}

// --- deltas of path records -------------------------------------------------------------

namespace {

// How a connection is named in messages.
std::string connection_text(const Connection* conn) {
  const Globals& g = globals();
  if (conn == nullptr || conn == g.local_connection.get()) return "LocalConnection";
  for (const auto& [number, c] : g.connection_dict)
    if (c.get() == conn) return "PipeConnection(" + std::to_string(number) + ")";
  return "Connection";
}

// The delta of patch_local: the file of a path record, or the stream attached to a record.
std::unique_ptr<File> open_delta(RORPath& rp_delta, Compression compression) {
  if (RPath* path = rp_delta.as_rpath(); path && !path->has_file()) return path->open("rb", compression);
  if (compression != Compression::none) throw InternalError("A delta stream attached to " + rp_delta.repr() + " can't be decompressed");
  return std::make_unique<SharedFile>(rp_delta.open("rb"));
}

// Closes a stream abandoned because of an error; the error in progress matters more.
void close_quietly(File& stream) noexcept {
  try {
    stream.close();
  } catch (...) {
  }
}

// Writes the patched stream into out (which must not exist) and returns its close value. On
// failure both inputs are closed and a partly written out is removed.
CloseValue write_patched_rp(File& patched, RPath& out) {
  const bool existed = out.lstat() != FileType::none;
  try {
    return out.write_from_fileobj(patched);
  } catch (...) {
    close_quietly(patched);
    if (!existed) {
      try {
        out.setdata();
        if (out.lstat() != FileType::none) out.delete_();
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace

std::unique_ptr<File> get_signature(const RPath& rp, std::optional<std::size_t> blocksize) {
  std::size_t bs = blocksize.value_or(0);
  if (bs == 0) bs = find_blocksize(rp.getsize());
  Log("Getting signature of file " + rp.str() + " with blocksize " + std::to_string(bs), log_level::DEBUG);
  return std::make_unique<SigFile>(rp.open("rb"), bs);
}

std::unique_ptr<File> open_as_listed(const RPath& rp) {
  std::unique_ptr<File> in = rp.open("rb");
  if (rp.data.inode && rp.data.devloc) {
    std::optional<File::Identity> opened;
    try {
      opened = in->identity();
    } catch (const utils::OSError& e) {
      throw utils::OSError(e.error_number(), rp.path);
    }
    if (opened && (opened->inode != *rp.data.inode || opened->device != *rp.data.devloc))
      throw utils::OSError(ESTALE, "Replaced by another file since it was listed", rp.path, "");
  }
  if (rp.hassize()) in = std::make_unique<BoundedFile>(std::move(in), rp.getsize());
  return in;
}

std::unique_ptr<File> get_delta_sigrp_hash(RORPath& rp_signature, const RPath& rp_new) {
  std::unique_ptr<File> new_fp;
  try {
    new_fp = std::make_unique<FileWrapper>(open_as_listed(rp_new));
  } catch (...) {
    // The signature was sent along with the record: take it off the line before giving up.
    rp_signature.close_if_necessary();
    throw;
  }
  return std::make_unique<DeltaFile>(std::make_unique<SharedFile>(rp_signature.open("rb")), std::move(new_fp));
}

void write_delta(const RPath& basis, const RPath& new_rp, RPath& delta, Compression compression) {
  std::unique_ptr<File> signature = get_signature(basis);
  DeltaFile deltafile(std::move(signature), new_rp.open("rb"));
  delta.write_from_fileobj(deltafile, compression);
}

void write_delta(std::unique_ptr<File> basis, std::int64_t basis_length, std::unique_ptr<File> new_file,
                 RPath& delta, Compression compression) {
  DeltaFile deltafile(std::make_unique<SigFile>(std::move(basis), find_blocksize(basis_length)), std::move(new_file));
  delta.write_from_fileobj(deltafile, compression);
}

CloseValue write_patched_fp(std::unique_ptr<File> basis, std::unique_ptr<File> delta, File& out) {
  PatchedFile patched(std::move(basis), std::move(delta));
  try {
    copyfileobj(patched, out);
  } catch (...) {
    close_quietly(patched);
    throw;
  }
  return patched.close();
}

CloseValue patch_local(RPath& rp_basis, RORPath& rp_delta, RPath* out_rp, Compression delta_compression) {
  if (!rp_basis.is_local())
    throw InternalError("This function must run locally and not over '" + connection_text(rp_basis.conn) + "'.");
  std::unique_ptr<File> delta = open_delta(rp_delta, delta_compression);
  PatchedFile patched(rp_basis.open_for_reading(), std::move(delta));
  if (out_rp) return write_patched_rp(patched, *out_rp);
  RPath temp = rp_basis.get_temp_rpath(true);
  CloseValue value = write_patched_rp(patched, temp);
  try {
    rename(temp, rp_basis);
  } catch (...) {
    try {
      temp.delete_();
    } catch (...) {
    }
    throw;
  }
  return value;
}

}  // namespace vantrel::engine
