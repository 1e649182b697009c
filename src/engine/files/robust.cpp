/*
 * Sorts exceptions into those that spoil one file and those that end the session, and keeps the
 * count of the former. The templates in robust.h call catch_error to choose between swallowing and
 * re-throwing, then the detail functions to log and, for a swallowed error, to count. Counting
 * goes through record_file_error, which postpones it, runs the counter in this process or calls
 * the writer's connection. The counter itself is process-wide state that set_error_counter
 * installs.
 */
#include "engine/files/robust.h"
#include "engine/files/rpath.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#include "engine/core/remote_ops.h"
#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/remote_ops.h"

namespace vantrel::engine {
namespace {

bool is_per_file_errno(int err) {
  switch (err) {
    case EPERM:
    case ENOENT:
    case EACCES:
    case EBUSY:
    case EEXIST:
    case ENOTDIR:
    case EILSEQ:
    case EBADF:
    case ENAMETOOLONG:
    case EINTR:
    case ESTALE:
    case ELOOP:  // a link where a file was expected, which is never followed
    case ENOTEMPTY:
    case EIO:
    case ETXTBSY:
    case ESRCH:
    case EINVAL:
    case EDEADLK:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      break;
  }
#if defined(EDEADLOCK) && EDEADLOCK != EDEADLK
  // Tested only where the platform gives EDEADLOCK a number of its own; elsewhere the EDEADLK case
  // already covers it.
  if (err == EDEADLOCK) return true;
#endif
  return false;
}

bool has_gzip_read_text(std::string_view text) {
  return text.find("invalid mode: rb") != std::string_view::npos ||
         text.find("Not a gzipped file") != std::string_view::npos;
}

// The error number of a system error from the standard library, if e is one.
std::optional<int> system_errno(const std::exception& e) {
  const auto* se = dynamic_cast<const std::system_error*>(&e);
  if (!se) return std::nullopt;
  const std::error_category& cat = se->code().category();
  // Only these two categories carry errno values. A number from another category could collide
  // with one: an iostream failure has code 1, which is also EPERM.
  if (cat != std::generic_category() && cat != std::system_category()) return std::nullopt;
  return se->code().value();
}

}  // namespace

bool catch_error(const std::exception& e) {
  if (dynamic_cast<const SkipFileException*>(&e) || dynamic_cast<const RPathException*>(&e) ||
      dynamic_cast<const librsyncError*>(&e) || dynamic_cast<const UnknownFileTypeError*>(&e) ||
      dynamic_cast<const ZlibError*>(&e))
    return true;
  // An OSError is decided here for good and never reaches the kind test below. ENOSPC, for
  // example, is not in the list, so it answers false and ends the session unless the text matches.
  if (const auto* os = dynamic_cast<const OSError*>(&e)) {
    return has_gzip_read_text(os->what()) || is_per_file_errno(os->error_number());
  }
  if (auto err = system_errno(e)) return has_gzip_read_text(e.what()) || is_per_file_errno(*err);
  // The same kinds rebuilt from another process as plain errors.
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    const std::string& kind = err->kind();
    return kind == "SkipFileException" || kind == "RPathException" || kind == "librsyncError" ||
           kind == "UnknownFileTypeError" || kind == "ZlibError";
  }
  return false;
}

std::optional<std::string> routine_fatal_message(const std::exception& e) {
  if (const auto* sig = dynamic_cast<const SignalException*>(&e))
    return "Killed with signal " + std::to_string(sig->signal_number());
  if (dynamic_cast<const ConnectionError*>(&e)) return std::string("Lost connection to the remote system");
  if (const auto* os = dynamic_cast<const OSError*>(&e)) {
    if (os->error_number() == ENOTCONN) return "Filesystem reports connection failure:\n" + std::string(os->what());
    return std::nullopt;
  }
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    const std::string& kind = err->kind();
    if (kind == "KeyboardInterrupt") return std::string("User abort");
    // An error rebuilt from another process has only its kind and text, so the text stands where
    // the typed branch above uses the signal number.
    if (kind == "SignalException") return "Killed with signal " + std::string(err->what());
    return std::nullopt;
  }
  if (auto errnum = system_errno(e); errnum && *errnum == ENOTCONN)
    return "Filesystem reports connection failure:\n" + std::string(e.what());
  return std::nullopt;
}

bool is_routine_fatal(const std::exception& e) { return routine_fatal_message(e).has_value(); }

namespace {
std::function<void()>& error_counter() {
  static std::function<void()> counter;
  return counter;
}
void count_error() {
  // With no counter installed the error is simply not counted.
  if (error_counter()) error_counter()();
}
}  // namespace

void set_error_counter(std::function<void()> counter) { error_counter() = std::move(counter); }

void record_file_error() {
  // While effects are being deferred, the whole decision is queued, so the writer is looked up
  // when the queued call runs and not now.
  if (DeferredEffects* later = deferred_effects()) {
    later->push_back([] { record_file_error(); });
    return;
  }
  const Globals& g = globals();
  // The null test matters: with no writer and no local connection set, two null pointers would
  // compare equal and the error would be counted here.
  const bool here = g.isbackup_writer.value_or(false) || (g.backup_writer && g.backup_writer == g.local_connection);
  if (here) {
    count_error();
    return;
  }
  if (g.backup_writer) g.backup_writer->call("statistics.record_error", {});
}

void report_file_error(const std::string& kind, const std::string& path_text, const std::string& error_text) {
  ErrorLog.write_if_open(kind, path_text, error_text);
  record_file_error();
}

void register_robust_operations(OperationRegistry& r) {
  // Registers count_error and not record_file_error, so a request that arrives over a connection
  // is counted on the spot and never forwarded again.
  register_operation(r, "statistics.record_error", access::UPDATING, count_error);
}

namespace detail {

void note_per_file_error(const std::exception& e) {
  Log.exception(e, "", ExceptionLogging::normal, log_level::INFO);
  record_file_error();
}

void note_passing_error(const std::exception& e) {
  Log.exception(e, "", ExceptionLogging::normal_if_log_file, is_routine_fatal(e) ? log_level::INFO : log_level::WARNING);
}

void warn_listing_failed(const std::string& dir_text) {
  Log("Failed listing directory " + dir_text, log_level::WARNING);
}

}  // namespace detail
void register_files_operations() {
  // The static initializer runs once even with concurrent callers, so repeated calls register
  // nothing twice.
  static const bool registered = [] {
    register_core_operations();
    register_rpath_operations(remote_operations());
    register_robust_operations(remote_operations());
    return true;
  }();
  (void)registered;
}

}  // namespace vantrel::engine
