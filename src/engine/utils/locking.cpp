#include "engine/utils/locking.h"

#include <cerrno>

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
void lock(int fd, int flags, std::string_view filename) {
  int op = (flags & LOCK_EX) ? LOCK_EX : LOCK_SH;
  if (flags & LOCK_NB) op |= LOCK_NB;
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    throw OSError(errno, std::string(filename));
  }
}

void unlock(int fd, std::string_view filename) {
  while (::flock(fd, LOCK_UN) != 0) {
    if (errno == EINTR) continue;
    throw OSError(errno, std::string(filename));
  }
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
