// Increment file names: "<base>.<time>.<type>" with an optional ".gz".
#include "engine/core/time.h"
#include "engine/files/rpath.h"

namespace vantrel::engine {

// Splits the name at its dots and reads it from the end, because the base may contain dots itself
// while time and type may not. Returns nullopt unless the type is a known one and the time parses.
// An empty name gives one empty part and is refused by the size check.
std::optional<IncrementInfo> get_incfile_info(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  IncrementInfo info;
  std::size_t time_pos;
  // With a final "gz" the time is third from the end, otherwise second. The minimum sizes leave at
  // least one part for the base, so "x.gz.gz" with its three parts is refused.
  if (parts.back() == "gz") {
    if (parts.size() < 4) return std::nullopt;
    info.compressed = true;
    time_pos = parts.size() - 3;
  } else {
    if (parts.size() < 3) return std::nullopt;
    time_pos = parts.size() - 2;
  }
  const std::string_view type = parts[time_pos + 1];
  if (type != "snapshot" && type != "dir" && type != "missing" && type != "diff" && type != "data")
    return std::nullopt;
  if (!bytestotime(parts[time_pos])) return std::nullopt;
  info.time_string = std::string(parts[time_pos]);
  info.type = std::string(type);
  // The base is everything before the time, dots included.
  const std::size_t base_len = static_cast<std::size_t>(parts[time_pos].data() - name.data()) - 1;
  // The parts are views into name, so the pointer difference is the offset of the time. For
  // "f.txt.<time>.diff" that is 6, and taking off the dot leaves 5 characters, "f.txt".
  info.base = std::string(name.substr(0, base_len));
  return info;
}

std::vector<RPath> RPath::get_incfiles_list() const {
  auto [dirname, basename] = dirsplit();
  // Inside a quoting repository the parent lists source names.
  RPath parent = quoted && !index.empty() ? get_parent_rp() : RPath(conn, dirname.empty() ? std::string("/") : dirname);
  if (quoted && !index.empty()) basename = index.back();
  std::vector<RPath> incs;
  if (!parent.isdir()) return incs;
  for (const auto& name : parent.listdir()) {
    const auto info = get_incfile_info(name);
    // The whole base must match, so an increment of "f.txt.x" isn't listed for "f.txt".
    if (!info || info->base != basename) continue;
    RPath inc = parent.append(name);
    // A directory is never an increment, whatever its name: it holds the increments of a
    // file of that name.
    if (inc.isdir()) continue;
    // Called for its side effect: it fills inc_, without which the getters on the returned path
    // would throw.
    inc.isincfile();
    incs.push_back(std::move(inc));
  }
  return incs;
}

// Parses the path's last name and keeps the result in inc_, which the getters below depend on. A
// name that doesn't parse clears an earlier result.
bool RPath::isincfile() {
  inc_ = get_incfile_info(index.empty() ? (base ? *base : std::string()) : index.back());
  return inc_.has_value();
}

namespace {
const IncrementInfo& inc_or_throw(const std::optional<IncrementInfo>& inc, const RPath& rp) {
  if (!inc) throw InternalError("Path " + rp.str() + " is not a known increment");
  return *inc;
}
}  // namespace

bool RPath::isinccompressed() const { return inc_or_throw(inc_, *this).compressed; }
std::string RPath::getinctype() const { return inc_or_throw(inc_, *this).type; }
// value() can't fail here: a time_string is kept only after bytestotime() accepted it.
std::int64_t RPath::getinctime() const { return bytestotime(inc_or_throw(inc_, *this).time_string).value(); }
std::string RPath::getincbase_bname() const { return inc_or_throw(inc_, *this).base; }

RPath RPath::getincbase() const {
  const IncrementInfo& inc = inc_or_throw(inc_, *this);
  // Swaps just the last name for the base, so the result stays in the increment's directory.
  if (index.empty()) return newpath(inc.base);
  Index idx(index.begin(), index.end() - 1);
  idx.push_back(inc.base);
  return new_index(std::move(idx));
}

}  // namespace vantrel::engine
