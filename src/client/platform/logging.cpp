/*
 * Formats log records and sends them to a rotating file and to standard output. The public calls
 * all end in write_record, which builds the text, takes the logger's lock, writes to the file at
 * every level and to the console only from the configured level up. configure and reset swap the
 * handlers under the same lock, so they may run while other threads log. Before configure, and
 * after reset, records go nowhere. Exceptions are turned into text first, by walking their nesting
 * from the outside in.
 */
#include "client/platform/logging.h"

#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "client/platform/rotating_file_handler.h"

namespace vantrel::log {

namespace {

constexpr std::uint64_t LOG_MAX_BYTES = 5242880;
constexpr int LOG_BACKUP_COUNT = 5;

struct Logger {
  // Held for every access to the fields below, and across a whole record so that lines of two
  // threads cannot mix.
  std::mutex mutex;
  std::unique_ptr<RobustRotatingFileHandler> file;
  bool console = false;
  Level console_level = Level::error;
};

Logger& logger() {
  static Logger* instance = new Logger;  // never destroyed: threads may log during exit
  return *instance;
}

// Each thread has its own copy, so a new thread shows "MainThread" until it sets a name, and
// reading it needs no lock.
thread_local std::string thread_name = "MainThread";

const char* level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
    case Level::critical:
      return "CRITICAL";
  }
  return "NOTSET";
}

// `text` padded with blanks or cut to exactly `width` characters (UTF-8 aware).
std::string fixed_width(std::string_view text, size_t width) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xf0)
      len = 4;
    else if (c >= 0xe0)
      len = 3;
    else if (c >= 0xc0)
      len = 2;
    // Tested before appending, so a cut falls between characters and `width - chars` below cannot
    // wrap: at width 5 "WARNING" gives "WARNI" and "INFO" gives "INFO ".
    if (chars == width) break;
    out.append(text.substr(i, len));
    ++chars;
    i += len;
  }
  out.append(width - chars, ' ');
  return out;
}

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  // A clock set before 1970 gives a negative remainder: -1 becomes 999.
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::size_t len = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + len, sizeof text - len, ",%03d", static_cast<int>(millis));
  return text;
}

std::string without_trailing_newlines(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::string demangled(const char* name) {
  int status = 0;
  // The buffer comes from malloc, hence the free below, which accepts null; if demangling fails
  // the raw name is shown.
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && readable != nullptr ? readable : name;
  std::free(readable);
  // std::throw_with_nested wraps the thrown type in a library type: show the thrown one.
  const std::string wrapper = "std::_Nested_exception<";
  // "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error".
  if (result.rfind(wrapper, 0) == 0 && result.back() == '>')
    result = result.substr(wrapper.size(), result.size() - wrapper.size() - 1);
  return result;
}

void append_trace(std::string& out, const std::exception& e) {
  if (!out.empty()) out += '\n';
  out += demangled(typeid(e).name());
  if (const char* what = e.what(); what != nullptr && *what != '\0') {
    out += ": ";
    out += what;
  }
  try {
    // Throws the inner exception if `e` carries one and otherwise just returns, which ends the
    // recursion.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    append_trace(out, inner);
  } catch (...) {
    out += "\nunknown exception";
  }
}

}  // namespace

void configure(const std::string& log_file, bool debug_console) {
  Level console_level;
  if (debug_console)
    console_level = Level::debug;
  else
    console_level = ::isatty(STDOUT_FILENO) == 1 ? Level::info : Level::error;  // a failed test: not a terminal
  // Created before the lock is taken and before anything changes: if the constructor throws, the
  // earlier configuration stays in force.
  auto file = std::make_unique<RobustRotatingFileHandler>(log_file, LOG_MAX_BYTES, LOG_BACKUP_COUNT);
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.file = std::move(file);
  l.console = true;
  l.console_level = console_level;
}

void reset() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.file.reset();
  l.console = false;
}

void set_thread_name(const std::string& name) { thread_name = name; }

namespace {

void write_record(Level level, std::string_view message, std::string_view trace, bool to_console) {
  std::string body(message);
  if (std::string lines = without_trailing_newlines(trace); !lines.empty()) body += "\n" + lines;
  Logger& l = logger();
  // Taken before the time stamp, so the stamps follow the order in which the lines are written.
  std::lock_guard lock(l.mutex);
  if (l.file) {
    std::string line = timestamp() + " [" + std::to_string(::getpid()) + "][" + fixed_width(level_name(level), 5) +
                       "][" + fixed_width(thread_name, 12) + "] " + body + "\n";
    l.file->emit(line);
  }
  // `body` has no line end yet; the file line above added its own.
  if (to_console && l.console && static_cast<int>(level) >= static_cast<int>(l.console_level)) {
    body += '\n';
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace

void record(Level level, std::string_view message, std::string_view trace) {
  write_record(level, message, trace, true);
}

void file_only(Level level, std::string_view message, std::string_view trace) {
  write_record(level, message, trace, false);
}

void debug(std::string_view message) { record(Level::debug, message); }
void info(std::string_view message) { record(Level::info, message); }
void warning(std::string_view message) { record(Level::warning, message); }
void error(std::string_view message) { record(Level::error, message); }

void exception(std::string_view message, const std::exception& e) { record(Level::error, message, trace_of(e)); }

std::string trace_of(const std::exception& e) {
  std::string out;
  append_trace(out, e);
  return out;
}

}  // namespace vantrel::log
