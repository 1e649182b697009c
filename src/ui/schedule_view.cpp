// How often backups run, pausing them, and (on Windows) running them while logged out.
#include <cstdlib>

#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "client/platform/platform.h"
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Value;

namespace {
// Lets the user set the backup interval, pause backups and, on Windows, have them run while logged
// out. The context is filled from the settings and the scheduler. A watcher saves the interval as
// it changes, while the two toggles act through the controller. After acting, they read the state
// back instead of assuming it, so the view follows what really took effect.
bool is_windows() { return platform::Platform::current().os == platform::Os::windows; }
// The system test comes first, so the scheduler is not asked on other platforms.
bool query_run_if_logged_out() { return is_windows() && controller().scheduler()->run_if_logged_out(); }
std::string login_name() {
  // The first variable that is set and not empty wins. The name only fills in the credential
  // dialog, so an empty result simply leaves that field blank.
  for (const char* name : {"USERNAME", "USER", "LOGNAME"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}
}  // namespace

ScheduleView::ScheduleView() : View("schedule") {
  core::Settings s = controller().get_settings();
  data = morvish::Context::make({
      {"schedule", s.schedule()},
      {"show_run_if_logged_out", is_windows()},
      {"run_if_logged_out", query_run_if_logged_out()},
      {"paused", s.pause_until().has_value()},
      {"pause_text", morvish::computed([](morvish::Context& c) -> Value {
         if (!morvish::truthy(c.get("paused"))) return _("Backups run on schedule.");
         // The end of the pause is read from the settings at this moment. If it has gone since
         // "paused" was set, the text gets an empty date instead of reading an empty optional.
         auto until = controller().get_settings().pause_until();
         return fill(_("Backup paused until %s"), {until ? until->text() : std::string()});
       })},
      {"pause_button_text", morvish::computed([](morvish::Context& c) -> Value {
         return _(morvish::truthy(c.get("paused")) ? "Resume backups" : "Pause for 12 hours");
       })},
  });
  // Every change of the interval is saved at once.
  auto saver = morvish::make_callback([](const Value& v) {
    const std::int64_t* hours = v.as_int();
    // A value that is not an integer is ignored and the saved interval stays.
    if (!hours) return;
    // The settings are read again for each change, so the save does not start from the values seen
    // when the view was built.
    core::Settings settings = controller().get_settings();
    settings.set_schedule(static_cast<int>(*hours));
    settings.save();
  });
  data->watch("schedule", saver);
  saver_ = saver;
  operation("toggle_pause", [this](const std::vector<Value>&) { toggle_pause(); });
  operation("toggle_run_if_logged_out", [this](const std::vector<Value>&) { toggle_run_if_logged_out(); });
}

void ScheduleView::toggle_pause() {
  if (morvish::truthy(data->get("paused"))) {
    // Resuming needs no confirmation, while pausing asks first. Any answer other than "yes" leaves
    // the schedule untouched.
    controller().pause(0);
  } else {
    std::string answer = box(
        "question", "yesno", _("Pause Backup Job Confirmation"), _("Are you sure you want to pause the backup job?"),
        _("Pausing the backup job will temporarily suspend the ongoing backup process for the next 12 hours. This "
          "action may affect the availability of recent data restore points and introduce delays in the backup "
          "schedule. Please confirm your intention before proceeding."));
    if (answer == "yes") controller().pause(12);
  }
  // Read back from the settings, so a refused confirmation shows as still not paused.
  data->set("paused", controller().get_settings().pause_until().has_value());
}

void ScheduleView::toggle_run_if_logged_out() {
  if (!is_windows()) return;
  // The scheduler's own state decides the direction, not the value shown in the view.
  if (query_run_if_logged_out()) {
    controller().schedule_job(std::nullopt);
  } else {
    // The login name is filled in before started() and modal(). The shared pointer keeps the
    // dialog's data readable after its window has closed.
    auto dialog = morvish::create_component<CredentialDialog>(&root);
    dialog->data->set("username", login_name());
    dialog->started();
    dialog->modal(root);
    Value user = dialog->data->get("username"), password = dialog->data->get("password");
    if (!morvish::truthy(password)) return;
    try {
      controller().schedule_job(platform::Credentials{*user.as_text(), *password.as_text()});
    } catch (const std::exception& e) {
      log::exception("fail to create the task with credentials", e);
      box("warning", "ok", _("Task Scheduler"), _("Task Scheduler cannot apply your changes."), e.what());
      // When the credentials are refused, the job is scheduled again without them, so backups
      // still have a job. An exception from this second call goes to the caller.
      controller().schedule_job(std::nullopt);
    }
  }
  // Runs from the event loop after this method has returned, and shows what the scheduler reports,
  // also after a refused change.
  root.after(1, [this] { guarded("run if logged out", [&] { data->set("run_if_logged_out", query_run_if_logged_out()); }); });
}

}  // namespace vantrel::ui
