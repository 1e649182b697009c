#pragma once
// A log file that is moved aside when it grows past a size limit, and that keeps going when
// it cannot be: the client log must never stop the client.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vantrel::log {

// Before each record: when the file's size plus the record reaches `max_bytes`, copy n
// becomes copy n+1 (n = backup_count-1 .. 1, an existing higher copy deleted first), the
// live file becomes copy 1 ("<file_name>.1") and a new live file is started. A rotation
// that fails is ignored and tried again at the next record, the record going to the current
// file. `max_bytes` 0 or `backup_count` 0 means no rotation. An empty file is never rotated.
// Safe to use from several threads.
class RobustRotatingFileHandler {
 public:
  RobustRotatingFileHandler(std::string file_name, std::uint64_t max_bytes, int backup_count);
  ~RobustRotatingFileHandler();
  RobustRotatingFileHandler(const RobustRotatingFileHandler&) = delete;
  RobustRotatingFileHandler& operator=(const RobustRotatingFileHandler&) = delete;

  // Appends one formatted record, line end included. Never throws; a failure to write is
  // reported in one line on standard error.
  void emit(std::string_view record);

  const std::string& file_name() const { return file_name_; }

 private:
  bool should_rollover(std::uint64_t record_size);
  bool do_rollover();
  bool open_file();
  void close_file();

  const std::string file_name_;
  const std::uint64_t max_bytes_;
  const int backup_count_;
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace vantrel::log
