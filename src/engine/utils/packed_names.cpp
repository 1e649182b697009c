#include "engine/utils/packed_names.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace vantrel::engine::utils {

void PackedNames::add(std::string_view name, std::size_t key_size, bool flag) {
  if (name.size() >= FLAG || key_size > name.size() || bytes_.size() + name.size() > UINT32_MAX)
    throw std::length_error("name too long for a listing: " + std::string(name.substr(0, 100)));
  names_.push_back(Name{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint16_t>(name.size()),
                        static_cast<std::uint16_t>(key_size | (flag ? FLAG : 0))});
  bytes_ += name;
}

void PackedNames::sort() {
  const auto text = [this](const Name& n) { return std::string_view(bytes_).substr(n.start, n.size); };
  std::sort(names_.begin(), names_.end(), [&](const Name& a, const Name& b) {
    const std::string_view ta = text(a), tb = text(b);
    const std::string_view ka = ta.substr(0, a.key & ~FLAG), kb = tb.substr(0, b.key & ~FLAG);
    return ka != kb ? ka < kb : ta < tb;
  });
  bytes_.shrink_to_fit();
  names_.shrink_to_fit();
}

}  // namespace vantrel::engine::utils
