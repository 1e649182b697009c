#pragma once
// The client's controller: every command and window acts on the client's files through
// it. It keeps no state besides the paths of those files; every query reads them again.

#include <string>
#include <vector>

#include "client/core/patterns.h"
#include "client/core/settings.h"

namespace vantrel::core {

class Backup {
 public:
  // The files of the configuration and data folders of the platform layer.
  Backup();
  // The files of the given folders (tests).
  Backup(const std::string& config_dir, const std::string& data_dir);

  const std::string& public_key_file() const { return public_key_file_; }
  const std::string& private_key_file() const { return private_key_file_; }
  const std::string& known_hosts_file() const { return known_hosts_file_; }
  const std::string& settings_file() const { return settings_file_; }
  const std::string& patterns_file() const { return patterns_file_; }
  const std::string& status_file() const { return status_file_; }

  Settings get_settings() const { return Settings(settings_file_); }
  bool is_linked() const { return get_settings().configured(); }

  Patterns get_patterns() const { return Patterns(patterns_file_); }
  // Replaces the whole list (an entry whose text comes again later is dropped) and saves.
  void set_patterns(const std::vector<Pattern>& patterns) const;

  // `hours` above 0 holds backups back until now plus that many hours; 0 or less clears it.
  void pause(int hours) const;

 private:
  std::string public_key_file_;
  std::string private_key_file_;
  std::string known_hosts_file_;
  std::string settings_file_;
  std::string patterns_file_;
  std::string status_file_;
};

}  // namespace vantrel::core
