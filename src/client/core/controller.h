#pragma once
// The client's controller: every command and window acts on the client's files and runs
// the engine through it. It keeps no state besides the paths of those files; every query
// reads them again.
//
// Runs: a backup or restore runs the client's own executable as `vantrel tarnwick ...`
// against the server's repository over SSH, once per root (backup) or restored path
// (restore), and keeps the status file current meanwhile: "RUNNING" with this process's id
// at the start and every HEARTBEAT_PERIOD, then "SUCCESS" or "FAILURE". Client errors
// (BackupError) carry the user's message; the status file keeps it as `details`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/core/engine_command.h"
#include "client/core/http.h"
#include "client/core/patterns.h"
#include "client/core/settings.h"
#include "client/platform/scheduler.h"

namespace vantrel::core {

// A repository name that breaks the naming rule (not a client error: the command line
// ends with its text and status 1).
class InvalidRepositoryName : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An ASCII letter or digit, then ASCII letters, digits, hyphens and dots.
bool is_valid_repository_name(const std::string& name);

// One backup session of the repository: when it ran, the size of what it keeps (the whole
// mirror for the latest, the increment for the others), and what restoring it reads.
struct Session {
  std::int64_t time = 0;  // seconds since the epoch
  std::int64_t size = 0;
  std::int64_t total_size = 0;
  friend bool operator==(const Session&, const Session&) = default;
};

// The sessions in the engine's parsable listing (YAML, one "- time:", "  size:" and
// "  total_size:" line each), among any other lines, in the order given. A session without
// all three numbers is left out.
// One session in which a backed-up path changed, as `tarnwick list versions` gives it.
struct FileVersion {
  std::string time;    // the session's time string
  std::string change;  // "new", "changed" or "deleted"
  std::optional<std::int64_t> size;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The versions in the engine's parsable listing (YAML: "- time:", "  change:" and, for new
// and changed files, "  size:"), among any other lines. A version without its change is
// left out.
std::vector<FileVersion> parse_versions(const std::vector<std::string>& lines);

class SessionListing {
 public:
  void parse(const std::string& line);
  std::vector<Session> sessions() const;

 private:
  std::vector<Session> sessions_;
  std::vector<int> seen_;  // which of the three numbers each session has, as bits
};

// Since when backups are overdue at now: twice the schedule interval after the last
// success, or one interval after the link when none succeeded since (the link clears the
// status). Nothing while the backups are paused, for a schedule that is not a positive
// number of hours, and when neither time is known.
std::optional<Datetime> overdue_since(const Settings& settings, const Status& status, Datetime now = Datetime());
// The same from the values themselves (the status view keeps them in its context).
std::optional<Datetime> overdue_since(int schedule_hours, std::optional<Datetime> lastsuccess,
                                      std::optional<Datetime> linked_at, std::optional<Datetime> pause_until,
                                      Datetime now);

class Backup {
 public:
  static constexpr std::chrono::seconds HEARTBEAT_PERIOD{5};
  // A running status older than this, with its process alive, reads as "STALE".
  static constexpr std::chrono::seconds STALE_AFTER{10};
  // A backup is due after this share (in percent) of the schedule interval.
  static constexpr int DUE_PERCENT = 98;

  // The files of the configuration and data folders of the platform layer.
  Backup();
  // The files of the given folders (tests).
  Backup(const std::string& config_dir, const std::string& data_dir);

  const std::string& public_key_file() const { return public_key_file_; }
  const std::string& private_key_file() const { return private_key_file_; }
  const std::string& known_hosts_file() const { return known_hosts_file_; }
  const std::string& settings_file() const { return settings_file_; }
  const std::string& patterns_file() const { return patterns_file_; }
  const std::string& status_file() const { return status_file_; }

  Settings get_settings() const { return Settings(settings_file_); }
  bool is_linked() const { return get_settings().configured(); }

  Patterns get_patterns() const { return Patterns(patterns_file_); }
  // Replaces the whole list (an entry whose text comes again later is dropped) and saves.
  void set_patterns(const std::vector<Pattern>& patterns) const;

  // `hours` above 0 holds backups back until now plus that many hours; 0 or less clears it.
  void pause(int hours) const;

