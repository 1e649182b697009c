// One file's history: the backups in which a file or folder of this computer changed, read
// on the server, and one of those versions put back in its place.
#include "client/core/errors.h"
#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "client/platform/platform.h"
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Value;

namespace {

// Gives an empty string when the value is not text, so callers need to test only for emptiness. A
// key that the context lacks still throws ContextError.
std::string text_of(const morvish::ContextPtr& data, const char* key) {
  Value v = data->get(key);
  const std::string* t = v.as_text();
  return t ? *t : std::string();
}

// A session time string ("2027-01-03T10:00:00+01:00") as the rows show it: the local date and
// time of the session, as the server named it.
std::string when_text(const std::string& time) {
  // The first 19 characters leave out the zone offset: "2027-01-03T10:00:00+01:00" becomes
  // "2027-01-03 10:00:00". No zone conversion takes place, and a text of ten characters or fewer
  // comes back unchanged.
  std::string when = time.substr(0, 19);
  if (when.size() > 10 && when[10] == 'T') when[10] = ' ';
  return when;
}

Value version_row(const core::FileVersion& v) {
  const bool gone = v.change == "deleted";
  std::string change = v.change == "new" ? _("Created") : v.change == "changed" ? _("Changed") : _("Deleted");
  // "time" keeps the server's full string because load() puts it in "chosen" and restore() hands
  // it to the controller; the shortened "when" is only for reading.
  return morvish::Record{{"time", v.time},
                         {"when", when_text(v.time)},
                         {"change", change},
                         {"size", v.size ? size_text(*v.size) : std::string()},
                         // A deletion is no version to put back.
                         {"state", gone ? "disabled" : "normal"}};
}

}  // namespace

FileVersionsDialog::FileVersionsDialog(std::string path) : View("file_versions") {
  // Each key that is set later has to be listed here, because Context::set never adds one and
  // throws for an unknown key.
  data = morvish::Context::make({
      {"path", std::move(path)},
      {"versions", morvish::List{}},
      {"chosen", ""},
      {"note", _("Choose a file or folder, or type its path.")},
      {"loading", false},
      {"restore_state", morvish::computed([](morvish::Context& c) -> Value {
         // Runs again on every read, so it follows both keys: a chosen time gives "normal", but
         // the same time while "loading" is true gives "disabled".
         Value chosen = c.get("chosen");
         const std::string* t = chosen.as_text();
         return t && !t->empty() && !morvish::truthy(c.get("loading")) ? "normal" : "disabled";
       })},
  });
  operation("choose", [this](const std::vector<Value>&) { choose(); });
  operation("load", [this](const std::vector<Value>&) { load(); });
  operation("restore", [this](const std::vector<Value>&) { restore(); });
  operation("close", [this](const std::vector<Value>&) { close(); });
}

void FileVersionsDialog::started() {
  root.bind("<Return>", [this](const morvish::Event&) { load(); });
  root.bind("<Escape>", [this](const morvish::Event&) { close(); });
  // Replaces Tk's default handling of the window's close button, so that it takes the same way out
  // as Escape and the "close" operation.
  root.call({"wm", "protocol", root.path(), "WM_DELETE_WINDOW", root.make_command([this] { close(); })});
  // A path given to the constructor is read without a click. The timer postpones this to the event
  // loop, after started() has returned.
  if (!text_of(data, "path").empty()) root.after(1, [this] { guarded("file versions", [&] { load(); }); });
}

void FileVersionsDialog::choose() {
  std::string chosen = root.call({"tk_getOpenFile", "-parent", root.path(), "-title", _("Versions of a file"),
                                  "-initialdir", platform::get_home()});
  // Tk answers an empty string when the file chooser is cancelled; the path and the rows then stay
  // as they were.
  if (chosen.empty()) return;
  data->set("path", chosen);
  load();
}

std::optional<std::string> FileVersionsDialog::chosen_time() const {
  std::string t = text_of(data, "chosen");
  if (t.empty()) return std::nullopt;
  return t;
}

// One reading runs at a time: "loading" is set before the worker starts, cleared at the end of
// either callback, and turns away further calls in between.
void FileVersionsDialog::load() {
  if (morvish::truthy(data->get("loading"))) return;
  const std::string path = text_of(data, "path");
  if (path.empty()) {
    root.call({"bell"});
    return;
  }
  data->set("loading", true);
  // Rows and choice are emptied before the reading, so a failed one leaves nothing to restore
  // instead of the previous rows.
  data->set("versions", morvish::List{});
  data->set("chosen", "");
  data->set("note", _("Reading the versions on the server..."));
  // The callbacks hold this pointer, which keeps the dialog object alive until the worker has
  // answered, even when its window is closed earlier. The worker gets a copy of the path, since
  // only the interface thread may read a context.
  auto self = std::static_pointer_cast<FileVersionsDialog>(shared_from_this());
  in_worker<std::vector<core::FileVersion>>(
      self, [path] { return controller().versions(path); },
      [self](std::vector<core::FileVersion> versions) {
        morvish::List rows;
        std::string newest;
        for (const core::FileVersion& v : versions) {
          rows.push_back(version_row(v));
          // The last entry that is not a deletion wins, which is the newest if the controller
          // lists the oldest first. For new, changed, deleted the changed one is preselected; with
          // deletions only, the choice stays empty.
          if (v.change != "deleted") newest = v.time;
        }
        self->data->set("versions", rows);
        self->data->set("chosen", newest);
        self->data->set("note", versions.empty() ? _("This path has no version on the server.") : std::string());
        self->data->set("loading", false);
      },
      [self](std::exception_ptr error) {
        std::string note;
        try {
          std::rethrow_exception(error);
        } catch (const core::BackupError& e) {
          // A BackupError brings a message fit for the user and is shown as it is; other errors
          // are logged and wrapped in a general sentence.
          note = e.message();
        } catch (const std::exception& e) {
          log::exception("fail to read the versions", e);
          note = fill(_("The versions on the server could not be read: %s"), {e.what()});
        }
        self->data->set("note", note);
        self->data->set("loading", false);
      });
}

void FileVersionsDialog::restore() {
  const std::optional<std::string> time = chosen_time();
  const std::string path = text_of(data, "path");
  // Repeats the conditions of "restore_state" and also asks for a path, so a call that arrives
  // while restoring is disabled only rings the bell.
  if (!time || path.empty() || morvish::truthy(data->get("loading"))) {
    root.call({"bell"});
    return;
  }
  // The file in place is replaced: the user says yes to that first.
  const std::string answer =
      box("warning", "yesno", _("Restore this version"),
          fill(_("Replace %s with its version of %s?"), {path, when_text(*time)}),
          _("The file or folder on this computer is replaced by the backed up version. Changes made to it since then "
            "are lost unless they are in a later backup."));
  if (answer != "yes") return;
  try {
    // Only the start is covered by this try block; the dialog stays open afterwards, and a failure
    // to start is logged and shown in a box.
    controller().start("restore", true, {path}, *time);
    data->set("note", _("The restore has started. The status view follows it."));
  } catch (const std::exception& e) {
    log::exception("fail to start the restore", e);
    box("error", "ok", _("Restore this version"), _("A problem occurred when trying to start the restore process."),
        e.what());
  }
}

void FileVersionsDialog::close() {
  // Several routes lead here, and destroying a window that is already gone has to be avoided.
  if (root.exists()) root.destroy();
}

void FileVersionsDialog::modal(const morvish::Widget& master) { run_modal(root, master); }

}  // namespace vantrel::ui
