// The paths of a full restore: the selection in force when the latest backup was made,
// recovered from that backup, each to be restored or ignored.
#include "client/core/datetime.h"
#include "client/core/errors.h"
#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Value;

// Recovers the pattern list saved in a backup and lets the user mark which of its paths to
// restore. started() schedules load(), which fetches the list on a worker and fills the "patterns"
// key; toggling edits those rows in place. modal() reads the same rows once the window is done and
// returns the marked paths. cancel() empties the rows first, so a cancelled dialog yields no path,
// while accept() leaves them as they are.
RestorePatternDialog::RestorePatternDialog(std::optional<std::string> restore_time)
    : View("restore_pattern"), restore_time_(std::move(restore_time)) {
  std::string when;
  // The time is kept as decimal text and scaled by 1000 for Datetime: "1700000000" becomes
  // 1700000000000. stoll throws on text that does not start with a number, and the constructor
  // then fails.
  if (restore_time_) when = core::Datetime(std::stoll(*restore_time_) * 1000).text();
  data = morvish::Context::make({
      {"intro", when.empty() ? _("These folders were selected when the latest backup was made. Their files on this "
                                 "computer will be replaced by the backed up versions.")
                             : fill(_("These folders were selected when the backup of %s was made. Their files on "
                                      "this computer will be replaced by the versions of that backup."),
                                    {when})},
      {"loading_text", when.empty() ? _("Retrieving the selection of the latest backup...")
                                    : fill(_("Retrieving the selection of the backup of %s..."), {when})},
      {"patterns", morvish::List{}},
      {"loading", true},
      {"confirm", false},
      {"check_button_text", morvish::Function([](const std::vector<Value>& args) -> Value {
         bool marked = !args.empty() && to_pattern(args[0]).include();
         return _(marked ? "Restore" : "Ignore");
       })},
  });
  operation("toggle_pattern", [this](const std::vector<Value>& args) {
    if (!args.empty()) toggle_pattern(args[0]);
  });
  operation("accept", [this](const std::vector<Value>&) { accept(); });
  operation("cancel", [this](const std::vector<Value>&) { cancel(); });
}

void RestorePatternDialog::started() {
  root.bind("<Return>", [this](const morvish::Event&) { accept(); });
  root.bind("<Escape>", [this](const morvish::Event&) { cancel(); });
  // The window's close button has to go through cancel(). Tk's default would only destroy the
  // window, leaving the rows filled, and modal() would return them as if they had been accepted.
  root.call({"wm", "protocol", root.path(), "WM_DELETE_WINDOW", root.make_command([this] { cancel(); })});
  // The short delay lets started() return first; load() then runs from the event loop.
  root.after(1, [this] { guarded("restore selection", [&] { load(); }); });
}

void RestorePatternDialog::toggle_pattern(const Value& row) {
  core::Pattern p = to_pattern(row);
  Value current = data->get("patterns");
  morvish::List rows = current.as_list() ? *current.as_list() : morvish::List{};
  // Each row equal to the given one is flipped, duplicates included. The work is done on a copy of
  // the list, so the set() below is what makes the change visible.
  for (Value& r : rows)
    if (to_pattern(r) == p) r = to_value(core::Pattern(!p.include(), p.pattern(), p.comment()));
  data->set("patterns", rows);
}

void RestorePatternDialog::accept() {
  if (!root.exists()) return;
  Value rows = data->get("patterns");
  // The list is empty until load() has filled it, and stays so when the backup held no plain
  // included path. The bell rings and the window stays open, so Return cannot accept a selection
  // that has not arrived.
  if (!morvish::truthy(rows)) {
    root.call({"bell"});
    return;
  }
  data->set("confirm", true);
  root.destroy();
}

void RestorePatternDialog::cancel() {
  // The rows are emptied even if the window is already gone, because modal() takes what is left in
  // them as the answer.
  data->set("patterns", morvish::List{});
  if (root.exists()) root.destroy();
}

