/*
 * Appends records to a log file and shifts numbered copies when the next record would reach the
 * limit. One lock covers the whole of emit: it checks the size, rotates if needed, opens the file
 * if it is closed, and writes. The private helpers rely on that lock. Closing the descriptor is
 * how the checks make the next write follow the file name instead of a file that was moved.
 */
#include "client/platform/rotating_file_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantrel::log {

namespace {

// lstat also sees a symbolic link whose target is gone, which still occupies the name.
bool name_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void report(const std::string& file_name, const char* what, int err) {
  std::fprintf(stderr, "Logging error: %s %s: %s\n", what, file_name.c_str(), std::strerror(err));
  std::fflush(stderr);
}

}  // namespace

RobustRotatingFileHandler::RobustRotatingFileHandler(std::string file_name, std::uint64_t max_bytes,
                                                     int backup_count)
    : file_name_(std::move(file_name)), max_bytes_(max_bytes), backup_count_(backup_count) {}

RobustRotatingFileHandler::~RobustRotatingFileHandler() { close_file(); }

bool RobustRotatingFileHandler::open_file() {
  if (fd_ >= 0) return true;
  // O_APPEND puts each write at the current end, also when another process writes to the same
  // file.
  do fd_ = ::open(file_name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  while (fd_ < 0 && errno == EINTR);
  return fd_ >= 0;
}

void RobustRotatingFileHandler::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RobustRotatingFileHandler::should_rollover(std::uint64_t record_size) {
  if (max_bytes_ == 0 || backup_count_ <= 0) return false;
  struct stat on_disk {};
  if (::stat(file_name_.c_str(), &on_disk) != 0) {
    close_file();  // moved away by another process: start a new file
    return false;
  }
  if (!S_ISREG(on_disk.st_mode)) return false;  // a device such as /dev/null is never moved
  struct stat open_file {};
  if (fd_ >= 0 && ::fstat(fd_, &open_file) == 0 &&
      (open_file.st_dev != on_disk.st_dev || open_file.st_ino != on_disk.st_ino))
    close_file();  // another process rotated the file: follow the name
  // The size is that of the file now under the name, whoever wrote it. With a limit of 100 and 90
  // bytes present, a record of 9 is appended and one of 10 rotates.
  std::uint64_t size = static_cast<std::uint64_t>(on_disk.st_size);
  return size > 0 && size + record_size >= max_bytes_;
}

bool RobustRotatingFileHandler::do_rollover() {
  close_file();
  auto copy = [this](int n) { return file_name_ + "." + std::to_string(n); };
  // Goes from the highest number down so that each target is free before its source moves. With 3
  // copies: 2 to 3, 1 to 2, then the live file to 1. A failure keeps the moves already made, and
  // the next attempt skips the gap they left.
  for (int i = backup_count_ - 1; i >= 1; --i) {
    const std::string source = copy(i), target = copy(i + 1);
    if (!name_exists(source)) continue;
    if (name_exists(target) && ::unlink(target.c_str()) != 0) return false;
    if (::rename(source.c_str(), target.c_str()) != 0) return false;
  }
  const std::string first = copy(1);
  if (name_exists(first) && ::unlink(first.c_str()) != 0) return false;
  return ::rename(file_name_.c_str(), first.c_str()) == 0;
}

void RobustRotatingFileHandler::emit(std::string_view record) {
  std::lock_guard lock(mutex_);
  if (should_rollover(record.size())) {
    // On failure the record goes to the current file; the next record tries again.
    do_rollover();
  }
  if (!open_file()) {
    report(file_name_, "cannot open log file", errno);
    return;
  }
  const char* data = record.data();
  size_t left = record.size();
  while (left > 0) {
    // write may take just part of the record; the loop goes on with the rest. An error midway
    // leaves the part already written in the file.
    ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      report(file_name_, "cannot write to log file", errno);
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace vantrel::log
