#pragma once
// The error log of a backup session: one line per file-level error, in the repository's
// data directory, named "error_log.{time string}.data" ("…data.gz" when compressed).
//
// With compression the file is created lazily at the first record, gzip-compressed; a
// session without errors leaves an empty uncompressed file of the plain name at close.
// Without compression the plain file is created at open.
//
// Only the backup writer process holds the file; in any other process each operation is
// forwarded to the backup writer's connection ("log.ErrorLog.open", ...).
#include <cstdio>
#include <string>
#include <string_view>

namespace vantrel::engine {

// Record kinds.
inline constexpr const char* ERROR_LOG_LIST_ERROR = "ListError";        // could not list or stat
inline constexpr const char* ERROR_LOG_UPDATE_ERROR = "UpdateError";    // could not update
inline constexpr const char* ERROR_LOG_SPECIAL_FILE_ERROR = "SpecialFileError";  // could not create
bool is_error_log_kind(std::string_view kind);

class ErrorLogger {
 public:
  ErrorLogger() = default;
  ~ErrorLogger();
  ErrorLogger(const ErrorLogger&) = delete;
  ErrorLogger& operator=(const ErrorLogger&) = delete;

  // "error_log.{time_string}.data".
  static std::string file_name(std::string_view time_string);
  // "{kind}: '{path}' {error}".
  static std::string record_text(std::string_view kind, std::string_view path_text, std::string_view error_text);

  // Opens the error log in the data directory (setting rbdir). Throws InternalError
  // "Log already open, can't be reopened" on a second open, OSError when the file cannot
  // be created.
  void open(const std::string& time_string, bool compress);
  // Same in an explicit directory (bytes path), always in this process.
  void open_in(const std::string& directory, const std::string& time_string, bool compress);
  bool isopen();
  // Logs the record text at WARNING and, when open, appends the record. kind must be one of
  // the record kinds (InternalError "Unknown error type {et}" otherwise). path_text is the
  // path record's display text, error_text the error's text.
  void write_if_open(const std::string& kind, const std::string& path_text, const std::string& error_text);
  // Closes the file (creating the empty plain file when nothing was written under
  // compression) and forgets it; nothing when not open.
  void close();

  // How a file name is stored in the data directory (the repository's quoting), for every
  // logger of this process.
  static void set_name_quoter(std::string (*quoter)(std::string_view name));

  // Path of the plain file while open (the compressed one adds ".gz").
  const std::string& path() const { return path_; }

 private:
  bool forwarded() const;
  void write_record(const std::string& record);

  bool open_ = false;
  bool compress_ = false;
  std::string path_;
  void* gz_ = nullptr;  // gzFile
  std::FILE* fp_ = nullptr;
};

// The process-wide error log.
extern ErrorLogger ErrorLog;

class OperationRegistry;
// Registers "log.ErrorLog.open", "isopen", "write_if_open" and "close" (the backup writer's
// error log, for the other processes of the session).
void register_errorlog_operations(OperationRegistry& registry);

}  // namespace vantrel::engine
