/*
 * Filters, formats and delivers log lines to a terminal and to one log file that may belong to
 * another process. A message enters through the call operator, which checks it against both
 * verbosities and hands it to the file path, the terminal path or both. The file path writes
 * locally or forwards the line over the connection that owns the file. While a thread has an
 * effects list installed, lines are queued there and written when the list is run. The API level
 * in force decides where the severity prefix is added. The operations registered at the end let
 * peers drive the same logger.
 */
#include "engine/core/log.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/file.h"
#include "engine/core/remote_ops.h"
#include "engine/core/globals.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine {

Logger Log;

namespace {

// Accepts an integer with blanks around it: " +5 " gives 5, while "5x", an empty text or a number
// too large for int gives nullopt.
std::optional<int> parse_int(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // from_chars does not accept a leading plus sign, so it is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int initial_verbosity() {
  const char* env = std::getenv("TARNWICK_VERBOSITY");
  if (!env) return 3;
  // Anything that is not an integer is ignored.
  return parse_int(env).value_or(3);
}

LogClockTime system_clock_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds are cut, not rounded, to microseconds: 1999 becomes 1.
  return {ts.tv_sec, ts.tv_nsec / 1000};
}

std::string timestamp(const LogClockTime& t) {
  std::tm tm{};
  ::localtime_r(&t.seconds, &tm);
  char date[64], zone[16], usec[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  // Padded to six digits, so 42 microseconds print as ".000042".
  std::snprintf(usec, sizeof usec, ".%06ld", t.microseconds);
  return std::string(date) + usec + " " + zone;
}

}  // namespace

// A positive COLUMNS wins over the size reported by the terminal. When standard output is not a
// terminal, or reports zero columns, the answer is 80.
std::size_t terminal_width() {
  if (const char* columns = std::getenv("COLUMNS")) {
    if (auto c = parse_int(columns); c && *c > 0) return static_cast<std::size_t>(*c);
  }
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string_view log_prefix(int level) {
  switch (level) {
    case log_level::ERROR: return "ERROR:";
    case log_level::WARNING: return "WARNING:";
    case log_level::NOTE: return "NOTE:";
    case log_level::INFO: return "*";
    case log_level::DEBUG: return "DEBUG:";
    default: return "";
  }
}

// Up to verbosity 8 a line is the message, with a padded prefix above API level 200. From 9 on it
// starts with time, role and process id. At API level 200 no prefix is added here, because the
// call operator has already put it into the message.
std::string format_log_line(std::string_view message, int level, const LogLineContext& ctx) {
  std::string line;
  if (ctx.verbosity <= 8) {
    if (ctx.api_level <= 200) {
      line = message;
    } else {
      const auto nl = message.find('\n');
      // A newline that merely ends the message does not count: "a\n" is single-line, "a\nb" is
      // not.
      const bool multi_line = nl != std::string_view::npos && nl + 1 < message.size();
      if (level == log_level::INFO && multi_line) {
        line = message;
      } else {
        line = log_prefix(level);
        // Nine columns hold the longest prefix, "WARNING:" with its 8 characters, plus one blank.
        // wrap_log_line indents continuation lines by the same nine, so the text stays aligned;
        // change both together.
        line.resize(std::max<std::size_t>(line.size(), 9), ' ');
        line += message;
      }
    }
  } else {
    line = timestamp(ctx.time) + "  <" + (ctx.server ? "SERVER" : "CLIENT") + "-" + std::to_string(ctx.pid) + ">  ";
    if (ctx.api_level > 200) {
      line += log_prefix(level);
      line += ' ';
    }
    line += message;
  }
  line += '\n';
  return line;
}

// Breaks a line between words to fit width. With width 20, "*", eight blanks and "aaaa bbbb cccc"
// fill 19 columns up to the blank after "bbbb"; "cccc" would need 23, so it moves to a second line
// behind nine blanks.
std::string wrap_log_line(std::string_view line, std::size_t width) {
  // Chunks are alternating runs of blanks and of other characters; tabs expand to the next
  // multiple of 8 and other white space counts as one blank.
  std::string text;
  for (char c : line) {
    if (c == '\t') {
      // At least one blank is added even when the text already stands at a multiple of 8: from
      // length 8 a tab leads to 16.
      do text += ' ';
      while (text.size() % 8 != 0);
    } else if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      text += ' ';
    } else {
      text += c;
    }
  }
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < text.size();) {
    const bool blank = text[i] == ' ';
    std::size_t j = i;
    while (j < text.size() && (text[j] == ' ') == blank) ++j;
    chunks.push_back(text.substr(i, j - i));
    i = j;
  }
  const std::string indent(9, ' ');
  std::vector<std::string> lines;
  std::size_t k = 0;
  while (k < chunks.size()) {
    const std::string& prefix = lines.empty() ? std::string() : indent;
    // The subtraction is unsigned, so a width of nine or less is caught here and leaves one column
    // instead of wrapping round to a huge value.
    const std::size_t avail = width > prefix.size() ? width - prefix.size() : 1;
    // Blanks at a break are dropped: a continuation line never starts with them.
    if (!lines.empty() && chunks[k][0] == ' ') {
      ++k;
      continue;
    }
    std::vector<const std::string*> cur;
    std::size_t len = 0;
    while (k < chunks.size() && len + chunks[k].size() <= avail) {
      len += chunks[k].size();
      cur.push_back(&chunks[k++]);
    }
    // Taking one chunk regardless of its size also guarantees that k advances, so the loop ends.
    if (cur.empty()) cur.push_back(&chunks[k++]);  // a word longer than the line stays whole
    if (cur.back()->front() == ' ') cur.pop_back();  // nor does a line end with them
    // Happens when the only chunk taken was a run of blanks; k has already moved past it.
    if (cur.empty()) continue;
    std::string l = prefix;
    for (const auto* c : cur) l += *c;
    lines.push_back(std::move(l));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Valid UTF-8 is copied unchanged, and each byte of an invalid sequence becomes a four-character
// escape, so byte 0xff is written as \xff. A zero n must come with a non-zero bad, or pos would
// not advance.
std::string encode_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t bad = 0;
    const std::size_t n = utils::utf8_sequence_length(text, pos, &bad);
    if (n) {
      out.append(text.substr(pos, n));
      pos += n;
      continue;
    }
    for (std::size_t i = 0; i < bad; ++i) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[pos + i]));
      out += buf;
    }
    pos += bad;
  }
  return out;
}

