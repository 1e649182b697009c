// The launchd back end: a user agent loaded from `~/Library/LaunchAgents`.
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "client/platform/launchd_job.h"
#include "client/platform/platform.h"
#include "client/platform/scheduler.h"

namespace vantrel::platform {

namespace {

// Both exists() and the file name rest on this label, so after a change of it, jobs registered
// under the old one are no longer found or removed.
const char LABEL[] = "org.vantrel.vantrel-client.plist";
const int START_INTERVAL = 900;  // seconds

// The job's file name: the label ends in ".plist" already, so the name does so twice.
std::string file_name() { return std::string(LABEL) + ".plist"; }

// stat() follows symbolic links, so a link to a regular file counts, while a folder or a dangling
// link does not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

MacScheduler::MacScheduler() : MacScheduler(get_vantrel_exe(), get_home()) {}

MacScheduler::MacScheduler(std::string exe, std::string home, std::vector<std::string> system_folders)
    : exe_(std::move(exe)),
      agents_folder_(std::move(home) + "/Library/LaunchAgents"),
      system_folders_(std::move(system_folders)) {}

std::vector<std::string> MacScheduler::default_system_folders() {
  // The order matters: remove() takes the first match and leaves later ones alone.
  return {"/Library/LaunchAgents", "/Library/LaunchDaemons", "/System/Library/LaunchAgents",
          "/System/Library/LaunchDaemons"};
}

std::string MacScheduler::plist_path() const { return agents_folder_ + "/" + file_name(); }

bool MacScheduler::exists() { return launchd::is_loaded(LABEL); }

void MacScheduler::create_job(const std::optional<Credentials>&) {
  // Only a loaded job ends the call here; a file on disk that is not loaded is written anew and
  // loaded.
  if (exists()) return;
  std::error_code ec;
  std::filesystem::create_directories(agents_folder_, ec);
  if (ec) throw SchedulerError("cannot create " + agents_folder_ + ": " + ec.message(), ec.value());
  const std::string path = plist_path();
  // The file has to be complete before the load, which is given nothing but its path.
  launchd::write_plist(path, {LABEL, {exe_, "backup"}, START_INTERVAL});
  launchd::launchctl({"load", path});
}

void MacScheduler::remove() {
  std::vector<std::string> folders{agents_folder_};
  folders.insert(folders.end(), system_folders_.begin(), system_folders_.end());
  for (const auto& folder : folders) {
    const std::string path = folder + "/" + file_name();
    if (!is_regular_file(path)) continue;
    // Unloading comes first because launchctl needs the file to know which job is meant. When it
    // fails, the exception leaves the file in place, so remove() can be tried again.
    launchd::launchctl({"unload", path});
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) throw SchedulerError("cannot delete " + path + ": " + ec.message(), ec.value());
    return;
  }
}

}  // namespace vantrel::platform