  // The status file as readers see it: a "RUNNING" whose process is gone (or whose `pid` is
  // not a number) reads "INTERRUPT"; one whose heartbeat is older than STALE_AFTER reads
  // "STALE". The file is not written.
  Status get_status() const;
  // The status file as get_status() reads it, or nothing when the file is there but
  // cannot be read.
  std::optional<Status> get_status_if_readable() const;
  bool is_running() const { return get_status().lastresult() == Status::RUNNING; }
  // No pause in force, and no success yet or more than DUE_PERCENT of the schedule since
  // the last one. A last success in the future (a clock set back) counts as due.
  bool is_backup_time() const;

  // Starts `vantrel <action> [--force] [--restore-time <time>] [patterns...]` detached and
  // returns at once (the time and patterns count for a restore only).
  void start(const std::string& action = "backup", bool force = false,
             const std::vector<std::string>& restore_patterns = {},
             const std::optional<std::string>& restore_time = std::nullopt) const;
  // Runs a backup in this process: RunningError, NotScheduleError (unless forced),
  // NoPatternsError, NotConfiguredError and the captured or exit errors of the engine.
  // While it runs, the status file's `progress` holds what the engine reports it has done
  // (a line every 10 seconds); with `on_progress`, every second, each report also goes
  // there, `last` for the totals that end a root's run.
  using ProgressListener = std::function<void(const std::string& text, bool last)>;
  void backup(bool force, const ProgressListener& on_progress = {}) const;
  // Restores each include pattern that is not a wildcard (of `patterns`, or of the
  // patterns file when empty) as it was at `restore_time` ("now" when absent).
  void restore(const std::optional<std::string>& restore_time, const std::vector<Pattern>& patterns) const;
  // Stops the running backup or restore (NotRunningError when none runs) and records
  // "INTERRUPT".
  void stop() const;
  // An engine `test` run against the server; a client error means no connectivity.
  void test_server() const;
  // The sessions of the repository, newest first, read through the engine over the link
  // (on Windows those of the first drive); none before the first backup. NoPatternsError
  // without patterns; otherwise the errors of an engine run. The status file is not touched.
  std::vector<Session> sessions() const;
  // The sessions in which the absolute local path changed, oldest first, read on the server.
  std::vector<FileVersion> versions(const std::string& path) const;

  // Address of a page ("browse" or "settings") of the server's web application for this
  // repository, and of its help page.
  std::string get_repo_url(const std::string& page = "browse",
                           const platform::Platform& p = platform::Platform::current()) const;
  std::string get_help_url() const;

  // Links this computer to the server's web application at `url` (as the user gave it)
  // under the repository name: registers our public key (made when missing, made again
  // once when refused), writes the server's identity as known_hosts, saves the settings,
  // runs the connectivity test, puts the default patterns in place when there are none,
  // empties the status, and marks the computer linked. Raises InvalidRepositoryName and
  // std::invalid_argument (empty user name or password) before any request;
  // RepositoryNameExistsError (unless `force`), HttpInvalidUrlError, HttpConnectionError,
  // HttpAuthenticationError, HttpServerError, the connectivity test's client errors, and
  // HttpBadAnswer for an answer that is not what a server sends. Nothing is written before
  // the key is pushed; a failure after that leaves the computer not linked.
  void link(const std::string& url, const std::string& username, const std::string& password,
            const std::string& repository, bool force, http::Limits limits = {}) const;

  // Marks the computer as not linked and removes the scheduled job; keys, other settings,
  // patterns and status stay. Scheduler failures are raised after the settings are saved.
  void unlink() const;

  // Registers the system's job anew (an existing one is removed first, so that a moved
  // executable or changed credentials take effect). Credentials count on Windows only.
  // Raises platform::SchedulerError and platform::FileNotFoundError.
  void schedule_job(const std::optional<platform::Credentials>& run_if_logged_out = std::nullopt) const;
  // The system's scheduler back end.
  std::unique_ptr<platform::Scheduler> scheduler() const { return platform::make_scheduler(); }

 private:
  // One engine run; raises the captured error, TarnwickException or TarnwickExitError.
  // Answers how many files the run left out (a run that failed on some files only is a
  // success that says so): 0, a count, or -1 when the engine did not say how many.
  // Every line of the engine's output also goes to `on_line` when given.
  long run_tarnwick(EngineAction action, const std::vector<std::string>& extra_args,
                    const std::string& local_path,
                    const std::function<void(const std::string&)>& on_line = {}) const;

  std::string public_key_file_;
  std::string private_key_file_;
  std::string known_hosts_file_;
  std::string settings_file_;
  std::string patterns_file_;
  std::string status_file_;
};

}  // namespace vantrel::core
