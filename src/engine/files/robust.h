#pragma once
// Robust calls: which errors spoil only one file and which end the session.
//
// Per-file errors (catch_error) are logged with their trace at INFO, counted in the
// session statistics of the process that writes the repository, and answered by the
// caller's handler; the session goes on with the next file. Every other error is logged
// (at INFO when it is routine-fatal, else at WARNING; on the terminal, and in the log file
// only while this process has it) and passes on unchanged.
//
//   auto sigs = check_common_error(get_error_handler(ERROR_LOG_LIST_ERROR),
//                                  [&](const RPath& rp) { return read_sigs(rp); }, rp);
//   if (!sigs) continue;  // skipped: logged, counted, written to the error log
#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/errorlog.h"
#include "engine/files/iterators.h"
#include "engine/core/log.h"
#include "engine/core/signals.h"

namespace vantrel::engine {

// Whether e is a per-file error: SkipFileException, RPathException, librsyncError,
// UnknownFileTypeError, ZlibError; an OSError (or std::system_error) whose text contains
// "invalid mode: rb" or "Not a gzipped file", or whose error number is one of EPERM,
// ENOENT, EACCES, EBUSY, EEXIST, ENOTDIR, EILSEQ, EBADF, ENAMETOOLONG, EINTR, ESTALE,
// ENOTEMPTY, EIO, ETXTBSY, ESRCH, EINVAL, EDEADLK, EOPNOTSUPP, ETIMEDOUT (and EDEADLOCK).
bool catch_error(const std::exception& e);

// The exit message of an error that stops the session without a trace, or nothing:
//   a user interrupt (kind "KeyboardInterrupt")          "User abort"
//   a lost connection (ConnectionError and its kinds)    "Lost connection to the remote system"
//   SignalException                                      "Killed with signal {n}"
//   OSError ENOTCONN                                     "Filesystem reports connection failure:\n{error}"
std::optional<std::string> routine_fatal_message(const std::exception& e);
bool is_routine_fatal(const std::exception& e);

// Counts one error in the session statistics of the repository writer: the operation
// "statistics.record_error" on the writer's connection, or the error counter in this process
// when it is the writer; nothing when no writer is known.
void record_file_error();

// The error counter of this process's active session statistics (none: errors are not
// counted here). "statistics.record_error" runs it.
void set_error_counter(std::function<void()> counter);

namespace detail {
// Logs a per-file error at INFO and counts it.
void note_per_file_error(const std::exception& e);
// Logs an error that passes on (INFO when routine-fatal, else WARNING; terminal, and log
// file only while one is open).
void note_passing_error(const std::exception& e);
// Warning "Failed listing directory {di}".
void warn_listing_failed(const std::string& dir_text);

template <class R>
struct RobustResultOf {
  using type = std::optional<R>;
};
template <>
struct RobustResultOf<void> {
  using type = bool;
};
}  // namespace detail

// What check_common_error answers for a function returning R: std::optional<R> (nullopt: the
// file was skipped and the handler answered none), or, for void, whether it completed.
template <class R>
using RobustResult = typename detail::RobustResultOf<R>::type;

// Calls function(args...) and answers its result. On a per-file error: logs and counts it
// and answers what handler(error, args...) answers (a handler returning void, or no handler
// (nullptr), answers "skipped"). Any other error is logged and re-thrown; a termination
// signal recorded meanwhile is raised as SignalException instead of anything the
// interrupted call reported.
template <class Handler, class F, class... A>
RobustResult<std::invoke_result_t<F&, A&...>> check_common_error(Handler&& handler, F&& function, A&&... args) {
  using R = std::invoke_result_t<F&, A&...>;
  using Out = RobustResult<R>;
  try {
    raise_if_signalled();
    if constexpr (std::is_void_v<R>) {
      std::invoke(function, args...);
      return true;
    } else {
      return Out(std::invoke(function, args...));
    }
  } catch (const std::exception& e) {
    if (pending_signal() != 0) {
      try {
        raise_if_signalled();
      } catch (const std::exception& signal_error) {
        detail::note_passing_error(signal_error);
        throw;
      }
    }
    if (!catch_error(e)) {
      detail::note_passing_error(e);
      throw;
    }
    detail::note_per_file_error(e);
    if constexpr (std::is_null_pointer_v<std::remove_cvref_t<Handler>>) {
      return Out{};
    } else {
      using H = std::invoke_result_t<Handler&, const std::exception&, A&...>;
      if constexpr (std::is_void_v<H>) {
        std::invoke(handler, e, args...);
        return Out{};
      } else {
        return Out(std::invoke(handler, e, args...));
      }
    }
  }
}

// A handler for check_common_error that writes an error-log entry of kind (ERROR_LOG_*,
// errorlog.h) for the path record given as the first argument (named by its index path)
// and answers "skipped".
inline auto get_error_handler(std::string kind) {
  return [kind = std::move(kind)](const std::exception& e, const auto& record, const auto&...) {
    ErrorLog.write_if_open(kind, index_path_text(record_index(record)), e.what());
  };
}

// A per-file failure found without an exception: an error-log entry of kind (ERROR_LOG_*),
// counted like the errors check_common_error catches.
void report_file_error(const std::string& kind, const std::string& path_text, const std::string& error_text);

// The names in the directory rp (rp.listdir()), sorted bytewise. A per-file error while
// listing gives the warning "Failed listing directory {di}" and an empty list.
template <class Path>
std::vector<std::string> listrp(const Path& rp) {
  auto listing = check_common_error([&](const std::exception&) { detail::warn_listing_failed(record_text(rp)); },
                                    [&] { return detail::deref(rp).listdir(); });
  std::vector<std::string> names;
  if (listing) names = std::move(*listing);
  std::sort(names.begin(), names.end());
  return names;
}

class OperationRegistry;
// Registers "statistics.record_error", which runs the error counter.
void register_robust_operations(OperationRegistry& registry);

}  // namespace vantrel::engine
