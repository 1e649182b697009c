#pragma once
// The part of the Windows Task Scheduler that WindowsScheduler uses: look a task up, register
// one, delete one. The types carry exactly the properties the client's task is given; the
// numbers are the Task Scheduler's own (trigger, action and logon types, creation flags).
// Texts are UTF-8; a COM-backed service converts them.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vantrel::platform {

// Status codes (HRESULT, as unsigned 32-bit values) that the client looks at.
namespace hresult {
inline constexpr std::uint32_t ACCESS_DENIED = 0x80070005;   // E_ACCESSDENIED
inline constexpr std::uint32_t FILE_NOT_FOUND = 0x80070002;  // a task that is not there
}  // namespace hresult

// The system's message for a status code ("Access is denied." for ACCESS_DENIED); codes
// without a message of ours give "Error 0x<code>".
std::string windows_message(std::uint32_t code);

// A refusal of the service, with its status code.
class TaskServiceError : public std::runtime_error {
 public:
  explicit TaskServiceError(std::uint32_t hresult) : std::runtime_error(windows_message(hresult)), hresult(hresult) {}
  std::uint32_t hresult;
};

enum class TriggerType { time = 1 };              // TASK_TRIGGER_TIME
enum class ActionType { exec = 0 };               // TASK_ACTION_EXEC
enum class LogonType { none = 0, password = 1 };  // TASK_LOGON_NONE, TASK_LOGON_PASSWORD
inline constexpr int TASK_CREATE_OR_UPDATE = 6;

struct TaskTrigger {
  TriggerType type;
  std::string start_boundary;       // local time "YYYY-MM-DDTHH:MM:SS", no zone
  std::string repetition_interval;  // e.g. "PT15M"
  std::string repetition_duration;  // empty: repeat for ever
};

struct TaskAction {
  ActionType type;
  std::string id;
  std::string path;
  std::string arguments;
};

struct TaskSettings {
  bool enabled;
  bool stop_if_going_on_batteries;
  bool disallow_start_if_on_batteries;
  std::string execution_time_limit;  // "PT0S": none
};

// A new task definition (made with flags 0) with one trigger and one action.
struct TaskDefinition {
  TaskTrigger trigger;
  TaskAction action;
  std::string description;  // the registration information's description
  TaskSettings settings;
};

// How RegisterTaskDefinition is called besides the folder, the name and the definition.
struct TaskRegistration {
  int flags;
  std::string user;  // empty with LogonType::none
  std::string password;
  LogonType logon_type;
};

// What a lookup tells of a registered task.
struct RegisteredTask {
  LogonType logon_type;  // of the task's principal
};

// Every operation throws TaskServiceError when the service refuses; get_task also when the
// task is not there. `folder` is a task folder path such as "\\".
class TaskService {
 public:
  virtual ~TaskService() = default;
  virtual RegisteredTask get_task(const std::string& folder, const std::string& name) = 0;
  virtual void register_task(const std::string& folder, const std::string& name, const TaskDefinition& definition,
                             const TaskRegistration& registration) = 0;
  virtual void delete_task(const std::string& folder, const std::string& name) = 0;
};

#ifdef _WIN32
// The local Task Scheduler service through its COM interfaces (connected on first use; the
// calling thread is initialised for COM). Built on Windows only.
std::unique_ptr<TaskService> make_task_service();
#endif

}  // namespace vantrel::platform
