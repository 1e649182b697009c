/*
 * Maps between paths, increment names and the small files in a repository's data directory.
 * Locating a repository splits the path into components and either reads the root and index from
 * an increment's name or climbs until a directory with a data directory is found. Increment names
 * are built by get_inc, which refuses a path already in use. Configuration values pass through one
 * pair of conversions, so a stored value and a new one can be compared before anything is written;
 * RepoConfigFiles adds a plain-text form on top of them.
 */
#include "engine/repo/layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <set>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/log.h"
#include "engine/files/quoting.h"
#include "engine/utils/error.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::repo {

namespace {

// Empty components are kept: "/x/y" gives {"", "x", "y"} and "" gives {""}. The result therefore
// has at least one element, which callers rely on when they take back().
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Undoes split_path for the first count components: {"", "x", "y"} with a count of 2 gives "/x".
std::string join_path(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // The components before the data directory of "/x/tarnwick-data/..." are {"", "x"}; of
  // "/tarnwick-data/..." only {""}, which is the file-system root.
  if (out.empty() && count > 0) out = "/";
  return out;
}

// Any entry of that name counts here, whatever its type; Repo's own checks test that it is a
// directory.
bool has_data_dir(const RPath& dir) {
  return dir.isdir() && dir.append(DATA_DIR_NAME).lstat() != FileType::none;
}

// The key becomes a file name below the data directory, so this check also keeps other files there
// from being read or replaced.
bool is_config_key(const std::string& key) { return key == "chars_to_quote" || key == "special_escapes"; }

// Collecting into an ordered set drops duplicates and fixes the order, so two values compare equal
// however their items were arranged.
std::set<std::string> escapes_of(const Value& value) {
  std::set<std::string> out;
  const std::vector<Value>* items = nullptr;
  if (value.is<Set>()) items = &value.get<Set>().items;
  else if (value.is<List>()) items = &value.get<List>().items;
  else if (value.is<Tuple>()) items = &value.get<Tuple>().items;
  else throw ValueTypeError("Config value of 'special_escapes' must be a set of texts, not " + value.display());
  for (const auto& item : *items) {
    if (item.is<std::string>()) out.insert(item.get<std::string>());
    else if (item.is<Bytes>()) out.insert(item.get<Bytes>().data);
    else throw ValueTypeError("Config value of 'special_escapes' must be a set of texts, not " + value.display());
  }
  return out;
}

Value escapes_value(const std::set<std::string>& escapes) {
  Set s;
  for (const auto& e : escapes) s.items.emplace_back(e);
  return Value(std::move(s));
}

// The file content of a configuration value.
std::string config_content(const std::string& key, const Value& value) {
  if (key == "chars_to_quote") {
    if (value.is<Bytes>()) return value.get<Bytes>().data;
    if (value.is<std::string>()) return value.get<std::string>();
    throw ValueTypeError("Config value of 'chars_to_quote' must be bytes, not " + value.display());
  }
  // The escapes come out in sorted order, one per line without a final newline, so equal sets give
  // identical files.
  std::string out;
  for (const auto& e : escapes_of(value)) {
    if (!out.empty()) out += '\n';
    out += e;
  }
  return out;
}

std::string strip(std::string_view text) {
  // The cast matters: isspace is undefined for negative values, which a plain char holds for bytes
  // above 127 where char is signed.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

const char* ref_type_name(RefType type) {
  switch (type) {
    case RefType::base: return "base";
    case RefType::subpath: return "subpath";
    case RefType::inc: return "inc";
  }
  return "?";
}

std::optional<RepoRef> get_repository_dirs(const RPath& path) {
  const RPath rp = path.normalize();
  const std::vector<std::string> parts = split_path(rp.path);
  const std::string shown = utils::to_str(rp.path);
  // A name shaped like an increment is judged by its components alone; the file need not exist. If
  // they do not fit, the answer is nothing, and the path is not tried as a mirror file instead.
  if (get_incfile_info(parts.back())) {
    const auto data = std::find(parts.begin(), parts.end(), DATA_DIR_NAME);
    if (data == parts.end()) {
      Log("Path '" + shown + "' looks like an increment but doesn't have '" + DATA_DIR_NAME + "' in its path",
          log_level::ERROR);
      return std::nullopt;
    }
    const std::size_t d = static_cast<std::size_t>(data - parts.begin());
    std::optional<std::size_t> i;
    Index index;
    const auto incs = std::find(parts.begin(), parts.end(), INCREMENTS_NAME);
    if (incs != parts.end()) {
      i = static_cast<std::size_t>(incs - parts.begin());
      // For "/r/tarnwick-data/increments/a/b.<t>.diff" the data directory is component 2 and
      // increments component 3. The components between give {"a"}, the base of the last name adds
      // "b", and the root is the first two components, "/r".
      index.assign(parts.begin() + static_cast<std::ptrdiff_t>(*i) + 1, parts.end() - 1);
      index.push_back(get_incfile_info(parts.back())->base);
    } else if (parts.back().starts_with(std::string(INCREMENTS_NAME) + ".")) {
      i = parts.size() - 1;
    }
    // The increments component must directly follow the data directory;
    // tarnwick-data/other/increments/... is refused.
    if (!i || *i != d + 1) {
      Log("Path '" + shown + "' looks like an increment but doesn't have '" + DATA_DIR_NAME + "/" + INCREMENTS_NAME +
              "' in its path.",
          log_level::ERROR);
      return std::nullopt;
    }
    return RepoRef{rp.newpath(join_path(parts, d)), std::move(index), RefType::inc};
  }
  if (has_data_dir(rp)) return RepoRef{rp, {}, RefType::base};
  // Climbs one component at a time, so the nearest enclosing repository wins. For "/r/a/b" it
  // tries "/r/a", then "/r", where the index becomes {"a", "b"}. The lower components need not
  // exist, so deleted entries can still be named.
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::size_t keep = parts.size() - k;
    const RPath parent = rp.newpath(join_path(parts, keep));
    if (has_data_dir(parent)) {
      Index index(parts.begin() + static_cast<std::ptrdiff_t>(keep), parts.end());
      return RepoRef{parent, std::move(index), RefType::subpath};
    }
  }
  Log("Path '" + shown + "' couldn't be identified as being within an existing backup repository", log_level::ERROR);
  return std::nullopt;
}

RPath get_inc(const RPath& rp, std::string_view type, std::string_view time_string) {
  const std::string suffix = "." + std::string(time_string) + "." + std::string(type);
  RPath inc = [&] {
    // With an index, only its last element gets the suffix, and new_index rebuilds the path from
    // the same base. Without one, the last name of the path itself is extended.
    if (!rp.index.empty()) {
      Index index = rp.index;
      index.back() += suffix;
      return rp.new_index(std::move(index));
    }
    // A quoted path's base name is a source name: the increment's name is stored quoted.
    const auto [dir, name] = rp.dirsplit();
    return rp.newpath(path_join(dir, rp.quoted ? quoting::quote(name + suffix) : name + suffix));
  }();
  // Checked before the path is handed out, since writing there would destroy an earlier increment.
  if (inc.lstat() != FileType::none)
    log_fatal("New increment path '" + utils::to_str(inc.path) + "' shouldn't exist, something went really wrong.");
  return inc;
}

void sync_file_system(const RPath& dir) {
  const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw utils::OSError(errno, dir.path);
  const int rc = ::syncfs(fd);
  // Saved at once because close may change errno.
  const int err = errno;
  ::close(fd);
  if (rc == 0) return;
  // A system without the call flushes everything; any other failure (an I/O error) means the
  // session's writes may not be on the disk, and nothing that relies on them may follow.
  if (err != ENOSYS) throw utils::OSError(err, dir.path);
  ::sync();
}

std::string marker_content() {
  const pid_t pid = ::getpid();
  return "PID " + (pid > 0 ? std::to_string(pid) : std::string("NA")) + "\n";
}

std::optional<std::int64_t> marker_pid(std::string_view content) {
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    // Lines too short to hold the prefix are passed over, as are lines starting with something
    // else. The first line that does start with PID settles the answer, so "PID NA" gives nothing
    // even if a later line has a number.
    if (line.size() < 3) continue;
    std::string head(line.substr(0, 3));
    for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head != "PID") continue;
    std::size_t pos = 3;
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    std::size_t digits = pos;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    // Eighteen digits always fit in 64 signed bits, so the conversion below cannot overflow and
    // throw; longer runs count as no id.
    if (digits == pos || digits - pos > 18) return std::nullopt;
    return std::stoll(std::string(line.substr(pos, digits - pos)));
  }
  return std::nullopt;
}

