#pragma once
// Advisory locking of a whole open file (used for the repository lock file).
//
// Flags: LOCK_SH or LOCK_EX, optionally with LOCK_NB (fail at once instead of waiting).
// A lock held by another process under LOCK_NB fails with OSError EWOULDBLOCK.
//
// POSIX: the lock belongs to the process (a record lock over the whole file). Another
// descriptor of the same file in the same process is never kept out by it (locking through
// it takes or changes the process's one lock), children do not inherit it, and it goes when
// the process unlocks or closes any descriptor of the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(_WIN32)
#ifndef LOCK_SH
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#endif
#else
#include <sys/file.h>
#endif

namespace vantrel::engine::utils {

// Locks the open file fd; filename (bytes) only goes into error messages.
// Throws OSError on failure.
void lock(int fd, int flags, std::string_view filename = {});
// Releases the lock taken with lock().
void unlock(int fd, std::string_view filename = {});

#if !defined(_WIN32)
// Opens the file at path for locking, close-on-exec so that no program this process starts
// (ssh, ...) holds it: read-write and created (mode 0600) when writable, for an exclusive
// lock; read-only otherwise (enough for a shared lock). Throws OSError.
int open_lock_file(const std::string& path, bool writable);
// The process id of another process whose lock on the file at path conflicts with a lock of
// the given kind (LOCK_SH or LOCK_EX), or nothing when it could be taken or there is no such
// file. This process's own
// lock never counts, and asking leaves it in place. Throws OSError.
std::optional<long> lock_holder(const std::string& path, int flags);
#endif

enum class LockPlatform { posix, nt, other };
LockPlatform running_lock_platform();

// The engine refuses to start, with this message, where no locking rule exists.
inline constexpr const char* UNSUPPORTED_LOCKING_MESSAGE = "Portable locking only defined for nt and posix platforms";
inline bool locking_supported(LockPlatform platform = running_lock_platform()) { return platform != LockPlatform::other; }

// The Windows rule, behind a seam so that it can be exercised anywhere: a byte-range lock
// from offset 0 whose length has the low 32 bits 0 and the high 32 bits 0xFFFF0000.
namespace nt {

inline constexpr std::uint32_t RANGE_LENGTH_LOW = 0;
inline constexpr std::uint32_t RANGE_LENGTH_HIGH = 0xFFFF0000u;
// System error of the lock call when another process holds the range.
inline constexpr int ERROR_LOCK_VIOLATION = 33;

// The system's byte-range locking calls; each answers 0 or the system's error number.
class RangeLocker {
 public:
  virtual ~RangeLocker() = default;
  virtual int lock_range(std::uint64_t offset, std::uint32_t length_low, std::uint32_t length_high,
                         bool exclusive, bool fail_immediately) = 0;
  virtual int unlock_range(std::uint64_t offset, std::uint32_t length_low, std::uint32_t length_high) = 0;
  virtual std::string message(int error) = 0;
};

// Exclusive when LOCK_EX, shared otherwise; fails at once when LOCK_NB. A lock violation
// becomes OSError EWOULDBLOCK with the system's message and the file name; other errors
// become OSError with their own number.
void lock(RangeLocker& locker, int flags, std::string_view filename = {});
void unlock(RangeLocker& locker, std::string_view filename = {});

}  // namespace nt

}  // namespace vantrel::engine::utils
