/*
 * Replaces files through POSIX calls: the constructor resolves links and opens a temporary file,
 * write() appends until all bytes are taken, and commit() syncs, closes and renames in that order.
 * An open fd_ means that writing is still possible; after a commit or a failure it is -1 and
 * further calls fail with EBADF. discard() is the cleanup shared by failures and the destructor.
 * Reading is separate and needs no such state.
 */
#include "client/core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace vantrel::core {

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a folder.
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name that no other writer (thread or process) picks at the same time.
std::string temp_name_for(const std::string& path) {
  // The counter separates the threads of one process and the pid separates processes; the random
  // part helps against a leftover of an earlier process with the same pid.
  static std::atomic<unsigned> counter{0};
  // One generator per thread, because a shared mt19937 would need a lock.
  thread_local std::mt19937 random{std::random_device{}()};
  const std::string folder = folder_of(path);
  return (folder == "/" ? "" : folder) + "/." + name_of(path) + ".tmp." + std::to_string(getpid()) + "." +
         std::to_string(counter++) + "." + std::to_string(random() % 1000000);
}

// The file that `path` finally names: symbolic links followed (relative ones against the
// link's folder), so that a save replaces the link's target and keeps the link. A link
// whose target does not exist yet gives that target; a loop of links is the system's error.
std::string resolve_links(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    // A failed lstat also ends the search: a missing file is a valid target, and other errors come
    // up again when the temporary file is opened.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (hops == 40) throw FileError(path, "write", ELOOP);
    // st_size is the length of the link's text, but some file systems, such as /proc, report 0 for
    // links, hence the fallback of 4096.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) throw FileError(path, "write", errno);
    target.resize(static_cast<size_t>(n));
    // A link /a/l with the text "b/c" becomes "/a/b/c", whatever the working directory is.
    if (target.empty() || target[0] != '/') {
      const std::string folder = folder_of(current);
      target = (folder == "/" ? "" : folder) + "/" + target;
    }
    current = target;
  }
}

void sync_folder(const std::string& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: some file systems refuse to sync a folder
  ::close(fd);
}

}  // namespace

FileError::FileError(const std::string& path, const std::string& action, int error_number)
    : std::runtime_error("cannot " + action + " '" + path + "': " + std::strerror(error_number)),
      path_(path),
      errno_(error_number) {}

AtomicFile::AtomicFile(std::string path) : path_(resolve_links(path)) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path_ = temp_name_for(path_);
    // O_EXCL refuses a name that exists already, so two writers never share a temporary file. Only
    // that refusal is worth another name; other errors end the loop at once.
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) throw FileError(path_, "write", errno);
  struct stat old {};
  // The mode given to open() is cut by the umask, so the old mode has to be set explicitly.
  if (::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd_, old.st_mode & 07777);
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

// Resets both members, so a second call, for instance from the destructor after a failed write,
// does nothing.
void AtomicFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

void AtomicFile::write(std::string_view data) {
  if (fd_ < 0) throw FileError(path_, "write", EBADF);
  // The system may take fewer bytes than offered; the rest is offered again.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() and unlink() in discard() may change errno.
      const int error = errno;
      discard();
      throw FileError(path_, "write", error);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void AtomicFile::commit() {
  if (fd_ < 0) throw FileError(path_, "write", EBADF);
  int error = 0;
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd_) != 0) error = errno;
  if (::close(fd_) != 0 && error == 0) error = errno;
  // The descriptor is gone even when close() failed; resetting it keeps discard() from closing it
  // again.
  fd_ = -1;
  if (error == 0 && ::rename(temp_path_.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    discard();
    throw FileError(path_, "write", error);
  }
  committed_ = true;
  temp_path_.clear();
  // The rename itself becomes durable with the folder. A failure here is not reported, as the new
  // file is already in place.
  sync_folder(folder_of(path_));
}

void write_file_atomically(const std::string& path, std::string_view content) {
  AtomicFile file(path);
  file.write(content);
  file.commit();
}

bool read_file_if_exists(const std::string& path, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;  // no such file
    throw FileError(path, "read", errno);
  }
  // Cleared only once the file is open, so the caller's string is unchanged when the answer is
  // false.
  content.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw FileError(path, "read", error);
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace vantrel::core
