// The start view: whether the computer is protected, when the last good backup was, and
// the one action that fits (back up now, or stop).
#include <chrono>
#include <regex>

#include "client/core/errors.h"
#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Context;
using morvish::Value;

namespace {

// A value that is not text reads as empty, and the computed entries below take empty text as "not
// set".
std::string text_of(Context& c, const char* key) {
  Value v = c.get(key);
  const std::string* t = v.as_text();
  return t ? *t : std::string();
}

std::int64_t int_of(Context& c, const char* key) {
  Value v = c.get(key);
  const std::int64_t* i = v.as_int();
  return i ? *i : 0;
}

// No time becomes empty text, so a caller can test for "none" without a second key.
std::string time_text(const std::optional<core::Datetime>& t) { return t ? t->text() : std::string(); }

// "3 minutes", "2 hours", "5 days": the largest unit that fits, at least one minute.
std::string span_text(std::int64_t seconds) {
  if (seconds < 0) seconds = -seconds;
  // Each division rounds down, and days are used only from two on: 47 hours stay "47 hours", 48
  // hours become "2 days", and 90 minutes become "1 hour".
  std::int64_t minutes = seconds / 60, hours = minutes / 60, days = hours / 24;
  if (days >= 2) return fill(ngettext("%s day", "%s days", days), {std::to_string(days)});
  if (hours >= 1) return fill(ngettext("%s hour", "%s hours", hours), {std::to_string(hours)});
  // Less than a full minute would give 0, so 45 seconds are shown as "1 minute".
  minutes = std::max<std::int64_t>(minutes, 1);
  return fill(ngettext("%s minute", "%s minutes", minutes), {std::to_string(minutes)});
}

// The last success is older than twice the schedule, or none came within one interval of
// the link (and nothing runs or is paused): the rule of the command line's status, on the
// values of the view.
bool is_overdue(Context& c) {
  // A pause or a running job settles the question before any time is looked at.
  if (!text_of(c, "pause_until").empty() || text_of(c, "lastresult") == "RUNNING") return false;
  const auto time_of = [&c](const char* key) -> std::optional<core::Datetime> {
    // Times are kept as text in milliseconds, so empty text can mean "never happened" without
    // reserving a number for it.
    const std::string ms = text_of(c, key);
    return ms.empty() ? std::nullopt : core::Datetime::parse(ms);
  };
  // The current time is taken from "now_ms" and not from the clock, so the verdict belongs to the
  // same refresh as the other values of the view.
  return core::overdue_since(static_cast<int>(int_of(c, "schedule")), time_of("lastsuccess_ms"),
                             time_of("linked_at_ms"), std::nullopt, core::Datetime(int_of(c, "now_ms")))
      .has_value();
}

// A running backup's progress as the status file holds it, in the user's words: "1204 files
// (69.9 MB) examined, 12 files (1.20 MB) sent, about 2 min left". A text of another shape is
// shown as it is.
std::string progress_text(const std::string& progress) {
  // Compiled once, on the first call. Groups 1 and 3 are the file counts, 2 and 4 the sizes, and 6
  // the time left; 5 and 7 only make their endings optional. A change to the groups must be
  // carried over to the indexes used below.
  static const std::regex shape(
      R"(examined ([0-9]+) files \(([^)]*)\), sent ([0-9]+) files \(([^)]*)\)(, about (.+) left)?(, done)?)");
  std::smatch m;
  // The whole text has to fit, not just a part of it. "examined 1204 files (69.9 MB), sent 12
  // files (1.20 MB), about 2 min left" passes and gives two lines, the second being "About 2 min
  // left".
  if (!std::regex_match(progress, m, shape)) return progress;
  std::string text = fill(_("%s files (%s) examined, %s files (%s) sent"), {m[1], m[2], m[3], m[4]});
  if (m[6].matched) text += "\n" + fill(_("About %s left"), {m[6]});
  return text;
}

}  // namespace

