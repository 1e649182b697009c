#include "engine/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/core/confined.h"
#include "engine/core/signals.h"

namespace vantrel::engine {

// ---- close values ----

Report::Report(const CloseValue& close_value, std::string digest) : sha1_digest(std::move(digest)) {
  if (const Report* inner = close_value.report()) {
    if (inner->sha1_digest != sha1_digest) {
      throw InternalError("Hashes from return code " + inner->sha1_digest + " and given " +
                          sha1_digest + " don't match");
    }
  } else if (!close_value.is_none()) {
    throw InternalError("Return code " + close_value.repr() + " of type " + close_value.type_name() +
                        " isn't null");
  }
}

std::string CloseValue::repr() const {
  if (const Report* r = report()) return "Report(" + r->sha1_digest + ")";
  if (const std::int64_t* c = code()) return std::to_string(*c);
  return "None";
}

std::string CloseValue::type_name() const {
  if (report()) return "Report";
  if (code()) return "int";
  return "NoneType";
}

// ---- File defaults ----

std::size_t BoundedFile::read_into(char* buf, std::size_t n) {
  if (left_ <= 0) return 0;
  const std::size_t got = file_->read_into(buf, std::min<std::size_t>(n, static_cast<std::size_t>(left_)));
  left_ -= static_cast<std::int64_t>(got);
  return got;
}

std::string File::read(std::size_t n) {
  std::string out(n, '\0');
  out.resize(read_into(out.data(), n));
  return out;
}

std::string File::read_all() {
  std::string out;
  std::size_t got = 0;
  do {
    std::size_t used = out.size();
    out.resize(used + FILE_BLOCKSIZE);
    got = read_into(out.data() + used, FILE_BLOCKSIZE);
    out.resize(used + got);
  } while (got > 0);
  return out;
}

void File::write(std::string_view) { throw InternalError("stream is not open for writing"); }

std::int64_t File::seek(std::int64_t, int) { throw InternalError("stream does not support seek"); }

// ---- PosixFile ----

namespace {

struct ParsedMode {
  int flags = 0;
  bool append = false;
};

// Parses an open mode: exactly one of r, w, a, x, then any of "+" and "b" once each.
std::optional<ParsedMode> parse_mode(std::string_view mode) {
  if (mode.empty()) return std::nullopt;
  ParsedMode m;
  int access = 0;
  switch (mode[0]) {
    case 'r': access = 0; break;
    case 'w': access = 1; m.flags = O_CREAT | O_TRUNC; break;
    case 'a': access = 1; m.flags = O_CREAT | O_APPEND; m.append = true; break;
    case 'x': access = 1; m.flags = O_CREAT | O_EXCL; break;
    default: return std::nullopt;
  }
  bool plus = false, binary = false;
  for (char c : mode.substr(1)) {
    if (c == '+' && !plus) {
      plus = true;
    } else if (c == 'b' && !binary) {
      binary = true;
    } else {
      return std::nullopt;
    }
  }
  m.flags |= plus ? O_RDWR : (access == 0 ? O_RDONLY : O_WRONLY);
  m.flags |= O_CLOEXEC;
  return m;
}

// Opens as open_regular does; tells whether the mode appends.
int open_fd(const std::string& path, std::string_view mode, bool* append,
            std::optional<File::Identity>* identity = nullptr) {
  auto parsed = parse_mode(mode);
  if (!parsed) throw ValueTypeError("invalid mode: " + std::string(mode));
  const PathAt at = confined_at(path);
  int fd;
  for (;;) {
    fd = ::openat(at.dirfd, at.name.c_str(), parsed->flags | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd >= 0 || errno != EINTR) break;
    raise_if_signalled();
  }
  if (fd < 0 && errno == ELOOP) throw OSError(ELOOP, "Is a symbolic link, which is not followed", path, "");
  if (fd < 0) throw os_error_from_errno(path);
  if (append) *append = parsed->append;
  // A file the open made exclusively is a new regular file: there is nothing to check.
  if ((parsed->flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fd;
  struct stat st {};
  // O_NONBLOCK only kept the open from waiting on a FIFO put in the file's place. Reads and
  // writes of a regular file never wait for it, so the flag stays: no fcntl to clear it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
    if (st.st_mode != 0) throw OSError(EINVAL, "Not a regular file", path, "");
    throw OSError(err, path);
  }
  if (identity) *identity = File::Identity{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino)};
  return fd;
}

}  // namespace

int open_regular(const std::string& path, std::string_view mode) { return open_fd(path, mode, nullptr); }

std::unique_ptr<PosixFile> PosixFile::open(const std::string& path, std::string_view mode) {
  bool append = false;
  std::optional<Identity> identity;
  int fd = open_fd(path, mode, &append, &identity);
  auto file = std::make_unique<PosixFile>(fd, path, Ownership::owned, append);
  file->regular_ = true;
  file->opened_ = identity;
  return file;
}

std::optional<File::Identity> PosixFile::identity() const {
  if (opened_) return opened_;
  return File::identity();
}

std::optional<File::Identity> File::identity() const {
  const std::optional<int> fd = fileno();
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(*fd, &st) != 0) throw os_error_from_errno();
  return Identity{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino)};
}

