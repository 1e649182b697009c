#include "engine/utils/locking.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <map>
#include <utility>

#include "engine/utils/error.h"

namespace vantrel::engine::utils {

LockPlatform running_lock_platform() {
#if defined(_WIN32)
  return LockPlatform::nt;
#elif defined(__unix__) || defined(__APPLE__)
  return LockPlatform::posix;
#else
  return LockPlatform::other;
#endif
}

#if !defined(_WIN32)
namespace {

// Files this process holds a lock on, by identity, with the descriptor it locked them
// through; lock_holder asks through that descriptor, because opening and closing another
// one would drop the process's lock.
using FileId = std::pair<dev_t, ino_t>;
std::map<FileId, int>& locked_files() {
  static std::map<FileId, int> files;
  return files;
}

std::optional<FileId> file_id(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A record lock over the whole file (l_len 0 reaches to any end).
struct flock whole_file(short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

}  // namespace

void lock(int fd, int flags, std::string_view filename) {
  struct flock fl = whole_file((flags & LOCK_EX) ? F_WRLCK : F_RDLCK);
  const int cmd = (flags & LOCK_NB) ? F_SETLK : F_SETLKW;
  while (::fcntl(fd, cmd, &fl) != 0) {
    if (errno == EINTR) continue;
    // A lock held by another process: EACCES or EAGAIN, depending on the system.
    throw OSError(errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno, std::string(filename));
  }
  if (const auto id = file_id(fd)) locked_files()[*id] = fd;
}

void unlock(int fd, std::string_view filename) {
  struct flock fl = whole_file(F_UNLCK);
  while (::fcntl(fd, F_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    throw OSError(errno, std::string(filename));
  }
  if (const auto id = file_id(fd)) locked_files().erase(*id);
}

int open_lock_file(const std::string& path, bool writable) {
  // Never through a link planted in its place (the holder writes into the file and empties
  // it at the end), and never blocking on a named pipe.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const int fd = writable ? ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0600) : ::open(path.c_str(), O_RDONLY | flags);
  if (fd < 0 && errno == ELOOP) throw OSError(ELOOP, "Is a symbolic link, which is not followed", path, "");
  if (fd < 0) throw OSError(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw OSError(EINVAL, "Not a regular file", path, "");
  }
  return fd;
}

std::optional<long> lock_holder(const std::string& path, int flags) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;  // no file, no lock
    throw OSError(errno, path);
  }
  int fd = -1;
  bool own = false;
  const auto it = locked_files().find(FileId{st.st_dev, st.st_ino});
  if (it != locked_files().end() && file_id(it->second) == it->first) {
    fd = it->second;
    own = true;
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(errno, path);
  }
  struct flock fl = whole_file((flags & LOCK_EX) ? F_WRLCK : F_RDLCK);
  const int rc = ::fcntl(fd, F_GETLK, &fl);
  const int err = errno;
  if (!own) ::close(fd);
  if (rc != 0) throw OSError(err, path);
  if (fl.l_type == F_UNLCK) return std::nullopt;
  return static_cast<long>(fl.l_pid);
}
#endif

namespace nt {

void lock(RangeLocker& locker, int flags, std::string_view filename) {
  const int err = locker.lock_range(0, RANGE_LENGTH_LOW, RANGE_LENGTH_HIGH, (flags & LOCK_EX) != 0, (flags & LOCK_NB) != 0);
  if (err == 0) return;
  if (err == ERROR_LOCK_VIOLATION) throw OSError(EWOULDBLOCK, locker.message(err), std::string(filename), {});
  throw OSError(err, locker.message(err), std::string(filename), {});
}

void unlock(RangeLocker& locker, std::string_view filename) {
  const int err = locker.unlock_range(0, RANGE_LENGTH_LOW, RANGE_LENGTH_HIGH);
  if (err != 0) throw OSError(err, locker.message(err), std::string(filename), {});
}

}  // namespace nt

}  // namespace vantrel::engine::utils
