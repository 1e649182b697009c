#include "engine/files/entry_look_ahead.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "engine/core/signals.h"

namespace vantrel::engine {

namespace {

// listxattrat(2), Linux 6.13: the attribute names of an entry relative to an open directory.
// Its number is the same on every architecture of the common system call table; elsewhere,
// and on older kernels (ENOSYS), the walk reads the names itself.
#if defined(__x86_64__) || defined(__aarch64__)
constexpr long LISTXATTRAT = 465;
#else
constexpr long LISTXATTRAT = -1;
#endif

// Pauses a spinning thread for a moment.
inline void relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

struct EntryLookAhead::Dir::State {
  struct Slot {
    std::atomic<bool> filled{false};  // answer holds what the thread read for this slot's entry
    bool valid = false;               // false: the thread could not read it (out of memory)
    EntryLookup answer;
  };

  // A folder narrower than the window needs a slot per entry only.
  State(std::shared_ptr<const void> o, int f, const utils::PackedNames& n, std::size_t most)
      : owner(std::move(o)), fd(f), names(n), window(std::min(most, n.size())), slots(new Slot[window]) {}

  // Whether the thread may claim entry `next` now.
  bool has_room() const {
    const std::size_t n = next.load();
    return n < names.size() && n < taken.load() + window;
  }

  std::shared_ptr<const void> owner;
  const int fd;
  const utils::PackedNames& names;
  const std::size_t window;       // answers that may wait at once
  std::unique_ptr<Slot[]> slots;  // the answer for entry i waits in slot i % window
  // The next entry to be claimed, by the thread or by the caller when it comes first (each
  // claims it by moving next on from it), and how many entries the caller has taken.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> dropped{false};
};

EntryLookAhead::EntryLookAhead(EaNames ea_names, std::size_t window)
    : ea_names_(ea_names), window_(window < 2 ? 2 : window) {}

EntryLookAhead::~EntryLookAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    waiting_ = false;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<EntryLookAhead::Dir> EntryLookAhead::start(std::shared_ptr<const void> owner, int fd,
                                                           const utils::PackedNames& names) {
  if (failed_ || fd < 0 || names.empty()) return nullptr;
  if (!thread_.joinable()) {
    try {
      thread_ = start_quiet_thread([this] { run(); });
    } catch (const std::system_error&) {
      failed_ = true;
      return nullptr;
    }
  }
  auto state = std::make_shared<Dir::State>(std::move(owner), fd, names, window_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.push_back(state);
  }
  started_.fetch_add(1);
  wake_if_waiting();
  return std::unique_ptr<Dir>(new Dir(this, std::move(state)));
}

EntryLookAhead::Dir::~Dir() { ahead_->drop(state_); }

void EntryLookAhead::drop(const std::shared_ptr<Dir::State>& dir) {
  dir->dropped = true;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = dirs_.end(); it != dirs_.begin();) {
    if (*--it == dir) {
      dirs_.erase(it);
      break;
    }
  }
}

void EntryLookAhead::wake_if_waiting() {
  if (!waiting_.load()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_) return;
    waiting_ = false;
  }
  wake_.notify_one();
}

std::optional<EntryLookup> EntryLookAhead::Dir::take(std::size_t pos) {
  State& s = *state_;
  EntryLookAhead& a = *ahead_;
  std::size_t expected = pos;
  if (s.next.compare_exchange_strong(expected, pos + 1)) {
    // The thread has not come this far: the caller looks the entry up itself.
    s.taken = pos + 1;
    return std::nullopt;
  }
  // The thread has claimed the entry and is within a system call or two of its answer.
  State::Slot& slot = s.slots[pos % s.window];
  for (unsigned spins = 0; !slot.filled.load(std::memory_order_acquire); ++spins) {
    if (spins < 256) relax();
    else std::this_thread::yield();
  }
  std::optional<EntryLookup> out;
  if (slot.valid) out.emplace(std::move(slot.answer));
  slot.filled.store(false, std::memory_order_relaxed);
  s.taken = pos + 1;  // after the slot is emptied: the thread may fill it again from here
  // Room for half a window again in a folder with more to read: a waiting thread goes on
  // (woken once per half window, not once per entry).
  const std::size_t next = s.next.load();
  if (next < s.names.size() && next - (pos + 1) == s.window / 2) a.wake_if_waiting();
  return out;
}

// The newest directory with an entry to read and room for its answer.
std::shared_ptr<EntryLookAhead::Dir::State> EntryLookAhead::pick_locked() {
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it)
    if ((*it)->has_room()) return *it;
  return nullptr;
}

void EntryLookAhead::run() {
  std::shared_ptr<Dir::State> dir;
  unsigned seen = 0;
  for (;;) {
    // A newer directory, or none with room in hand: look again under the lock, and wait
    // when there is nothing to do. The flag goes up before the look, and the caller moves
    // its counts before it reads the flag: either this look sees the room, or the caller
    // sees the flag and wakes the thread.
    if (!dir || seen != started_.load() || dir->dropped.load() || !dir->has_room() || stop_.load()) {
      // The walk enters its next folder within microseconds, mostly: a short watch for it
      // spares the sleep and the wake-up, which would cost more than the folder's answers.
      for (int spins = 0; dir && spins < 500 && seen == started_.load() && !dir->has_room() && !stop_.load();
           ++spins)
        relax();
      if (dir && seen == started_.load() && !dir->dropped.load() && dir->has_room() && !stop_.load()) continue;
      dir.reset();
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (stop_) return;
        waiting_ = true;
        seen = started_.load();
        dir = pick_locked();
        if (dir) break;
        wake_.wait(lock, [this] { return !waiting_ || stop_; });
      }
      waiting_ = false;
    }
    std::size_t pos = dir->next.load();
    if (pos >= dir->names.size() || pos >= dir->taken.load() + dir->window ||
        !dir->next.compare_exchange_strong(pos, pos + 1))
      continue;  // the caller came first, or the room is gone: look again
    Dir::State::Slot& slot = dir->slots[pos % dir->window];
    try {
      look_up(*dir, pos, slot.answer);
      slot.valid = true;
    } catch (...) {  // out of memory: the walk reads this entry itself
      slot.valid = false;
    }
    slot.filled.store(true, std::memory_order_release);
  }
}

void EntryLookAhead::look_up(Dir::State& dir, std::size_t pos, EntryLookup& out) {
  name_.assign(dir.names[pos]);
  out.stat_error = ::fstatat(dir.fd, name_.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  out.ea_error = -1;
  out.ea_names.clear();
  if (ea_names_ == EaNames::skip || !ea_at_ || LISTXATTRAT < 0 || out.stat_error != 0 || S_ISSOCK(out.st.st_mode) ||
      S_ISFIFO(out.st.st_mode))
    return;
  char small[4096];
  const long n = ::syscall(LISTXATTRAT, dir.fd, name_.c_str(), AT_SYMLINK_NOFOLLOW, small, sizeof small);
  if (n >= 0) {
    out.ea_names.assign(small, static_cast<std::size_t>(n));
    out.ea_error = 0;
    return;
  }
  switch (errno) {
    case ENOSYS:  // an older kernel
      ea_at_ = false;
      return;
    case ERANGE:  // a long list: the walk reads it itself
    case EINVAL:
    case EBADF:
    case EINTR:
      return;
    default: out.ea_error = errno;
  }
}

}  // namespace vantrel::engine
