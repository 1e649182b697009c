#include "engine/files/librsync.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/core/errors.h"
#include "engine/core/file.h"
#include "engine/core/signals.h"

// librsync.h defines RS_DEFAULT_BLOCK_LEN as a macro; keep its value and let our constant of
// the same name be seen again.
#include <librsync.h>
static constexpr std::size_t LIBRSYNC_DEFAULT_BLOCK_LEN = RS_DEFAULT_BLOCK_LEN;
#undef RS_DEFAULT_BLOCK_LEN
static_assert(vantrel::engine::librsync::RS_DEFAULT_BLOCK_LEN == LIBRSYNC_DEFAULT_BLOCK_LEN);

namespace vantrel::engine::librsync {

namespace {

// librsync reports details of a failure through its trace hook (to standard error unless
// told otherwise); keep the first message of the current cycle of this thread for the error
// text instead (the later ones only repeat that the job failed).
thread_local std::string last_trace;

void capture_trace(rs_loglevel, char const* msg) {
  if (!last_trace.empty() || !msg) return;
  std::string_view text = msg;
  // Drop librsync's decorations: "librsync: ", "ERROR: " and "(function) ".
  for (std::string_view prefix : {"librsync: ", "ERROR: "}) {
    if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
  }
  if (!text.empty() && text.front() == '(') {
    std::size_t end = text.find(") ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  last_trace = text;
}

void install_trace_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    rs_trace_set_level(RS_LOG_ERR);
    rs_trace_to(capture_trace);
  });
}

}  // namespace

struct Job::Impl {
  ~Impl() {
    if (job) rs_job_free(job);
    if (signature) rs_free_sumset(signature);
  }

  const char* op = "";
  rs_job_t* job = nullptr;
  rs_signature_t* signature = nullptr;  // delta jobs: the loaded signature
  int basis_fd = -1;                    // patch jobs: the basis
  int basis_errno = 0;                  // why the last basis read failed
  bool done = false;

  [[noreturn]] void fail(rs_result result) const {
    std::string message = "librsync error " + std::to_string(static_cast<int>(result)) +
                          " while in " + op + " cycle: " + rs_strerror(result);
    if (basis_errno != 0) {
      message += " (reading the basis file: ";
      message += std::strerror(basis_errno);
      message += ")";
    } else if (!last_trace.empty()) {
      message += " (" + last_trace + ")";
    }
    throw librsyncError(message);
  }
};

namespace {

rs_result copy_from_basis(void* opaque, rs_long_t pos, size_t* len, void** buf) {
  auto* impl = static_cast<Job::Impl*>(opaque);
  char* out = static_cast<char*>(*buf);
  std::size_t want = *len;
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(impl->basis_fd, out + got, want - got, static_cast<off_t>(pos) + got);
    if (n < 0) {
      // Retry an interrupted read, unless a termination signal interrupted it: this runs
      // inside librsync, which cannot pass an exception on, so fail the job and let cycle()
      // raise the signal.
      if (errno == EINTR && pending_signal() == 0) continue;
      impl->basis_errno = errno;
      return RS_IO_ERROR;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A copy beyond the end of the basis: the delta was not made against this basis.
  if (got == 0 && want > 0) return RS_INPUT_ENDED;
  *len = got;
  return RS_DONE;
}

}  // namespace

Job::Job(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::~Job() = default;

bool Job::finished() const { return impl_->done; }

CycleResult Job::cycle(std::string_view input, bool input_ended, char* out, std::size_t out_capacity) {
  CycleResult result;
  if (impl_->done) {
    result.finished = true;
    return result;
  }
  rs_buffers_t buffers;
  buffers.next_in = const_cast<char*>(input.data());  // librsync only reads the input
  buffers.avail_in = input.size();
  buffers.eof_in = input_ended ? 1 : 0;
  buffers.next_out = out;
  buffers.avail_out = out_capacity;
  last_trace.clear();
  rs_result rc = rs_job_iter(impl_->job, &buffers);
  if (rc != RS_DONE && rc != RS_BLOCKED) {
    if (impl_->basis_errno == EINTR) raise_if_signalled();
    impl_->fail(rc);
  }
  result.consumed = input.size() - buffers.avail_in;
  result.produced = out_capacity - buffers.avail_out;
  if (rc == RS_DONE) {
    impl_->done = true;
    result.finished = true;
  }
  return result;
}

Job::Output Job::cycle(std::string_view input, bool input_ended) {
  Output result;
  for (;;) {
    std::size_t used = result.output.size();
    result.output.resize(used + RSM_JOB_BLOCKSIZE);
    CycleResult step = cycle(input, input_ended, result.output.data() + used, RSM_JOB_BLOCKSIZE);
    result.output.resize(used + step.produced);
    result.consumed += step.consumed;
    input.remove_prefix(step.consumed);
    if (step.finished) {
      result.finished = true;
      break;
    }
    // Stop once the job waits for input rather than for output space.
    if (step.produced < RSM_JOB_BLOCKSIZE) break;
  }
  return result;
}

Job new_sigmaker(std::size_t block_len) {
  install_trace_hook();
  auto impl = std::make_unique<Job::Impl>();
  impl->op = "signature";
  // Strong sum length 0: the full length of the checksum kind.
  impl->job = rs_sig_begin(block_len, 0, RS_BLAKE2_SIG_MAGIC);
  if (!impl->job) throw librsyncError("librsync could not start a signature job with block length " +
                                      std::to_string(block_len));
  return Job(std::move(impl));
}

Job new_deltamaker(std::string_view signature) {
  install_trace_hook();
  auto impl = std::make_unique<Job::Impl>();
  impl->op = "delta";
  {
    // Load the whole signature first; the delta job needs its hash table.
    Job::Impl loader;
    loader.op = "signature loading";
    loader.job = rs_loadsig_begin(&impl->signature);
    rs_buffers_t buffers{};
    buffers.next_in = const_cast<char*>(signature.data());
    buffers.avail_in = signature.size();
    buffers.eof_in = 1;
    last_trace.clear();
    for (;;) {
      std::size_t before = buffers.avail_in;
      rs_result rc = rs_job_iter(loader.job, &buffers);
      if (rc == RS_DONE) break;
      if (rc != RS_BLOCKED) loader.fail(rc);
      if (buffers.avail_in == before) loader.fail(RS_INPUT_ENDED);
    }
    rs_result rc = rs_build_hash_table(impl->signature);
    if (rc != RS_DONE) loader.fail(rc);
  }
  impl->job = rs_delta_begin(impl->signature);
  if (!impl->job) throw librsyncError("librsync could not start a delta job");
  return Job(std::move(impl));
}

Job new_patchmaker(File& basis) {
  install_trace_hook();
  std::optional<int> fd = basis.fileno();
  if (!fd) throw ValueTypeError("basis_file must be a (true) file");
  auto impl = std::make_unique<Job::Impl>();
  impl->op = "patch";
  impl->basis_fd = *fd;
  impl->job = rs_patch_begin(copy_from_basis, impl.get());
  if (!impl->job) throw librsyncError("librsync could not start a patch job");
  return Job(std::move(impl));
}

}  // namespace vantrel::engine::librsync
