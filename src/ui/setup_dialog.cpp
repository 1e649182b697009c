// The link window: the server's address, the user's login and the repository name; the
// link runs on a worker thread and every outcome ends in its own box.
#include "client/core/errors.h"
#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "client/platform/platform.h"
#include "client/platform/scheduler.h"
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Context;
using morvish::Value;

namespace {

// Gathers the link form, checks it and links this computer to the server. The checks are computed
// from the form's keys and decide when a link may start. link() copies the form into a LinkRequest
// and runs it on a worker; success schedules the backup job and closes the window, while a failure
// is thrown again and matched by type to a message. The "linking" key ties this together: it is
// set while a link runs and cleared when the form is handed back or the window closes.
Value not_empty(Context& c, const char* key) {
  Value v = c.get(key);
  const std::string* t = v.as_text();
  return t && !t->empty();
}

// A value that is not text reads as an empty string, so a request can be built from any state of
// the form.
std::string text_of(Context& c, const char* key) {
  Value v = c.get(key);
  const std::string* t = v.as_text();
  return t ? *t : std::string();
}

// A snapshot of the form. The worker and the error messages use these copies, so edits made while
// the link runs do not change what is sent or what is reported.
struct LinkRequest {
  std::string url, username, password, repository;
  bool force;
};

}  // namespace

SetupDialog::SetupDialog() : View("setup") {
  core::Settings s = controller().get_settings();
  data = Context::make({
      {"remoteurl", s.remoteurl()},
      {"username", s.username()},
      {"password", ""},
      {"repository_name", platform::get_default_repository_name()},
      {"remoteurl_valid", morvish::computed([](Context& c) { return not_empty(c, "remoteurl"); })},
      {"username_valid", morvish::computed([](Context& c) { return not_empty(c, "username"); })},
      {"password_valid", morvish::computed([](Context& c) { return not_empty(c, "password"); })},
      {"repository_name_valid", morvish::computed([](Context& c) { return not_empty(c, "repository_name"); })},
      {"valid_form", morvish::computed([](Context& c) -> Value {
         // Each field needs at least one character and nothing more: a single space passes. The
         // address itself is judged only when the link is tried.
         for (const char* k : {"remoteurl", "username", "password", "repository_name"})
           if (!morvish::truthy(not_empty(c, k))) return false;
         return true;
       })},
      {"linking", false},
      // The link button is usable with a complete form while no link runs.
      {"link_state", morvish::computed([](Context& c) -> Value {
         bool ready = morvish::truthy(c.get("valid_form")) && !morvish::truthy(c.get("linking"));
         return ready ? "normal" : "disabled";
       })},
  });
  // The optional first argument is the force flag. Without it the link is tried without force, and
  // an existing repository name leads to a question.
  operation("link", [this](const std::vector<Value>& args) { link(!args.empty() && morvish::truthy(args[0])); });
  operation("close", [this](const std::vector<Value>&) { close(); });
}

void SetupDialog::started() {
  root.bind("<Return>", [this](const morvish::Event&) {
    // The Return key does not pass through the button, so the condition behind "link_state" is
    // tested again here. Without it, Return could send an incomplete form or start a second link.
    if (morvish::truthy(data->get("valid_form")) && !morvish::truthy(data->get("linking"))) link(false);
  });
  root.bind("<Escape>", [this](const morvish::Event&) { close(); });
  root.call({"wm", "protocol", root.path(), "WM_DELETE_WINDOW", root.make_command([this] { close(); })});
}

