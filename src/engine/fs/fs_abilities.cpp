// Probing one file system: each ability is tried for real with the system calls that the
// engine later uses for it (open/unlink/chown/link/fsync/chmod/symlink, xattr calls and
// libacl).
#include "engine/fs/fs_abilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/rpath.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::fs {

namespace {

using Ability = FSAbilities::Ability;
using utils::to_str;

// Ties the name used in the serialized record and the text used in the report to a member pointer,
// so report, to_value and from_value can loop over one table instead of naming each ability.
struct Field {
  const char* name;
  Ability FSAbilities::*member;
  const char* description;
};

// Report order: the eight read-write-only abilities, then the others.
constexpr std::size_t READ_WRITE_ONLY = 8;
// The order matters: report skips the first READ_WRITE_ONLY rows for a read-only probe, so a new
// ability that needs writing belongs among them and the constant must grow with it. The names are
// also the keys that from_value looks up, so renaming one makes it reject records written with the
// former name.
const Field FIELDS[] = {
    {"ownership", &FSAbilities::ownership, "Ownership changing"},
    {"hardlinks", &FSAbilities::hardlinks, "Hard linking"},
    {"fsync_dirs", &FSAbilities::fsync_dirs, "fsync() directories"},
    {"dir_inc_perms", &FSAbilities::dir_inc_perms, "Directory inc permissions"},
    {"high_perms", &FSAbilities::high_perms, "High-bit permissions"},
    {"symlink_perms", &FSAbilities::symlink_perms, "Symlink permissions"},
    {"extended_filenames", &FSAbilities::extended_filenames, "Extended filenames"},
    {"win_reserved_filenames", &FSAbilities::win_reserved_filenames, "Windows reserved filenames"},
    {"acls", &FSAbilities::acls, "Access control lists"},
    {"eas", &FSAbilities::eas, "Extended attributes"},
    {"win_acls", &FSAbilities::win_acls, "Windows access control lists"},
    {"case_sensitive", &FSAbilities::case_sensitive, "Case sensitivity"},
    {"escape_dos_devices", &FSAbilities::escape_dos_devices, "Escape DOS devices"},
    {"escape_trailing_spaces", &FSAbilities::escape_trailing_spaces, "Escape trailing spaces"},
    {"resource_forks", &FSAbilities::resource_forks, "Mac OS X style resource forks"},
    {"carbonfile", &FSAbilities::carbonfile, "Mac OS X Finder information"},
};

// A function-local static, built on first use. It starts out empty, and ReadWriteProbe::step tests
// it before calling.
detail::ProbeStepHook& step_hook() {
  static detail::ProbeStepHook hook;
  return hook;
}

// --- small system-call helpers; each answers 0 or the errno --------------------------------

std::string join(const std::string& dir, const std::string& name) {
  // Avoids a doubled slash when the directory already ends in one: "/" and "con" give "/con",
  // "/src" and "con" give "/src/con".
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Uses lstat, so a symbolic link counts as existing even when its target is missing. Any lookup
// failure, not just absence, answers false.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int lstat_errno(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0 ? 0 : errno; }

int touch(const std::string& path) {
  // O_TRUNC without O_EXCL: a file already there is emptied and counts as success. Callers
  // therefore pass names inside the fresh test directory.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int unlink_errno(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

std::string error_text(int err) { return std::strerror(err); }

// Sorted names of a directory; empty when it cannot be read.
std::vector<std::string> sorted_listing(const std::string& dir) {
  // Failing to open the directory looks the same as an empty one to the caller. The sorting is
  // bytewise and is what lets the binary searches on these lists work.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Does not follow symbolic links, so the recursive search that relies on it cannot leave the tree
// or run in circles through a link.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Changes only A to Z and a to z and leaves other bytes alone, so "Foo1" becomes "fOO1" and "123"
// stays the same. find_letter_name uses an unchanged result as the sign that a name has no ASCII
// letter.
std::string swap_ascii_case(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string resource_fork_path(const std::string& file) { return join(join(file, "..namedfork"), "rsrc"); }

// --- probes shared by both modes ---------------------------------------------------------

enum class WriteTest : std::uint8_t { no, yes };

// Answers nothing when the feature is switched off, false when a call fails or the value read back
// differs, and true otherwise. With WriteTest::no only the listing call is made, so a read-only
// source is never modified.
Ability probe_eas(const std::string& path, WriteTest write) {
  if (globals().eas_active != true) {
    Log("Extended attributes test skipped as tarnwick was started with --no-eas option", log_level::INFO);
    return std::nullopt;
  }
  const std::string pa = to_str(path);
  auto unsupported = [&](int err) {
    Log("Extended attributes not supported by filesystem at path " + pa + " due to exception '" + error_text(err) +
            "'",
        log_level::NOTE);
    return false;
  };
  // A null buffer of size 0 only asks for the size of the list, which is enough to learn whether
  // the call is supported here.
  if (::listxattr(path.c_str(), nullptr, 0) < 0) return unsupported(errno);
  if (write == WriteTest::no) return true;
  static const std::string value = "test val";
  if (::setxattr(path.c_str(), "user.test", value.data(), value.size(), 0) != 0) return unsupported(errno);
  char buf[64];
  const ssize_t n = ::getxattr(path.c_str(), "user.test", buf, sizeof buf);
  const int get_err = n < 0 ? errno : 0;
  // The attribute is removed before either error is looked at, so a failed read does not leave it
  // behind. The read's errno is saved first because this call may overwrite it.
  const int remove_err = ::removexattr(path.c_str(), "user.test") == 0 ? 0 : errno;
  if (get_err) return unsupported(get_err);
  if (remove_err) return unsupported(remove_err);
  // Calls that succeed are not enough: the length returned by getxattr bounds the comparison, so a
  // shortened or altered value is caught as well.
  if (std::string(buf, static_cast<std::size_t>(n)) != value) {
    Log("Extended attributes support is broken on filesystem at path " + pa +
            ". Please upgrade the filesystem driver, contact the developers, or use the --no-eas option to disable "
            "extended attributes support and suppress this message",
        log_level::WARNING);
    return false;
  }
  return true;
}

// Only asks for the access ACL of the path and frees it again; nothing is set, so the same probe
// serves both modes.
Ability probe_acls(const std::string& path) {
  if (globals().acls_active != true) {
    Log("POSIX ACLs test skipped as tarnwick was started with --no-acls option", log_level::INFO);
    return std::nullopt;
  }
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) {
    Log("POSIX ACLs not supported by filesystem at path " + to_str(path) + " due to exception '" +
            error_text(errno) + "'",
        log_level::INFO);
    return false;
  }
  ::acl_free(acl);
  return true;
}

// Has two outcomes: not applicable when switched off, false otherwise.
Ability probe_win_acls(const std::string& path) {
  if (globals().win_acls_active != true) {
    Log("Windows ACLs test skipped as tarnwick was started with --no-acls option", log_level::INFO);
    return std::nullopt;
  }
  // This build has no Windows security interface.
  Log("Windows ACLs not supported by filesystem at path " + to_str(path) +
          " because the Windows security interface could not be loaded",
      log_level::INFO);
  return false;
}

// "con" names a device: it is one, or looking it up fails otherwise than by absence. A
// plain file of that name (a Linux source may hold one) says the opposite.
Ability probe_dos_devices(const std::string& dir) {
#ifdef _WIN32
  (void)dir;
  return true;
#else
  struct stat st;
  const int err = lstat_errno(join(dir, "con"), &st);
  // Only a character device of that name counts as the device. With no entry at all, lstat reports
  // ENOENT and the answer below is false; another error, such as one for a name the system
  // refuses, gives true.
  if (err == 0) return S_ISCHR(st.st_mode);
  return err != ENOENT;
#endif
}

// --- read-only probing -------------------------------------------------------------------

// The root's sorted listing, read once for the read-only probes that look at its names.
struct RootListing {
  std::string root;
  std::vector<std::string> names;
  bool holds(const std::string& name) const { return std::binary_search(names.begin(), names.end(), name); }
};

// The first regular file in sorted depth-first order, or none.
std::optional<std::string> first_regular_file(const std::string& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const std::string p = join(dir, name);
    struct stat st;
    // An entry that cannot be examined is passed over and the search continues with the next name.
    // A symbolic link is neither a regular file nor a directory to lstat, so it is skipped too.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) return p;
    if (S_ISDIR(st.st_mode))
      if (auto found = first_regular_file(p, sorted_listing(p))) return found;
  }
  return std::nullopt;
}

Ability probe_resource_forks_readonly(const RootListing& listing) {
  const auto file = first_regular_file(listing.root, listing.names);
  if (!file) return false;
  // Opening the fork of one existing file for reading decides the matter, as nothing may be
  // created here. A tree without regular files gives no evidence and is answered with false.
  const int fd = ::open(resource_fork_path(*file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The first entry, depth-first in sorted order, whose name has an ASCII letter: its
// directory and name.
std::optional<std::pair<std::string, std::string>> find_letter_name(const std::string& dir,
                                                                    const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // The name itself is tested before its directory is entered, so for "12/ab" the search goes
    // into "12" and returns that directory with "ab", while for "Ab/c" it returns the root with
    // "Ab".
    if (swap_ascii_case(name) != name) return std::make_pair(dir, name);
    const std::string p = join(dir, name);
    if (is_dir(p))
      if (auto found = find_letter_name(p, sorted_listing(p))) return found;
  }
  return std::nullopt;
}

Ability probe_case_sensitivity_readonly(const RootListing& listing) {
  const auto found = find_letter_name(listing.root, listing.names);
  if (!found) {
    Log("Could not determine case sensitivity of source directory " + to_str(listing.root) +
            " because we can't find any files with letters in them. It will be treated as case sensitive: "
            "unnecessary but harmless quoting of capital letters might happen if the target repository is case "
            "insensitive",
        log_level::NOTE);
    return true;
  }
  const std::string& dir = found->first;
  const std::string swapped = swap_ascii_case(found->second);
  // If both spellings are listed they are two entries, which proves case sensitivity. This has to
  // come before the lookup below, which would succeed in that case and suggest the opposite. The
  // root's listing is reused; a deeper directory is read again.
  if (dir == listing.root ? listing.holds(swapped) : [&] {
        const auto names = sorted_listing(dir);
        return std::binary_search(names.begin(), names.end(), swapped);
      }())
    return true;
  // With "Foo" listed and "fOO" not, a successful lookup of "fOO" must have found "Foo", so case
  // is ignored and the answer is false.
  return !exists(join(dir, swapped));
}

// In listing order, the first entry that tells decides: a name ending in "." or " " (such
// names are kept: off), a name whose "name." is listed too (off), a name whose "name." can
// be looked up without being listed (the period is ignored: on). Only the first entry is
// looked up: a file system that ignores trailing periods shows it there already, and one
// that keeps them never answers such a lookup, so the other lookups cannot change the
// outcome and would cost one system call per entry of a large directory.
Ability probe_trailing_readonly(const RootListing& listing) {
  bool looked_up = false;
  for (const auto& name : listing.names) {
    if (name.back() == '.' || name.back() == ' ') return false;
    // Has to precede the lookup: a listed "a." beside "a" is a file of its own, and finding it
    // would otherwise be taken for an ignored period.
    if (listing.holds(name + ".")) return false;
    if (!looked_up) {
      looked_up = true;
      if (exists(join(listing.root, name + "."))) return true;
    }
  }
  Log("Could not determine if source directory " + to_str(listing.root) +
          " permits trailing spaces or periods in filenames because we can't find any files with trailing "
          "dot/period. It will be treated as permitting such files, but none will exist if it doesn't, so it "
          "doesn't really matter and is harmless",
      log_level::INFO);
  return false;
}

FSAbilities probe_read_only(const std::string& root) {
  FSAbilities a;
  a.root = root;
  a.writable = false;
  a.eas = probe_eas(root, WriteTest::no);
  a.acls = probe_acls(root);
  a.win_acls = probe_win_acls(root);
  // Read after the three calls above, which need no names, and then shared by the probes that do,
  // so a large root directory is listed once for them.
  const RootListing listing{root, sorted_listing(root)};
  struct stat st;
  // The root may be a single file. It has no listing to search then, so its own resource fork is
  // tried instead.
  if (::lstat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const int fd = ::open(resource_fork_path(root).c_str(), O_RDONLY | O_CLOEXEC);
    a.resource_forks = fd >= 0;
    if (fd >= 0) ::close(fd);
  } else {
    a.resource_forks = probe_resource_forks_readonly(listing);
  }
  a.carbonfile = false;
  a.case_sensitive = probe_case_sensitivity_readonly(listing);
  a.escape_dos_devices = probe_dos_devices(root);
  a.escape_trailing_spaces = probe_trailing_readonly(listing);
  return a;
}

// --- read-write probing ------------------------------------------------------------------

// Removes path and, for a directory, everything in it; answers 0 or the first errno.
int remove_tree(const std::string& path) {
  struct stat st;
  // Something already gone counts as removed. lstat keeps a symbolic link from being followed, so
  // the link is unlinked and its target left alone.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return unlink_errno(path);
  int first = 0;
  // The names are collected in full before the first removal. A failure does not stop the loop: as
  // much as possible is removed, and the first error is kept because the later rmdir failure would
  // merely follow from it.
  for (const auto& name : sorted_listing(path))
    if (const int err = remove_tree(join(path, name)); err && !first) first = err;
  if (::rmdir(path.c_str()) != 0 && !first) first = errno;
  return first;
}

// Removes the temporary directory with everything in it, whatever way the probing ends.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string dir) : dir_(std::move(dir)) {}
  ~TempDirGuard() {
    // A failed removal is only logged, since the probing has its results by then and a destructor
    // should not throw.
    if (const int err = remove_tree(dir_))
      Log("Could not remove the file system test directory " + to_str(dir_) + ": " + error_text(err),
          log_level::WARNING);
  }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

 private:
  std::string dir_;
};

// Runs the probes one after another in a single directory. Some leave files behind for
// TempDirGuard to remove, so a probe may only reuse a name that the former user has deleted, as
// ownership and trailing_spaces do with "foo".
class ReadWriteProbe {
 public:
  // Probes in dir, a fresh directory under root; messages name root.
  ReadWriteProbe(std::string root, std::string dir) : root_(std::move(root)), dir_(std::move(dir)) {}

  // The hook is called before each probe, with the step's name and the directory. Step names are
  // not always field names: "win_reserved" stands for win_reserved_filenames, for instance.
  void run(FSAbilities& a) {
    step("extended_filenames");
    a.extended_filenames = extended_filenames();
    step("win_reserved");
    a.win_reserved_filenames = win_reserved();
    step("case_sensitivity");
    a.case_sensitive = case_sensitivity();
    step("ownership");
    a.ownership = ownership();
    step("hardlinks");
    a.hardlinks = hardlinks();
    step("fsync_dirs");
    a.fsync_dirs = fsync_dirs();
    step("eas");
    a.eas = probe_eas(dir_, WriteTest::yes);
    step("acls");
    a.acls = probe_acls(dir_);
    step("win_acls");
    a.win_acls = probe_win_acls(dir_);
    step("dir_inc_perms");
    a.dir_inc_perms = dir_inc_perms();
    step("resource_forks");
    a.resource_forks = resource_forks();
    a.carbonfile = false;
    step("high_perms");
    a.high_perms = high_perms();
    step("symlink_perms");
    a.symlink_perms = symlink_perms();
    step("dos_devices");
    a.escape_dos_devices = probe_dos_devices(dir_);
    step("trailing_spaces");
    a.escape_trailing_spaces = trailing_spaces();
  }

 private:
  void step(const char* name) {
    if (step_hook()) step_hook()(name, dir_);
  }
  std::string at(const std::string& name) const { return join(dir_, name); }

  bool extended_filenames() {
    // An ordinary name is tried first. If even that fails, the trouble lies with the directory and
    // not with unusual characters, so it is treated as fatal instead of being reported as a
    // missing ability.
    const std::string normal = at("5-_ a.snapshot.gz");
    int err = touch(normal);
    if (!err) err = unlink_errno(normal);
    if (err)
      log_fatal("File with normal name '" + to_str(normal) + "' couldn't be created, and failed with exception '" +
                error_text(err) + "'.");
    const std::string ext = at("uni\xC3\xA1\xC2\x84\xC2\x89");
    if (touch(ext) != 0) {
      // The file may have been created although the call reported a failure, so it is looked for
      // and removed.
      if (exists(ext)) ::unlink(ext.c_str());
      return false;
    }
    if (unlink_errno(ext) != 0)
      log_fatal("Could not delete extended filenames test file " + to_str(ext) +
                ". If you are using a CIFS share, please see the FAQ entry about characters being transformed to a "
                "'?'");
    return true;
  }

  bool win_reserved() {
    const std::string name = at(":\\\"");
    // Here true means a restriction: the name, made of a colon, a backslash and a double quote,
    // could not be created, or could be created but not deleted again.
    if (touch(name) != 0) {
      if (exists(name)) ::unlink(name.c_str());
      return true;
    }
    return unlink_errno(name) != 0;
  }

  bool case_sensitivity() {
    const std::string upper = at("A"), lower = at("a");
    if (const int err = touch(upper))
      log_fatal("File with normal name '" + to_str(upper) + "' couldn't be created, and failed with exception '" +
                error_text(err) + "'.");
    // Only "A" was created, so finding "a" means that case is ignored. Deleting "a" must then
    // remove "A" as well; if "A" is still visible, the deletion was not registered and the probing
    // cannot go on.
    if (exists(lower)) {
      ::unlink(lower.c_str());
      if (exists(upper))
        log_fatal("We're sorry but the target file system at path '" + to_str(root_) +
                  "' isn't deemed reliable enough for a backup. It takes too long or doesn't register case "
                  "insensitive deletion of files.");
      return false;
    }
    ::unlink(upper.c_str());
    return true;
  }

  bool ownership() {
    const std::string foo = at("foo");
    bool ok = touch(foo) == 0;
    struct stat st;
    if (ok) ok = ::lstat(foo.c_str(), &st) == 0;
    // Derives ids from the current ones: for a file owned by 0 this asks for 0 / 2 + 1 = 1, a real
    // change, and the next call sets 0 again. A process without the right to give files away fails
    // here and gets false.
    if (ok) ok = ::chown(foo.c_str(), st.st_uid / 2 + 1, st.st_gid / 2 + 1) == 0;
    if (ok) ok = ::chown(foo.c_str(), 0, 0) == 0;
    ::unlink(foo.c_str());
    return ok;
  }

  Ability hardlinks() {
    if (globals().preserve_hardlinks == 0) {
      Log("Hard linking test skipped as tarnwick was started with --no-hard-links option", log_level::INFO);
      return std::nullopt;
    }
    const std::string f1 = at("hardlinked_file1"), hl = at("hl"), f2 = join(hl, "hardlinked_file2");
    // The link is placed in a subdirectory, so linking across directories is tested too. Each call
    // runs only if the ones before it succeeded.
    bool ok = touch(f1) == 0 && ::mkdir(hl.c_str(), 0700) == 0 && ::link(f1.c_str(), f2.c_str()) == 0;
    struct stat s1, s2;
    // Equal inode numbers show that both names lead to the same file; a link call that quietly
    // made a copy would be found out here.
    if (ok) ok = ::lstat(f1.c_str(), &s1) == 0 && ::lstat(f2.c_str(), &s2) == 0 && s1.st_ino == s2.st_ino;
    if (!ok)
      Log("Hard linking not supported by filesystem at path " + to_str(root_) + ", hard links will be copied instead",
          log_level::NOTE);
    return ok;
  }

  bool fsync_dirs() {
    // A directory can only be opened for reading, which is enough for fsync.
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok)
      Log("Directories on file system at path " + to_str(root_) + " are not fsyncable. Assuming it's unnecessary.",
          log_level::INFO);
    return ok;
  }

  // chmod, and on a system that refuses the sticky bit on plain files (EFTYPE) once more
  // without it, as path records do.
  static int chmod_file(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) == 0) return 0;
#ifdef EFTYPE
    if (errno == EFTYPE) {
      Log("Unable to set permissions of path " + to_str(path) + " - trying again without sticky bit", 4);
      // The mask clears just the sticky bit: 07777 becomes 06777. dir_inc_perms accepts that value
      // as well, so this fallback does not count as a missing ability there.
      if (::chmod(path.c_str(), mode & 06777) == 0) return 0;
    }
#endif
    return errno;
  }

  bool dir_inc_perms() {
    const std::string p = at("dir_inc_check");
    if (touch(p) != 0 || chmod_file(p, 07777) != 0) {
      ::unlink(p.c_str());
      return false;
    }
    struct stat st;
    // The mode is read back because chmod may succeed while the file system drops bits. A result
    // of 0777, for example, gives false.
    const bool ok = ::lstat(p.c_str(), &st) == 0 && ((st.st_mode & 07777) == 07777 || (st.st_mode & 07777) == 06777);
    ::unlink(p.c_str());
    return ok;
  }

  bool resource_forks() {
    static const std::string text = "test string---this should end up in resource fork";
    const std::string file = at("regfile");
    bool ok = touch(file) == 0;
    const std::string fork = resource_fork_path(file);
    if (ok) {
      // No O_CREAT: the fork must already be reachable under the new file. Elsewhere the path
      // leads through a plain file as if it were a directory, and the open fails.
      const int fd = ::open(fork.c_str(), O_WRONLY | O_CLOEXEC);
      ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      // close stands on the left of && so that it runs even after a failed write, and its own
      // failure also clears ok.
      if (fd >= 0) ok = (::close(fd) == 0) && ok;
    }
    if (ok) {
      const int fd = ::open(fork.c_str(), O_RDONLY | O_CLOEXEC);
      // One byte longer than the text, so extra data in the fork shows up as a longer result and
      // fails the comparison.
      std::string back(text.size() + 1, '\0');
      const ssize_t n = fd >= 0 ? ::read(fd, back.data(), back.size()) : -1;
      if (fd >= 0) ::close(fd);
      ok = n >= 0 && back.substr(0, static_cast<std::size_t>(n)) == text;
    }
    ::unlink(file.c_str());
    return ok;
  }

  bool high_perms() {
    bool ok = true;
    for (const char* name : {"high_perms_file", "high_perms_dir"}) {
      const std::string p = at(name);
      // Tries the three high bits alone and then together with all the others. After a failure the
      // remaining name is not created, and unlinking it below simply fails without effect.
      if (ok) ok = touch(p) == 0 && ::chmod(p.c_str(), 07000) == 0 && ::chmod(p.c_str(), 07777) == 0;
    }
    ::unlink(at("high_perms_file").c_str());
    ::unlink(at("high_perms_dir").c_str());
    return ok;
  }

  bool symlink_perms() {
    const std::string target = at("symlinked_file1"), link = at("symlinked_file2");
    // The result is not checked, because a symbolic link can be made without an existing target.
    touch(target);
    bool ok = ::symlink(target.c_str(), link.c_str()) == 0;
    if (ok) {
      struct stat st;
      // Looks at the mode of the link itself, which lstat delivers. Only exactly 0700 gives true;
      // a system that shows links as 0777 gives false.
      ok = ::lstat(link.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700;
      ::unlink(link.c_str());
    }
    ::unlink(target.c_str());
    return ok;
  }

  bool trailing_spaces() {
    const std::string foo = at("foo"), foo_dot = at("foo.");
    // Checked before anything is created. If "foo." were there already, its presence after
    // creating "foo" would say nothing about dropped periods.
    if (exists(foo_dot))
      log_fatal("Test file '" + to_str(foo_dot) +
                "' already exists where it shouldn't, something is very wrong with your file system");
    touch(foo);
    if (!exists(foo))
      log_fatal("Test file '" + to_str(foo) +
                "' doesn't exist even though it's been created, something is very wrong with your file system");
    bool escape;
    if (exists(foo_dot)) {
      escape = true;  // the trailing period is dropped
    } else if (touch(foo_dot) != 0) {
      escape = true;
    } else {
      // Creation was reported as successful, but only a file that can be found under its full name
      // shows that the period was kept.
      escape = !exists(foo_dot);
      ::unlink(foo_dot.c_str());
    }
    ::unlink(foo.c_str());
    return escape;
  }

  std::string root_;
  std::string dir_;
};

FSAbilities probe_read_write(const std::string& root) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted as root. When it fails, the
  // root is created together with its missing parents.
  if (::stat(root.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      throw InternalError("Cannot probe " + to_str(root) + " read-write: it exists but is not a directory");
  } else {
    RPath(nullptr, root, {}, AttributeDict{}).makedirs();
  }
  AttributeDict dir_attrs;
  dir_attrs.type = FileType::dir;  // known from the stat above or the creation
  RPath temp = RPath(nullptr, root, {}, dir_attrs).get_temp_rpath();
  temp.mkdir();
  // Set up right after mkdir, so the directory is removed on a normal return and also when a probe
  // throws.
  TempDirGuard guard(temp.path);

  FSAbilities a;
  a.root = root;
  a.writable = true;
  ReadWriteProbe(root, temp.path).run(a);
  return a;
}

// Being marked noreturn, it lets from_value use a pointer right after the check that rejects null.
[[noreturn]] void bad_record(const std::string& what) { throw ValueTypeError("FSAbilities record: " + what); }

}  // namespace

FSAbilities FSAbilities::probe(const std::string& root, ProbeMode mode) {
  return mode == ProbeMode::read_write ? probe_read_write(root) : probe_read_only(root);
}

std::string FSAbilities::report() const {
  const std::string dashes(65, '-');
  std::string out = dashes + "\n";
  out += writable ? "Detected abilities for read/write file system" : "Detected abilities for read-only file system";
  const std::size_t first = writable ? 0 : READ_WRITE_ONLY;
  for (std::size_t i = first; i < std::size(FIELDS); ++i) {
    std::string desc = FIELDS[i].description;
    // Shorter descriptions are padded to 45 characters to line up the results; a longer one would
    // be kept whole and push its result to the right.
    if (desc.size() < 45) desc.resize(45, ' ');
    const Ability& v = this->*FIELDS[i].member;
    out += "\n  " + desc + (!v ? "N/A" : *v ? "On" : "Off");
  }
  return out + "\n" + dashes;
}

Value FSAbilities::to_value() const {
  Record r{"FSAbilities", {}};
  r.fields.emplace_back("root", Value::bytes(root));
  r.fields.emplace_back("writable", Value(writable));
  for (const auto& f : FIELDS) {
    const Ability& v = this->*f.member;
    // An ability that was not tested is written as an empty value, not left out, because
    // from_value rejects a record in which a field is missing.
    r.fields.emplace_back(f.name, v ? Value(*v) : Value());
  }
  return Value(std::move(r));
}

FSAbilities FSAbilities::from_value(const Value& value) {
  // Expects what to_value writes: the tag, the root as bytes, the writable flag and an entry for
  // every row of FIELDS. Anything missing or of another type ends in a ValueTypeError naming the
  // part.
  if (!value.is<Record>() || value.get<Record>().tag != "FSAbilities") bad_record("not a record: " + value.display());
  const Record& r = value.get<Record>();
  FSAbilities a;
  const Value* root = r.find("root");
  if (!root || !root->is<Bytes>()) bad_record("bad root");
  a.root = root->get<Bytes>().data;
  const Value* writable = r.find("writable");
  if (!writable || !writable->is<bool>()) bad_record("bad writable");
  a.writable = writable->get<bool>();
  for (const auto& f : FIELDS) {
    const Value* v = r.find(f.name);
    if (!v || !(v->is_none() || v->is<bool>())) bad_record(std::string("bad field ") + f.name);
    // Keeps the three states apart: an empty value becomes an unset ability, which report shows as
    // "N/A", and not false, shown as "Off".
    a.*f.member = v->is_none() ? Ability() : Ability(v->get<bool>());
  }
  return a;
}

// Replaces the hook for the whole process; passing an empty one turns the calls off again.
void detail::set_probe_step_hook(ProbeStepHook hook) { step_hook() = std::move(hook); }

}  // namespace vantrel::engine::fs
