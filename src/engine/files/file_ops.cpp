// The routed file operations and the module-level operations they serve, and their
// registration for requests from another engine process.
#include <dirent.h>
#include <fcntl.h>

#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/core/confined.h"
#include "engine/core/errorlog.h"
#include "engine/core/globals.h"
#include "engine/core/remote_ops.h"
#include "engine/files/entry_look_ahead.h"
#include "engine/files/robust.h"
#include "engine/files/rpath.h"
#include "engine/files/rpath_internal.h"
#include "engine/utils/safe_text.h"
#include "engine/utils/users.h"

// The device-number macros of libc, as functions.
#include <sys/sysmacros.h>
namespace {
// sys/sysmacros.h defines major and minor as macros. Wrapping them in functions keeps them usable
// below, while the #undef lines that follow stop the macros from rewriting any later identifier of
// the same name.
std::int64_t dev_major(dev_t d) { return static_cast<std::int64_t>(major(d)); }
std::int64_t dev_minor(dev_t d) { return static_cast<std::int64_t>(minor(d)); }
}  // namespace
#undef makedev
#undef major
#undef minor

namespace vantrel::engine {

using detail::conn_text;
using detail::is_local_connection;
using detail::octal;
using detail::throw_os_error;
namespace ops = detail::ops;
using utils::to_str;

namespace {

// --- routing ----------------------------------------------------------------------------------

// The user id of this process, as recorded in the settings.
std::int64_t process_uid() { return globals().process_uid; }

inline Value remote_arg(const std::string& s) { return Value::bytes(s); }
inline Value remote_arg(std::int64_t i) { return Value(i); }
inline Value remote_arg(std::uint32_t i) { return Value(static_cast<std::int64_t>(i)); }
// Sent as a signed number of the same width; the operation registered as os.mknod casts the device
// number back, so a value above the signed range survives the round trip.
inline Value remote_arg(std::uint64_t i) { return Value(static_cast<std::int64_t>(i)); }
// A string literal passed to route would land here, since pointer to bool is a built-in conversion
// and is preferred over building a std::string. Literals must be wrapped in std::string by the
// caller, as process_groups does.
inline Value remote_arg(bool b) { return Value(b); }
inline Value remote_arg(const RPath& rp) { return rp.to_value(); }

// Runs local() when c is this process, else name on c with args; answers local()'s type.
template <typename F, typename... A>
auto route(const Connection* c, const char* name, F&& local, const A&... args) {
  using R = decltype(local());
  // The arguments in args play no part here: the lambda has captured what it needs. They matter
  // solely when the call crosses a connection.
  if (is_local_connection(c)) return local();
  // The operations take the connection as const, so the const is cast away for reval. For a void
  // operation the result is dropped, but an exception from reval still reaches the caller.
  Item result = const_cast<Connection*>(c)->reval(name, {Item(remote_arg(args))...});
  if constexpr (!std::is_void_v<R>) {
    if (!result.is_value()) throw InternalError(std::string("Operation ") + name + " answered " + result.display());
    return detail::unpack_value<R>(result.value, result, name, 0);
  }
}

// For operations that cannot cross a connection (they hand back what only the owner holds).
template <typename F>
auto route_local(const Connection* c, const char* name, F&& local) {
  // Mode for mode this is reached by open for anything but a remote read, so opening a file for
  // writing over a connection ends in this InternalError.
  if (!is_local_connection(c))
    throw InternalError(std::string("Remote operation ") + name + " over " + conn_text(c) + " is not available");
  return local();
}

// throw_os_error is given no error number and takes it from errno, so the system call has to be
// the argument itself, with nothing in between that could change errno.
void check(int rc, const std::string& path, const std::string& path2 = {}) {
  if (rc != 0) throw_os_error(path, path2);
}

// Removes the entry name of directory dirfd and everything below it, without following
// symbolic links. Directories that may not be read or written are opened up first.
void remove_tree_at(int dirfd, const char* name, const std::string& display) {
  // Tried first without looking at the type: files, links, fifos and sockets are gone after this
  // one call. A directory is refused with EISDIR on Linux and EPERM on systems that follow POSIX,
  // and just those two errors lead on to the descent.
  if (::unlinkat(dirfd, name, 0) == 0) return;
  if (errno != EISDIR && errno != EPERM) throw_os_error(display);
  // O_NOFOLLOW with O_DIRECTORY makes the open fail if the name has become a symbolic link since
  // the unlink attempt, instead of descending into the link's target.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    ::fchmodat(dirfd, name, 0700, AT_SYMLINK_NOFOLLOW);
    // The result of the fchmodat is not looked at, because this second open shows whether it
    // helped.
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) throw_os_error(display);
  struct stat st;
  // Being able to open the directory is not enough: removing its entries needs write and search
  // permission too. A mode of 0555, for example, becomes 0755 before the entries are touched.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) ::fchmod(fd, st.st_mode | 0700);
  // From here on the stream owns fd, and closedir closes it. Closing fd directly is right solely
  // when fdopendir has failed.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    throw_os_error(display);
  }
  // The names are gathered in full before the first removal, so readdir does not run over a
  // directory that is changing under it.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    // Skips exactly "." and "..". Names such as ".a" or "..a" fail the test for the closing NUL
    // and are kept.
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    names.emplace_back(e->d_name);
  }
  try {
    // The recursion works relative to the open stream's descriptor, so one descriptor stays open
    // per level of depth. The display path is built up for error messages alone.
    for (const auto& n : names) remove_tree_at(::dirfd(dir), n.c_str(), display + "/" + n);
  } catch (...) {
    ::closedir(dir);
    throw;
  }
  ::closedir(dir);
  // The directory should be empty now. If an entry was added after the listing, this fails and the
  // error is thrown.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) throw_os_error(display);
}

