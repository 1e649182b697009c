#pragma once
// The engine log: one process-wide logger, Log, writing leveled messages to the terminal
// and to the action's log file, and the fatal path of the engine.
//
// Levels are ERROR 1, WARNING 2, NOTE 3, INFO 5, DEBUG 8. A message of level L goes to the
// log file when L <= verbosity and to the terminal when L <= term_verbosity. Only one process
// of a session owns the open log file; the others forward their lines to it over the
// connection (through call_remote(), globals.h).
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/value.h"

namespace vantrel::engine {

class Connection;

namespace log_level {
inline constexpr int ERROR = 1;
inline constexpr int WARNING = 2;
inline constexpr int NOTE = 3;
inline constexpr int INFO = 5;
inline constexpr int DEBUG = 8;
}  // namespace log_level

// "ERROR:", "WARNING:", "NOTE:", "*", "DEBUG:" (empty for other levels).
std::string_view log_prefix(int level);

// An instant of the wall clock: seconds since the epoch and microseconds.
struct LogClockTime {
  std::time_t seconds = 0;
  long microseconds = 0;
};

// What a log line depends on besides the message.
struct LogLineContext {
  int verbosity = 3;         // of the target: overall for the file, terminal for the terminal
  std::int64_t api_level = 201;
  bool server = false;       // role SERVER / CLIENT at verbosity 9
  pid_t pid = 0;
  LogClockTime time;         // used at verbosity 9
};

// One formatted line, ending with "\n". At API 200 the message already carries its prefix.
std::string format_log_line(std::string_view message, int level, const LogLineContext& ctx);

// Wraps a line (without its final newline) to width columns, continuation lines indented by
// 9 spaces, never breaking inside a word or at a hyphen.
std::string wrap_log_line(std::string_view line, std::size_t width);

// Columns of the terminal: COLUMNS when it is a positive number, else what the terminal of
// the standard output says, else 80.
std::size_t terminal_width();

// Text for the log file: valid UTF-8 stays, every byte of an undecodable sequence becomes
// a backslash escape "\xNN".
std::string encode_log_text(std::string_view text);

// Where Logger::exception reports an error.
enum class ExceptionLogging : std::uint8_t {
  normal,              // like any message: log file and terminal, by their verbosities
  normal_if_log_file,  // as normal while a log file is open, else as terminal_only
  terminal_only,       // the terminal alone, and only when the level is below its verbosity
};

// What a helper thread leaves to the engine's thread: the lines it would log, the error-log
// entries it would write and the errors it would count. The logger, the error log, the
// session's counters and the connections they may forward to belong to the engine's thread.
// While a list is installed on a thread (DeferEffects), those calls append to it instead of
// acting; whoever owns the list runs its effects on the engine's thread, in their order, at the
// point where the helper's work is taken up (so the output is what one thread would give).
using DeferredEffects = std::vector<std::function<void()>>;

class DeferEffects {
 public:
  explicit DeferEffects(DeferredEffects& into);
  ~DeferEffects();
  DeferEffects(const DeferEffects&) = delete;
  DeferEffects& operator=(const DeferEffects&) = delete;

 private:
  DeferredEffects* previous_;
};

// The list the calling thread's effects go to, or null: act now.
DeferredEffects* deferred_effects();

// Runs and empties effects, in their order. An effect that throws stops the rest (dropped).
void run_effects(DeferredEffects& effects);

// Runs effect now, or leaves it for the engine's thread when the calling thread defers its
// effects: for what else belongs to the engine's thread (the session's caches).
void on_engine_thread(std::function<void()> effect);

// A line kept at the foot of the terminal (a progress line): the log clears it before
// writing a message there and draws it again after.
class StatusLine {
 public:
  virtual ~StatusLine() = default;
  virtual void clear() = 0;
  virtual void redraw() = 0;
};

class Logger {
 public:
  // Both verbosities start from TARNWICK_VERBOSITY (an integer 0-9), else 3.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Logs message at level.
  void operator()(std::string_view message, int level);
  // Whether a message at level would be written anywhere. Code that may run on a thread of
  // its own logs nothing at such a level (the logger belongs to the engine's thread).
  bool would_log(int level) const { return level <= verbosity || level <= term_verbosity; }
  // Writes to the log file (owner) or forwards to the owner; nothing when no log file is
  // open. level is absent for a line forwarded at API 200 (already prefixed).
  void log_to_file(std::string_view message, std::optional<int> level);
  // Writes to the terminal without a verbosity check.
  void log_to_term(std::string_view message, int level);
  // Connection trace at terminal verbosity 9: "{Client|Server} {direction} ({n}): {value}".
  void conn(std::string_view direction, const Value& value, std::int64_t request_number);
  // Writes "Fatal Error: {message}" to the terminal at ERROR whatever the verbosity, then
  // throws FatalError (marked reported) with return_code.
  [[noreturn]] void fatal_error(std::string_view message, int return_code = 1);
  // Logs an error with its trace lines (may be empty), where `where` says.
  void exception(const std::exception& error, std::string_view trace,
                 ExceptionLogging where = ExceptionLogging::normal, int level = log_level::INFO);

  // Change the verbosities from their text; a non-number ends the process through
  // fatal_error. setverbosity also sets term_verbosity unless termverbset.
  void setverbosity(std::string_view text);
  void setterm_verbosity(std::string_view text);

  // Opens the log file (a path of this process) and tells every connection it is open.
  // Throws InternalError when one is already open, LoggerError when it cannot be opened.
  void open_logfile(const std::string& path);
  void open_logfile_local(const std::string& path);
  void open_logfile_allconn(std::shared_ptr<Connection> owner);
  void close_logfile();
  void close_logfile_allconn();
  void close_logfile_local();

  int verbosity = 3;
  int term_verbosity = 3;
  bool termverbset = false;
  bool log_file_open = false;
  std::shared_ptr<Connection> log_file_conn;
  bool log_file_local = false;

  // The line kept at the foot of the terminal, or null (the default).
  void set_status_line(StatusLine* line) { status_line_ = line; }

  // Seams: terminal streams (default std::cout / std::cerr) and the wall clock.
  void set_streams(std::ostream* out, std::ostream* err);
  void set_clock(std::function<LogClockTime()> clock);

 private:
  LogLineContext context(int verbosity) const;

  std::FILE* logfp_ = nullptr;
  StatusLine* status_line_ = nullptr;
  std::ostream* out_;
  std::ostream* err_;
  std::function<LogClockTime()> clock_;
};

// The process-wide logger.
extern Logger Log;

// Log.fatal_error(message, return_code).
[[noreturn]] void log_fatal(std::string_view message, int return_code = 1);

class OperationRegistry;
// Registers the logger's operations for the other processes of a session ("log.Log.*":
// verbosities, the shared log file and its lines) and "sys.stdout.write".
void register_log_operations(OperationRegistry& registry);

}  // namespace vantrel::engine
