// The Windows Task Scheduler back end. All of it goes through TaskService, so the rules are
// built and tested on every system; only the COM-backed service is Windows code.
#include <time.h>

#include <cstdio>
#include <utility>

#include "client/platform/i18n.h"
#include "client/platform/platform.h"
#include "client/platform/process.h"
#include "client/platform/scheduler.h"
#include "client/platform/task_service.h"

namespace vantrel::platform {

namespace {

const char ROOT_FOLDER[] = "\\";

// Local time in ISO 8601 without a zone, as the Task Scheduler reads trigger boundaries.
std::string local_iso_time(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

}  // namespace

std::string windows_message(std::uint32_t code) {
  struct Message {
    std::uint32_t code;
    const char* text;
  };
  static const Message messages[] = {
      {hresult::ACCESS_DENIED, "Access is denied."},
      {hresult::FILE_NOT_FOUND, "The system cannot find the file specified."},
      {0x8007052E, "The user name or password is incorrect."},
      {0x80070534, "No mapping between account names and security IDs was done."},
      {0x80070569, "Logon failure: the user has not been granted the requested logon type at this computer."},
  };
  for (const auto& m : messages) {
    if (m.code == code) return m.text;
  }
  char text[32];
  std::snprintf(text, sizeof text, "Error 0x%08X", static_cast<unsigned>(code));
  return text;
}

WindowsScheduler::WindowsScheduler(TaskService& service, CommandRunner run_command, ExeFinder find_exe, Clock clock)
    : service_(service),
      run_command_(std::move(run_command)),
      find_exe_(std::move(find_exe)),
      clock_(std::move(clock)),
      name_(_("Vantrel Backup")) {}

WindowsScheduler::WindowsScheduler(std::unique_ptr<TaskService> service)
    : owned_service_(std::move(service)),
      service_(*owned_service_),
      run_command_([](const std::vector<std::string>& argv) { return run_command(argv).status; }),
      find_exe_(default_exe_finder()),
      clock_(std::chrono::system_clock::now),
      name_(_("Vantrel Backup")) {}

WindowsScheduler::~WindowsScheduler() = default;

WindowsScheduler::ExeFinder WindowsScheduler::default_exe_finder() { return get_vantrel_exe; }

bool WindowsScheduler::exists() {
  try {
    service_.get_task(ROOT_FOLDER, name_);
    return true;
  } catch (const TaskServiceError&) {
    return false;
  }
}

bool WindowsScheduler::run_if_logged_out() {
  try {
    return service_.get_task(ROOT_FOLDER, name_).logon_type == LogonType::password;
  } catch (const TaskServiceError&) {
    return false;
  }
}

void WindowsScheduler::create_job(const std::optional<Credentials>& credentials) {
  if (exists()) return;
  TaskDefinition task;
  task.trigger = {TriggerType::time, local_iso_time(clock_() - std::chrono::minutes(1)), "PT15M", ""};
  task.action = {ActionType::exec, "VANTREL", find_exe_(), "backup"};
  task.description =
      _("Keeps your Vantrel Backup Software running. If this task is disabled or stopped, your Vantrel backup will "
        "stop working. This task gets created when linking Vantrel with a central backup server. When installing "
        "Vantrel on a Windows Server, it's preferable to change the settings of this task and select 'Run whether "
        "user is logged on or not' to make sure the backup is running even when nobody is using the server.");
  // A laptop on batteries must neither stop a run nor be kept from starting one.
  task.settings = {true, false, false, "PT0S"};
  TaskRegistration registration = credentials ? TaskRegistration{TASK_CREATE_OR_UPDATE, credentials->user,
                                                                 credentials->password, LogonType::password}
                                              : TaskRegistration{TASK_CREATE_OR_UPDATE, "", "", LogonType::none};
  try {
    service_.register_task(ROOT_FOLDER, name_, task, registration);
  } catch (const TaskServiceError& e) {
    throw SchedulerError(windows_message(e.hresult), e.hresult);
  }
}

void WindowsScheduler::remove() {
  if (!exists()) return;
  try {
    service_.delete_task(ROOT_FOLDER, name_);
  } catch (const TaskServiceError& e) {
    if (e.hresult != hresult::ACCESS_DENIED) return;
    // A task made by another account (an administrator) is refused to this one by the
    // service, but the command-line tool may still be allowed to delete it.
    if (run_command_({"SCHTASKS.exe", "/Delete", "/TN", name_, "/F"}) == 0) return;
    throw SchedulerError(windows_message(hresult::ACCESS_DENIED), hresult::ACCESS_DENIED);
  }
}

}  // namespace vantrel::platform