Value get_config(const RPath& data_dir, const std::string& key) {
  if (!is_config_key(key)) throw ValueTypeError("Config key '" + key + "' isn't valid");
  RPath rp = data_dir.append(key);
  // A missing file gives none while an empty one gives an empty value; set_config tells a first
  // write from a change by this.
  if (rp.lstat() == FileType::none) return Value();
  const std::string content = rp.get_bytes();
  if (key == "chars_to_quote") return Value::bytes(content);
  std::set<std::string> escapes;
  // Only the ends of the whole content are stripped; blanks around inner lines stay part of the
  // texts. Empty content skips the loop, as one pass would otherwise add an empty text.
  const std::string stripped = strip(content);
  std::size_t start = 0;
  while (!stripped.empty()) {
    const std::size_t end = stripped.find('\n', start);
    escapes.insert(stripped.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return escapes_value(escapes);
}

Value set_config(const RPath& data_dir, const std::string& key, const Value& value) {
  // Reading first rejects an invalid key, and building the content rejects a wrong value type,
  // both before the stored file is touched.
  const Value old = get_config(data_dir, key);
  const std::string content = config_content(key, value);
  if (!old.is_none()) {
    // Escapes are compared as sets, so a file whose lines are merely in another order or followed
    // by blank lines is not rewritten.
    const bool same = key == "chars_to_quote" ? old.get<Bytes>().data == content : escapes_of(old) == escapes_of(value);
    if (same) return Value(false);
  }
  RPath rp = data_dir.append(key);
  if (rp.lstat() != FileType::none) rp.delete_();
  rp.write_bytes(content);
  rp.fsync_with_dir();
  return old.is_none() ? Value() : Value(true);
}

std::optional<std::string> RepoConfigFiles::get(const std::string& key) {
  const Value v = get_(key);
  if (v.is_none()) return std::nullopt;
  if (v.is<Bytes>()) return v.get<Bytes>().data;
  std::vector<std::string> lines;
  for (const auto& item : v.get<Set>().items) lines.push_back(item.get<std::string>());
  // Sorted so that the text depends only on which escapes are stored, not on the order of the
  // set's items.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

std::optional<bool> RepoConfigFiles::set(const std::string& key, const std::string& value) {
  Value v = Value::bytes(value);
  if (key == "special_escapes") {
    Set escapes;
    std::size_t start = 0;
    while (start < value.size()) {
      std::size_t end = value.find('\n', start);
      if (end == std::string::npos) end = value.size();
      // Empty lines add nothing: "a\n\nb\n" gives the two escapes a and b, and an empty text gives
      // an empty set, which is still stored.
      if (end > start) escapes.add(Value(value.substr(start, end - start)));
      start = end + 1;
    }
    v = Value(std::move(escapes));
  }
  const Value r = put_(key, v);
  // The three answers of the stored put survive the conversion: nothing for a first write, false
  // for unchanged, true for changed.
  if (r.is_none()) return std::nullopt;
  return r.get<bool>();
}

}  // namespace vantrel::engine::repo