PosixFile::PosixFile(int fd, std::string name, Ownership ownership, bool append)
    : fd_(fd), name_(std::move(name)), ownership_(ownership), append_(append) {}

PosixFile::~PosixFile() {
  if (fd_ >= 0 && ownership_ == Ownership::owned) ::close(fd_);
}

std::size_t PosixFile::read_into(char* buf, std::size_t n) {
  if (fd_ < 0) throw InternalError("I/O operation on closed file " + name_);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd_, buf + done, n - done);
    if (got < 0) {
      if (errno == EINTR) {
        // Interrupted by a termination signal: end here rather than wait on.
        raise_if_signalled();
        continue;
      }
      throw os_error_from_errno(name_);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void PosixFile::write(std::string_view data) {
  if (fd_ < 0) throw InternalError("I/O operation on closed file " + name_);
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) {
        // Interrupted by a termination signal: end here rather than wait on.
        raise_if_signalled();
        continue;
      }
      throw os_error_from_errno(name_);
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
}

CloseValue PosixFile::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (ownership_ == Ownership::owned && ::close(fd) != 0 && errno != EINTR) {
    throw os_error_from_errno(name_);
  }
  return {};
}

bool PosixFile::seekable() const {
  if (fd_ < 0 || append_) return false;
  // A file open() opened is regular, hence seekable: the descriptor is not asked.
  return regular_ || ::lseek(fd_, 0, SEEK_CUR) >= 0;
}

std::int64_t PosixFile::seek(std::int64_t offset, int whence) {
  if (fd_ < 0) throw InternalError("I/O operation on closed file " + name_);
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) throw os_error_from_errno(name_);
  return pos;
}

std::optional<int> PosixFile::fileno() const {
  if (fd_ < 0) return std::nullopt;
  return fd_;
}

// ---- GzipFile ----

// Compression and decompression run on a worker thread once a file is larger than one
// chunk, so that zlib's work overlaps with the caller's: the writer hands full chunks to the
// worker, the reader's worker decompresses ahead of the caller. At most QUEUE_CHUNKS chunks
// wait between the two, so memory stays bounded. A worker's error is raised in the caller's
// thread, at the same point of the data where it happened (reading) or at the next write or
// the close (writing). Small files never start a thread.
namespace {

constexpr std::size_t CHUNK = 256 * 1024;
constexpr std::size_t QUEUE_CHUNKS = 4;

// Turns zlib's error state of gz into the matching exception.
[[noreturn]] void throw_gz_error(gzFile gz, const std::string& name) {
  int err = Z_OK;
  const char* msg = gz ? gzerror(gz, &err) : "out of memory";
  if (err == Z_ERRNO) throw os_error_from_errno(name);
  throw ZlibError(std::string(msg ? msg : "unknown error") + ": '" + name + "'");
}

void gz_write_all(gzFile gz, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), INT_MAX));
    int put = gzwrite(gz, data.data(), chunk);
    if (put <= 0) throw_gz_error(gz, name);
    data.remove_prefix(static_cast<std::size_t>(put));
  }
}

