// Getting files back: single files through the web application, whole selections here, as
// they were at the latest backup or at any earlier one listed from the repository.
#include <cinttypes>
#include <cstdio>

#include "client/core/datetime.h"
#include "client/core/errors.h"
#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Value;

namespace {

// Session times are in seconds while Datetime takes milliseconds, hence the factor 1000: a time of
// 1700000000 is passed on as 1700000000000. The "time" field keeps the raw seconds because
// "chosen" and "latest" hold the same unit and are compared with it.
Value session_row(const core::Session& s, bool latest) {
  std::string when = core::Datetime(s.time * 1000).text();
  if (latest) when = fill(_("%s (latest)"), {when});
  return morvish::Record{{"time", s.time}, {"when", when}, {"size", size_text(s.size)},
                         {"total_size", size_text(s.total_size)}};
}

// A value that is not an integer reads as 0, which this view uses for "no session chosen" and "no
// latest session".
std::int64_t int_of(const morvish::ContextPtr& data, const char* key) {
  Value v = data->get(key);
  const std::int64_t* i = v.as_int();
  return i ? *i : 0;
}

}  // namespace

RestoreView::RestoreView() : View("restore") {
  data = morvish::Context::make({
      {"sessions", morvish::List{}},
      {"chosen", std::int64_t{0}},
      {"latest", std::int64_t{0}},
      {"sessions_note", _("Reading the backups on the server...")},
      {"loading", false},
  });
  operation("partial_restore", [this](const std::vector<Value>&) { partial_restore(); });
  operation("full_restore", [this](const std::vector<Value>&) { full_restore(); });
  operation("file_versions", [this](const std::vector<Value>&) { file_versions(); });
  operation("load_sessions", [this](const std::vector<Value>&) { load_sessions(); });
}

void RestoreView::started() {
  // The list is read each time the view is shown: a backup may have run in between.
  root.bind("<Map>", [this](const morvish::Event&) { guarded("backups list", [&] { load_sessions(); }); });
}

void RestoreView::partial_restore() { open_url(controller().get_repo_url("browse")); }

void RestoreView::file_versions() { make_view<FileVersionsDialog>(&root)->modal(root); }

// With sessions 300, 200 and 100 listed, a choice of 200 answers "200", while 300 (the latest) and
// 0 (no choice) both answer nothing.
std::optional<std::string> RestoreView::chosen_time() const {
  const std::int64_t chosen = int_of(data, "chosen");
  // The latest session is restored as "now": a backup made since the list was read counts.
  if (chosen == 0 || chosen == int_of(data, "latest")) return std::nullopt;
  return std::to_string(chosen);
}

void RestoreView::full_restore() {
  // Read once, before the dialog opens, so that the paths offered and the restore started belong
  // to the same backup even if the choice changes meanwhile.
  const std::optional<std::string> time = chosen_time();
  auto dialog = make_view<RestorePatternDialog>(&root, time);
  std::vector<std::string> chosen = dialog->modal(root);
  // Nothing was marked or the dialog was cancelled, so no restore is started.
  if (chosen.empty()) return;
  controller().start("restore", true, chosen, time);
}

void RestoreView::load_sessions() {
  // The flag is set and cleared on the loop's thread only, so it needs no lock. Both callbacks
  // below must clear it, otherwise each later call would return here.
  if (morvish::truthy(data->get("loading"))) return;
  data->set("loading", true);
  // A reload over existing rows leaves the note alone, so the old list stays usable while the new
  // one is read.
  if (!morvish::truthy(data->get("sessions"))) data->set("sessions_note", _("Reading the backups on the server..."));
  // The callbacks own the view through this pointer, so it cannot be destroyed before they run.
  // Whether its window still exists is checked separately by in_worker.
  auto self = std::static_pointer_cast<RestoreView>(shared_from_this());
  in_worker<std::vector<core::Session>>(
      self, [] { return controller().sessions(); },
      [self](std::vector<core::Session> sessions) {
        morvish::List rows;
        for (size_t i = 0; i < sessions.size(); ++i) rows.push_back(session_row(sessions[i], i == 0));
        const std::int64_t latest = sessions.empty() ? 0 : sessions.front().time;
        // A choice that is still listed stays; otherwise the latest is chosen.
        const std::int64_t chosen = int_of(self->data, "chosen");
        bool kept = false;
        // With sessions 300, 200 and 100, a choice of 200 is kept, while 50 or the initial 0
        // matches none and is replaced by 300.
        for (const auto& s : sessions) kept = kept || chosen == s.time;
        // The latest time and the choice are written before the rows, so whatever reacts to
        // "sessions" already finds values that fit the new list.
        self->data->set("latest", latest);
        if (!kept) self->data->set("chosen", latest);
        self->data->set("sessions", rows);
        self->data->set("sessions_note", sessions.empty() ? _("No backup has been made yet.") : std::string());
        self->data->set("loading", false);
      },
      [self](std::exception_ptr error) {
        std::string reason;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          log::exception("fail to list the backups", e);
          reason = e.what();
        }
        // After a failed read no stale session can stay chosen: with both times at 0,
        // chosen_time() answers nothing, which stands for the latest backup.
        self->data->set("sessions", morvish::List{});
        self->data->set("latest", std::int64_t{0});
        self->data->set("chosen", std::int64_t{0});
        self->data->set("sessions_note", fill(_("The backups on the server could not be read: %s"), {reason}));
        self->data->set("loading", false);
      });
}

}  // namespace vantrel::ui