// Reads the basic attributes of name (relative to the directory dirfd, or AT_FDCWD) into d
// from st, its lstat; path names the file in errors.
void file_dict_from_stat(int dirfd, const char* name, const std::string& path, const struct stat& st,
                         AttributeDict& d);

// Reads the basic attributes of name (relative to the directory dirfd, or AT_FDCWD) into d,
// which is reset first; path names the file in errors.
void fill_file_dict_at(int dirfd, const char* name, const std::string& path, AttributeDict& d) {
  d = AttributeDict{};
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // These errors count as "no such entry": d stays the freshly reset record and the caller gets
    // no exception. Anything else, such as EIO, is thrown.
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return;
    throw_os_error(path);
  }
  file_dict_from_stat(dirfd, name, path, st, d);
}

void file_dict_from_stat(int dirfd, const char* name, const std::string& path, const struct stat& st,
                         AttributeDict& d) {
  const mode_t fmt = st.st_mode & S_IFMT;
  switch (fmt) {
    case S_IFREG: d.type = FileType::reg; break;
    case S_IFDIR: d.type = FileType::dir; break;
    case S_IFCHR:
    case S_IFBLK:
      d.type = FileType::dev;
      d.devnums = DevNums{fmt == S_IFCHR ? 'c' : 'b', dev_major(st.st_rdev), dev_minor(st.st_rdev)};
      break;
    case S_IFIFO: d.type = FileType::fifo; break;
    case S_IFSOCK: d.type = FileType::sock; break;
    case S_IFLNK: {
      d.type = FileType::sym;
      // One byte more than the length lstat gave, so that a complete answer leaves room: a target
      // of 6 bytes gets a buffer of 7. Some file systems, /proc among them, report a size of 0 for
      // links, hence the fixed start of 256.
      std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
      for (;;) {
        const ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
        if (n < 0) throw_os_error(path);
        // readlinkat cuts a long target short without an error, so a completely filled buffer may
        // hold part of it. An answer counts as whole when at least one byte was left over;
        // otherwise the buffer doubles and the link is read again, which also covers a link
        // replaced by a longer one since the lstat.
        if (static_cast<std::size_t>(n) < target.size()) {
          target.resize(static_cast<std::size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      d.linkname = NullableText(std::move(target));
      break;
    }
    default:
      throw UnknownFileTypeError("Unknown type of file " + to_str(path) + " (mode 0o" +
                                 octal(static_cast<std::uint32_t>(st.st_mode)) + ")");
  }
  d.size = static_cast<std::int64_t>(st.st_size);
  // The mask drops the file type but keeps set-user-id, set-group-id and sticky beside the nine
  // permission bits: 0104755 gives 04755.
  d.perms = static_cast<std::uint32_t>(st.st_mode & 07777);
  d.uid = static_cast<std::int64_t>(st.st_uid);
  d.gid = static_cast<std::int64_t>(st.st_gid);
  d.inode = static_cast<std::int64_t>(st.st_ino);
  d.devloc = static_cast<std::int64_t>(st.st_dev);
  d.nlink = static_cast<std::int64_t>(st.st_nlink);
  // Links and devices keep their times unset. For the other types whole seconds are stored and the
  // nanoseconds dropped, which matches what utime below writes back.
  if (d.type != FileType::sym && d.type != FileType::dev) {
    d.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    d.atime = static_cast<std::int64_t>(st.st_atim.tv_sec);
    d.ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  }
}

void fill_file_dict(const std::string& path, AttributeDict& d) {
  PathAt at;
  try {
    at = confined_at(path);
  } catch (const OSError& e) {
    // No way down to it without following a link: as absent as behind a file.
    const int err = e.error_number();
    if (err != ENOENT && err != ENOTDIR && err != ELOOP && err != EACCES) throw;
    // fill_file_dict_at, which normally does the reset, is not reached on this path; without this
    // line d would keep whatever an earlier use left in it.
    d = AttributeDict{};
    return;
  }
  fill_file_dict_at(at.dirfd, at.name.c_str(), path, d);
}

// Inside a confined tree a final link is never followed, whatever the call would do by name.
int nofollow_if(const PathAt& at) { return at.confined ? AT_SYMLINK_NOFOLLOW : 0; }

// fchmodat2(2), Linux 6.6: fchmodat that takes AT_SYMLINK_NOFOLLOW in one call. The C
// library's fchmodat emulates the flag with four (an O_PATH open, fstat, chmod through
// /proc/self/fd, close); it stays the way on older kernels (ENOSYS) and other systems.
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
constexpr long FCHMODAT2 = 452;
#else
// A negative number marks the call as absent and starts fchmodat2_missing as true, so chmod_at
// does not pass it to syscall.
constexpr long FCHMODAT2 = -1;
#endif
// Shared by all threads and changed in one direction, from false to true, the first time the
// kernel answers ENOSYS.
std::atomic<bool> fchmodat2_missing{FCHMODAT2 < 0};

// Without flags plain fchmodat does the whole job in one call, so fchmodat2 is tried just when a
// flag is given and the kernel is not known to lack it. Returns 0 or -1 with errno set, as
// fchmodat does, so the result can go straight to check.
int chmod_at(int dirfd, const char* name, mode_t mode, int flags) {
  if (flags != 0 && !fchmodat2_missing.load(std::memory_order_relaxed)) {
    const long rc = ::syscall(FCHMODAT2, dirfd, name, mode, flags);
    // Success and real failures such as EPERM or ENOENT end here with errno untouched. ENOSYS
    // alone falls through to the library's way.
    if (rc == 0 || errno != ENOSYS) return rc == 0 ? 0 : -1;
    // Relaxed order is enough because no other data depends on the flag. A thread that still sees
    // the old value makes one more failing call and then falls back as well.
    fchmodat2_missing.store(true, std::memory_order_relaxed);
  }
  return ::fchmodat(dirfd, name, mode, flags);
}

// Renames from to to when both are plain names in one confined directory (a temporary file
// taking its place), through that directory's one borrowed descriptor rather than two copies
// of it. False, with nothing done, for any other pair.
bool rename_in_one_directory(const std::string& from, const std::string& to) {
  const std::size_t from_slash = from.rfind('/'), to_slash = to.rfind('/');
  // A comparison of text, not of directories. "/a/b/tmp" and "/a/b/file" both have their last
  // slash at 4 and share "/a/b", so they go on; "/a/b/x" and "/a/c/x" differ before the slash. Two
  // spellings of one directory, as in "/a//b/x", are turned down and take the general way in
  // rename.
  if (from_slash == std::string::npos || from_slash != to_slash || from.compare(0, from_slash, to, 0, to_slash) != 0)
    return false;
  const std::string_view from_name = std::string_view(from).substr(from_slash + 1);
  const std::string_view to_name = std::string_view(to).substr(to_slash + 1);
  const auto plain = [](std::string_view n) { return !n.empty() && n != "." && n != ".."; };
  // An empty last part, "." or ".." does not name an entry of the directory before the slash, so
  // such paths are left to the general way.
  if (!plain(from_name) || !plain(to_name)) return false;
  const PathAt at = confined_at(from);
  // The descriptor serves for both names, which holds only if confined_at stopped at the directory
  // that directly contains from.
  if (!at.confined || at.name != from_name) return false;
  check(::renameat(at.dirfd, at.name.c_str(), at.dirfd, std::string(to_name).c_str()), from, to);
  return true;
}
}  // namespace

// --- the routed operations ------------------------------------------------------------------

namespace detail::ops {

// The pattern of the operations below: the lambda does the work in the process that owns the path,
// and the arguments after it are what route sends under the given name. Their order and types must
// match the lambda registered under that name in register_rpath_operations.
void chmod(const Connection* c, const std::string& p, std::uint32_t mode) {
  route(c, "os.chmod", [&] {
    const PathAt at = confined_at(p);
    check(chmod_at(at.dirfd, at.name.c_str(), mode, nofollow_if(at)), p);
  }, p, mode);
}
void chown(const Connection* c, const std::string& p, std::int64_t uid, std::int64_t gid) {
  route(c, "os.chown", [&] {
    const PathAt at = confined_at(p);
    // Follows a final link outside a confined tree, which is the difference from lchown. An id of
    // -1 turns into the all-ones value that fchownat takes as "leave this one unchanged".
    check(::fchownat(at.dirfd, at.name.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid), nofollow_if(at)), p);
  }, p, uid, gid);
}
void lchown(const Connection* c, const std::string& p, std::int64_t uid, std::int64_t gid) {
  route(c, "os.lchown", [&] {
    const PathAt at = confined_at(p);
    check(::fchownat(at.dirfd, at.name.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW), p);
  }, p, uid, gid);
}
void link(const Connection* c, const std::string& target, const std::string& p) {
  route(c, "os.link", [&] {
    // Two paths are in use at the same time, so each holds its own copy of its directory's
    // descriptor rather than borrowing one as the single-path operations do.
    const OwnedPathAt from(target);
    const OwnedPathAt to(p);
    // With flags 0 a target that is itself a symbolic link is not followed: the new name is a hard
    // link to the link.
    check(::linkat(from.dirfd(), from.name(), to.dirfd(), to.name(), 0), target, p);
  }, target, p);
}
namespace {
// Hands each name of directory p (not "." or "..") to each, reading it block by block.
void read_dir_names(const std::string& p, const std::function<void(std::string_view)>& each) {
  const PathAt at = confined_at(p);
  const int fd = ::openat(at.dirfd, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (at.confined ? O_NOFOLLOW : 0));
  if (fd < 0) throw_os_error(p);
  try {
    // The callback may throw as well as the reading, and read_dir_names_at leaves fd open, so it
    // is closed on both ways out.
    read_dir_names_at(fd, p, each);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}
}  // namespace

// Reads from the descriptor's current position to the end and leaves it there, so a second call on
// the same fd finds nothing unless it is rewound. The views given to the callback point into the
// block and are good just for the duration of that call. The caller keeps ownership of fd.
void read_dir_names_at(int fd, const std::string& p, const std::function<void(std::string_view)>& each) {
  // The entries straight from the system in blocks (no directory stream: it would look at
  // the descriptor twice more before the first read).
  alignas(dirent64) char block[32768];
  for (;;) {
    const ssize_t got = ::getdents64(fd, block, sizeof block);
    if (got < 0) {
      // Interrupted by a signal before anything was read: nothing is lost, so the same read is
      // simply repeated.
      if (errno == EINTR) continue;
      throw_os_error(p);
    }
    if (got == 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(block + at);
      // Records vary in length and d_reclen includes their padding, so it is the step to the next
      // one: lengths of 24 and 32 put the third record at 56. The inner loop ends when all got
      // bytes are used up.
      at += e->d_reclen;
      const char* n = e->d_name;
      if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) each(n);
    }
  }
}

std::vector<std::string> listdir(const Connection* c, const std::string& p) {
  return route(c, "os.listdir", [&] {
    std::vector<std::string> names;
    // The names are copied, since the views do not outlive the callback.
    read_dir_names(p, [&](std::string_view name) { names.emplace_back(name); });
    return names;
  }, p);
}

void listdir_each(const Connection* c, const std::string& p, const std::function<void(std::string_view)>& each) {
  if (!is_local_connection(c)) {
    // Over a connection the complete list arrives before the first name is handed on; locally the
    // names are passed on while the directory is still being read.
    for (const std::string& name : listdir(c, p)) each(name);
    return;
  }
  read_dir_names(p, each);
}

void mkdir(const Connection* c, const std::string& p) {
  route(c, "os.mkdir", [&] {
    const PathAt at = confined_at(p);
    // The mode is cut down by the process's umask, as it is for makedirs and mkfifo.
    check(::mkdirat(at.dirfd, at.name.c_str(), 0777), p);
  }, p);
}
void makedirs(const Connection* c, const std::string& p) {
  route(c, "os.makedirs", [&] {
    // Create each missing ancestor, then the directory itself (which must not exist).
    for (std::size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
      // The search starts at 1 to step over a leading slash. For "/a/b/c" the parts are "/a" and
      // "/a/b"; the full path is left to the mkdir after the loop.
      const std::string part = p.substr(0, pos);
      // Doubled slashes give a part that ends in a slash: "/a//b" yields "/a" and then "/a/",
      // which is skipped because it was dealt with one round earlier.
      if (part.empty() || part.back() == '/') continue;
      // An ancestor that exists already is fine, also when another process made it a moment ago.
      // The last mkdir has no such exception, so an existing p is an error.
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) throw_os_error(part);
    }
    check(::mkdir(p.c_str(), 0777), p);
  }, p);
}
void mkfifo(const Connection* c, const std::string& p) {
  route(c, "os.mkfifo", [&] {
    const PathAt at = confined_at(p);
    check(::mkfifoat(at.dirfd, at.name.c_str(), 0666), p);
  }, p);
}
void mknod(const Connection* c, const std::string& p, std::uint32_t mode, dev_t dev) {
  route(c, "os.mknod", [&] {
    const PathAt at = confined_at(p);
    check(::mknodat(at.dirfd, at.name.c_str(), mode, dev), p);
  }, p, mode, static_cast<std::uint64_t>(dev));
}
void unlink(const Connection* c, const std::string& p) {
  route(c, "os.unlink", [&] {
    const PathAt at = confined_at(p);
    // With flags 0 a directory is refused; rmdir passes AT_REMOVEDIR for those.
    check(::unlinkat(at.dirfd, at.name.c_str(), 0), p);
  }, p);
}
void rename(const Connection* c, const std::string& from, const std::string& to) {
  route(c, "os.rename", [&] {
    if (!rename_in_one_directory(from, to)) {
      const OwnedPathAt source(from);
      const OwnedPathAt dest(to);
      check(::renameat(source.dirfd(), source.name(), dest.dirfd(), dest.name()), from, to);
    }
    // Reached only after a successful rename, since check throws otherwise. Both paths may now
    // stand for something else, so forget_confined is told of each, whichever way the rename was
    // done.
    forget_confined(from);
    forget_confined(to);
  }, from, to);
}
void rmdir(const Connection* c, const std::string& p) {
  route(c, "os.rmdir", [&] {
    const PathAt at = confined_at(p);
    check(::unlinkat(at.dirfd, at.name.c_str(), AT_REMOVEDIR), p);
    forget_confined(p);
  }, p);
}
void symlink(const Connection* c, const std::string& target, const std::string& p) {
  route(c, "os.symlink", [&] {
    const PathAt at = confined_at(p);
    check(::symlinkat(target.c_str(), at.dirfd, at.name.c_str()), target, p);
  }, target, p);
}
void utime(const Connection* c, const std::string& p, std::int64_t atime, std::int64_t mtime) {
  route(c, "os.utime", [&] {
    // ts[0] is the access time and ts[1] the modification time, the order utimensat expects.
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = 0;
    const PathAt at = confined_at(p);
    check(::utimensat(at.dirfd, at.name.c_str(), ts, nofollow_if(at)), p);
  }, p, atime, mtime);
}

void rmtree(const Connection* c, const std::string& p) {
  route(c, "shutil.rmtree", [&] {
    {
      // The inner block ends the life of at, and with it the hold on the parent directory, before
      // forget_confined runs.
      const OwnedPathAt at(p);
      remove_tree_at(at.dirfd(), at.name(), p);
    }
    forget_confined(p);
  }, p);
}

std::int64_t getuid(const Connection* c) {
  // Answers the id recorded in the settings of the process that owns the connection, without
  // asking the system.
  return route(c, "os.getuid", [] { return process_uid(); });
}

std::vector<std::int64_t> process_groups(const Connection* c) {
  // The std::string is needed: a bare literal would pick the bool overload of remote_arg and send
  // true instead of the name.
  return route(c, "Globals.get", [] { return globals().process_groups; }, std::string("process_groups"));
}

void setdata_local(const Connection* c, RPath& rp) {
  if (is_local_connection(c)) return vantrel::engine::setdata_local(rp);
  // The owner fills in what only it can see (names of owners, extra attributes).
  rp.data = AttributeDict::from_value(route(c, "rpath.setdata_local", [] { return Value(); }, rp));
}
void make_socket_local(const Connection* c, RPath& rp) {
  route(c, "rpath.make_socket_local", [&] { vantrel::engine::make_socket_local(rp); }, rp);
}
std::unique_ptr<File> open(const Connection* c, const RPath& rp, std::string_view mode, Compression compression) {
  // Just these two modes can cross a connection. Any other mode falls through to route_local,
  // which runs it here or throws.
  const bool reading = mode == "r" || mode == "rb";
  if (reading && !is_local_connection(c)) {
    // The owner opens the file and hands back a proxy that reads it over the connection.
    const char* name = compression == Compression::gzip ? "rpath.gzip_open_local_read" : "rpath.open_local_read";
    Item result = const_cast<Connection*>(c)->reval(name, {Item(rp.to_value())});
    // A file comes back in the result's file member, not as a value, which is why this goes to
    // reval directly instead of through route.
    if (!result.file) throw InternalError(std::string("Operation ") + name + " answered " + result.display());
    return std::make_unique<SharedFile>(std::move(result.file));
  }
  return route_local(c, "open", [&]() -> std::unique_ptr<File> {
    if (compression == Compression::gzip) return GzipFile::open(rp.path, mode);
    return PosixFile::open(rp.path, mode);
  });
}
CloseValue copy_reg_file(const Connection* c, const RPath& rpin, const RPath& rpout, Compression compression) {
  return route(c, "rpath.copy_reg_file", [&] {
    RPath in = rpin, out = rpout;
    // The compression crosses a connection as a bool and the registered operation turns it back
    // with compression_of, so a further kind of compression would need a change on both sides.
    return vantrel::engine::copy_reg_file(in, out, compression);
  }, rpin, rpout, compression == Compression::gzip);
}
void fsync_local(const Connection* c, RPath& rp) {
  route(c, "rpath.RPath.fsync_local", [&] { rp.fsync_local(); }, rp);
}

void make_file_dict(const Connection* c, const std::string& p, AttributeDict& out) {
  if (is_local_connection(c)) return fill_file_dict(p, out);
  out = AttributeDict::from_value(route(c, "rpath.make_file_dict", [] { return Value(); }, p));
}

}  // namespace detail::ops