StatusView::StatusView() : View("status") {
  core::Settings s = controller().get_settings();
  auto pause = s.pause_until();
  // The plain keys hold the state and the computed ones derive their texts and styles from it.
  // Status keys start empty because started() calls refresh() at once. The remote URL, user, host
  // and repository names are read only here; refresh() does not update them.
  data = Context::make({
      {"action", ""},
      {"lastresult", ""},
      {"lastdate", ""},
      {"details", ""},
      {"lastsuccess", ""},
      {"lastsuccess_ms", ""},
      {"linked_at_ms", ""},
      {"progress", ""},
      {"now_ms", std::int64_t{0}},
      {"schedule", s.schedule()},
      {"remoteurl", s.remoteurl()},
      {"username", s.username()},
      {"remotehost", s.remotehost()},
      {"repositoryname", s.repositoryname()},
      {"pause_until", time_text(pause)},
      {"header_text", morvish::computed([](Context& c) -> Value {
         std::string name = text_of(c, "username");
         // Works byte by byte: "aDMIN" becomes "Admin". The cast to unsigned char is needed
         // because toupper and tolower are undefined for negative char values.
         for (size_t i = 0; i < name.size(); ++i)
           name[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(name[i]))
                                              : std::tolower(static_cast<unsigned char>(name[i])));
         return fill(_("Welcome %s"), {name});
       })},
      {"overdue", morvish::computed([](Context& c) -> Value { return is_overdue(c); })},
      {"running", morvish::computed([](Context& c) -> Value { return text_of(c, "lastresult") == "RUNNING"; })},
      {"status_text", morvish::computed([](Context& c) -> Value {
         // The order sets the priority: a pause hides everything else, then an overdue backup
         // hides the result of the last run. "status_text_style" tests in the same order, so text
         // and colour agree; change them together.
         std::string pause = text_of(c, "pause_until");
         if (!pause.empty()) return fill(_("Backup paused until %s"), {pause});
         if (is_overdue(c)) return _("Backup is overdue");
         // The table is built once and holds the untranslated texts; the translation happens at
         // the look-up below.
         static const std::map<std::pair<std::string, std::string>, const char*> texts = {
             {{"backup", "SUCCESS"}, "Backup is healthy"},       {{"backup", "FAILURE"}, "Backup failed"},
             {{"backup", "RUNNING"}, "Backup in progress"},      {{"backup", "STALE"}, "Backup is stale"},
             {{"backup", "INTERRUPT"}, "Backup was interrupted"}, {{"backup", "UNKNOWN"}, "No backup yet"},
             {{"restore", "SUCCESS"}, "Restore completed"},      {{"restore", "FAILURE"}, "Restore failed"},
             {{"restore", "RUNNING"}, "Restore in progress"},    {{"restore", "STALE"}, "Restore is stale"},
             {{"restore", "INTERRUPT"}, "Restore was interrupted"},
         };
         // A pair that is not in the table, such as the empty action and result before the first
         // refresh, ends in "Backup is not healthy".
         auto it = texts.find({text_of(c, "action"), text_of(c, "lastresult")});
         return _(it == texts.end() ? "Backup is not healthy" : it->second);
       })},
      {"last_backup_text_style", morvish::computed([](Context& c) -> Value {
         std::string r = text_of(c, "lastresult");
         // Any other result, including FAILURE, STALE, INTERRUPT and the empty initial one, counts
         // as "danger".
         return r == "SUCCESS" || r == "RUNNING" ? "success" : r == "UNKNOWN" ? "warning" : "danger";
       })},
      {"status_text_style", morvish::computed([](Context& c) -> Value {
         if (!text_of(c, "pause_until").empty()) return "warning";
         if (is_overdue(c)) return "danger";
         // Without a pause or a delay the style is simply that of the last run, so the rule for
         // results is kept in one place.
         return c.get("last_backup_text_style");
       })},
      {"last_backup_text", morvish::computed([](Context& c) -> Value {
         std::string r = text_of(c, "lastresult"), date = text_of(c, "lastdate");
         if (r == "SUCCESS") return fill(_("Completed successfully on %s."), {date});
         if (r == "FAILURE") return fill(_("Failed on %s\n%s"), {date, text_of(c, "details")});
         if (r == "RUNNING") {
           // Progress may still be empty while a job runs; then only the general sentence is
           // shown, without a blank second line.
           const std::string progress = text_of(c, "progress");
           const std::string running = _("Running in background and using system resources.");
           return progress.empty() ? running : running + "\n" + progress_text(progress);
         }
         if (r == "STALE")
           return fill(_("Started in background on %s, but is currently stale an may use system resources."), {date});
         if (r == "INTERRUPT")
           return fill(_("Interrupted on %s. May be caused by computer standby or manual interruption."), {date});
         if (r == "UNKNOWN") return _("No backup yet");
         // Reached for any result not named above, including the empty one.
         return _("Initial backup need to be started. You may take time to configure your parameters and start your "
                  "initial backup manually.");
       })},
      {"last_success_text", morvish::computed([](Context& c) -> Value {
         std::string ms = text_of(c, "lastsuccess_ms");
         if (ms.empty()) return _("Never");
         // stoll throws on text that is not a number, so "lastsuccess_ms" must be either empty, as
         // tested above, or decimal digits, as refresh() writes it. A difference of 300000 ms
         // gives 300 seconds, shown as "5 minutes ago".
         std::int64_t seconds = (int_of(c, "now_ms") - std::stoll(ms)) / 1000;
         // This also takes in a negative difference, when the last success lies after "now_ms".
         if (seconds < 60) return _("Just now");
         return fill(_("%s ago"), {span_text(seconds)});
       })},
      {"next_run_text", morvish::computed([](Context& c) -> Value {
         std::string pause = text_of(c, "pause_until");
         // The tests run from the strongest reason to the weakest: a pause, a job under way, no
         // success to count from, and only then the calculated time.
         if (!pause.empty()) return fill(_("Paused until %s"), {pause});
         if (text_of(c, "lastresult") == "RUNNING") return _("Now");
         std::string ms = text_of(c, "lastsuccess_ms");
         if (ms.empty()) return _("At the next scheduled check");
         // The schedule is in hours, so 24 is 86400000 ms, of which DUE_PERCENT percent are added
         // to the last success. Multiplying before dividing by 100 keeps the integer arithmetic
         // from losing the fraction.
         std::int64_t due = std::stoll(ms) + int_of(c, "schedule") * 3600 * 1000 * core::Backup::DUE_PERCENT / 100;
         std::int64_t seconds = (due - int_of(c, "now_ms")) / 1000;
         // The due time has passed, so the start now depends on the next check and no span can be
         // given.
         if (seconds <= 0) return _("At the next scheduled check");
         return fill(_("In %s"), {span_text(seconds)});
       })},
      {"remote_text_tooltip", morvish::computed([](Context& c) -> Value {
         return fill("%s @ %s::%s",
                     {text_of(c, "username"), text_of(c, "remotehost"), text_of(c, "repositoryname")});
       })},
  });
  operation("browse_remote", [](const std::vector<Value>&) { open_url(controller().get_repo_url("browse")); });
  operation("start_backup", [this](const std::vector<Value>&) { start_backup(); });
  operation("stop_backup", [this](const std::vector<Value>&) { stop_backup(); });
}

