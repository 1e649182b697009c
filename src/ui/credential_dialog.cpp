// Windows: the password of the account under which backups run while nobody is logged in.
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Value;

CredentialDialog::CredentialDialog() : View("credential") {
  // The caller reads the result from this context after the window has closed: accept leaves a
  // password in it, cancel leaves an empty one.
  data = morvish::Context::make({
      {"credential_header", resource_path("theme/credential-header.png")},
      {"username", ""},
      {"password", ""},
  });
  operation("accept", [this](const std::vector<Value>&) { accept(); });
  operation("cancel", [this](const std::vector<Value>&) { cancel(); });
}

void CredentialDialog::started() {
  root.bind("<Return>", [this](const morvish::Event&) { accept(); });
  root.bind("<Escape>", [this](const morvish::Event&) { cancel(); });
  // Closing from the title bar goes through cancel, so a half-typed password is not taken as an
  // answer.
  root.call({"wm", "protocol", root.path(), "WM_DELETE_WINDOW", root.make_command([this] { cancel(); })});
}

void CredentialDialog::accept() {
  if (!root.exists()) return;
  // An empty password would look like a cancelled dialog, so the window rings the bell and stays
  // open.
  if (!morvish::truthy(data->get("password"))) {
    root.call({"bell"});
    return;
  }
  root.destroy();
}

void CredentialDialog::cancel() {
  // The context outlives the widgets, so destroying the window alone would keep the typed text.
  data->set("password", "");
  if (root.exists()) root.destroy();
}

void CredentialDialog::modal(const morvish::Widget& master) { run_modal(root, master); }

}  // namespace vantrel::ui