// --- Logger ------------------------------------------------------------------------------

Logger::Logger() : out_(&std::cout), err_(&std::cerr), clock_(system_clock_now) {
  // Both start equal; setverbosity keeps them together until the terminal verbosity is set on its
  // own.
  verbosity = term_verbosity = initial_verbosity();
}

Logger::~Logger() {
  if (logfp_) std::fclose(logfp_);
}

void Logger::set_streams(std::ostream* out, std::ostream* err) {
  out_ = out ? out : &std::cout;
  err_ = err ? err : &std::cerr;
}

void Logger::set_clock(std::function<LogClockTime()> clock) { clock_ = clock ? std::move(clock) : system_clock_now; }

LogLineContext Logger::context(int target_verbosity) const {
  LogLineContext ctx;
  ctx.verbosity = target_verbosity;
  ctx.api_level = globals().get_api_version();
  ctx.server = globals().server.value_or(false);
  ctx.pid = ::getpid();
  // The clock is read only for the layout that prints the time.
  if (target_verbosity > 8) ctx.time = clock_();
  return ctx;
}

namespace {
// One pointer per thread: deferring on one thread leaves the logging of others immediate. Null
// means that effects run at once.
thread_local DeferredEffects* effects_sink = nullptr;
}  // namespace

// Scopes nest: the destructor puts back the list that was active before, so they must end in
// reverse order on the thread that created them.
DeferEffects::DeferEffects(DeferredEffects& into) : previous_(effects_sink) { effects_sink = &into; }
DeferEffects::~DeferEffects() { effects_sink = previous_; }

DeferredEffects* deferred_effects() { return effects_sink; }

void run_effects(DeferredEffects& effects) {
  DeferredEffects now;
  // The list is emptied before anything runs, so an effect that queues into the same list does not
  // change the container being iterated.
  now.swap(effects);
  for (auto& effect : now) effect();
}

void on_engine_thread(std::function<void()> effect) {
  if (DeferredEffects* later = deferred_effects()) later->push_back(std::move(effect));
  else effect();
}

// A message passes if either destination wants it, and each destination is then checked separately
// below.
void Logger::operator()(std::string_view message, int level) {
  if (level > verbosity && level > term_verbosity) return;
  if (DeferredEffects* later = deferred_effects()) {
    // The text is copied because the view may no longer be valid when the effect runs. The replay
    // goes through the whole operator again, so the verbosities in force at that time decide.
    later->push_back([this, msg = std::string(message), level] { (*this)(msg, level); });
    return;
  }
  std::string msg(message);
  // At this level the prefix travels inside the text, since a forwarded line carries no level.
  if (globals().get_api_version() <= 200) msg = std::string(log_prefix(level)) + " " + msg;
  if (level <= verbosity) log_to_file(msg, level);
  if (level <= term_verbosity) log_to_term(msg, level);
}

