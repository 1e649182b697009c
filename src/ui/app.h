#pragma once
// The desktop interface: its start-up (translation, theme, component tags), the resources
// it reads (templates and theme, installed beside the program), the controller its windows
// act through, message boxes, and the `ui` command.

#include <functional>
#include <stdexcept>
#include <string>

#include "client/core/controller.h"
#include "ui/morvish/tk.h"

namespace vantrel::ui {

// A template or theme file that is missing or unreadable; the text names the file.
class ResourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The interface's resource folder for an executable in `executable_dir`: "ui" beside it
// (the build tree), else "../share/vantrel/ui" (an installation), else the first.
std::string resources_dir_beside(const std::string& executable_dir);

// Start-up: installs the client's translation in the toolkit, configures main windows
// (class "Vantrel", the four icons, the theme "vantrel" from theme/vantrel.tcl) and
// registers the component tags. Later calls replace the controller and the resources.
// Throws ResourceError when the theme file is missing.
void start_interface(const core::Backup& backup, const std::string& resources_dir);
const core::Backup& controller();

// The full path of a resource (for example "templates/status.html"); ResourceError when
// it does not exist. read_resource gives its content.
std::string resource_path(const std::string& relative);
std::string read_resource(const std::string& relative);

// Opens an address in the system's web browser; tests replace the opener (an empty
// function restores the system's).
void open_url(const std::string& url);
void set_url_opener(std::function<void(const std::string&)> opener);

// A modal Tk message box over `parent`'s window. `icon`: "info", "warning", "error" or
// "question"; `type`: "ok" or "yesno"; texts as given (callers translate them).
// Answers "ok", "yes" or "no".
std::string message_box(const morvish::Widget& parent, const std::string& icon, const std::string& type,
                        const std::string& title, const std::string& message, const std::string& detail);

// Errors in callbacks: logged with the fixed text and the error's trace; the window stays.
void log_callback_failure(const std::string& what, const std::exception& e);

// The `ui` command: the setup window while the computer is not linked, then the main
// window. Returns the exit status (0 when the setup window is closed without linking).
int run_ui(const core::Backup& backup);

}  // namespace vantrel::ui
