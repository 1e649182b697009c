/*
 * Records file-level errors of a session in a log file, plain or gzip, which only one process
 * holds. The public calls ask forwarded() where they should act: elsewhere they become a remote
 * request, which the operations registered here carry out on the receiving process's ErrorLog.
 * Locally, open() leads to open_in(), which fixes the path, write_if_open() formats a record and
 * passes it to write_record(), and close() finishes the file and resets the state for another
 * open. Records arriving while the log is closed still reach the ordinary log.
 */
#include "engine/core/errorlog.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "engine/core/errors.h"
#include "engine/core/file.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/remote_ops.h"

namespace vantrel::engine {

ErrorLogger ErrorLog;

// The names and argument order must match the call_remote() calls in the methods below, which are
// the sending end.
void register_errorlog_operations(OperationRegistry& r) {
  using namespace access;
  register_operation(r, "log.ErrorLog.open", UPDATING, [](const std::string& time_string, bool compress) {
    // The time string becomes part of a file name in the data directory, nothing more.
    if (time_string.find('/') != std::string::npos) throw ValueTypeError("Bad time string '" + time_string + "'");
    ErrorLog.open(time_string, compress);
  });
  register_operation(r, "log.ErrorLog.isopen", UPDATING, [] { return ErrorLog.isopen(); });
  register_operation(r, "log.ErrorLog.write_if_open", UPDATING,
                     [](const std::string& kind, const std::string& path_text, const std::string& error_text) {
                       ErrorLog.write_if_open(kind, path_text, error_text);
                     });
  register_operation(r, "log.ErrorLog.close", UPDATING, [] { ErrorLog.close(); });
}

// A new kind must be added here too, or write_if_open() refuses it with an InternalError.
bool is_error_log_kind(std::string_view kind) {
  return kind == ERROR_LOG_LIST_ERROR || kind == ERROR_LOG_UPDATE_ERROR || kind == ERROR_LOG_SPECIAL_FILE_ERROR;
}

// Does not go through close(): nothing is forwarded or thrown, and a compressed log without
// records gets no empty file.
ErrorLogger::~ErrorLogger() {
  if (gz_) gzclose(static_cast<gzFile>(gz_));
  if (fp_) std::fclose(fp_);
}

namespace {
std::string (*name_quoter)(std::string_view) = nullptr;
}  // namespace

std::string ErrorLogger::file_name(std::string_view time_string) {
  return "error_log." + std::string(time_string) + ".data";
}

std::string ErrorLogger::record_text(std::string_view kind, std::string_view path_text, std::string_view error_text) {
  return std::string(kind) + ": '" + std::string(path_text) + "' " + std::string(error_text);
}

bool ErrorLogger::forwarded() const {
  const Globals& g = globals();
  // An unset isbackup_writer counts as false. Without a backup_writer connection, or when it is
  // the local one, the work is done here.
  return g.backup_writer && !g.isbackup_writer.value_or(false) && g.backup_writer != g.local_connection;
}

void ErrorLogger::open(const std::string& time_string, bool compress) {
  if (forwarded()) {
    call_remote(*globals().backup_writer, "log.ErrorLog.open", {Value(time_string), Value(compress)});
    return;
  }
  // Checked after forwarding, so only the process that holds the file needs rbdir.
  if (!globals().rbdir) throw InternalError("The error log needs the repository's data directory");
  open_in(*globals().rbdir, time_string, compress);
}

namespace {

// A new or emptied error log, never written through a link planted in its place.
std::FILE* open_stdio(const std::string& path) {
  const int fd = open_regular(path, "wb");
  std::FILE* fp = ::fdopen(fd, "wb");
  if (!fp) {
    // Saved first because close() may change errno.
    const int err = errno;
    ::close(fd);
    throw OSError(err, path);
  }
  return fp;
}

}  // namespace

void ErrorLogger::set_name_quoter(std::string (*quoter)(std::string_view)) { name_quoter = quoter; }

void ErrorLogger::open_in(const std::string& directory, const std::string& time_string, bool compress) {
  if (open_) throw InternalError("Log already open, can't be reopened");
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  // Only the file name is quoted, not the directory. Without a quoter, "/r/data" and time "T" give
  // "/r/data/error_log.T.data".
  path += name_quoter ? name_quoter(file_name(time_string)) : file_name(time_string);
  if (!compress) {
    fp_ = open_stdio(path);
  }
  // State is set only after the file was created, so a failed open leaves the logger closed and
  // open to another try.
  path_ = std::move(path);
  compress_ = compress;
  open_ = true;
}

bool ErrorLogger::isopen() {
  if (forwarded()) {
    const Value v = call_remote(*globals().backup_writer, "log.ErrorLog.isopen", {});
    // A reply that is not a bool counts as not open.
    return v.is<bool>() && v.get<bool>();
  }
  return open_;
}

void ErrorLogger::write_if_open(const std::string& kind, const std::string& path_text, const std::string& error_text) {
  if (!is_error_log_kind(kind)) throw InternalError("Unknown error type " + kind);
  // The kind was checked above, so a bad one fails at the call itself. The closure holds copies of
  // the strings and calls this method afresh, so forwarding and open_ are judged when it runs.
  if (DeferredEffects* later = deferred_effects()) {
    later->push_back([this, kind, path_text, error_text] { write_if_open(kind, path_text, error_text); });
    return;
  }
  if (forwarded()) {
    call_remote(*globals().backup_writer, "log.ErrorLog.write_if_open",
                {Value(kind), Value(path_text), Value(error_text)});
    return;
  }
  const std::string record = record_text(kind, path_text, error_text);
  Log(record, log_level::WARNING);
  if (open_) write_record(record);
}

void ErrorLogger::write_record(const std::string& record) {
  std::string line;
  // Records ending in a null byte may keep their newlines. Otherwise a newline would split a
  // record, so "ListError: 'a\nb' x" is stored as "ListError: 'a b' x".
  if (globals().null_separator.value_or(false)) {
    line = encode_log_text(record);
    line += '\0';
  } else {
    std::string one_line = record;
    for (char& c : one_line)
      if (c == '\n') c = ' ';
    line = encode_log_text(one_line) + "\n";
  }
  if (compress_) {
    if (!gz_) {
      const std::string gz_path = path_ + ".gz";
      const int fd = open_regular(gz_path, "wb");
      gz_ = gzdopen(fd, "wb");
      if (!gz_) {
        ::close(fd);
        throw OSError(ENOMEM, gz_path);
      }
    }
    // The line holds at least its terminator, so gzwrite's 0 for an error never equals the
    // expected size.
    if (gzwrite(static_cast<gzFile>(gz_), line.data(), static_cast<unsigned>(line.size())) !=
        static_cast<int>(line.size())) {
      int zerr = 0;
      const char* msg = gzerror(static_cast<gzFile>(gz_), &zerr);
      // Z_ERRNO means the file operation failed and errno tells why; other zlib errors have no
      // errno, so EIO carries zlib's text.
      if (zerr == Z_ERRNO) throw OSError(errno, path_ + ".gz");
      throw OSError(EIO, std::string(msg), path_ + ".gz", {});
    }
    // Push the record through to the file at once (a sync flush ends on a byte boundary, so
    // a reader gets every record so far), or a crash or kill would lose exactly the records
    // that tell what went wrong.
    if (gzflush(static_cast<gzFile>(gz_), Z_SYNC_FLUSH) != Z_OK) {
      int zerr = 0;
      const char* msg = gzerror(static_cast<gzFile>(gz_), &zerr);
      if (zerr == Z_ERRNO) throw OSError(errno, path_ + ".gz");
      throw OSError(EIO, std::string(msg), path_ + ".gz", {});
    }
    return;
  }
  // Flushing per record also makes a full disk show up here rather than at close.
  if (std::fwrite(line.data(), 1, line.size(), fp_) != line.size() || std::fflush(fp_) != 0)
    throw OSError(errno, path_);
}

void ErrorLogger::close() {
  if (forwarded()) {
    call_remote(*globals().backup_writer, "log.ErrorLog.close", {});
    return;
  }
  if (!open_) return;
  // Cleared before anything can fail, so the logger counts as closed even when this call throws.
  open_ = false;
  int err = 0;
  std::string failed;
  if (gz_) {
    // The fallback to EIO keeps err nonzero, since a zero err would hide the failure from the
    // check at the end.
    if (gzclose(static_cast<gzFile>(gz_)) != Z_OK) err = errno ? errno : EIO, failed = path_ + ".gz";
    gz_ = nullptr;
  } else if (fp_) {
    if (std::fclose(fp_) != 0) err = errno, failed = path_;
    fp_ = nullptr;
  } else {
    // Compressed log without any record: leave an empty plain file.
    try {
      if (std::fclose(open_stdio(path_)) != 0) err = errno, failed = path_;
    } catch (const OSError& e) {
      // Kept as a value rather than passed on, so that path_ is still cleared before the throw
      // below.
      err = e.error_number(), failed = path_;
    }
  }
  path_.clear();
  if (err) throw OSError(err, failed);
}

}  // namespace vantrel::engine