// --- module-level operations -----------------------------------------------------------------

RPath local_entry_at(const RPath& dir, int dirfd, std::string_view name, const EntryLookup* looked_up) {
  Index idx;
  // Room for one more is reserved before the copy, so that copying the parent's index and adding
  // the name need not allocate twice.
  idx.reserve(dir.index.size() + 1);
  idx = dir.index;
  idx.emplace_back(name);
  RPath rp(dir.conn, detail::base_of(dir), std::move(idx), AttributeDict{});
  // Nothing was read ahead, so the entry is looked up here relative to dirfd. An entry that is
  // gone returns with its empty record and without the owner names and extra attributes.
  if (!looked_up) {
    fill_file_dict_at(dirfd, rp.index.back().c_str(), rp.path, rp.data);
    if (rp.data.exists()) setdata_local(rp);
    return rp;
  }
  if (const int err = looked_up->stat_error) {
    // The same three errors that fill_file_dict_at treats as absence, so an entry gives the same
    // result whether or not it was read ahead.
    if (err == ENOENT || err == ENOTDIR || err == EACCES) return rp;
    // The error happened earlier, on another thread, and errno belongs to each thread; it is put
    // back here because throw_os_error reads it.
    errno = err;
    throw_os_error(rp.path);
  }
  // Saves the lstat, but the target of a symbolic link is not part of the answers read ahead and
  // is still read here through dirfd.
  file_dict_from_stat(dirfd, rp.index.back().c_str(), rp.path, looked_up->st, rp.data);
  // The names read ahead serve unless the owner-read bit is lent for the reading (they were
  // read without it).
  const bool lends_read = !is_super_user() && !rp.issym() && !rp.readable() && rp.isowner();
  if (looked_up->ea_error < 0 || lends_read) {
    setdata_local(rp);
  } else {
    // The offer stands until the end of this block, so code that setdata_local calls on this
    // thread can find the names through for_path. A failed listing is offered too, with its errno
    // in ea_error.
    const EaNamesOffer offer(rp.path, looked_up->ea_names, looked_up->ea_error);
    setdata_local(rp);
  }
  return rp;
}

