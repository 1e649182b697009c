/*
 * Drives the client's backup and restore runs by starting the engine as a child process and
 * recording its outcome in the status file. A run goes through with_heartbeat, which installs the
 * Ctrl-C handler, saves a running status, executes the body and then saves success or failure. The
 * body calls run_tarnwick, which feeds the engine's output lines to error capture, progress
 * reports and the left-out count. The status file is shared between processes: backup and restore
 * check it before they start, stop() takes the pid to end from it, and get_status corrects what a
 * dead or silent run left there.
 */
#include "client/core/controller.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>

#include "client/core/atomic_file.h"
#include "client/core/errors.h"
#include "client/core/properties.h"
#include "client/core/utf8.h"
#include "client/platform/i18n.h"
#include "client/platform/keep_awake.h"
#include "client/platform/logging.h"
#include "client/platform/platform.h"
#include "client/platform/process.h"

namespace vantrel::core {

namespace {

// The status file as it is, or the defaults (with a warning) when it cannot be read: a
// damaged status file must not stop a run, whose first save replaces it.
Status read_status(const std::string& path) {
  // Only format and file errors fall back to the defaults; other exceptions still reach the
  // caller.
  try {
    return Status(path);
  } catch (const properties::FormatError& e) {
    log::warning(std::string("status file unreadable, starting from the defaults: ") + e.what());
  } catch (const FileError& e) {
    log::warning(std::string("status file unreadable, starting from the defaults: ") + e.what());
  }
  return Status(path, Status::Load::defaults_only);
}

// At most nine digits are accepted, so the largest value, 999999999, fits both long and a 32-bit
// pid_t and stol cannot overflow. Signs, blanks and "0" give no pid, which matters because kill()
// treats zero and negative numbers as process groups.
std::optional<pid_t> parse_pid(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  pid_t pid = static_cast<pid_t>(std::stol(text));
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Well-formed UTF-8 for the log: undecodable bytes become the replacement character.
std::string to_utf8(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  std::string text;
  for (char32_t cp : utf8::decode(bytes)) utf8::append(text, cp);
  return text;
}

// A carriage return counts as trailing whitespace too, and a blank line becomes empty. The cast is
// needed because isspace is undefined for negative char values, which UTF-8 bytes above 127 can
// be.
std::string rstrip(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Ctrl-C during a run: the handler only notes it and ends the engine child; the main
// thread then sees the run end and raises UserInterrupt, so the heartbeat records it.
std::atomic<pid_t> interrupt_child{0};
std::atomic<bool> interrupted{false};
// A signal handler may touch only lock-free atomics: one that hid a lock could deadlock if the
// signal arrived while the interrupted code held it.
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The flag is set before the child is read, while run_tarnwick publishes the child before it reads
// the flag. Whichever side comes first, at least one of them sees the other's value and sends
// SIGTERM. Only lock-free atomics and kill() are used, as both are allowed in a signal handler.
extern "C" void on_interrupt(int) {
  interrupted = true;
  if (pid_t child = interrupt_child; child > 0) ::kill(child, SIGTERM);
}

// Installs the handler for the life of a run and puts the earlier one back.
class InterruptScope {
 public:
  InterruptScope() {
    // Clears an interrupt left from an earlier run before the handler goes in, so that it cannot
    // end this one.
    interrupted = false;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART;  // nothing else of the run sees EINTR
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptScope() { ::sigaction(SIGINT, &previous_, nullptr); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Turns the noted signal into an exception on the calling thread, since the handler itself must
  // not throw. The flag stays set, so later checks in the same run throw as well.
  static void check() {
    if (interrupted) throw UserInterrupt();
  }

 private:
  struct sigaction previous_ {};
};

// The status heartbeat of one run in this process: keeps the system awake, writes the
// running status now and every HEARTBEAT_PERIOD on its own thread, and writes the final
// status only after that thread has ended, so no heartbeat ever follows it.
// The engine's count of the files a backup session could not store, from its line
// "WARNING: N file(s) could not be backed up in this session, ...".
std::optional<long> files_left_out(std::string_view line) {
  // The regex is static, so it is compiled once and not for every output line. The limit of nine
  // digits keeps stol in range. A line starting "WARNING: 3 file(s) could not be backed up in this
  // session" gives 3; other lines give nothing.
  static const std::regex pattern(R"(^WARNING:\s+(\d{1,9}) file\(s\) could not be backed up in this session)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, pattern)) return std::nullopt;
  return std::stol(m[1].str());
}

class Heartbeat {
 public:
  Heartbeat(std::string status_file, std::string action)
      : status_file_(std::move(status_file)), action_(std::move(action)) {
    std::string error;
    // Keeping the system awake is a help, not a condition: when it is unsupported or fails, the
    // run goes on with a log entry.
    switch (keep_awake_.acquire("a " + action_ + " is running", error)) {
      case platform::KeepAwake::Result::held: break;
      case platform::KeepAwake::Result::unsupported: log::info("keep awake not supported on this system"); break;
      case platform::KeepAwake::Result::failed: log::warning("failed to set keep awake: " + error); break;
    }
    log::info(action_ + " START");
    // This first write happens on the caller's thread, before the heartbeat thread exists. If it
    // fails, the exception leaves the constructor and the body does not run, whereas beat() only
    // logs a failed write.
    write_running();
    thread_ = std::thread([this] { beat(); });
  }

  // Covers exits that passed through neither success() nor failure(): a std::thread still joinable
  // when destroyed would terminate the program.
  ~Heartbeat() {
    stop_thread();
    if (!keep_awake_.release()) log::warning("failed to unset keep awake");
  }

  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // What the run has done so far, as its engine reports it: written with the running status,
  // at once.
  void progress(std::string text) {
    {
      // Only the newest text is kept. If two reports arrive before the heartbeat thread wakes, the
      // first is not written.
      std::lock_guard lock(mutex_);
      progress_ = std::move(text);
      progress_due_ = true;
    }
    cv_.notify_all();
  }

  // details: empty, or what the run left out.
  void success(const std::string& details) {
    // The thread has to be joined before the status is read and changed, or a late heartbeat could
    // put the running state back over the result.
    stop_thread();
    log::info(action_ + " SUCCESS" + (details.empty() ? "" : ": " + details));
    Status status = read_status(status_file_);
    Datetime now;
    status.set_lastresult(Status::SUCCESS);
    // One timestamp serves both fields, so after a success lastsuccess and lastdate are equal.
    status.set_lastsuccess(now);
    status.set_lastdate(now);
    status.erase("progress");
    if (details.empty()) status.erase("details");
    else status.set_details(details);
    status.save();
  }

  // Leaves lastsuccess alone, so is_backup_time() and overdue_since() keep measuring from the last
  // run that worked.
  void failure(const std::exception& error) {
    stop_thread();
    log::exception(action_ + " FAILED", error);
    Status status = read_status(status_file_);
    status.set_lastresult(Status::FAILURE);
    status.set_lastdate(Datetime());
    status.erase("progress");
    // The client's own errors carry their text for the user in message(); other exceptions have
    // only what().
    const auto* client_error = dynamic_cast<const BackupError*>(&error);
    status.set_details(client_error ? client_error->message() : error.what());
    status.save();
  }

 private:
  // progress: what the run has done so far, empty before its first report.
  void write_running(const std::string& progress = "") {
    // The file is read again on each write, so fields not set here, such as lastsuccess, are
    // carried over into the saved status.
    Status status = read_status(status_file_);
    status.set_pid(std::to_string(::getpid()));
    status.set_lastresult(Status::RUNNING);
    status.set_lastdate(Datetime());
    status.erase("details");
    status.set_action(action_);
    if (progress.empty()) status.erase("progress");
    else status.set_progress(progress);
    status.save();
  }

  void beat() {
    log::set_thread_name("Heartbeat");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Wakes for a stop, for new progress, or after HEARTBEAT_PERIOD with neither. The timed
      // wake-up writes too, since it renews lastdate, which get_status() compares with
      // STALE_AFTER. The predicate also catches a flag set before the wait began, so no
      // notification is lost.
      cv_.wait_for(lock, Backup::HEARTBEAT_PERIOD, [this] { return stopping_ || progress_due_; });
      if (stopping_) break;
      progress_due_ = false;
      try {
        // The mutex stays locked during the save, so progress() and stop_thread() wait until the
        // write is finished.
        write_running(progress_);
      } catch (const std::exception& e) {
        log::warning(std::string("cannot write the running status: ") + e.what());
      }
    }
  }

  // May be called repeatedly: success() or failure() calls it first and the destructor again, when
  // joinable() is false and the join is skipped.
  void stop_thread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::string status_file_;
  std::string action_;
  platform::KeepAwake keep_awake_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mutex_; the thread writes nothing once it is set
  std::string progress_;      // guarded by mutex_
  bool progress_due_ = false;  // guarded by mutex_: a new progress waits to be written
  std::thread thread_;
};

// The success details of runs that left files out (the sum of run_tarnwick's answers).
class LeftOut {
 public:
  // A negative number is run_tarnwick's answer for files left out without a count. Adding 3, -1
  // and 2 gives a total of 5 with unknown_ set, and details() then reports 5.
  void add(long files) {
    if (files < 0) unknown_ = true;
    else files_ += files;
  }
  std::string details() const {
    if (files_ == 0 && !unknown_) return "";
    if (files_ == 0) return _("Some files could not be backed up, check logs for more details");
    std::string text = _("%s file(s) could not be backed up, check logs for more details");
    // The translated text has to keep its "%s": without it find() returns npos and replace()
    // throws std::out_of_range.
    text.replace(text.find("%s"), 2, std::to_string(files_));
    return text;
  }

 private:
  long files_ = 0;
  bool unknown_ = false;
};

// Runs `body` inside the heartbeat of `action`: every failure is recorded before it goes on.
// body answers the details of a success (what was left out), or nothing.
template <class Body>
void with_heartbeat(const std::string& status_file, const std::string& action, Body body) {
  // Declared before the heartbeat and so destroyed after it: the handler stays installed until the
  // heartbeat thread has ended and the final status is written.
  InterruptScope interrupt_scope;
  Heartbeat heartbeat(status_file, action);
  std::string details;
  try {
    details = body(heartbeat);
    // Catches a Ctrl-C that arrived after the engine's last check, so that an interrupted run is
    // not recorded as a success.
    InterruptScope::check();
  } catch (const std::exception& e) {
    heartbeat.failure(e);
    throw;
  }
  // Stands outside the try block, so an error while saving the success is passed on without being
  // recorded as a failed run.
  heartbeat.success(details);
}

}  // namespace

Backup::Backup() : Backup(platform::get_config_home(), platform::get_data_home()) {}

Backup::Backup(const std::string& config_dir, const std::string& data_dir)
    : public_key_file_(config_dir + "/id_rsa.pub"),
      private_key_file_(config_dir + "/id_rsa"),
      known_hosts_file_(config_dir + "/known_hosts"),
      settings_file_(config_dir + "/vantrel.properties"),
      patterns_file_(config_dir + "/patterns"),
      status_file_(data_dir + "/status.properties") {}

void Backup::set_patterns(const std::vector<Pattern>& patterns) const {
  Patterns list(patterns_file_);
  list.clear();
  list.extend(patterns);
  list.save();
}

// Zero or a negative number of hours lifts the pause; a positive number counts from now and
// replaces an earlier end.
void Backup::pause(int hours) const {
  Settings settings(settings_file_);
  if (hours > 0)
    settings.set_pause_until(Datetime() + std::chrono::hours(hours));
  else
    settings.set_pause_until(std::nullopt);
  settings.save();
}

// Answers the moment from which a backup counts as overdue, or nothing while paused, without a
// schedule, or with neither a success nor a link date. The limits are inclusive: at exactly
// pause_until the pause is over, and at exactly the computed moment the backup is overdue.
std::optional<Datetime> overdue_since(int schedule_hours, std::optional<Datetime> lastsuccess,
                                      std::optional<Datetime> linked_at, std::optional<Datetime> pause_until,
                                      Datetime now) {
  if (pause_until && now < *pause_until) return std::nullopt;
  if (schedule_hours <= 0) return std::nullopt;
  const std::chrono::milliseconds interval = std::chrono::hours(schedule_hours);
  std::optional<Datetime> since;
  // After a success two intervals must pass, so one missed run is tolerated; a client that never
  // succeeded gets one interval from linking. With a 24-hour schedule, a success on Monday at noon
  // is overdue from Wednesday noon, and a link at that time from Tuesday noon.
  if (lastsuccess) since = *lastsuccess + 2 * interval;
  else if (linked_at) since = *linked_at + interval;
  if (!since || now < *since) return std::nullopt;
  return since;
}

std::optional<Datetime> overdue_since(const Settings& settings, const Status& status, Datetime now) {
  return overdue_since(settings.schedule(), status.lastsuccess(), settings.linked_at(), settings.pause_until(), now);
}

// The probe only tests whether the file can be read. get_status() alone would not tell, because it
// replaces an unreadable file with the defaults.
std::optional<Status> Backup::get_status_if_readable() const {
  try {
    const Status probe(status_file_);
  } catch (const properties::FormatError&) {
    return std::nullopt;
  } catch (const FileError&) {
    return std::nullopt;
  }
  return get_status();
}

// Only the returned object is corrected; the file keeps its running state. A run whose pid is
// invalid or gone becomes INTERRUPT, and one whose process exists but whose last heartbeat is
// older than STALE_AFTER becomes STALE. Without a lastdate it stays RUNNING.
Status Backup::get_status() const {
  Status status = read_status(status_file_);
  if (status.lastresult() != Status::RUNNING) return status;
  auto pid = parse_pid(status.pid());
  if (!pid || !platform::process_exists(*pid)) {
    status.set_lastresult(Status::INTERRUPT);
  } else if (auto lastdate = status.lastdate(); lastdate && Datetime() - *lastdate > STALE_AFTER) {
    status.set_lastresult(Status::STALE);
  }
  return status;
}

bool Backup::is_backup_time() const {
  Settings settings = get_settings();
  Datetime now;
  if (auto until = settings.pause_until(); until && now < *until) return false;
  Status status = read_status(status_file_);
  auto lastsuccess = status.lastsuccess();
  if (!lastsuccess) return true;
  // With the clock set back, the elapsed time would be negative and no backup would be due until
  // the clock had caught up with the recorded date.
  if (*lastsuccess > now) {
    log::info("last successful backup " + lastsuccess->text() + " is in the future: a backup is due");
    return true;
  }
  auto interval = std::chrono::duration_cast<Datetime::Duration>(std::chrono::hours(settings.schedule()));
  // Both sides are scaled to avoid a division. With a 10-hour schedule, a backup is due once more
  // than DUE_PERCENT / 10 hours have passed.
  return (now - *lastsuccess) * 100 > interval * DUE_PERCENT;
}

void Backup::start(const std::string& action, bool force, const std::vector<std::string>& restore_patterns,
                   const std::optional<std::string>& restore_time) const {
  std::vector<std::string> argv = {platform::get_vantrel_exe(), action};
  if (force) argv.push_back("--force");
  if (action == "restore") {
    // The time option must come before "--", after which it would be taken for a path.
    if (restore_time) argv.insert(argv.end(), {"--restore-time", *restore_time});
    // Paths after "--" are never read as options, whatever their first character.
    if (!restore_patterns.empty()) argv.push_back("--");
    argv.insert(argv.end(), restore_patterns.begin(), restore_patterns.end());
  }
  pid_t pid = platform::spawn_detached(argv);
  log::info("subprocess " + std::to_string(pid) + " started");
}

namespace {

// The text of an engine's progress line ("Progress: TEXT"), else nothing.
std::optional<std::string> progress_of(std::string_view line) {
  // A line with the prefix alone gives nothing, so empty text never reaches the heartbeat, where
  // it would erase the progress field.
  constexpr std::string_view prefix = "Progress: ";
  if (!line.starts_with(prefix) || line.size() == prefix.size()) return std::nullopt;
  return std::string(line.substr(prefix.size()));
}

}  // namespace

void Backup::backup(bool force, const ProgressListener& on_progress) const {
  // Both refusals come before with_heartbeat, which would overwrite the status file: a rejected
  // second start must leave the status of the active run alone.
  if (is_running()) throw RunningError();
  if (!force && !is_backup_time()) throw NotScheduleError();
  Settings settings = get_settings();
  // Reached when the pause has expired or when force overrides it; either way the pause ends with
  // this run.
  if (settings.pause_until()) {
    settings.set_pause_until(std::nullopt);
    settings.save();
  }
  with_heartbeat(status_file_, "backup", [&](Heartbeat& heartbeat) {
    Patterns patterns = get_patterns();
    // Thrown inside the heartbeat, so a run without patterns is recorded as a failure in the
    // status file.
    if (patterns.empty()) throw NoPatternsError();
    const platform::Platform p = platform::Platform::current();
    std::vector<std::string> progress_args = {"--progress"};
    if (on_progress) progress_args.insert(progress_args.end(), {"--progress-interval", "1"});
    const auto on_line = [&](const std::string& line) {
      std::optional<std::string> text = progress_of(line);
      if (!text) return;
      heartbeat.progress(*text);
      if (on_progress) on_progress(*text, text->ends_with(", done"));
    };
    LeftOut left_out;
    // The engine runs once per root, one after another. An exception ends the loop and fails the
    // whole backup, while files left out are summed and the next root still runs.
    for (const RootPatterns& root : patterns.group_by_roots(p)) {
      std::vector<std::string> args = progress_args;
      std::vector<std::string> selection = backup_arguments(root, p);
      args.insert(args.end(), selection.begin(), selection.end());
      left_out.add(run_tarnwick(EngineAction::backup, args, root.root, on_line));
    }
    return left_out.details();
  });
}

void Backup::restore(const std::optional<std::string>& restore_time, const std::vector<Pattern>& patterns) const {
  if (is_running()) throw RunningError();
  with_heartbeat(status_file_, "restore", [&](Heartbeat&) {
    std::vector<Pattern> chosen = patterns.empty() ? get_patterns().entries() : patterns;
    for (const Pattern& pattern : chosen) {
      // The engine is given one concrete path per call, so excludes and wildcard patterns are
      // skipped.
      if (!pattern.include() || pattern.is_wildcard()) continue;
      // A restore that failed on some files (wrong bytes, damaged records) is no success.
      if (run_tarnwick(EngineAction::restore, {"--at", restore_time.value_or("now")}, pattern.pattern()) != 0)
        throw TarnwickExitError(4);
    }
    return std::string();
  });
}

void Backup::stop() const {
  if (!is_running()) throw NotRunningError();
  auto pid = parse_pid(read_status(status_file_).pid());
  if (!pid || !platform::process_exists(*pid)) throw NotRunningError();
  log::info("terminating process " + std::to_string(*pid));
  try {
    // The ssh descendants are ended before the main process, while they can still be found through
    // its pid.
    for (const platform::ProcessInfo& child : platform::descendants(*pid))
      if (child.name.find("ssh") != std::string::npos) platform::terminate_process(child.pid);
    platform::terminate_process(*pid);
  } catch (const std::exception& e) {
    // A failure to terminate is only logged; the waiting and the status update below still follow.
    log::record(log::Level::warning, "error trying to stop vantrel", log::trace_of(e));
  }
  // Waits at most about 0.9 seconds, so that a final status the process writes while ending
  // normally lands before the one saved below.
  for (int i = 0; i < 9 && platform::process_exists(*pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log::info("process interrupted successfully");
  Status status = read_status(status_file_);
  status.set_lastresult(Status::INTERRUPT);
  status.set_lastdate(Datetime());
  status.erase("details");
  status.erase("progress");
  status.save();
}

void Backup::test_server() const { run_tarnwick(EngineAction::test, {}, ""); }

// Collects records from single lines. Each "- time: " line opens a record, and valid time, size
// and total_size lines set bits 1, 2 and 4 in its seen_ entry. Lines without a known prefix, or
// with nothing after it, are ignored.
void SessionListing::parse(const std::string& line) {
  static const struct {
    const char* prefix;
    std::int64_t Session::*field;
  } fields[] = {{"- time: ", &Session::time}, {"  size: ", &Session::size}, {"  total_size: ", &Session::total_size}};
  for (int i = 0; i < 3; ++i) {
    const std::string_view prefix = fields[i].prefix;
    if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0) continue;
    std::int64_t number = 0;
    const char* first = line.data() + prefix.size();
    const char* last = line.data() + line.size();
    auto [end, error] = std::from_chars(first, last, number);
    // The whole rest of the line must be a number: for "12x" from_chars stops at the x, so the
    // value counts as malformed.
    const bool valid = error == std::errc() && end == last;
    if (i == 0) {
      sessions_.emplace_back();
      seen_.push_back(0);
    }
    // A size line before the first time line has no record to belong to.
    if (sessions_.empty()) return;
    // A malformed number spoils its record (bit 3), never the one before it.
    seen_.back() |= valid ? 1 << i : 8;
    if (valid) sessions_.back().*fields[i].field = number;
    return;
  }
}

// A record is complete at exactly 1 + 2 + 4 = 7. One without total_size stands at 3, and one with
// a malformed number has bit 8 set; both are left out.
std::vector<Session> SessionListing::sessions() const {
  std::vector<Session> whole;
  for (size_t i = 0; i < sessions_.size(); ++i)
    if (seen_[i] == 7) whole.push_back(sessions_[i]);
  return whole;
}

// Lists the sessions of the first root only, newest first.
std::vector<Session> Backup::sessions() const {
  auto roots = get_patterns().group_by_roots();
  if (roots.empty()) throw NoPatternsError();
  SessionListing listing;
  try {
    run_tarnwick(EngineAction::list, {"increments", "--size"}, roots.front().root,
                 [&](const std::string& line) { listing.parse(line); });
  } catch (const RestoreFileNotFound&) {
    return {};  // nothing backed up yet
  }
  std::vector<Session> sessions = listing.sessions();
  std::sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) { return a.time > b.time; });
  return sessions;
}

// A version starts at its "- time: " line and is kept only if a non-empty change follows before
// the next time line or the end of the input. Lines before the first time line are skipped, and a
// missing or malformed size leaves the size unset.
std::vector<FileVersion> parse_versions(const std::vector<std::string>& lines) {
  std::vector<FileVersion> out;
  bool open = false;  // a "- time:" line began the last version
  const auto value_of = [](const std::string& line, std::string_view prefix) -> std::optional<std::string> {
    if (line.size() <= prefix.size() || line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string value = line.substr(prefix.size());
    // Quotes are removed only as a pair. The length test keeps a value that is a single quote
    // character from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  };
  for (const std::string& line : lines) {
    if (auto time = value_of(line, "- time: ")) {
      // The previous version can be judged only now, when its lines have ended; the last one gets
      // the same test after the loop.
      if (open && out.back().change.empty()) out.pop_back();
      out.push_back(FileVersion{*time, "", std::nullopt});
      open = true;
    } else if (!open) {
      continue;
    } else if (auto change = value_of(line, "  change: ")) {
      out.back().change = *change;
    } else if (auto size = value_of(line, "  size: ")) {
      std::int64_t number = 0;
      auto [end, error] = std::from_chars(size->data(), size->data() + size->size(), number);
      if (error == std::errc() && end == size->data() + size->size()) out.back().size = number;
    }
  }
  if (open && out.back().change.empty()) out.pop_back();
  return out;
}

std::vector<FileVersion> Backup::versions(const std::string& path) const {
  std::vector<std::string> lines;
  run_tarnwick(EngineAction::list, {"versions"}, path, [&](const std::string& line) { lines.push_back(line); });
  return parse_versions(lines);
}

// On Windows the first character of the first root is added to the repository: root "C:\data" and
// repository "home" give a path ending in "home/C". Without patterns there is no such root, and
// the plain remote address is returned.
std::string Backup::get_repo_url(const std::string& page, const platform::Platform& p) const {
  Settings settings = get_settings();
  std::string repository = settings.repositoryname();
  if (p.os == platform::Os::windows) {
    auto roots = get_patterns().group_by_roots(p);
    if (roots.empty()) return settings.remoteurl();
    repository += "/" + roots.front().root.substr(0, 1);
  }
  return settings.remoteurl() + "/" + page + "/" + settings.username() + "/" + repository;
}

std::string Backup::get_help_url() const { return get_settings().remoteurl() + "/help"; }

void Backup::unlink() const {
  Settings settings = get_settings();
  // Saved before the job is removed, so the client already counts as not configured if the removal
  // throws.
  settings.set_configured(false);
  settings.save();
  scheduler()->remove();
}

void Backup::schedule_job(const std::optional<platform::Credentials>& run_if_logged_out) const {
  std::unique_ptr<platform::Scheduler> jobs = scheduler();
  // An existing job is removed first, so calling this again replaces the schedule. Credentials are
  // passed on only on Windows.
  if (jobs->exists()) jobs->remove();
  jobs->create(platform::IS_WINDOWS ? run_if_logged_out : std::nullopt);
}

// Runs the engine once and blocks until it ends. Returns 0 when no files were left out, the
// engine's count when it gave one, and -1 when files failed without a count. Other outcomes throw,
// in this order of preference: the user's interrupt, the error recognised in the output, the exit
// status.
long Backup::run_tarnwick(EngineAction action, const std::vector<std::string>& extra_args,
                          const std::string& local_path,
                          const std::function<void(const std::string&)>& on_line) const {
  Settings settings = get_settings();
  if (settings.remotehost().empty() || settings.repositoryname().empty()) throw NotConfiguredError();
  const RemoteHost remote = RemoteHost::parse(settings.remotehost());
  const RunEnvironment env = RunEnvironment::current(private_key_file_, known_hosts_file_);
  const std::vector<std::string> argv =
      tarnwick_command(env, remote, settings.repositoryname(), action, extra_args, local_path);
  log::debug("executing command: " + command_text(argv));

  // Stops a backup of several roots between two engine runs, before another child is started.
  InterruptScope::check();
  CaptureException capture;
  int status = 0;
  long left_out = -1;
  try {
    platform::ChildProcess child(argv);
    interrupt_child = child.pid();
    // An interrupt between the check above and here found no child to end.
    if (interrupted) ::kill(child.pid(), SIGTERM);
    for (std::string line; child.read_line(line);) {
      // Decoding comes first, so that the log, the error capture and the listeners all receive
      // valid UTF-8 without line-end whitespace.
      std::string text = rstrip(to_utf8(line));
      log::debug(text);
      capture.parse(text);
      if (on_line) on_line(text);
      if (auto files = files_left_out(text)) left_out = *files;
    }
    status = child.wait();
    interrupt_child = 0;
  } catch (const std::exception& e) {
    // The pid is withdrawn first, so a later Ctrl-C does not signal a child that is no longer
    // tracked. Exceptions thrown by on_line arrive here too and leave as a TarnwickException
    // unless an interrupt or a captured error takes precedence.
    interrupt_child = 0;
    InterruptScope::check();
    if (capture.exception()) capture.exception()->raise();
    log::record(log::Level::debug, "backup process terminated with an exception", log::trace_of(e));
    throw TarnwickException(e.what());
  }
  // An interrupt is checked before the captured error, because a child ended by SIGTERM may have
  // printed errors that only result from being stopped.
  InterruptScope::check();
  if (capture.exception()) capture.exception()->raise();
  // Exit statuses 2 and 8 count as success here. Of the rest, 4 and 6 return left_out, while 5
  // throws because bit 1 is outside the accepted set.
  if (status == 0 || status == 2 || status == 8) return 0;
  // The engine's bit 4: the session stands but failed on some files, which it counted.
  if ((status & 4) != 0 && (status & ~(2 | 4 | 8)) == 0) return left_out;
  throw TarnwickExitError(status);
}

}  // namespace vantrel::core
