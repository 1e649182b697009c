#pragma once
// Whether a newer client has been published: the maker's update server answers the latest
// version's text at an address that the settings hold (`latest_version_url`).

#include <chrono>
#include <stdexcept>
#include <string>

namespace vantrel::core {

// The only failure of the check: no answer, an error status, or a version that is not one.
class LatestCheckFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LatestCheck {
 public:
  // `url`: the latest-version address; `current`: this client's version (the platform's
  // by default).
  explicit LatestCheck(std::string url, std::string current = {});

  // GET of the address, following redirects, within `limit`: the answer's body.
  std::string get_latest_version(std::chrono::milliseconds limit = std::chrono::milliseconds(500)) const;
  const std::string& get_current_version() const { return current_; }
  // True for a "DEV" client without asking; else current >= latest by version ordering.
  bool is_latest() const;
  // The latest version as the last is_latest() fetched it, white space trimmed.
  const std::string& latest_seen() const { return latest_; }
  // The download page, in the user's language.
  static std::string get_download_url();

 private:
  std::string url_;
  std::string current_;
  mutable std::string latest_;
};

}  // namespace vantrel::core
