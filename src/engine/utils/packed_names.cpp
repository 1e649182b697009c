#include "engine/utils/packed_names.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace vantrel::engine::utils {

void PackedNames::add(std::string_view name, std::size_t key_size, bool flag) {
  if (name.size() >= FLAG || key_size > name.size())
    throw std::length_error("name too long for a listing: " + std::string(name.substr(0, 100)));
  // A block holds less than BLOCK bytes, so every start (even of an empty name) lies in it.
  if (blocks_.empty() || blocks_.back().size() + name.size() >= BLOCK) {
    if (blocks_.size() >= UINT32_MAX / BLOCK) throw std::length_error("too many names for a listing");
    blocks_.emplace_back();  // grows as names come, never beyond about BLOCK
  }
  std::string& block = blocks_.back();
  const std::size_t start = (blocks_.size() - 1) * BLOCK + block.size();
  names_.push_back(Name{static_cast<std::uint32_t>(start), static_cast<std::uint16_t>(name.size()),
                        static_cast<std::uint16_t>(key_size | (flag ? FLAG : 0))});
  block += name;
}

void PackedNames::sort() {
  std::sort(names_.begin(), names_.end(), [&](const Name& a, const Name& b) {
    const std::string_view ta = text(a), tb = text(b);
    const std::string_view ka = ta.substr(0, a.key & ~FLAG), kb = tb.substr(0, b.key & ~FLAG);
    return ka != kb ? ka < kb : ta < tb;
  });
  names_.shrink_to_fit();
}

}  // namespace vantrel::engine::utils