// log_file_open says that the session has a log file, log_file_local that this process holds it.
// Otherwise the line goes to log_file_conn, whose process formats it with its own time, role and
// process id. A missing level counts as 0, which has no prefix.
void Logger::log_to_file(std::string_view message, std::optional<int> level) {
  if (DeferredEffects* later = deferred_effects()) {
    later->push_back([this, msg = std::string(message), level] { log_to_file(msg, level); });
    return;
  }
  if (!log_file_open) return;
  if (log_file_local) {
    if (!logfp_) return;
    const std::string line = encode_log_text(format_log_line(message, level.value_or(0), context(verbosity)));
    std::fwrite(line.data(), 1, line.size(), logfp_);
    // Flushing each line keeps it from being lost in the stdio buffer if the process dies.
    std::fflush(logfp_);
    return;
  }
  if (!log_file_conn) return;
  if (globals().get_api_version() <= 200)
    call_remote(*log_file_conn, "log.Log.log_to_file", {Value(std::string(message))});
  else
    call_remote(*log_file_conn, "log.Log.log_to_file", {Value(std::string(message)), Value(level.value_or(0))});
}

void Logger::log_to_term(std::string_view message, int level) {
  if (DeferredEffects* later = deferred_effects()) {
    later->push_back([this, msg = std::string(message), level] { log_to_term(msg, level); });
    return;
  }
  const bool server = globals().server.value_or(false);
  // A server process sends lines of every level to the error stream.
  std::ostream& stream = (level == log_level::ERROR || level == log_level::WARNING || server) ? *err_ : *out_;
  std::string line = format_log_line(message, level, context(term_verbosity));
  // Wraps only when the sole newline is the final one, so messages with their own line breaks keep
  // their layout. The last terminal column is left free.
  if (globals().get_api_version() > 200 && verbosity <= 8 && line.find('\n') == line.size() - 1) {
    const std::size_t width = terminal_width();
    line = wrap_log_line(std::string_view(line).substr(0, line.size() - 1), width > 1 ? width - 1 : 1) + "\n";
  }
  // The status line is removed before the output and drawn again after it, so the two do not mix
  // on one row.
  if (status_line_) status_line_->clear();
  stream << line;
  stream.flush();
  if (status_line_) status_line_->redraw();
}

void Logger::conn(std::string_view direction, const Value& value, std::int64_t request_number) {
  // Traffic is traced at exactly 9 and only on the terminal; going through the log file could send
  // a further request over a connection.
  if (term_verbosity != 9) return;
  const std::string who = globals().server.value_or(false) ? "Server" : "Client";
  log_to_term(who + " " + std::string(direction) + " (" + std::to_string(request_number) + "): " + value.display(),
              log_level::DEBUG);
}

// Never returns. The message skips the verbosity check, and the error is marked as reported
// because its text has been handed to the terminal path here.
void Logger::fatal_error(std::string_view message, int return_code) {
  log_to_term("Fatal Error: " + std::string(message), log_level::ERROR);
  throw FatalError(std::string(message), return_code, /*reported=*/true);
}

void Logger::exception(const std::exception& error, std::string_view trace, ExceptionLogging where, int level) {
  std::string kind = "exception";
  if (auto* e = dynamic_cast<const Error*>(&error)) kind = e->kind();
  std::string text = "Exception '" + std::string(error.what()) + "' raised of class '" + kind + "':";
  if (!trace.empty()) text += "\n" + std::string(trace);
  // The report ends with the one-line form "Kind: text", as the report of an error that
  // escapes the entry does: readers of the output (the client) look for that line.
  text += "\n" + kind + ": " + error.what();
  // If delivering the report raises an OSError, the text goes straight to the output stream; other
  // exceptions pass on to the caller.
  try {
    // Without the normal path the report goes to the terminal only, and only if level is strictly
    // below term_verbosity: level 3 at verbosity 3 prints nothing.
    if (where == ExceptionLogging::normal || (where == ExceptionLogging::normal_if_log_file && log_file_open)) {
      (*this)(text, level);
    } else if (level < term_verbosity) {
      log_to_term(text, level);
    }
  } catch (const OSError&) {
    *out_ << "OS error while trying to log exception!\n" << text << "\n";
    out_->flush();
  }
}

// Sets the terminal verbosity too unless it was set explicitly. After a terminal setting of 3, a
// value of 7 here gives 7 for the file and keeps 3 for the terminal, in whichever order the two
// calls come.
void Logger::setverbosity(std::string_view text) {
  const auto v = parse_int(text);
  if (!v) fatal_error("Verbosity must be a number, received '" + std::string(text) + "' instead");
  verbosity = *v;
  if (!termverbset) term_verbosity = *v;
}

void Logger::setterm_verbosity(std::string_view text) {
  const auto v = parse_int(text);
  if (!v) fatal_error("Terminal verbosity must be a number, received '" + std::string(text) + "' instead");
  term_verbosity = *v;
  termverbset = true;
}

