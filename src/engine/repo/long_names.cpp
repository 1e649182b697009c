#include "engine/repo/long_names.h"

#include <sys/statvfs.h>

#include <climits>
#include <cerrno>
#include <map>

#include "engine/core/errors.h"
#include "engine/core/log.h"
#include "engine/files/iterators.h"
#include "engine/utils/error.h"

namespace vantrel::engine::repo::long_names {

namespace {

struct State {
  std::optional<std::uint64_t> next;  // the counter, once read
  // Increment files of the long-name directory by base name, once listed.
  std::optional<std::map<std::string, std::vector<RPath>>> increments;
  std::string increments_dir;  // the directory they were listed from
  // The long-name entries this session gave or found as mirror copies, by index.
  std::map<Index, RPath> mirror_names;
  // The longest name the increments' file system takes, by increments root.
  std::map<std::string, std::uint64_t> name_max;
};

State& state() {
  static State s;
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The longest name component the file system at path takes (0: unknown).
std::uint64_t name_max_at(const RPath& root) {
  if (!root.is_local()) return 0;
  auto& cache = state().name_max;
  if (auto it = cache.find(root.path); it != cache.end()) return it->second;
  struct statvfs sv{};
  std::uint64_t max = 0;
  if (::statvfs(root.path.c_str(), &sv) == 0) max = sv.f_namemax;
  else if (errno != ENOENT && errno != ENOTDIR) return 0;
  if (max) cache.emplace(root.path, max);
  return max;
}

std::size_t last_component_length(const RPath& rp) {
  const auto slash = rp.path.rfind('/');
  return slash == std::string::npos ? rp.path.size() : rp.path.size() - slash - 1;
}

// Whether increments of index can be named under incs_root: its last component with a margin
// for the increment's suffixes must fit. A name that fits the file system's stated limit, in
// a path within the system's, needs no look; any other is tried, with the missing parent
// directories made first.
bool increment_name_fits(const RPath& incs_root, const Index& index) {
  Index probe = index;
  probe.back().append(INCREMENT_MARGIN, 'a');
  RPath candidate = incs_root.new_index_empty(probe);
  const std::uint64_t max = name_max_at(incs_root);
  if (max && last_component_length(candidate) <= max && candidate.path.size() < PATH_MAX) return true;
  try {
    RPath parent = candidate.get_parent_rp();
    parent.setdata();
    if (parent.lstat() == FileType::none) parent.makedirs();
    candidate.setdata();
  } catch (const utils::OSError& e) {
    if (is_too_long(e.error_number())) return false;
    throw;
  }
  return true;
}

// The mirror path of index under the root without a look at it, when it surely fits: every
// name below the root within the file system's stated limit (a folder whose name does not
// lives in the store, and so does what is in it), in a path within the system's.
std::optional<RPath> fitting_mirror_path(const RPath& mirror_root, const Index& index) {
  RPath candidate = mirror_root.new_index_empty(index);
  const std::uint64_t max = name_max_at(mirror_root);
  if (!max || candidate.path.size() >= PATH_MAX || candidate.path.size() <= mirror_root.path.size()) return std::nullopt;
  std::size_t from = mirror_root.path.size();
  while (from < candidate.path.size()) {
    std::size_t end = candidate.path.find('/', from);
    if (end == std::string::npos) end = candidate.path.size();
    if (end - from > max) return std::nullopt;
    from = end + 1;
  }
  return candidate;
}

// The mirror path of index under the root, or nothing when its name is too long.
std::optional<RPath> form_mirror_path(const RPath& mirror_root, const Index& index) {
  try {
    return mirror_root.new_index(index);
  } catch (const utils::OSError& e) {
    if (is_too_long(e.error_number())) return std::nullopt;
    throw;
  }
}

RPath entry(const RPath& data_dir, const std::string& name) { return directory(data_dir).append(name); }

// 1 + the highest number an entry of the directory starts with (1 when there is none).
std::uint64_t scan_next(const RPath& dir) {
  Log("Setting next free from long filenames dir", log_level::INFO);
  std::uint64_t highest = 0;
  for (const std::string& name : dir.listdir()) {
    const std::string number = name.substr(0, name.find('.'));
    if (!all_digits(number)) continue;
    highest = std::max<std::uint64_t>(highest, std::stoull(number));
  }
  return highest + 1;
}

}  // namespace

void reset() { state() = State{}; }

bool is_too_long(int error_number) { return error_number == ENAMETOOLONG; }

RPath directory(const RPath& data_dir) { return data_dir.append(DIR_NAME); }

std::string next_free(const RPath& data_dir) {
  State& s = state();
  RPath dir = directory(data_dir);
  if (dir.lstat() == FileType::none) dir.mkdir();
  if (!dir.isdir()) throw RPathException(dir.str() + " is not a directory");
  RPath counter = dir.append(NEXT_FREE_NAME);
  if (!s.next) {
    if (counter.isreg()) {
      auto in = counter.open_for_reading();
      const std::string text = in->read(32);
      in->close();
      if (all_digits(text) && std::stoull(text) > 0) s.next = std::stoull(text);
    }
    if (!s.next) s.next = scan_next(dir);
  }
  std::uint64_t n = *s.next;
  if (dir.append(std::to_string(n)).lstat() != FileType::none) {
    // The counter is behind what the directory holds (an older counter restored, or a file
    // put there by hand): a number in use is never handed out again.
    Log("The long-name counter " + counter.str() + " says " + std::to_string(n) + ", which is in use",
        log_level::WARNING);
    n = scan_next(dir);
  }
  s.next = n + 1;
  // The new value replaces the old one whole: a crash leaves one or the other.
  RPath temp = dir.append(std::string(NEXT_FREE_NAME) + ".new");
  if (temp.lstat() != FileType::none) temp.delete_();
  temp.write_string(std::to_string(*s.next));
  temp.fsync();
  rename(temp, counter);
  dir.fsync();
  return std::to_string(n);
}

MirrorIncPaths get_mirror_inc_rps(const Index& index, RORPath* source, const RORPath* old, const RPath& mirror_root,
                                  const RPath& incs_root, const RPath& data_dir, bool in_made_dir) {
  const bool old_exists = old && old->lstat() != FileType::none;
  const bool new_exists = source && source->lstat() != FileType::none;
  std::optional<std::string> mirror_name, inc_name;
  std::optional<RPath> mirror;
  if (old_exists) {
    if (old->has_alt_mirror_name()) mirror_name = old->get_alt_mirror_name();
    else mirror = mirror_root.new_index(index);
    if (old->has_alt_inc_name()) inc_name = old->get_alt_inc_name();
  } else if (new_exists) {
    if (in_made_dir) mirror = fitting_mirror_path(mirror_root, index);
    if (!mirror) mirror = form_mirror_path(mirror_root, index);
    if (!mirror) mirror_name = next_free(data_dir);
  } else {
    throw InternalError("Neither old '" + index_path_text(index) + "' nor new path '" + index_path_text(index) +
                        "' is existing");
  }
  MirrorIncPaths out{mirror_name ? entry(data_dir, *mirror_name) : *mirror, incs_root};
  if (mirror_name) {
    note_mirror_name(index, out.mirror);
    out.inc_base = entry(data_dir, *mirror_name);
  } else if (inc_name) {
    out.inc_base = entry(data_dir, *inc_name);
  } else if (!index.empty()) {
    if (increment_name_fits(incs_root, index)) {
      // Only a prefix for increment names (never a file itself): looked at when one is made.
      out.inc_base = incs_root.new_index_empty(index);
    } else {
      inc_name = next_free(data_dir);
      out.inc_base = entry(data_dir, *inc_name);
    }
  }
  if (new_exists) {
    if (mirror_name) source->set_alt_mirror_name(*mirror_name);
    else if (inc_name) source->set_alt_inc_name(*inc_name);
  }
  return out;
}

RPath get_mirror_rp(const RPath& mirror_root, const RORPath& record, const RPath& data_dir) {
  if (record.has_alt_mirror_name()) return entry(data_dir, record.get_alt_mirror_name());
  return mirror_root.new_index(record.index);
}

RPath mirror_of(const RPath& mirror_root, const Index& index) {
  const auto& names = state().mirror_names;
  if (auto it = names.find(index); it != names.end()) {
    RPath rp = it->second;
    rp.setdata();
    return rp;
  }
  return mirror_root.new_index(index);
}

void note_mirror_name(const Index& index, const RPath& mirror) { state().mirror_names.insert_or_assign(index, mirror); }

std::vector<RPath> increments_of(const RPath& data_dir, const std::string& name) {
  State& s = state();
  RPath dir = directory(data_dir);
  if (!s.increments || s.increments_dir != dir.path) {
    s.increments.emplace();
    s.increments_dir = dir.path;
    if (dir.isdir()) {
      for (const std::string& entry_name : dir.listdir()) {
        const auto info = get_incfile_info(entry_name);
        if (!info) continue;
        RPath inc = dir.append(entry_name);
        // A directory is never an increment, even one named like one.
        if (inc.lstat() == FileType::none || inc.isdir()) continue;
        inc.isincfile();
        (*s.increments)[info->base].push_back(std::move(inc));
      }
    }
  }
  auto it = s.increments->find(name);
  return it == s.increments->end() ? std::vector<RPath>{} : it->second;
}

}  // namespace vantrel::engine::repo::long_names
