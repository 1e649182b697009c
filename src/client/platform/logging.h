#pragma once
// The client log: one process-wide logger with a file handler and a console handler.
// Records carry a level, the message, the thread name and optionally an error trace.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vantrel::log {

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// Sets up the client log: the rotating file at `log_file` (5242880 bytes, 5 copies, all
// levels, "%(asctime)s [%(process)d][%(levelname)-5.5s][%(threadName)-12.12s] %(message)s")
// and the console on standard output (message alone; debug when `debug_console`, else info
// when standard output is a terminal, else error). Replaces any earlier configuration.
void configure(const std::string& log_file, bool debug_console);
// Removes every handler (records are dropped until configure is called again).
void reset();

// Name shown in the thread column for records of the calling thread ("MainThread" by default).
void set_thread_name(const std::string& name);

void debug(std::string_view message);
void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
// Logs at error level, followed by the trace lines of `e` (its kind and text).
void exception(std::string_view message, const std::exception& e);
void record(Level level, std::string_view message, std::string_view trace = {});

// Writes the record to the log file only: for failures the caller shows on standard error
// itself, which the console would otherwise show a second time.
void file_only(Level level, std::string_view message, std::string_view trace = {});

// The trace lines of `e`: "<kind>: <text>", then one such line per nested exception.
std::string trace_of(const std::exception& e);

}  // namespace vantrel::log
