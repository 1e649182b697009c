#include "engine/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>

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

int open_fd(const std::string& path, std::string_view mode, bool* append) {
  auto parsed = parse_mode(mode);
  if (!parsed) throw ValueTypeError("invalid mode: " + std::string(mode));
  int fd;
  for (;;) {
    fd = ::open(path.c_str(), parsed->flags, 0666);
    if (fd >= 0 || errno != EINTR) break;
    raise_if_signalled();
  }
  if (fd < 0) throw os_error_from_errno(path);
  if (append) *append = parsed->append;
  return fd;
}

}  // namespace

std::unique_ptr<PosixFile> PosixFile::open(const std::string& path, std::string_view mode) {
  bool append = false;
  int fd = open_fd(path, mode, &append);
  return std::make_unique<PosixFile>(fd, path, Ownership::owned, append);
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
  return fd_ >= 0 && !append_ && ::lseek(fd_, 0, SEEK_CUR) >= 0;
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

struct GzipFile::State {
  ~State() {
    if (gz) gzclose(gz);
  }
  gzFile gz = nullptr;
  std::string name;
  bool reading = false;
};

namespace {

// Turns zlib's error state of gz into the matching exception.
[[noreturn]] void throw_gz_error(gzFile gz, const std::string& name) {
  int err = Z_OK;
  const char* msg = gz ? gzerror(gz, &err) : "out of memory";
  if (err == Z_ERRNO) throw os_error_from_errno(name);
  throw ZlibError(std::string(msg ? msg : "unknown error") + ": '" + name + "'");
}

}  // namespace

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
  }
  return std::unique_ptr<GzipFile>(new GzipFile(std::move(state)));
}

GzipFile::GzipFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

GzipFile::~GzipFile() = default;

std::size_t GzipFile::read_into(char* buf, std::size_t n) {
  if (!state_->gz) throw InternalError("I/O operation on closed file " + state_->name);
  if (!state_->reading) throw InternalError("gzip file not open for reading: " + state_->name);
  std::size_t done = 0;
  while (done < n) {
    unsigned want = static_cast<unsigned>(std::min<std::size_t>(n - done, INT_MAX));
    int got = gzread(state_->gz, buf + done, want);
    int err = Z_OK;
    gzerror(state_->gz, &err);
    if (err == Z_BUF_ERROR) {
      // zlib's report of input that ends inside a member.
      throw ZlibError("Compressed file ended before the end-of-stream marker was reached: '" +
                      state_->name + "'");
    }
    if (got < 0 || err != Z_OK) throw_gz_error(state_->gz, state_->name);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void GzipFile::write(std::string_view data) {
  if (!state_->gz) throw InternalError("I/O operation on closed file " + state_->name);
  if (state_->reading) throw InternalError("gzip file not open for writing: " + state_->name);
  while (!data.empty()) {
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), INT_MAX));
    int put = gzwrite(state_->gz, data.data(), chunk);
    if (put <= 0) throw_gz_error(state_->gz, state_->name);
    data.remove_prefix(static_cast<std::size_t>(put));
  }
}

CloseValue GzipFile::close() {
  if (!state_->gz) return {};
  gzFile gz = state_->gz;
  state_->gz = nullptr;
  int rc = gzclose(gz);
  if (rc == Z_ERRNO) throw os_error_from_errno(state_->name);
  // A reader that stopped early may see Z_BUF_ERROR here; only writers can lose data.
  if (rc != Z_OK && !state_->reading) {
    throw ZlibError("error closing gzip file (zlib code " + std::to_string(rc) + "): '" +
                    state_->name + "'");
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
  }
  if (hole_at_end) {
    // A hole only counts once something is written after it: the last zero byte gives the
    // file its full length.
    out.seek(-1, SEEK_CUR);
    out.write(std::string_view("\0", 1));
  }
}

}  // namespace vantrel::engine
