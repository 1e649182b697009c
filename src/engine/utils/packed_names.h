#pragma once
// A list of names kept in one buffer, 8 bytes of bookkeeping a name: a folder's listing of
// any width costs little more than the bytes of its names (a std::string costs 32 bytes
// before its text).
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
  std::string_view operator[](std::size_t i) const {
    return std::string_view(bytes_).substr(names_[i].start, names_[i].size);
  }
  std::string_view key(std::size_t i) const { return (*this)[i].substr(0, names_[i].key & ~FLAG); }
  bool flag(std::size_t i) const { return names_[i].key & FLAG; }

  // Orders by key, then by the whole name (bytewise), and gives back spare capacity.
  void sort();

 private:
  static constexpr std::uint16_t FLAG = 0x8000;
  struct Name {
    std::uint32_t start;
    std::uint16_t size;
    std::uint16_t key;  // key length, with FLAG
  };
  std::string bytes_;
  std::vector<Name> names_;
};

}  // namespace vantrel::engine::utils
