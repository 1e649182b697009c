/*
 * Keeps a hash table from SpillKey to byte strings on disk, in two temporary files without names:
 * one holds fixed-size slots probed linearly, the other the values, appended one after another.
 * put() creates the files on first use, appends the value and then points a slot at it; get() and
 * erase() find their slot through the same probe(). used_ counts live slots and taken_ live ones
 * plus tombstones; put() calls grow() before taken_ could pass half of capacity_. values_end_ only
 * moves forward, so the bytes of replaced or erased values stay in the file.
 */
#include "engine/utils/spill_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/utils/error.h"

namespace vantrel::engine::utils {

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

int anonymous_temp_fd(const char* prefix) {
  const std::string dir = temp_dir();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors can mean that the kernel or the file system lacks O_TMPFILE. A named file is then
  // created and unlinked at once, and lives on until its descriptor is closed. Other errors go
  // straight to the throw.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = dir + "/" + prefix + ".XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw OSError(errno, dir);
  return fd;
}

namespace {

// Slot layout, 32 bytes: key.first (8), key.second (8), value offset (8), value length (4),
// state (1), padding (3). A zero-filled slot is empty.
constexpr std::size_t kSlotSize = 32;
constexpr std::size_t kInitialSlots = 4096;
constexpr std::size_t kRun = 16;  // slots read at once while probing
enum State : unsigned char { kEmpty = 0, kLive = 1, kTombstone = 2 };

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::size_t hash_of(const SpillKey& key) { return static_cast<std::size_t>(mix(key.first ^ mix(key.second))); }

void pread_all(int fd, void* buf, std::size_t size, std::uint64_t at) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError(errno, temp_dir());
    if (n == 0) {  // past the end of a file never written there: zeros
      std::memset(p, 0, size);
      return;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
}

void pwrite_all(int fd, const void* buf, std::size_t size, std::uint64_t at) {
  const auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError(errno, temp_dir());
    p += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

struct SpillTable::Slot {
  SpillKey key;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  unsigned char state = kEmpty;

  void to_bytes(unsigned char* out) const {
    std::memset(out, 0, kSlotSize);
    std::memcpy(out, &key.first, 8);
    std::memcpy(out + 8, &key.second, 8);
    std::memcpy(out + 16, &offset, 8);
    std::memcpy(out + 24, &length, 4);
    out[28] = state;
  }
  static Slot from_bytes(const unsigned char* in) {
    Slot s;
    std::memcpy(&s.key.first, in, 8);
    std::memcpy(&s.key.second, in + 8, 8);
    std::memcpy(&s.offset, in + 16, 8);
    std::memcpy(&s.length, in + 24, 4);
    s.state = in[28];
    return s;
  }
};

SpillTable::~SpillTable() {
  if (slots_fd_ >= 0) ::close(slots_fd_);
  if (values_fd_ >= 0) ::close(values_fd_);
}

void SpillTable::open_files() {
  slots_fd_ = anonymous_temp_fd("tarnwick.index");
  values_fd_ = anonymous_temp_fd("tarnwick.index");
  // The slot file still has length 0; pread_all gives zeros past its end, so all 4096 slots read
  // as empty without being written.
  capacity_ = kInitialSlots;
}

SpillTable::Slot SpillTable::read_slot(std::size_t at) const {
  unsigned char bytes[kSlotSize];
  pread_all(slots_fd_, bytes, kSlotSize, static_cast<std::uint64_t>(at) * kSlotSize);
  return Slot::from_bytes(bytes);
}

void SpillTable::write_slot(std::size_t at, const Slot& slot) {
  unsigned char bytes[kSlotSize];
  slot.to_bytes(bytes);
  pwrite_all(slots_fd_, bytes, kSlotSize, static_cast<std::uint64_t>(at) * kSlotSize);
}

std::size_t SpillTable::probe(const SpillKey& key, bool& found) const {
  // The table is never more than half full, so an empty slot ends every probe sequence.
  unsigned char run[kRun * kSlotSize];
  // The mask stands in for a modulo, which needs capacity_ to be a power of two: it starts at 4096
  // and only ever doubles.
  std::size_t at = hash_of(key) & (capacity_ - 1);
  // capacity_ is no valid slot index, so here it means that no tombstone has been met yet.
  std::size_t first_free = capacity_;
  while (true) {
    const std::size_t count = std::min(kRun, capacity_ - at);
    pread_all(slots_fd_, run, count * kSlotSize, static_cast<std::uint64_t>(at) * kSlotSize);
    for (std::size_t i = 0; i < count; ++i) {
      const Slot slot = Slot::from_bytes(run + i * kSlotSize);
      if (slot.state == kLive && slot.key == key) {
        found = true;
        return at + i;
      }
      // The key may still lie beyond a tombstone, so the search goes on; the first one is
      // remembered and returned for reuse if the key turns out to be absent.
      if (slot.state == kTombstone && first_free == capacity_) first_free = at + i;
      if (slot.state == kEmpty) {
        found = false;
        return first_free == capacity_ ? at + i : first_free;
      }
    }
    // count is cut at the end of the table, so probing wraps cleanly: from slot 4090 of 4096 it
    // reads 6 slots, then 4096 & 4095 gives 0.
    at = (at + count) & (capacity_ - 1);
  }
}

// Copies the live slots into a new file and leaves the tombstones behind; values stay where they
// are. With 4096 slots, 1024 live keys double the table (4 * 1025 > 4096), while 1023 keep its
// size.
void SpillTable::grow() {
  const int old_fd = slots_fd_;
  const std::size_t old_capacity = capacity_;
  // probe() and write_slot() work on slots_fd_ and capacity_, so both must describe the new file
  // before the copying starts.
  slots_fd_ = anonymous_temp_fd("tarnwick.index");
  // Mostly tombstones: rebuild at the same size.
  capacity_ = 4 * (used_ + 1) > old_capacity ? old_capacity * 2 : old_capacity;
  taken_ = used_;
  try {
    unsigned char run[kRun * kSlotSize];
    for (std::size_t at = 0; at < old_capacity; at += kRun) {
      pread_all(old_fd, run, sizeof run, static_cast<std::uint64_t>(at) * kSlotSize);
      for (std::size_t i = 0; i < kRun; ++i) {
        const Slot slot = Slot::from_bytes(run + i * kSlotSize);
        if (slot.state != kLive) continue;
        bool found = false;
        write_slot(probe(slot.key, found), slot);
      }
    }
  } catch (...) {
    ::close(old_fd);
    throw;
  }
  ::close(old_fd);
}

void SpillTable::put(const SpillKey& key, std::string_view value) {
  if (slots_fd_ < 0) open_files();
  if (value.size() > UINT32_MAX) throw OSError(EFBIG, temp_dir());
  if (2 * (taken_ + 1) > capacity_) grow();
  bool found = false;
  const std::size_t at = probe(key, found);
  const Slot before = found ? Slot{} : read_slot(at);
  // The value goes in before the slot that refers to it: if this write throws, the slot and
  // values_end_ are unchanged and the key keeps its earlier value.
  pwrite_all(values_fd_, value.data(), value.size(), values_end_);
  write_slot(at, Slot{key, values_end_, static_cast<std::uint32_t>(value.size()), kLive});
  values_end_ += value.size();
  if (!found) {
    ++used_;
    // A reused tombstone is already counted in taken_; only a slot that was empty adds to it.
    if (before.state == kEmpty) ++taken_;
  }
}

std::optional<std::string> SpillTable::get(const SpillKey& key) const {
  if (slots_fd_ < 0) return std::nullopt;
  bool found = false;
  const std::size_t at = probe(key, found);
  if (!found) return std::nullopt;
  const Slot slot = read_slot(at);
  std::string value(slot.length, '\0');
  pread_all(values_fd_, value.data(), value.size(), slot.offset);
  return value;
}

bool SpillTable::erase(const SpillKey& key) {
  if (slots_fd_ < 0) return false;
  bool found = false;
  const std::size_t at = probe(key, found);
  if (!found) return false;
  Slot slot = read_slot(at);
  // Marking the slot empty instead would end probes early and hide keys stored further along.
  // taken_ stays as it is, because the tombstone still fills a slot until grow() drops it.
  slot.state = kTombstone;
  write_slot(at, slot);
  --used_;
  return true;
}

}  // namespace vantrel::engine::utils
