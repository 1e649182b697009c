#pragma once
// Where the client's three files live: the settings and the patterns in the configuration
// folder, the status in the data folder.

#include <string>
#include <string_view>

#include "client/platform/platform.h"

namespace vantrel::core {

inline constexpr std::string_view SETTINGS_FILE_NAME = "vantrel.properties";
inline constexpr std::string_view STATUS_FILE_NAME = "status.properties";
inline constexpr std::string_view PATTERNS_FILE_NAME = "patterns";

// `folder` + the system's separator + `name` (no separator doubled).
std::string join_path(std::string_view folder, std::string_view name,
                      const platform::Platform& p = platform::Platform::current());

std::string settings_file(const platform::Platform& p = platform::Platform::current());
std::string status_file(const platform::Platform& p = platform::Platform::current());
std::string patterns_file(const platform::Platform& p = platform::Platform::current());

}  // namespace vantrel::core
