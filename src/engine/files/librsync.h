#pragma once
// The engine's binding over librsync: signature, delta and patch jobs, driven one cycle at a
// time. Every failure of a job leaves this binding as librsyncError (errors.h).
//
// New signatures use librsync's BLAKE2 strong checksum at its full length; deltas are
// librsync's standard delta format, so stored deltas can be applied by any librsync.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::engine {
class File;
}

namespace vantrel::engine::librsync {

// librsync's default signature block length, used when a signature stream is made without
// one (the engine normally picks one from the file size, see find_blocksize in delta.h).
inline constexpr std::size_t RS_DEFAULT_BLOCK_LEN = 2048;

// Size of the input chunks the streams of delta.h read and keep buffered, and of the output
// window they hand a job per cycle. 64 KiB is large enough that one read, one job call and
// the buffer bookkeeping cost little next to the checksum work on 64 KiB of data (the
// benchmarks in bench/ put the streams within a few percent of librsync driven directly),
// and small enough that a stream holds only about 128 KiB of input at any time.
inline constexpr std::size_t RSM_JOB_BLOCKSIZE = 65536;

struct CycleResult {
  bool finished = false;      // the job reached the end of its output
  std::size_t consumed = 0;   // input bytes taken (the rest must be offered again)
  std::size_t produced = 0;   // output bytes written
};

// One librsync job. Move-only; not shareable between threads.
class Job {
 public:
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  ~Job();

  // Feeds input (input_ended: nothing follows these bytes) and lets the job write at most
  // out_capacity bytes at out. The job stops when it is done, when it needs more input, or
  // when the output window is full; input it did not take must be offered again. A cycle
  // of a finished job does nothing. Throws librsyncError on bad input.
  CycleResult cycle(std::string_view input, bool input_ended, char* out, std::size_t out_capacity);

  // The same, appending to output everything the job produces for this input (which may be
  // a lot for a patch job: prefer the windowed form for streams).
  struct Output {
    bool finished = false;
    std::size_t consumed = 0;
    std::string output;
  };
  Output cycle(std::string_view input, bool input_ended);

  bool finished() const;

  struct Impl;  // opaque: the librsync objects behind the job

 private:
  explicit Job(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend Job new_sigmaker(std::size_t block_len);
  friend Job new_deltamaker(std::string_view signature);
  friend Job new_patchmaker(File& basis);
};

// A job that turns basis bytes into a signature with blocks of block_len bytes.
Job new_sigmaker(std::size_t block_len);
// A job that turns new-file bytes into a delta against signature (the whole signature;
// a malformed one throws librsyncError here).
Job new_deltamaker(std::string_view signature);
// A job that turns delta bytes into the patched content, reading the basis at any position
// through its descriptor (pread). The basis must be a real file with a descriptor
// (else ValueTypeError "basis_file must be a (true) file") and must stay open while the job
// runs; the job neither moves its position nor closes it.
Job new_patchmaker(File& basis);

}  // namespace vantrel::engine::librsync
