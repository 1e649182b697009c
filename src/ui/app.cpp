/*
 * Starts the interface and holds what its windows share. run_ui records the controller and the
 * resource folder in one Interface object through start_interface, then runs the setup window and
 * the main window one after the other. controller, resource_path and open_url read that same
 * object, so start_interface has to come before the first window is built. A missing resource
 * throws ResourceError rather than giving an empty text.
 */
#include "ui/app.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "client/platform/platform.h"
#include "client/platform/process.h"
#include "ui/morvish/component.h"
#include "ui/morvish/loop.h"
#include "ui/morvish/widgets.h"
#include "ui/windows.h"

namespace vantrel::ui {

namespace fs = std::filesystem;

namespace {

// The controller is borrowed: the object given to start_interface must outlive the windows that
// call controller().
struct Interface {
  const core::Backup* backup = nullptr;
  std::string resources;
  std::function<void(const std::string&)> opener;
};

// Made on first use, so set_url_opener can be called before start_interface.
Interface& interface() {
  static Interface i;
  return i;
}

void system_opener(const std::string& url) {
  const platform::Platform p = platform::Platform::current();
  std::vector<std::string> argv;
  if (p.os == platform::Os::mac) {
    argv = {platform::find_program("open"), url};
  } else if (p.os == platform::Os::windows) {
    // rundll32 calls the FileProtocolHandler entry of url.dll, which hands the address to the
    // user's default handler.
    argv = {platform::find_program("rundll32.exe"), "url.dll,FileProtocolHandler", url};
  } else {
    argv = {platform::find_program("xdg-open"), url};
  }
  if (argv[0].empty()) {
    log::warning("cannot open " + url + ": no program to open web pages");
    return;
  }
  platform::spawn_detached(argv);
}

}  // namespace

std::string resources_dir_beside(const std::string& executable_dir) {
  fs::path beside = fs::path(executable_dir) / "ui";
  fs::path installed = fs::path(executable_dir) / ".." / "share" / "vantrel" / "ui";
  // With an error code, is_directory answers false for a folder it cannot examine instead of
  // throwing.
  std::error_code ec;
  if (fs::is_directory(beside, ec)) return beside.string();
  // Removes the "..": a program in /opt/v/bin gets /opt/v/share/vantrel/ui.
  if (fs::is_directory(installed, ec)) return fs::weakly_canonical(installed, ec).string();
  // Neither folder exists: this path is still returned, so the failure comes later, from
  // resource_path, with a file name in it.
  return beside.string();
}

void start_interface(const core::Backup& backup, const std::string& resources_dir) {
  Interface& i = interface();
  i.backup = &backup;
  // Must be stored before resource_path is called below, which reads it.
  i.resources = resources_dir;
  static std::once_flag once;
  std::call_once(once, [] {
    morvish::set_translator([](const std::string& text) { return vantrel::_(text); });
    morvish::set_error_logger([](const std::string& text) { log::error(text); });
    register_windows();
  });
  morvish::TkConfig config;
  config.base_name = "vantrel";
  config.class_name = "Vantrel";
  config.icon = {"vantrel-256", "vantrel-128", "vantrel-32", "vantrel-16"};
  config.theme = "vantrel";
  config.theme_source = resource_path("theme/vantrel.tcl");
  morvish::configure_tk(config);
}

const core::Backup& controller() {
  if (!interface().backup) throw std::logic_error("the interface is not started");
  return *interface().backup;
}

std::string resource_path(const std::string& relative) {
  fs::path path = fs::path(interface().resources) / relative;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw ResourceError("cannot find interface file: " + path.string());
  return path.string();
}

std::string read_resource(const std::string& relative) {
  std::string path = resource_path(relative);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that did not open has its fail flag set without the end-of-file flag, and that pair is
  // what throws here.
  if (!in && !in.eof()) throw ResourceError("cannot read interface file: " + path);
  return text.str();
}

void open_url(const std::string& url) {
  log::info("opening " + url);
  if (interface().opener) return interface().opener(url);
  system_opener(url);
}

void set_url_opener(std::function<void(const std::string&)> opener) { interface().opener = std::move(opener); }

std::string message_box(const morvish::Widget& parent, const std::string& icon, const std::string& type,
                        const std::string& title, const std::string& message, const std::string& detail) {
  // tk_messageBox gets the enclosing window, so callers may pass a widget from anywhere inside it.
  std::string window = parent.call({"winfo", "toplevel", parent.path()});
  return parent.call({"tk_messageBox", "-parent", window, "-icon", icon, "-type", type, "-title", title,
                      "-message", message, "-detail", detail});
}

void log_callback_failure(const std::string& what, const std::exception& e) { log::exception(what, e); }

namespace {

// Builds and runs a main window. A window that cannot be built because the display cannot
// be opened is reported as that (TkError), not as a fault of its template.
template <typename T>
void run_window() {
  std::shared_ptr<T> window;
  try {
    window = make_view<T>(nullptr);
  } catch (const morvish::TemplateError&) {
    // Building wraps a display failure in TemplateError too. The probe uses no template: if it
    // fails, its own error replaces the first one; if it succeeds, the template was at fault and
    // the first error goes on.
    morvish::Widget probe = morvish::Widget::create_main_window("vantrel", "Vantrel", "");
    probe.destroy();
    throw;
  }
  window->mainloop();
}

}  // namespace

int run_ui(const core::Backup& backup) {
  start_interface(backup, resources_dir_beside(platform::get_executable_dir()));
  if (!backup.is_linked()) run_window<SetupDialog>();
  // Asked again because the setup window may have linked the computer meanwhile; if not, no main
  // window opens and the status is 0.
  if (backup.is_linked()) run_window<HomeDialog>();
  if (morvish::EventLoop::current().busy_workers() > 0) {
    // A window closed while a link or an update check still runs: that work is given up
    // (a link that does not finish leaves the computer not linked); waiting for it with no
    // window left would look like a hang.
    log::info("closing while background work is still running");
    // Comes before _Exit, which runs no destructors and no exit handlers.
    log::reset();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace vantrel::ui