void Logger::open_logfile(const std::string& path) {
  if (log_file_open) throw InternalError("Can't open an already opened logfile");
  // The file is opened before any connection is told, so a failure leaves no process believing
  // that a log file exists.
  open_logfile_local(path);
  Globals& g = globals();
  if (g.connection_dict.empty()) {
    open_logfile_allconn(g.local_connection);
    return;
  }
  for (const auto& [number, conn] : g.connection_dict) {
    // The owner is sent as this process's connection number, and the operation at the other end
    // receives it as a Connection.
    if (conn == g.local_connection) open_logfile_allconn(g.local_connection);
    else call_remote(*conn, "log.Log.open_logfile_allconn", {Value(Record{"ConnectionRef", {{"number", Value(g.connection_number)}}})});
  }
}

void Logger::open_logfile_local(const std::string& path) {
  std::FILE* fp = nullptr;
  try {
    const int fd = open_regular(path, "ab");
    fp = ::fdopen(fd, "ab");
    if (!fp) {
      // errno is saved first because close may overwrite it. The descriptor is closed by hand
      // since a failed fdopen does not take it over.
      const int err = errno;
      ::close(fd);
      throw OSError(err, path);
    }
  } catch (const OSError& err) {
    throw LoggerError("Unable to open logfile " + utils::to_str(path) + " due to exception '" + err.what() + "'");
  }
  // A previous file is closed only once the new one is open, so a failed open leaves the old state
  // intact.
  if (logfp_) std::fclose(logfp_);
  logfp_ = fp;
  log_file_local = true;
}

void Logger::open_logfile_allconn(std::shared_ptr<Connection> owner) {
  log_file_open = true;
  log_file_conn = std::move(owner);
}

// Every process is told to stop logging before the file itself is closed.
void Logger::close_logfile() {
  if (!log_file_open) return;
  Globals& g = globals();
  // Kept in a copy because close_logfile_allconn resets log_file_conn, which is still needed to
  // find the process holding the file.
  const auto owner = log_file_conn;
  if (g.connection_dict.empty()) {
    close_logfile_allconn();
  } else {
    for (const auto& [number, conn] : g.connection_dict) {
      if (conn == g.local_connection) close_logfile_allconn();
      else call_remote(*conn, "log.Log.close_logfile_allconn", {});
    }
  }
  if (log_file_local || !owner || owner == g.local_connection) close_logfile_local();
  else call_remote(*owner, "log.Log.close_logfile_local", {});
}

void Logger::close_logfile_allconn() {
  log_file_open = false;
  log_file_conn.reset();
}

// Harmless to repeat: without an open file it only resets the state.
void Logger::close_logfile_local() {
  if (logfp_) std::fclose(logfp_);
  logfp_ = nullptr;
  log_file_local = false;
}

void log_fatal(std::string_view message, int return_code) { Log.fatal_error(message, return_code); }

}  // namespace vantrel::engine

namespace vantrel::engine {
namespace {
// Verbosities arrive as numbers from a client, as text from the command line.
std::string verbosity_text(const Value& v) {
  // Everything is turned into text so that the logger's own integer check applies to both forms.
  if (v.is<std::int64_t>()) return std::to_string(v.get<std::int64_t>());
  return v.is<std::string>() ? v.get<std::string>() : v.display();
}
}  // namespace

void register_log_operations(OperationRegistry& r) {
  using namespace access;
  register_operation(r, "log.Log.setverbosity", SERVER_SETUP, [](const Value& v) { Log.setverbosity(verbosity_text(v)); });
  register_operation(r, "log.Log.setterm_verbosity", SERVER_SETUP,
                     [](const Value& v) { Log.setterm_verbosity(verbosity_text(v)); });
  // A line for the log file that this process owns: at API 200 already prefixed, at 201
  // with its level.
  register_operation(r, "log.Log.log_to_file", ANY_LEVEL, [](const std::string& message, std::optional<int> level) {
    Log.log_to_file(message, level);
  });
  // Opening and closing the file itself requires UPDATING; the operations that only change the
  // flag and owner are open to any level.
  register_operation(r, "log.Log.open_logfile_local", UPDATING, [](const std::string& path) { Log.open_logfile_local(path); });
  register_operation(r, "log.Log.open_logfile_allconn", ANY_LEVEL,
                     [](std::shared_ptr<Connection> owner) { Log.open_logfile_allconn(std::move(owner)); });
  register_operation(r, "log.Log.close_logfile_local", UPDATING, [] { Log.close_logfile_local(); });
  register_operation(r, "log.Log.close_logfile_allconn", ANY_LEVEL, [] { Log.close_logfile_allconn(); });
  // Output for the person who started the session, on this process's standard output.
  register_operation(r, "sys.stdout.write", ANY_LEVEL, [](const std::string& text) {
    // Written by length and without an added newline. This uses the process's stdout directly, so
    // set_streams does not redirect it.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
}
}  // namespace vantrel::engine
