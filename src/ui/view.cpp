// What every window and view shares: its template resource, guarded operations, message
// boxes, and the component tags.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Value;

// The name given to the constructor selects the file: "status" reads templates/status.html.
std::string View::template_text() const { return read_resource("templates/" + template_name_ + ".html"); }

void View::guarded(const std::string& what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_callback_failure("callback failed: " + what, e);
  }
}

void View::operation(const std::string& name, std::function<void(const std::vector<Value>&)> fn) {
  // The name is captured by copy because the parameter is gone when the command runs. The command
  // answers an empty value whether `fn` succeeded or its error was logged.
  expose(name, [this, name, fn = std::move(fn)](const std::vector<Value>& args) {
    guarded(name, [&] { fn(args); });
    return Value();
  });
}

std::string View::box(const std::string& icon, const std::string& type, const std::string& title,
                      const std::string& message, const std::string& detail) {
  return message_box(root, icon, type, title, message, detail);
}

// "512 bytes", "4.0 KB", "1.2 GB": powers of 1024, one decimal.
std::string size_text(std::int64_t bytes) {
  // Small sizes are exact and need the plural form; from 1024 on the value is scaled.
  if (bytes < 1024) return fill(ngettext("%s byte", "%s bytes", bytes), {std::to_string(bytes)});
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  // Starting at -1 is sound because the value is at least 1024 here: the loop runs at least once
  // and leaves an index from 0 to 4.
  int unit = -1;
  // Stops at the last unit, so larger values stay in PB. 1536 is divided once and gives "1.5 KB";
  // 1048576 is divided twice and gives "1.0 MB".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string fill(std::string format, const std::vector<std::string>& values) {
  size_t at = 0;
  for (const std::string& v : values) {
    at = format.find("%s", at);
    // Surplus values are ignored, and placeholders without a value stay in the text as "%s".
    if (at == std::string::npos) break;
    format.replace(at, 2, v);
    // Continues behind the inserted value, so a "%s" inside a value is not taken for a
    // placeholder: "%s of %s" with "%s" and "b" gives "%s of b".
    at += v.size();
  }
  return format;
}

Value to_value(const core::Pattern& p) {
  return morvish::Record{{"include", p.include()}, {"pattern", p.pattern()}, {"comment", p.comment()}};
}

core::Pattern to_pattern(const Value& v) {
  const morvish::Record* r = v.as_record();
  if (!r) throw std::invalid_argument("not a pattern row");
  auto field = [&](const char* name) -> const Value& {
    // Static, because the function returns a reference that must stay valid when the field is
    // missing.
    static const Value none;
    auto it = r->find(name);
    return it == r->end() ? none : it->second;
  };
  const std::string* text = field("pattern").as_text();
  const std::string* comment = field("comment").as_text();
  // A pattern or comment that is missing or not text becomes empty; only a value that is no record
  // at all is refused, above.
  return core::Pattern(morvish::truthy(field("include")), text ? *text : "", comment ? *comment : "");
}

Value to_value(const std::vector<core::Pattern>& patterns) {
  morvish::List rows;
  for (const auto& p : patterns) rows.push_back(to_value(p));
  return rows;
}

void run_modal(const morvish::Widget& dialog, const morvish::Widget& master) {
  // The master may be any widget inside a window, so its top-level window is looked up first.
  std::string window = master.call({"winfo", "toplevel", master.path()});
  // Tk keeps a transient window hidden along with a hidden master, and the wait for visibility
  // below would then not end.
  if (master.call({"winfo", "viewable", window}) == "1") dialog.call({"wm", "transient", dialog.path(), window});
  dialog.call({"tk::PlaceWindow", dialog.path(), "widget", window});
  // Tk refuses a grab on a window that is not viewable, so the dialog has to appear first.
  dialog.call({"tkwait", "visibility", dialog.path()});
  // Events are handled during the wait, so the dialog may already have been closed.
  if (dialog.exists()) dialog.call({"grab", "set", dialog.path()});
  // Returns once the dialog's window is destroyed, which also releases its grab. Callers must
  // therefore read results from the component and not from its widgets.
  morvish::EventLoop::current().run_until([&] { return !dialog.exists(); });
}

// The factories use make_view(), so a view created by a tag in a template also gets its started()
// call, with its timers and first reads, just like one made in code.
void register_windows() {
  morvish::register_component("homedialog", [](const morvish::Widget& m) { return std::shared_ptr<morvish::Component>(make_view<HomeDialog>(&m)); });
  morvish::register_component("statusview", [](const morvish::Widget& m) { return std::shared_ptr<morvish::Component>(make_view<StatusView>(&m)); });
  morvish::register_component("setupdialog", [](const morvish::Widget& m) { return std::shared_ptr<morvish::Component>(make_view<SetupDialog>(&m)); });
  morvish::register_component("patternsview", [](const morvish::Widget& m) { return std::shared_ptr<morvish::Component>(make_view<PatternsView>(&m)); });
  morvish::register_component("scheduleview", [](const morvish::Widget& m) { return std::shared_ptr<morvish::Component>(make_view<ScheduleView>(&m)); });
  morvish::register_component("settingsview", [](const morvish::Widget& m) { return std::shared_ptr<morvish::Component>(make_view<SettingsView>(&m)); });
  morvish::register_component("restoreview", [](const morvish::Widget& m) { return std::shared_ptr<morvish::Component>(make_view<RestoreView>(&m)); });
  morvish::register_component("restorepatterndialog", [](const morvish::Widget& m) { return std::shared_ptr<morvish::Component>(make_view<RestorePatternDialog>(&m)); });
  morvish::register_component("credentialdialog", [](const morvish::Widget& m) { return std::shared_ptr<morvish::Component>(make_view<CredentialDialog>(&m)); });
}

}  // namespace vantrel::ui