// Copies the current status and settings into the plain keys. It catches nothing itself: started()
// wraps its calls in guarded(), and another caller has to expect exceptions from the controller.
void StatusView::refresh() {
  core::Status status = controller().get_status();
  data->set("action", status.action());
  data->set("lastresult", status.lastresult());
  data->set("lastdate", time_text(status.lastdate()));
  data->set("details", status.details());
  auto success = status.lastsuccess();
  data->set("lastsuccess", time_text(success));
  // The last success is stored twice: as readable text above, and here in milliseconds for the
  // computed entries that calculate with it.
  data->set("lastsuccess_ms", success ? std::to_string(success->milliseconds()) : std::string());
  data->set("progress", status.progress());
  // Written on each refresh, so that "ago" and "In" texts move on even when the status itself has
  // not changed.
  data->set("now_ms", core::Datetime().milliseconds());
  core::Settings settings = controller().get_settings();
  auto linked = settings.linked_at();
  data->set("linked_at_ms", linked ? std::to_string(linked->milliseconds()) : std::string());
  std::string pause = time_text(settings.pause_until());
  if (pause != text_of(*data, "pause_until")) data->set("pause_until", pause);
  data->set("schedule", settings.schedule());
}

// Errors are caught here and not left to the guarded operation, which would only log them: the
// user who asked for the backup has to see that it did not start.
void StatusView::start_backup() {
  try {
    controller().start("backup", true);
  } catch (const std::exception& e) {
    log::exception("fail to start backup", e);
    box("error", "ok", _("Start Backup"), _("A problem occurred when trying to start the backup process."),
        _("This usually indicate a problem with the installation. Try re-installing Vantrel Backup.") + "\n" +
            e.what());
  }
}

void StatusView::stop_backup() {
  std::string detail;
  try {
    controller().stop();
    // Success leaves here; both handlers below fall through to the message box with their detail.
    return;
  } catch (const core::NotRunningError& e) {
    log::warning("fail to stop");
    detail = e.what();
  } catch (const std::exception& e) {
    log::exception("fail to stop", e);
    detail = e.what();
  }
  box("error", "ok", _("Stop process"), _("A problem occurred when trying to stop the process."), detail);
}

}  // namespace vantrel::ui

namespace vantrel::ui {

// The timer needs a weak pointer to the view, which exists only once a shared pointer owns it.
// That is why this runs from make_view() after creation and not in the constructor.
void StatusView::started() {
  // The first read is immediate, so the view never shows a state it does not have; then
  // the status follows the file every 0.5 s while the view exists.
  auto tick = std::make_shared<std::function<void()>>();
  // Weak, so the timer does not keep a closed view alive. The function likewise refers to itself
  // only weakly, since a strong reference would be a cycle that never frees it.
  std::weak_ptr<morvish::Component> weak = weak_from_this();
  *tick = [this, weak, tick_weak = std::weak_ptr<std::function<void()>>(tick)] {
    auto self = weak.lock();
    auto next = tick_weak.lock();
    // Returning without a new timer ends the chain once the view or its window is gone.
    if (!self || !root.exists()) return;
    // Guarded, so that one failed read is logged and the next run is still scheduled.
    guarded("status refresh", [&] { refresh(); });
    // The next run is scheduled only after this refresh has ended, so refreshes cannot pile up
    // when one takes longer than 500 ms.
    if (next) root.after(500, *next);
  };
  guarded("status refresh", [&] { refresh(); });
  // Holds the lasting strong reference to the function. Without it the weak one would expire when
  // this method returns, and the chain would stop after its first timer run.
  root.state("refresh") = tick;
  root.after(500, *tick);
}

}  // namespace vantrel::ui
