// Update checks, the server's notification settings, and unlinking this computer.
#include "client/core/latest_check.h"
#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "client/platform/platform.h"
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Value;

namespace {
// Runs the update check, stores whether it is made automatically, opens the notification page and
// unlinks this computer. A check runs on a worker and hands its outcome over in a CheckResult, or
// as an exception. Its progress lives in the keys "checking_for_update", "is_latest" and
// "check_latest_version_error", from which "update_text" is computed. check_latest() resets these
// keys before each run, so a result is not mixed with an earlier one.
struct CheckResult {
  bool is_latest = true;
  std::string latest;
};
}  // namespace

SettingsView::SettingsView() : View("settings") {
  data = morvish::Context::make({
      {"check_latest_version", controller().get_settings().check_latest_version()},
      {"checking_for_update", false},
      {"is_latest", ""},
      {"check_latest_version_error", ""},
      {"version", "v" + platform::get_vantrel_version()},
      {"update_text", morvish::computed([](morvish::Context& c) -> Value {
         // The order sets what wins: a running check hides any result, and an error comes before
         // the outcome.
         if (morvish::truthy(c.get("checking_for_update"))) return _("Checking for updates...");
         Value error = c.get("check_latest_version_error");
         if (morvish::truthy(error)) return error;
         Value latest = c.get("is_latest");
         // "is_latest" starts as an empty text, not a boolean. as_bool() then gives null, which
         // means no result yet and is distinct from false, which means that a newer version
         // exists.
         if (latest.as_bool()) return _(*latest.as_bool() ? "Vantrel is up to date." : "A new version is available.");
         return "";
       })},
  });
  saver_ = morvish::make_callback([](const Value& v) {
    core::Settings settings = controller().get_settings();
    settings.set_check_latest_version(morvish::truthy(v));
    settings.save();
  });
  data->watch("check_latest_version", saver_);
  operation("notification", [this](const std::vector<Value>&) { notification(); });
  operation("unlink", [this](const std::vector<Value>&) { unlink(); });
  operation("check_latest", [this](const std::vector<Value>&) { check_latest(); });
}

void SettingsView::started() {
  // The option governs only this delayed check, five seconds after the start. The "check_latest"
  // operation works with the option off as well.
  if (morvish::truthy(data->get("check_latest_version")))
    root.after(5000, [this] { guarded("latest version check", [&] { check_latest(); }); });
}

void SettingsView::check_latest() {
  // The delayed check and one asked for by the user may overlap; the second is dropped while the
  // first runs.
  if (morvish::truthy(data->get("checking_for_update"))) return;
  data->set("checking_for_update", true);
  data->set("is_latest", "");
  // An old error has to be cleared, as "update_text" would show it in place of the new outcome.
  data->set("check_latest_version_error", "");
  // The address is read here and copied into the worker, which then needs nothing from the view.
  std::string url = controller().get_settings().latest_version_url();
  auto self = std::static_pointer_cast<SettingsView>(shared_from_this());
  in_worker<CheckResult>(
      self,
      [url] {
        core::LatestCheck check(url);
        CheckResult r;
        r.is_latest = check.is_latest();
        // The version text is fetched only when there is something newer to offer.
        if (!r.is_latest) {
          r.latest = check.get_latest_version();
          // Trims both ends: " 2.1\n" becomes " 2.1", then "2.1". For blank text find_last_not_of
          // gives npos, and adding 1 wraps to 0, so the whole text is erased; the next line then
          // works on an empty string.
          r.latest.erase(r.latest.find_last_not_of(" \t\r\n") + 1);
          r.latest.erase(0, r.latest.find_first_not_of(" \t\r\n"));
        }
        return r;
      },
      [self](CheckResult r) {
        // Set before the flag is cleared, so the text passes from checking to the outcome with no
        // blank state between. Both come before the question, so the view is up to date while the
        // box is open.
        self->data->set("is_latest", r.is_latest);
        self->data->set("checking_for_update", false);
        if (r.is_latest) return;
        std::string answer = self->box(
            "question", "yesno", _("New version available"),
            fill(_("A new version of Vantrel (%s) is available from Dorvane Software. Do you want to upgrade your "
                   "copy ?"),
                 {r.latest}),
            _("Vantrel automatically checks for new updates. You can change how Vantrel checks for updates in "
              "Vantrel's settings."));
        if (answer != "no") open_url(core::LatestCheck::get_download_url());
      },
      [self](std::exception_ptr error) {
        // Cleared before the error is sorted, so a later check is possible whatever went wrong.
        self->data->set("checking_for_update", false);
        try {
          std::rethrow_exception(error);
        } catch (const core::LatestCheckFailed& e) {
          // Only this type carries a message meant for the view. Other errors go to the log and
          // leave "update_text" empty.
          self->data->set("check_latest_version_error", std::string(e.what()));
        } catch (const std::exception& e) {
          log::exception("latest version check failed", e);
        }
      });
}

void SettingsView::notification() { open_url(controller().get_repo_url("settings")); }

void SettingsView::unlink() {
  std::string answer = box("question", "yesno", _("Are you sure ?"),
                           _("Are you sure you want to disconnect this Vantrel agent ?"),
                           _("If you disconnect this computer, this Vantrel agent will erase its identity and will no "
                             "longer run backup on schedule."));
  // Anything but an explicit "yes" returns before the identity is touched.
  if (answer != "yes") return;
  try {
    controller().unlink();
  } catch (const std::exception& e) {
    // The computer is unlinked already; only the scheduled job could not be removed.
    log::exception("fail to remove the scheduled job", e);
  }
  // Reached whether or not the scheduled job could be removed. Destroying the main window takes
  // the windows inside it along.
  root.main_window().destroy();
}

}  // namespace vantrel::ui
