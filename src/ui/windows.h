#pragma once
// The client's windows and views, each a component whose template is a resource file
// (templates/<name>.html). Their data keys, operations and texts are what the templates
// bind to; all work goes through the controller (ui::controller()), long calls on worker
// threads of the task loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/patterns.h"
#include "ui/morvish/component.h"

namespace vantrel::ui {

// A component whose template is the resource templates/<name>.html.
class View : public morvish::Component {
 public:
  std::string template_text() const override;
  // Runs once the widgets exist (timers, first reads, delayed work).
  virtual void started() {}

 protected:
  explicit View(std::string template_name) : template_name_(std::move(template_name)) {}
  // Runs `fn`, logging any error as a callback failure (the window stays open).
  void guarded(const std::string& what, const std::function<void()>& fn);
  // Exposes `fn` under `name` for the template's commands, guarded.
  void operation(const std::string& name, std::function<void(const std::vector<morvish::Value>&)> fn);
  std::string box(const std::string& icon, const std::string& type, const std::string& title,
                  const std::string& message, const std::string& detail);

 private:
  std::string template_name_;
};

// Makes and builds a window or view, then starts it.
template <typename T, typename... Args>
std::shared_ptr<T> make_view(const morvish::Widget* master, Args&&... args) {
  auto view = morvish::create_component<T>(master, std::forward<Args>(args)...);
  view->started();
  return view;
}

// The main window: the view switch and the help page.
class HomeDialog : public View {
 public:
  HomeDialog();
  void set_active_view(const std::string& view);
  void started() override;
};

// The start view: the last backup's state, the primary action and the repository line.
class StatusView : public View {
 public:
  StatusView();
  // Reads the status and settings again (the refresh task does this every 0.5 s).
  void refresh();
  void start_backup();
  void stop_backup();
  void started() override;
};

// The link window.
class SetupDialog : public View {
 public:
  SetupDialog();
  void link(bool force = false);
  void close();
  void started() override;
};

class PatternsView : public View {
 public:
  PatternsView();
  void remove_pattern(const core::Pattern& pattern);
  void toggle_pattern(const core::Pattern& pattern);
  void add_file_pattern();
  void add_folder_pattern();
  void add_custom_pattern(std::string text = {});
  void reset_pattern();

 private:
  // Reads the list again, lets `change` edit it, saves it and shows it.
  void update(const std::function<void(core::Patterns&)>& change);
};

class ScheduleView : public View {
 public:
  ScheduleView();
  void toggle_pause();
  void toggle_run_if_logged_out();

 private:
  morvish::WatchCallback saver_;
};

class SettingsView : public View {
 public:
  SettingsView();
  void check_latest();
  void notification();
  void unlink();
  void started() override;

 private:
  morvish::WatchCallback saver_;
};

// Getting files back; the sessions of the repository are listed (newest first) to choose
// the one a full restore brings back, the latest by default.
class RestoreView : public View {
 public:
  RestoreView();
  void started() override;
  void partial_restore();
  void full_restore();
  void file_versions();
  // Reads the sessions again through the engine (in a worker thread); a choice still listed
  // stays, otherwise the latest is chosen. Does nothing while a read is under way.
  void load_sessions();
  // The restore time of the chosen session: none for the latest (restored as "now").
  std::optional<std::string> chosen_time() const;
};

// Modal: the paths to restore, recovered from the patterns file of the backup at
// `restore_time` (the latest when none).
class RestorePatternDialog : public View {
 public:
  explicit RestorePatternDialog(std::optional<std::string> restore_time = std::nullopt);
  void toggle_pattern(const morvish::Value& row);
  void load();
  // Shows the dialog over `master` and waits until it is closed; answers the rows marked
  // for restore (none when cancelled).
  std::vector<std::string> modal(const morvish::Widget& master);
  void cancel();
  void accept();
  void started() override;

 private:
  std::optional<std::string> restore_time_;
};

// Modal: every version of one file or folder of this computer kept on the server (the
// backups in which it changed, oldest first), and one of them put back in its place.
class FileVersionsDialog : public View {
 public:
  explicit FileVersionsDialog(std::string path = {});
  void started() override;
  // A file chosen in the system's file dialog: its versions are read at once.
  void choose();
  // Reads the versions of the path (in a worker thread); the newest that can be restored
  // is chosen.
  void load();
  // After the user agrees to replace the path, starts the restore of the chosen version.
  void restore();
  void close();
  void modal(const morvish::Widget& master);
  // The session time of the version chosen, or nothing.
  std::optional<std::string> chosen_time() const;
};

// Modal (Windows): the password of the account that runs backups while logged out.
class CredentialDialog : public View {
 public:
  CredentialDialog();
  void modal(const morvish::Widget& master);
  void accept();
  void cancel();
  void started() override;
};

// A small modal input box: a prompt and one text field. Answers empty when cancelled.
std::string ask_string(const morvish::Widget& master, const std::string& title, const std::string& prompt);

// Registers the tags homedialog, statusview, setupdialog, patternsview, scheduleview,
// settingsview, restoreview, restorepatterndialog, credentialdialog.
void register_windows();

}  // namespace vantrel::ui