namespace {
// The innermost offer of this thread. Offers chain through previous_, and other threads do not see
// them.
thread_local const EaNamesOffer* current_ea_names_offer = nullptr;
}  // namespace

EaNamesOffer::EaNamesOffer(const std::string& path, const std::string& names, int error)
    : path_(path), names_(names), error_(error), previous_(current_ea_names_offer) {
  current_ea_names_offer = this;
}

// Puts back the offer that was current at construction, so offers must end in the reverse order of
// their creation, as objects in nested scopes do.
EaNamesOffer::~EaNamesOffer() { current_ea_names_offer = previous_; }

const EaNamesOffer* EaNamesOffer::for_path(const std::string& path) {
  // Goes from the innermost offer outwards: if two are for the same path the newer one wins, and
  // offers for other paths are passed over.
  for (const EaNamesOffer* o = current_ea_names_offer; o; o = o->previous_)
    if (o->path_ == path) return o;
  return nullptr;
}

AttributeDict make_file_dict(const std::string& path) {
  AttributeDict d;
  fill_file_dict(path, d);
  return d;
}

void setdata_local(RPath& rp) {
  const Globals& g = globals();
  const PathRecordHooks& hooks = path_record_hooks();
  // Concerns a link owned by this process, not running as root, whose mode lacks the owner's read
  // bit: 0300 & 0400 is 0, while the usual 0777 of a Linux link passes. The record is emptied, so
  // the entry counts as absent, and the reason is logged.
  if (process_uid() != 0 && rp.issym() && rp.data.uid && *rp.data.uid == process_uid() && !(rp.getperms() & 0400)) {
    rp.data = AttributeDict{};
    report_file_error(ERROR_LOG_LIST_ERROR, to_str(rp.get_indexpath()), "[Errno n/a] Ignoring strange unreadable symlink");
    return;
  }
  // Must stay alive to the end of the function, because the attribute reads below rely on the
  // access it lends.
  const OwnerRead access(rp);
  if (rp.data.uid) rp.data.uname = utils::uid2uname(static_cast<uid_t>(*rp.data.uid));
  if (rp.data.gid) rp.data.gname = utils::gid2gname(static_cast<gid_t>(*rp.data.gid));
  // Needs both the setting and the hook: an unset setting counts as off, and a hook that was not
  // installed leaves the field as it is. The two lines below work the same way.
  if (g.eas_conn.value_or(false) && hooks.read_ea) rp.data.ea = hooks.read_ea(rp);
  if (g.acls_conn.value_or(false) && hooks.read_acl) rp.data.acl = hooks.read_acl(rp);
  if (g.win_acls_conn.value_or(false) && hooks.read_win_acl) rp.data.win_acl = hooks.read_win_acl(rp);
  if (rp.isreg()) {
    if (g.resource_forks_conn.value_or(false)) rp.get_resource_fork();
    if (g.carbonfile_conn.value_or(false)) {
      std::optional<CarbonFile> info;
      if (hooks.read_carbonfile) info = hooks.read_carbonfile(rp);
      // A missing hook and a hook that found nothing end up alike: a warning and a null pointer in
      // the record, with the entry itself kept.
      if (!info) {
        Log("Cannot read carbonfile information from path " + rp.str(), log_level::WARNING);
        rp.data.carbonfile = std::shared_ptr<const CarbonFile>();
      } else {
        rp.data.carbonfile = std::make_shared<const CarbonFile>(std::move(*info));
      }
    }
  }
}

