/*
 * Resolves a path below the confined root to its parent's descriptor and a final name, walking
 * down from the root with openat and keeping the opened directories in a chain that the next path
 * can reuse. The root and the chain are a single state for the whole process, guarded by one
 * mutex; ConfinedTree sets and clears it. The other entry points build on confined_at, which
 * passes paths outside the root through unchanged. After a removal or rename forget_confined has
 * to be called, or the chain would go on resolving the name to the old directory.
 */
#include "engine/core/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/core/errors.h"

namespace vantrel::engine {

namespace {

struct HeldDir {
  std::string name;  // the component below the previous one (empty for the root)
  int fd;
};

// The confined root and the chain of directories held below it: chain[0] is the root (once
// opened), chain[i] the directory named by the first i components of the last path resolved.
struct Confinement {
  // The methods below do not lock; the caller holds this mutex while it uses root or chain.
  std::mutex mutex;
  std::optional<std::string> root;
  std::vector<HeldDir> chain;

  // Closes from the deepest directory upwards until depth entries are left; close_from(0) drops
  // the root's descriptor too.
  void close_from(std::size_t depth) {
    while (chain.size() > depth) {
      ::close(chain.back().fd);
      chain.pop_back();
    }
  }

  // The components of path below the root, or nothing when path is not strictly below it.
  std::optional<std::vector<std::string>> below_root(const std::string& path) const {
    if (!root) return std::nullopt;
    const std::string& r = *root;
    std::size_t start;
    if (r == "/") {
      if (path.size() < 2 || path[0] != '/') return std::nullopt;
      start = 1;
    } else {
      // With root "/a/b", the path "/a/bc" fails on the slash test and "/a/b/" on the length,
      // since nothing follows the root.
      if (path.size() <= r.size() + 1 || path.compare(0, r.size(), r) != 0 || path[r.size()] != '/')
        return std::nullopt;
      start = r.size() + 1;
    }
    std::vector<std::string> parts;
    for (std::size_t pos = start; pos <= path.size();) {
      std::size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      std::string part = path.substr(pos, end - pos);
      // Refused even where the path would end up inside again, because ".." would step out of the
      // chain of held directories.
      if (part == "..") throw OSError(EINVAL, "A path below a confined tree may not climb out of it", path, "");
      if (!part.empty() && part != ".") parts.push_back(std::move(part));
      pos = end + 1;
    }
    // A path such as "/a/b/." names the root itself, which has no parent within the tree.
    if (parts.empty()) return std::nullopt;
    return parts;
  }

  // The descriptor of the directory named by parts[0, count), opened without following links.
  int hold(const std::vector<std::string>& parts, std::size_t count, const std::string& path) {
    // The root is opened on first use and without O_NOFOLLOW, so a link given as the root is
    // followed.
    if (chain.empty()) {
      const int fd = ::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) throw OSError(errno, *root);
      chain.push_back({std::string(), fd});
    }
    for (std::size_t i = 0; i < count; ++i) {
      // If the chain holds x and y and x/z is wanted, x is kept, y is closed and z is opened below
      // x.
      if (chain.size() > i + 1 && chain[i + 1].name == parts[i]) continue;
      close_from(i + 1);
      const int fd = ::openat(chain[i].fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // Saved at once, because building the exception's strings could change errno.
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR)
          throw OSError(err, "A folder on the way is not a directory of the tree (a link is not followed)", path,
                        "");
        throw OSError(err, path);
      }
      chain.push_back({parts[i], fd});
    }
    // The chain may reach deeper than count after an earlier path, so its last entry is not
    // necessarily the right one.
    return chain[count].fd;
  }
};

Confinement& confinement() {
  static Confinement c;
  return c;
}

std::string normalized_root(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

ConfinedTree::ConfinedTree(std::string root) {
  Confinement& c = confinement();
  std::lock_guard lock(c.mutex);
  // The held descriptors belong to the previous root and must not serve the new one.
  c.close_from(0);
  c.root = normalized_root(std::move(root));
}

ConfinedTree::~ConfinedTree() {
  Confinement& c = confinement();
  std::lock_guard lock(c.mutex);
  c.close_from(0);
  c.root.reset();
}

PathAt confined_at(const std::string& path) {
  Confinement& c = confinement();
  std::lock_guard lock(c.mutex);
  auto parts = c.below_root(path);
  if (!parts) return {AT_FDCWD, path, false};
  // The last component is left unopened: for "/a/b/x/f" this holds x and returns "f", which may
  // not exist yet.
  const int fd = c.hold(*parts, parts->size() - 1, path);
  return {fd, parts->back(), true};
}

OwnedPathAt::OwnedPathAt(const std::string& path) {
  PathAt at = confined_at(path);
  dirfd_ = at.dirfd;
  if (at.confined) {
    // The borrowed descriptor could be closed when the second path of a rename is resolved, so
    // this object keeps a duplicate.
    dirfd_ = ::fcntl(at.dirfd, F_DUPFD_CLOEXEC, 0);
    if (dirfd_ < 0) throw OSError(errno, path);
  }
  name_ = std::move(at.name);
  confined_ = at.confined;
}

OwnedPathAt::~OwnedPathAt() {
  if (confined_) ::close(dirfd_);
}

std::string confined_library_path(const std::string& path) {
  PathAt at = confined_at(path);
  if (!at.confined) return path;
  return "/proc/self/fd/" + std::to_string(at.dirfd) + "/" + at.name;
}

int open_directory(const std::string& path) {
  PathAt at;
  try {
    at = confined_at(path);
  } catch (const OSError& e) {
    // Turns the exception back into errno, so that callers see one kind of failure from both
    // steps.
    errno = e.error_number();
    return -1;
  }
  // Opened with O_RDONLY, since the O_PATH descriptors of the chain cannot be used to read
  // entries.
  return ::openat(at.dirfd, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

HeldEntry::HeldEntry(const std::string& path) {
  PathAt at;
  try {
    at = confined_at(path);
  } catch (const OSError& e) {
    error_ = e.error_number();
    return;
  }
  if (!at.confined) {
    path_ = path;
    return;
  }
  // O_PATH together with O_NOFOLLOW opens a link itself instead of failing, hence the explicit
  // link test below.
  fd_ = ::openat(at.dirfd, at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    error_ = errno;
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    error_ = ELOOP;
    return;
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

HeldEntry::~HeldEntry() {
  if (fd_ >= 0) ::close(fd_);
}

void forget_confined(const std::string& path) {
  Confinement& c = confinement();
  std::lock_guard lock(c.mutex);
  if (!c.root) return;
  // Forgetting the root closes the chain but keeps the confinement; the next path opens the root
  // again.
  if (normalized_root(path) == *c.root) {
    c.close_from(0);
    return;
  }
  std::optional<std::vector<std::string>> parts;
  try {
    parts = c.below_root(path);
  } catch (const OSError&) {
    return;
  }
  if (!parts) return;
  // chain[i] holds the first i components: the entry itself sits at depth parts->size().
  const std::size_t depth = parts->size();
  // An entry at depth 2 is held only if the chain has at least three elements, the root being the
  // first.
  if (c.chain.size() <= depth) return;
  for (std::size_t i = 0; i < depth; ++i)
    if (c.chain[i + 1].name != (*parts)[i]) return;
  // Drops the entry and everything below it; its parents remain usable.
  c.close_from(depth);
}

bool confinement_active() {
  Confinement& c = confinement();
  std::lock_guard lock(c.mutex);
  return c.root.has_value();
}

}  // namespace vantrel::engine