namespace {
struct Retrieved {
  std::vector<core::Pattern> patterns;
};
}  // namespace

void RestorePatternDialog::load() {
  // Both copies must be taken before the worker starts, since the restore writes over the local
  // patterns file.
  const core::Status kept_status = controller().get_status();
  const std::vector<core::Pattern> kept = controller().get_patterns().entries();
  const std::string patterns_file = controller().patterns_file();
  // The callbacks hold this shared pointer, so the dialog object outlives its window while they
  // still need it.
  auto self = std::static_pointer_cast<RestorePatternDialog>(shared_from_this());
  // Whatever happens, the local selection and status are left as they were.
  auto put_back = [kept, kept_status] {
    // A failure here is logged and goes no further, so the caller can still show the rows or ask
    // its question.
    try {
      controller().set_patterns(kept);
      kept_status.save();
    } catch (const std::exception& e) {
      log::exception("fail to put back the local patterns and status", e);
    }
  };
  // Only included plain paths become rows. From "/home/a" included, "*.doc" included and "/tmp"
  // excluded, just "/home/a" is shown. The rows are set before "loading" is cleared, so the list
  // is there when the wait ends.
  auto show = [self](const std::vector<core::Pattern>& list) {
    std::vector<core::Pattern> rows;
    for (const auto& p : list)
      if (p.include() && !p.is_wildcard()) rows.push_back(p);
    self->data->set("patterns", to_value(rows));
    self->data->set("loading", false);
  };
  in_worker<Retrieved>(
      self,
      [patterns_file, time = restore_time_] {
        // The patterns file is restored to its own place and parsed straight away. From here until
        // put_back() runs, the local file holds the list of the backup.
        controller().restore(time, {core::Pattern(true, patterns_file)});
        return Retrieved{core::Patterns(patterns_file).entries()};
      },
      [put_back, show](Retrieved r) {
        // The local list is put back on success too: the recovered one serves this dialog only.
        put_back();
        show(r.patterns.empty() ? std::vector<core::Pattern>() : r.patterns);
      },
      [self, put_back, show, kept](std::exception_ptr error) {
        // The error is thrown again so that its type picks the branch. RunningError has to stand
        // before std::exception, whose handler calls put_back().
        try {
          std::rethrow_exception(error);
        } catch (const core::RunningError& e) {
          // Nothing was restored, and the status file belongs to the run in progress:
          // writing the kept copy back could hide its latest heartbeat.
          self->box("warning", "ok", _("Operation already in Progress"), e.what(),
                    _("A restore or backup operation is currently running. Please wait for the operation to complete "
                      "before initiating a full recovery. Initiating a recovery while a restore or backup is in "
                      "progress may lead to data inconsistencies or errors."));
          return self->cancel();
        } catch (const std::exception& e) {
          put_back();
          log::exception("fail to retrieve the configuration", e);
          std::string answer = self->box(
              "question", "yesno", _("Vantrel Configuration Retrieval"),
              _("Could not retrieve Vantrel Configuration. Do you want to continue?"),
              _("Retrieval of Vantrel configuration operation has encountered an error or has failed to locate the "
                "configuration file. Continuing without retrieving the Vantrel configuration require you to manually "
                "verify the selected files otherwise it may result in potential data loss during the restore "
                "process."));
          if (answer != "yes") return self->cancel();
        }
        // Reached only when the user chose to continue after a failure. The rows then come from
        // this computer's own list, filtered like a recovered one.
        show(kept);
      });
}

std::vector<std::string> RestorePatternDialog::modal(const morvish::Widget& master) {
  run_modal(root, master);
  // An empty result means that the dialog was cancelled or that all rows were set to be ignored;
  // the caller cannot tell which.
  std::vector<std::string> chosen;
  Value rows = data->get("patterns");
  if (const morvish::List* list = rows.as_list())
    for (const Value& r : *list) {
      core::Pattern p = to_pattern(r);
      if (p.include()) chosen.push_back(p.pattern());
    }
  return chosen;
}

}  // namespace vantrel::ui
