/*
 * Builds the paths of the client's files by joining a platform folder with a fixed name, using the
 * separator of the given platform and not of the one it runs on.
 */
#include "client/core/client_files.h"

namespace vantrel::core {

std::string join_path(std::string_view folder, std::string_view name, const platform::Platform& p) {
  const char separator = p.os == platform::Os::windows ? '\\' : '/';
  std::string out(folder);
  // Windows takes both slashes: "C:/a/" and "b" give "C:/a/b". An empty folder gives the name
  // alone.
  const bool ends_with_separator =
      !out.empty() && (out.back() == separator || (p.os == platform::Os::windows && out.back() == '/'));
  if (!out.empty() && !ends_with_separator) out += separator;
  out += name;
  return out;
}

std::string settings_file(const platform::Platform& p) {
  return join_path(platform::get_config_home(p), SETTINGS_FILE_NAME, p);
}

std::string status_file(const platform::Platform& p) {
  return join_path(platform::get_data_home(p), STATUS_FILE_NAME, p);
}

std::string patterns_file(const platform::Platform& p) {
  return join_path(platform::get_config_home(p), PATTERNS_FILE_NAME, p);
}

}  // namespace vantrel::core
