// The main window: a side bar that switches between the five views, and the help page.
#include "ui/app.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Value;

HomeDialog::HomeDialog() : View("home") {
  data = morvish::Context::make({{"active_view", "home"}});
  operation("set_active_view", [this](const std::vector<Value>& args) {
    const std::string* view = args.empty() ? nullptr : args[0].as_text();
    if (view) set_active_view(*view);
  });
  operation("show_help", [](const std::vector<Value>&) { open_url(controller().get_help_url()); });
}

void HomeDialog::started() {
  // Smaller than this, the views' rows would squeeze their texts.
  root.call({"wm", "minsize", root.path(), 760, 520});
}

void HomeDialog::set_active_view(const std::string& view) {
  static const char* const views[] = {"home", "patterns", "schedule", "settings", "restore"};
  for (const char* v : views)
    if (view == v) return data->set("active_view", view);
  throw std::invalid_argument("unknown view: " + view);
}

}  // namespace vantrel::ui
