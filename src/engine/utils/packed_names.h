#pragma once
// A list of names kept in blocks of 64 KiB, 8 bytes of bookkeeping a name: a folder's
// listing of any width costs little more than the bytes of its names (a std::string costs 32
// bytes before its text), and growing it never copies what it holds.
//
// Each name has a key, a prefix of it (by default the whole name) that sort() orders by
// first, and one flag bit. Names are at most 32,767 bytes and all of them together below
// 4 GiB; add() raises std::length_error beyond.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::engine::utils {

class PackedNames {
 public:
  void add(std::string_view name, bool flag = false) { add(name, name.size(), flag); }
  void add(std::string_view name, std::size_t key_size, bool flag);

  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  std::string_view operator[](std::size_t i) const { return text(names_[i]); }
  std::string_view key(std::size_t i) const { return (*this)[i].substr(0, names_[i].key & ~FLAG); }
  bool flag(std::size_t i) const { return names_[i].key & FLAG; }

  // Orders by key, then by the whole name (bytewise), and gives back spare capacity.
  void sort();

 private:
  static constexpr std::uint16_t FLAG = 0x8000;
  static constexpr std::size_t BLOCK = std::size_t{1} << 16;  // holds any name (< FLAG)
  struct Name {
    std::uint32_t start;  // block number * BLOCK + offset in the block
    std::uint16_t size;
    std::uint16_t key;  // key length, with FLAG
  };
  std::string_view text(const Name& n) const {
    return std::string_view(blocks_[n.start / BLOCK]).substr(n.start % BLOCK, n.size);
  }
  // Names are found by offset, so a block may grow (and move) until it is full; a full one
  // is never touched again.
  std::vector<std::string> blocks_;
  std::vector<Name> names_;
};

}  // namespace vantrel::engine::utils
