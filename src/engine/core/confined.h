#pragma once
// Writing into a tree that someone else may change at the same time.
//
// A restore runs as whoever started it (often root) and writes into a target that other users
// may be able to write in too. Checking a path and then acting on it by name leaves a window:
// a folder swapped for a symbolic link in between sends the write, the chmod or the chown
// outside the tree. While a ConfinedTree is in force, every local file operation on a path
// strictly below its root reaches its entry through directory descriptors, opened one
// component at a time from the root without following any link, and acts on the final name
// relative to its parent's descriptor (openat, fchmodat, renameat, ...), never following a
// link there either. A folder swapped after it was opened changes nothing: the descriptor
// still holds the folder that was checked. One swapped before it was opened stops the
// operation with an OSError (ELOOP or ENOTDIR).
//
// The root itself (and the path leading to it) is named by the user and resolved as given.
#include <string>

namespace vantrel::engine {

class ConfinedTree {
 public:
  // root: the tree's root as the file operations will name it ("out", "/a/b"). Only one tree
  // is confined at a time; a second one replaces the first until it ends.
  explicit ConfinedTree(std::string root);
  ~ConfinedTree();
  ConfinedTree(const ConfinedTree&) = delete;
  ConfinedTree& operator=(const ConfinedTree&) = delete;
};

// Where an operation on path acts: a directory descriptor and a name in it. For a path below
// the confined root, the descriptor of its parent reached as described above (OSError when a
// component is a link or not a directory) and confined is true; for any other path AT_FDCWD
// and the path itself. The descriptor is borrowed: it stays open until the next call that
// resolves a path elsewhere, or until forget_confined is called for it.
struct PathAt {
  int dirfd;
  std::string name;
  bool confined;
};
PathAt confined_at(const std::string& path);

// The same with a descriptor of its own (closed with the object), for operations that name two
// paths at once (rename, link).
class OwnedPathAt {
 public:
  explicit OwnedPathAt(const std::string& path);
  ~OwnedPathAt();
  OwnedPathAt(const OwnedPathAt&) = delete;
  OwnedPathAt& operator=(const OwnedPathAt&) = delete;
  int dirfd() const { return dirfd_; }
  const char* name() const { return name_.c_str(); }
  bool confined() const { return confined_; }

 private:
  int dirfd_;
  std::string name_;
  bool confined_;
};

// A path that a library call taking a path will resolve the same way: for a confined path,
// "/proc/self/fd/<parent descriptor>/<name>" (the parent as held; the final name is looked up
// as the call does), else the path itself. Only for calls that do not follow a final link.
std::string confined_library_path(const std::string& path);

// A directory opened for reading its entries, reached as confined_at says and never through a
// final link (O_NOFOLLOW); -1 with errno set when it cannot be.
int open_directory(const std::string& path);

// For library calls that follow a final link (ACLs): the entry itself, held by a descriptor
// opened without following a link and named "/proc/self/fd/<n>"; for a path outside the
// confined tree, the path as given. At a confined path holding a link, path() is empty and
// error() is ELOOP (another errno when the entry cannot be reached).
class HeldEntry {
 public:
  explicit HeldEntry(const std::string& path);
  ~HeldEntry();
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;
  const std::string& path() const { return path_; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
  std::string path_;
};

// The entry at path was removed or renamed: the descriptors held for it (and below it) go.
void forget_confined(const std::string& path);

// Whether a tree is confined now (for tests).
bool confinement_active();

}  // namespace vantrel::engine