// Fills buf with up to n decompressed bytes; fewer only at the end of the data.
std::size_t gz_read_some(gzFile gz, char* buf, std::size_t n, const std::string& name) {
  std::size_t done = 0;
  while (done < n) {
    unsigned want = static_cast<unsigned>(std::min<std::size_t>(n - done, INT_MAX));
    int got = gzread(gz, buf + done, want);
    int err = Z_OK;
    gzerror(gz, &err);
    if (err == Z_BUF_ERROR) {
      // zlib's report of input that ends inside a member.
      throw ZlibError("Compressed file ended before the end-of-stream marker was reached: '" + name + "'");
    }
    if (got < 0 || err != Z_OK) throw_gz_error(gz, name);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace

struct GzipFile::State {
  ~State() {
    stop_worker();
    if (gz) gzclose(gz);
  }

  // The chunks between caller and worker. For a writer they are data to compress; for a
  // reader, decompressed data, an empty chunk marking the end.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool finish = false;          // writer: no more chunks; reader: stop reading ahead
  std::exception_ptr error;     // the worker's failure
  // The chunk a failed write was given: zlib keeps pointing into it until the stream is
  // closed, so it lives as long as the stream.
  std::string failed_chunk;
  std::thread worker;

  gzFile gz = nullptr;
  std::string name;
  bool reading = false;
  std::string pending;          // writer: data not yet handed over
  std::string current;          // reader: the chunk being consumed
  std::size_t current_pos = 0;
  bool at_end = false;          // reader: the end (or the error) was reached

  void stop_worker() {
    if (!worker.joinable()) return;
    {
      std::lock_guard lock(mutex);
      finish = true;
    }
    changed.notify_all();
    worker.join();
  }

  void write_worker() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !queue.empty() || finish; });
        if (queue.empty()) return;
        chunk = std::move(queue.front());
        queue.pop_front();
      }
      changed.notify_all();
      try {
        gz_write_all(gz, chunk, name);
      } catch (...) {
        std::lock_guard lock(mutex);
        error = std::current_exception();
        failed_chunk = std::move(chunk);
        queue.clear();
        changed.notify_all();
        return;
      }
    }
  }

  void read_worker() {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return queue.size() < QUEUE_CHUNKS || finish; });
        if (finish) return;
      }
      std::string chunk(CHUNK, '\0');
      std::exception_ptr failure;
      try {
        chunk.resize(gz_read_some(gz, chunk.data(), CHUNK, name));
      } catch (...) {
        failure = std::current_exception();
        chunk.clear();
      }
      const bool last = chunk.empty();
      {
        std::lock_guard lock(mutex);
        if (failure) error = failure;
        queue.push_back(std::move(chunk));
      }
      changed.notify_all();
      if (last) return;
    }
  }

  // Writer: hands the pending data to the worker, starting it on first use.
  void hand_over() {
    if (!worker.joinable()) worker = start_quiet_thread([this] { write_worker(); });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return queue.size() < QUEUE_CHUNKS || error; });
    if (error) std::rethrow_exception(error);
    queue.push_back(std::move(pending));
    pending.clear();
    lock.unlock();
    changed.notify_all();
  }

  // Reader: the next chunk from the worker (empty at the end); rethrows its failure there.
  void next_chunk() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !queue.empty(); });
    current = std::move(queue.front());
    queue.pop_front();
    current_pos = 0;
    const std::exception_ptr failure = current.empty() ? error : nullptr;
    lock.unlock();
    changed.notify_all();
    if (current.empty()) at_end = true;
    if (failure) std::rethrow_exception(failure);
  }
};

std::unique_ptr<GzipFile> GzipFile::open(const std::string& path, std::string_view mode) {
  std::string_view base = mode;
  if (base.size() == 2 && base[1] == 'b') base = base.substr(0, 1);
  if (base != "r" && base != "w" && base != "a" && base != "x") {
    throw ValueTypeError("invalid mode: " + std::string(mode));
  }
  int fd = open_fd(path, base, nullptr);
  auto state = std::make_unique<State>();
  state->name = path;
  state->reading = base == "r";
  bool small = false;
  if (state->reading) {
    struct stat st {};
    small = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < static_cast<off_t>(CHUNK / 4);
  }
  state->gz = gzdopen(fd, state->reading ? "rb" : "wb");
  if (!state->gz) {
    ::close(fd);
    throw ZlibError("cannot open gzip stream: '" + path + "'");
  }
  gzbuffer(state->gz, FILE_BLOCKSIZE);
  if (state->reading && gzdirect(state->gz)) {
    // zlib would pass plain data through; a gzip file must hold gzip data. An empty file
    // reads as an empty stream (and stays at its end).
    char probe;
    if (gzread(state->gz, &probe, 1) != 0) throw ZlibError("Not a gzipped file: '" + path + "'");
    state->at_end = true;
  } else if (state->reading && !small) {
    State* s = state.get();
    s->worker = start_quiet_thread([s] { s->read_worker(); });
  }
  return std::unique_ptr<GzipFile>(new GzipFile(std::move(state)));
}