void SetupDialog::link(bool force) {
  // Set before the worker starts, so the button and the Return key stay blocked until the outcome
  // is known. The method does not test the flag itself, which lets the retry below call it while
  // the flag is still set.
  data->set("linking", true);
  std::string url = text_of(*data, "remoteurl");
  if (url.rfind("http", 0) != 0) url = "https://" + url;
  LinkRequest request{url, text_of(*data, "username"), text_of(*data, "password"), text_of(*data, "repository_name"),
                      force};
  // The callbacks hold this pointer, so the dialog object stays alive until they are done with it,
  // even if the window closes first.
  auto self = std::static_pointer_cast<SetupDialog>(shared_from_this());
  in_worker<bool>(
      self,
      [request] {
        // Nothing is caught on the worker: an exception leaves this lambda and reaches the last
        // callback as an exception_ptr.
        controller().link(request.url, request.username, request.password, request.repository, request.force);
        return true;
      },
      [self](bool) {
        try {
          // By now the computer is linked. A scheduling failure is logged and shown but does not
          // undo the link, and the window closes in either case.
          controller().schedule_job();
        } catch (const std::exception& e) {
          log::exception("fail to schedule the backup job", e);
          self->box("warning", "ok", _("Task Scheduler"),
                    _("A problem prevent the automatic scheduling of backup jobs. As a result, your backup tasks "
                      "cannot be executed as planned."),
                    e.what());
        }
        self->close();
      },
      [self, request](std::exception_ptr error) {
        // Makes the form usable again. Most branches call it before their box, so the form is
        // already released when the user has read the message.
        auto stop = [&] { self->data->set("linking", false); };
        // Handlers are tried from top to bottom, and one for a base class also takes the derived
        // types. The specific errors therefore come first and std::exception last; a new type has
        // to be placed above its base.
        try {
          std::rethrow_exception(error);
        } catch (const core::RepositoryNameExistsError&) {
          log::info(fill("repository name `%s` already exists", {request.repository}));
          std::string answer =
              self->box("question", "yesno", _("Repository name already exists"),
                        _("Do you want to replace the existing repository ?"),
                        _("The repository name you have entered already exists on the remote server. If you continue "
                          "with this repository, you will replace it's content using this computer. Otherwise, you "
                          "must enter a different repository name."));
          // The second attempt reads the form again and passes force. "linking" has stayed set
          // during the question, so no other link could start; only a refusal releases the form,
          // leaving the user free to enter another name.
          if (answer == "yes") return self->link(true);
          stop();
        } catch (const core::HttpInvalidUrlError&) {
          stop();
          self->box("warning", "ok", _("Invalid remote server URL !"), _("Invalid remote server URL !"),
                    _("The remote server URL you entered for the connection is not valid. Check that you have "
                      "entered the correct value. The URL must begin with `http://` or `https://` followed by a "
                      "domain name."));
        } catch (const core::HttpConnectionError& e) {
          log::exception("http connection error", e);
          stop();
          self->box("info", "ok", _("Connection Error"), _("Failed to connect to remote server"),
                    fill(_("Your computer cannot establish a connection to the remote server. Make sure your Internet "
                           "connection is working and that the following URL is accessible with a Web browser: %s"),
                         {request.url}));
        } catch (const core::HttpAuthenticationError& e) {
          log::warning("authentication failed");
          stop();
          self->box("warning", "ok", _("Invalid username or password"), _("Invalid username or password"),
                    fill(_("The username or password you entered to connect to the remote server is not "
                           "valid.\n\nDetails: %s"),
                         {e.what()}));
        } catch (const core::HttpServerError& e) {
          log::exception("http error", e);
          stop();
          self->box("warning", "ok", _("Server Error"), _("The remote server returned an error. You may try again later."),
                    e.what());
        } catch (const core::BackupError& e) {
          log::exception("connection error", e);
          stop();
          self->box("warning", "ok", _("Connection failed"),
                    fill(_("Failed to establish connectivity with remote server: %s"),
                         {controller().get_settings().remotehost()}),
                    e.what());
        } catch (const std::exception& e) {
          // Takes whatever the handlers above did not match, so that an unexpected error also
          // releases the form and is shown with its own text.
          log::exception("fail to connect", e);
          stop();
          self->box("warning", "ok", _("Unknown problem when connecting to the remote server"),
                    _("Unknown problem when connecting to the remote server"),
                    fill(_("An error occurred during the connection to Vantrel server.\n\nDetails: %s"), {e.what()}));
        }
      });
}

// Serves the close operation, Escape, the window's close button and a successful link. The
// exists() test makes a second call harmless when the window is already gone. Closing does not
// stop a link already running on the worker.
void SetupDialog::close() {
  data->set("linking", false);
  if (root.exists()) root.destroy();
}

}  // namespace vantrel::ui
