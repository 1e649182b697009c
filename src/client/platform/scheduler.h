#pragma once
// The system's job scheduler, which starts `<client executable> backup` every 15 minutes so
// that backups run without the user (each start decides by itself whether a backup is due).
// One interface, three back ends: the Windows Task Scheduler, launchd on macOS and the
// user's crontab elsewhere. make_scheduler() picks the one of the running system.
//
// The job always runs the client's own executable as get_vantrel_exe() finds it (the windowed
// vantrelw.exe on Windows) with the single argument "backup".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::platform {

// An account the Windows task runs as, so that it runs whether the user is logged on or not.
struct Credentials {
  std::string user;
  std::string password;
};

// A failure of the scheduler or of the command that drives it. what() is the text shown to
// the user; `code` is the failed command's exit status, the errno of a failed file operation
// or the Windows status code (HRESULT, as its unsigned 32-bit value); 0 when there is none.
class SchedulerError : public std::runtime_error {
 public:
  explicit SchedulerError(const std::string& what, std::int64_t code = 0) : std::runtime_error(what), code(code) {}
  std::int64_t code;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Whether the client's job is registered.
  virtual bool exists() = 0;
  // Registers the job; does nothing when exists() is already true (so changed credentials or
  // a moved executable need remove() first). Only the Windows back end uses `credentials`.
  void create(const std::optional<Credentials>& credentials = std::nullopt) { create_job(credentials); }
  // Removes the job (the scheduler's "delete"); a job that is not there is no error.
  virtual void remove() = 0;
  // Whether the registered job runs when the user is logged out; only a Windows task can.
  virtual bool run_if_logged_out() { return false; }

 protected:
  virtual void create_job(const std::optional<Credentials>& credentials) = 0;
};

// The back end of the running system. On macOS and Linux this looks up the client's
// executable now and raises FileNotFoundError (platform.h) when it is missing; on Windows
// that happens at create().
std::unique_ptr<Scheduler> make_scheduler();

// A source of the current time; tests pass a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The current user's crontab, read with `crontab -l` and written with `crontab -`. The job is
// the line "m,m+15,m+30,m+45 * * * * <exe> backup" (m: the minute of creation modulo 15). Only
// lines whose command is exactly the job's command (blanks around it aside) count as the job;
// every other line of the crontab is written back as it was read.
class CrontabScheduler : public Scheduler {
 public:
  // The client's executable from get_vantrel_exe(), `crontab` from PATH, the system clock.
  CrontabScheduler();
  CrontabScheduler(std::string exe, std::string crontab_program, Clock clock);

  // The command field of the job's line: the executable (quoted for the shell when it holds
  // anything but plain path characters; `%`, which cron reads as a line end, escaped) and
  // "backup".
  const std::string& command() const { return command_; }

  bool exists() override;
  void remove() override;

 protected:
  void create_job(const std::optional<Credentials>& credentials) override;

 private:
  std::string read_crontab();
  void write_crontab(const std::string& text);

  std::string crontab_program_;
  Clock clock_;
  std::string command_;
};

// launchd: a user agent described by the property list `<label>.plist` in
// `<home>/Library/LaunchAgents`, started every 900 seconds, loaded with `launchctl load`.
class MacScheduler : public Scheduler {
 public:
  // The client's executable from get_vantrel_exe() and the home folder from get_home().
  MacScheduler();
  // `system_folders` are searched after `<home>/Library/LaunchAgents` when the job's file
  // is looked for by remove(); by default the system's agent and daemon folders.
  MacScheduler(std::string exe, std::string home, std::vector<std::string> system_folders = default_system_folders());

  static std::vector<std::string> default_system_folders();
  // `<home>/Library/LaunchAgents/<label>.plist`, where create() writes the job.
  std::string plist_path() const;

  // launchd has a job of the label loaded; the file on disk is not looked at.
  bool exists() override;
  // Unloads and deletes the first file of the job found in the agents folder or the system
  // folders; nothing when there is none.
  void remove() override;

 protected:
  void create_job(const std::optional<Credentials>& credentials) override;

 private:
  std::string exe_;
  std::string agents_folder_;
  std::vector<std::string> system_folders_;
};

class TaskService;

// The Windows Task Scheduler, through a TaskService (task_service.h). The task is named by the
// translated text "Vantrel Backup" (translated when the scheduler is made) and lives in the
// root folder "\".
class WindowsScheduler : public Scheduler {
 public:
  // Runs a program (argv[0] by name or path) to its end and returns its exit status.
  using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;
  using ExeFinder = std::function<std::string()>;

  // `service` must outlive the scheduler. `find_exe` is asked at create() (by default
  // get_vantrel_exe(), which raises FileNotFoundError when the executable is missing).
  WindowsScheduler(TaskService& service, CommandRunner run_command, ExeFinder find_exe = default_exe_finder(),
                   Clock clock = std::chrono::system_clock::now);
  // The same, owning the service.
  explicit WindowsScheduler(std::unique_ptr<TaskService> service);
  ~WindowsScheduler() override;
  WindowsScheduler(const WindowsScheduler&) = delete;
  WindowsScheduler& operator=(const WindowsScheduler&) = delete;

  static ExeFinder default_exe_finder();
  const std::string& name() const { return name_; }

  bool exists() override;
  // When the service refuses the deletion as access denied (a task another account made),
  // falls back to `SCHTASKS.exe /Delete /TN <name> /F`; other refusals are ignored.
  void remove() override;
  // The registered task logs on with a password.
  bool run_if_logged_out() override;

 protected:
  void create_job(const std::optional<Credentials>& credentials) override;

 private:
  std::unique_ptr<TaskService> owned_service_;
  TaskService& service_;
  CommandRunner run_command_;
  ExeFinder find_exe_;
  Clock clock_;
  std::string name_;
};

}  // namespace vantrel::platform