GzipFile::GzipFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

GzipFile::~GzipFile() = default;

std::size_t GzipFile::read_into(char* buf, std::size_t n) {
  State& s = *state_;
  if (!s.gz) throw InternalError("I/O operation on closed file " + s.name);
  if (!s.reading) throw InternalError("gzip file not open for reading: " + s.name);
  if (!s.worker.joinable()) return s.at_end ? 0 : gz_read_some(s.gz, buf, n, s.name);
  std::size_t done = 0;
  while (done < n && !s.at_end) {
    if (s.current_pos == s.current.size()) {
      s.next_chunk();
      continue;
    }
    const std::size_t take = std::min(n - done, s.current.size() - s.current_pos);
    std::memcpy(buf + done, s.current.data() + s.current_pos, take);
    s.current_pos += take;
    done += take;
  }
  return done;
}

void GzipFile::write(std::string_view data) {
  State& s = *state_;
  if (!s.gz) throw InternalError("I/O operation on closed file " + s.name);
  if (s.reading) throw InternalError("gzip file not open for writing: " + s.name);
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), CHUNK - s.pending.size());
    s.pending.append(data.substr(0, take));
    data.remove_prefix(take);
    if (s.pending.size() == CHUNK) s.hand_over();
  }
}

CloseValue GzipFile::close() {
  State& s = *state_;
  if (!s.gz) return {};
  std::exception_ptr failure;
  if (!s.reading) {
    try {
      if (s.worker.joinable() && !s.pending.empty()) s.hand_over();
      s.stop_worker();
      failure = s.error;
      if (!failure && !s.pending.empty()) gz_write_all(s.gz, s.pending, s.name);
    } catch (...) {
      s.stop_worker();
      failure = std::current_exception();
    }
    s.pending.clear();
  } else {
    s.stop_worker();
  }
  gzFile gz = s.gz;
  s.gz = nullptr;
  int rc = gzclose(gz);
  if (failure) std::rethrow_exception(failure);
  if (rc == Z_ERRNO) throw os_error_from_errno(s.name);
  // A reader that stopped early may see Z_BUF_ERROR here; only writers can lose data.
  if (rc != Z_OK && !s.reading) {
    throw ZlibError("error closing gzip file (zlib code " + std::to_string(rc) + "): '" + s.name + "'");
  }
  return {};
}

// ---- copying ----

namespace {

bool all_zero(const char* p, std::size_t n) {
  return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

}  // namespace

void copyfileobj(File& in, File& out) {
  const bool sparse = !out.is_gzip() && out.seekable();
  std::unique_ptr<char[]> buf(new char[FILE_BLOCKSIZE]);
  bool hole_at_end = false;
  const bool short_is_end = in.short_read_is_end();
  for (;;) {
    std::size_t got = in.read_into(buf.get(), FILE_BLOCKSIZE);
    if (got == 0) break;
    if (sparse && all_zero(buf.get(), got)) {
      out.seek(static_cast<std::int64_t>(got), SEEK_CUR);
      hole_at_end = true;
    } else {
      out.write(std::string_view(buf.get(), got));
      hole_at_end = false;
    }
    // The end is known already: no read that can only answer 0.
    if (short_is_end && got < FILE_BLOCKSIZE) break;
  }
  if (hole_at_end) {
    // A hole only counts once something is written after it: the last zero byte gives the
    // file its full length.
    out.seek(-1, SEEK_CUR);
    out.write(std::string_view("\0", 1));
  }
}

void start_writeback(File& out) {
#if defined(SYNC_FILE_RANGE_WRITE)
  if (out.is_gzip()) return;
  const std::optional<int> fd = out.fileno();
  // Only a hint: an error shows again at the sync that makes the data durable.
  if (fd) (void)::sync_file_range(*fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)out;
#endif
}

}  // namespace vantrel::engine