void make_socket_local(RPath& rp) {
  if (!rp.is_local()) throw InternalError("Function works locally not over '" + conn_text(rp.conn) + "'.");
  // A socket node needs no listening socket: mknod makes one without the length limit of
  // socket addresses. Where the system refuses, bind a socket to the path instead.
  const PathAt at = confined_at(rp.path);
  if (::mknodat(at.dirfd, at.name.c_str(), S_IFSOCK | 0755, 0) == 0) return;
  // Kept because the code after this may change errno, and this is the error reported when binding
  // is no option.
  const int mknod_err = errno;
  sockaddr_un addr{};
  // Binding would not help if the name is taken, and bind takes a whole path rather than a
  // directory descriptor, so it is ruled out in a confined tree. The path must also be shorter
  // than sun_path to leave its closing NUL from the zeroed struct: with the 108 bytes of Linux, up
  // to 107.
  if (mknod_err == EEXIST || at.confined || rp.path.size() >= sizeof(addr.sun_path)) throw OSError(mknod_err, rp.path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, rp.path.data(), rp.path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os_error(rp.path);
  // The bind itself creates the socket node, which stays in the file system after the descriptor
  // is closed.
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw OSError(err, rp.path);
}

std::unique_ptr<File> open_local_read(const RPath& rp) {
  if (!rp.is_local()) throw InternalError("Function works locally not over '" + conn_text(rp.conn) + "'.");
  return PosixFile::open(rp.path, "rb");
}

std::unique_ptr<File> gzip_open_local_read(const RPath& rp) {
  if (!rp.is_local()) throw InternalError("Function works locally not over '" + conn_text(rp.conn) + "'.");
  return GzipFile::open(rp.path, "rb");
}

// --- serving the operations to another process --------------------------------------------

void register_rpath_operations(OperationRegistry& r) {
  using namespace access;
  using S = const std::string&;
  // The null connection stands for this process, so route runs the local lambda and a request is
  // not passed on again. Operations that change the file system are registered as WRITING, those
  // that read as PATH_LEVELS.
  register_operation(r, "os.chmod", WRITING, [](S p, std::uint32_t mode) { ops::chmod(nullptr, p, mode); });
  register_operation(r, "os.chown", WRITING, [](S p, std::int64_t uid, std::int64_t gid) { ops::chown(nullptr, p, uid, gid); });
  register_operation(r, "os.lchown", WRITING, [](S p, std::int64_t uid, std::int64_t gid) { ops::lchown(nullptr, p, uid, gid); });
  register_operation(r, "os.link", WRITING, [](S target, S p) { ops::link(nullptr, target, p); });
  register_operation(r, "os.listdir", PATH_LEVELS, [](S p) { return ops::listdir(nullptr, p); });
  register_operation(r, "os.mkdir", WRITING, [](S p) { ops::mkdir(nullptr, p); });
  register_operation(r, "os.makedirs", WRITING, [](S p) { ops::makedirs(nullptr, p); });
  register_operation(r, "os.mkfifo", WRITING, [](S p) { ops::mkfifo(nullptr, p); });
  register_operation(r, "os.mknod", WRITING, [](S p, std::uint32_t mode, std::int64_t dev) { ops::mknod(nullptr, p, mode, static_cast<dev_t>(dev)); });
  register_operation(r, "os.unlink", WRITING, [](S p) { ops::unlink(nullptr, p); });
  // A second name for the same operation; unlink above sends os.unlink.
  register_operation(r, "os.remove", WRITING, [](S p) { ops::unlink(nullptr, p); });
  register_operation(r, "os.rename", WRITING, [](S from, S to) { ops::rename(nullptr, from, to); });
  register_operation(r, "os.rmdir", WRITING, [](S p) { ops::rmdir(nullptr, p); });
  register_operation(r, "os.symlink", WRITING, [](S target, S p) { ops::symlink(nullptr, target, p); });
  register_operation(r, "os.utime", WRITING, [](S p, std::int64_t atime, std::int64_t mtime) { ops::utime(nullptr, p, atime, mtime); });
  register_operation(r, "shutil.rmtree", WRITING, [](S p) { ops::rmtree(nullptr, p); });
  register_operation(r, "os.getuid", PATH_LEVELS, [] { return ops::getuid(nullptr); });
  register_operation(r, "os.name", PATH_LEVELS, [] { return std::string("posix"); });
  register_operation(r, "rpath.make_file_dict", PATH_LEVELS, [](S p) {
    AttributeDict d;
    ops::make_file_dict(nullptr, p, d);
    return d;
  });
  register_operation(r, "rpath.setdata_local", PATH_LEVELS, [](RPath rp) {
    setdata_local(rp);
    // The RPath arrived as a copy, so its filled-in record has to be sent back; the calling side
    // puts it into its own RPath.
    return rp.data;
  });
  register_operation(r, "rpath.make_socket_local", WRITING, [](RPath rp) { make_socket_local(rp); });
  register_operation(r, "rpath.open_local_read", PATH_LEVELS, [](RPath rp) { return open_local_read(rp); });
  register_operation(r, "rpath.gzip_open_local_read", PATH_LEVELS, [](RPath rp) { return gzip_open_local_read(rp); });
  register_operation(r, "rpath.copy_reg_file", WRITING,
                     [](RPath rpin, RPath rpout, bool gzip) { return copy_reg_file(rpin, rpout, compression_of(gzip)); });
  register_operation(r, "rpath.RPath.fsync_local", WRITING, [](RPath rp) { rp.fsync_local(); });
}

}  // namespace vantrel::engine
