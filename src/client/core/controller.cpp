#include "client/core/controller.h"

#include <chrono>

#include "client/platform/platform.h"

namespace vantrel::core {

Backup::Backup() : Backup(platform::get_config_home(), platform::get_data_home()) {}

Backup::Backup(const std::string& config_dir, const std::string& data_dir)
    : public_key_file_(config_dir + "/id_rsa.pub"),
      private_key_file_(config_dir + "/id_rsa"),
      known_hosts_file_(config_dir + "/known_hosts"),
      settings_file_(config_dir + "/vantrel.properties"),
      patterns_file_(config_dir + "/patterns"),
      status_file_(data_dir + "/status.properties") {}

void Backup::set_patterns(const std::vector<Pattern>& patterns) const {
  Patterns list(patterns_file_);
  list.clear();
  list.extend(patterns);
  list.save();
}

void Backup::pause(int hours) const {
  Settings settings(settings_file_);
  if (hours > 0)
    settings.set_pause_until(Datetime() + std::chrono::hours(hours));
  else
    settings.set_pause_until(std::nullopt);
  settings.save();
}

}  // namespace vantrel::core
