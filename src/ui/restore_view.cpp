// Getting files back: single files through the web application, whole selections here.
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Value;

RestoreView::RestoreView() : View("restore") {
  operation("partial_restore", [this](const std::vector<Value>&) { partial_restore(); });
  operation("full_restore", [this](const std::vector<Value>&) { full_restore(); });
}

void RestoreView::partial_restore() { open_url(controller().get_repo_url("browse")); }

void RestoreView::full_restore() {
  auto dialog = make_view<RestorePatternDialog>(&root);
  std::vector<std::string> chosen = dialog->modal(root);
  if (chosen.empty()) return;
  controller().start("restore", true, chosen);
}

}  // namespace vantrel::ui
