/*
 * Runs WindowsScheduler against a task service held in memory, with the clock, the command runner
 * and the executable finder replaced as well, so the tests need neither Windows nor a real
 * schedule. The fixture owns the fake service and the record of commands, and make() builds a
 * scheduler that refers to both. A test sets up errors or a command status where it needs them,
 * calls create() or remove(), then reads back what the fake stored and counted and which commands
 * would have been run.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <map>

#include "client/platform/platform.h"
#include "client/platform/scheduler.h"
#include "client/platform/task_service.h"

namespace vantrel::platform {
namespace {

const char EXE[] = "C:\\Program Files\\Vantrel\\vantrelw.exe";

// A Task Scheduler that keeps registered tasks in memory and records what it is given.
class FakeTaskService : public TaskService {
 public:
  struct Registered {
    TaskDefinition definition;
    TaskRegistration registration;
  };

  // A missing task is reported by throwing, which exists() and run_if_logged_out() turn into
  // false. Of a stored task only the logon type comes back.
  RegisteredTask get_task(const std::string& folder, const std::string& name) override {
    auto it = tasks.find(folder + name);
    if (it == tasks.end()) throw TaskServiceError(hresult::FILE_NOT_FOUND);
    return {it->second.registration.logon_type};
  }
  void register_task(const std::string& folder, const std::string& name, const TaskDefinition& definition,
                     const TaskRegistration& registration) override {
    // Counted before the error is raised, so a refused attempt counts too. Without an error, an
    // entry already stored under the same path is replaced.
    ++registrations;
    if (register_error) throw TaskServiceError(*register_error);
    tasks[folder + name] = {definition, registration};
  }
  void delete_task(const std::string& folder, const std::string& name) override {
    // Counted first here as well; with an error set the task stays in the map, as a refused
    // deletion leaves it.
    ++deletions;
    if (delete_error) throw TaskServiceError(*delete_error);
    tasks.erase(folder + name);
  }

  std::map<std::string, Registered> tasks;  // by path: folder + name
  int registrations = 0, deletions = 0;
  std::optional<std::uint32_t> register_error, delete_error;
};

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 makes mktime work out daylight saving for the date itself. The scheduler formats the moment
  // as local time again, so the expected texts do not depend on the machine's offset from UTC.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class WindowsSchedulerTest : public ::testing::Test {
 protected:
  // The scheduler keeps a reference to `service` and a runner that captures `this`, so it must not
  // outlive the fixture. The default clock stands at 10:37:20, which gives a start boundary of
  // 10:36:20.
  WindowsScheduler make(Clock clock = [] { return local_time(2024, 3, 5, 10, 37, 20); }) {
    return WindowsScheduler(
        service,
        [this](const std::vector<std::string>& argv) {
          commands.push_back(argv);
          return command_status;
        },
        [] { return std::string(EXE); }, std::move(clock));
  }
  // The key is the root folder, a single backslash, followed by the untranslated task name. at()
  // throws when nothing was registered, which fails the test instead of reading a task that is not
  // there.
  const FakeTaskService::Registered& task() { return service.tasks.at("\\Vantrel Backup"); }

  FakeTaskService service;
  std::vector<std::vector<std::string>> commands;
  int command_status = 0;
};

TEST_F(WindowsSchedulerTest, RegistersTheTaskWithEveryProperty) {
  auto scheduler = make();
  EXPECT_FALSE(scheduler.exists());
  scheduler.create();
  ASSERT_TRUE(scheduler.exists());
  const auto& [definition, registration] = task();

  EXPECT_EQ(definition.trigger.type, TriggerType::time);
  EXPECT_EQ(definition.trigger.start_boundary, "2024-03-05T10:36:20");
  EXPECT_EQ(definition.trigger.repetition_interval, "PT15M");
  EXPECT_EQ(definition.trigger.repetition_duration, "");

  EXPECT_EQ(definition.action.type, ActionType::exec);
  EXPECT_EQ(definition.action.id, "VANTREL");
  EXPECT_EQ(definition.action.path, EXE);
  EXPECT_EQ(definition.action.arguments, "backup");

  EXPECT_EQ(definition.description,
            "Keeps your Vantrel Backup Software running. If this task is disabled or stopped, your Vantrel backup "
            "will stop working. This task gets created when linking Vantrel with a central backup server. When "
            "installing Vantrel on a Windows Server, it's preferable to change the settings of this task and select "
            "'Run whether user is logged on or not' to make sure the backup is running even when nobody is using "
            "the server.");

  EXPECT_TRUE(definition.settings.enabled);
  EXPECT_FALSE(definition.settings.stop_if_going_on_batteries);
  EXPECT_FALSE(definition.settings.disallow_start_if_on_batteries);
  EXPECT_EQ(definition.settings.execution_time_limit, "PT0S");

  EXPECT_EQ(registration.flags, 6);
  EXPECT_EQ(registration.user, "");
  EXPECT_EQ(registration.password, "");
  EXPECT_EQ(registration.logon_type, LogonType::none);
  // The task exists at this point, so false comes from its logon type and not from a failed
  // lookup.
  EXPECT_FALSE(scheduler.run_if_logged_out());

  scheduler.create();
  EXPECT_EQ(service.registrations, 1) << "a second create must leave the task alone";
}

TEST_F(WindowsSchedulerTest, StartBoundaryIsOneMinuteBeforeNowInLocalTime) {
  const struct {
    std::chrono::system_clock::time_point now;
    const char* boundary;
  } cases[] = {
      {local_time(2024, 3, 5, 10, 37, 0), "2024-03-05T10:36:00"},
      {local_time(2024, 3, 1, 0, 0, 30), "2024-02-29T23:59:30"},  // back over a leap day
      {local_time(2025, 1, 1, 0, 0, 59), "2024-12-31T23:59:59"},
  };
  for (const auto& c : cases) {
    // create() leaves an existing task alone, so without this the second case would still read the
    // boundary of the first.
    service.tasks.clear();
    make([&] { return c.now; }).create();
    EXPECT_EQ(task().definition.trigger.start_boundary, c.boundary);
  }
}

TEST_F(WindowsSchedulerTest, CredentialsMakeTheTaskRunWhenLoggedOut) {
  auto scheduler = make();
  EXPECT_FALSE(scheduler.run_if_logged_out()) << "no task";

  scheduler.create(Credentials{"DOMAIN\\backup", "s3cret"});
  EXPECT_EQ(task().registration.user, "DOMAIN\\backup");
  EXPECT_EQ(task().registration.password, "s3cret");
  EXPECT_EQ(task().registration.logon_type, LogonType::password);
  EXPECT_TRUE(scheduler.run_if_logged_out());

  // Re-created the way the controller schedules: removed first, then created without.
  scheduler.remove();
  EXPECT_FALSE(scheduler.exists());
  scheduler.create();
  EXPECT_EQ(task().registration.user, "");
  EXPECT_FALSE(scheduler.run_if_logged_out());
}

TEST_F(WindowsSchedulerTest, RemoveFallsBackToSchtasksOnlyWhenAccessIsDenied) {
  const std::vector<std::string> schtasks = {"SCHTASKS.exe", "/Delete", "/TN", "Vantrel Backup", "/F"};
  const struct {
    const char* name;
    bool task_exists;
    std::optional<std::uint32_t> delete_error;
    int command_status;
    bool runs_schtasks;
    std::optional<std::string> error;
  } cases[] = {
      {"deleted by the service", true, std::nullopt, 0, false, std::nullopt},
      {"no task: nothing to do", false, std::nullopt, 0, false, std::nullopt},
      {"access denied, SCHTASKS succeeds", true, hresult::ACCESS_DENIED, 0, true, std::nullopt},
      {"access denied, SCHTASKS fails too", true, hresult::ACCESS_DENIED, 1, true, "Access is denied."},
      {"other refusals are ignored", true, 0x80041326, 1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assignment resets the tasks, counters and errors of the fixture's own object, so references
    // to it stay valid and no case sees what an earlier one left.
    service = FakeTaskService();
    commands.clear();
    command_status = c.command_status;
    auto scheduler = make();
    if (c.task_exists) scheduler.create();
    service.delete_error = c.delete_error;
    try {
      // Returning normally is right for the rows without an error text. 0x80041326 is one of them:
      // remove() swallows a refusal other than ACCESS_DENIED and does not try the command, so its
      // status of 1 has no effect.
      scheduler.remove();
      EXPECT_FALSE(c.error) << "no error raised";
    } catch (const SchedulerError& e) {
      EXPECT_EQ(e.what(), c.error.value_or("(no error)"));
      EXPECT_EQ(e.code, hresult::ACCESS_DENIED);
    }
    // remove() looks the task up first, so with no task the service is not asked to delete
    // anything.
    EXPECT_EQ(service.deletions, c.task_exists ? 1 : 0);
    using Commands = std::vector<std::vector<std::string>>;
    EXPECT_EQ(commands, c.runs_schtasks ? Commands{schtasks} : Commands{});
    // The fake command is only recorded and deletes nothing, so after a refusal the task is still
    // in the map even when SCHTASKS reports success.
    if (!c.delete_error) {
      EXPECT_FALSE(scheduler.exists());
    }
  }
}

TEST_F(WindowsSchedulerTest, CreateFailuresCarryTheWindowsMessageAndCode) {
  const struct {
    std::uint32_t code;
    const char* message;
  } cases[] = {
      {0x80070005, "Access is denied."},
      {0x8007052E, "The user name or password is incorrect."},
      {0x8004131F, "Error 0x8004131F"},
  };
  for (const auto& c : cases) {
    // The fake throws before it stores anything, so exists() stays false and each pass gets as far
    // as register_task. The first two codes are in the table of windows_message; 0x8004131F is
    // not, and comes out as its eight hexadecimal digits.
    service.register_error = c.code;
    try {
      make().create(Credentials{"u", "wrong"});
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const SchedulerError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.code, c.code);
    }
  }
}

// The finder runs while the task's action is being filled in, ahead of register_task, so its
// exception leaves the service untouched. It is no TaskServiceError, so it reaches the caller as
// it is and not as a SchedulerError.
TEST_F(WindowsSchedulerTest, MissingExecutableFailsCreateAndRegistersNothing) {
  WindowsScheduler scheduler(
      service, [](const std::vector<std::string>&) { return 0; },
      []() -> std::string { throw FileNotFoundError("vantrelw.exe"); });
  EXPECT_THROW(scheduler.create(), FileNotFoundError);
  EXPECT_EQ(service.registrations, 0);
}

}  // namespace
}  // namespace vantrel::platform
