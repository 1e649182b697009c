#pragma once
// A table from 16-byte keys to byte strings that lives in an unlinked temporary file, for an
// index that may grow beyond what a process should hold in memory.
//
// The file holds an open-addressing hash table of fixed slots (key, value offset, value
// length, state) and, after it, nothing: values are appended to a second unlinked file and
// found by offset. The table doubles when half its slots are taken (tombstones count), so a
// lookup reads one or two slots. Memory use is constant whatever the number of entries; the
// files vanish with the process, even if it is killed. Both files are made on the first put,
// so an unused table costs no file at all.
//
// Not thread-safe. I/O failures raise OSError naming the temporary folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::engine::utils {

// Opens a new unlinked temporary file for reading and writing in $TMPDIR (else /tmp), with
// O_TMPFILE where the file system has it, else a created and at once removed name that
// starts with prefix. Answers the descriptor (close-on-exec); OSError on failure.
int anonymous_temp_fd(const char* prefix = "tarnwick.tmp");

// The folder anonymous_temp_fd uses.
std::string temp_dir();

struct SpillKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const SpillKey&) const = default;
};

class SpillTable {
 public:
  SpillTable() = default;
  ~SpillTable();
  SpillTable(const SpillTable&) = delete;
  SpillTable& operator=(const SpillTable&) = delete;

  // Stores value under key, replacing any value it had.
  void put(const SpillKey& key, std::string_view value);
  // The value under key, if any.
  std::optional<std::string> get(const SpillKey& key) const;
  // Removes key; answers whether it was there.
  bool erase(const SpillKey& key);
  std::size_t size() const { return used_; }

 private:
  struct Slot;
  // The slot number holding key, or the first free one of its probe sequence (with found
  // false), reading slots in runs.
  std::size_t probe(const SpillKey& key, bool& found) const;
  Slot read_slot(std::size_t at) const;
  void write_slot(std::size_t at, const Slot& slot);
  void grow();
  void open_files();

  int slots_fd_ = -1;
  int values_fd_ = -1;
  std::size_t capacity_ = 0;  // slots, a power of two
  std::size_t used_ = 0;      // live entries
  std::size_t taken_ = 0;     // live entries and tombstones
  std::uint64_t values_end_ = 0;
};

}  // namespace vantrel::engine::utils
