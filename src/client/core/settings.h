#pragma once
// The settings file (vantrel.properties) and the status file (status.properties): ordered
// maps of text values loaded from and saved to properties files, with typed accessors for
// the keys that hold numbers, flags and times.
//
// A map holds its listed keys (defaults filled in at load) in the listed order, then any
// other key in the order it was first seen; other keys are kept and written back as they
// were. An empty value is absent: it reads as no value and is not written. Every reader
// builds a fresh object from the file; nothing is cached between objects.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/datetime.h"
#include "client/core/properties.h"

namespace vantrel::core {

// An ordered map of text values bound to a properties file.
class PropertiesFile {
 public:
  const std::string& path() const { return path_; }

  // The value of `key`, nullopt when absent.
  std::optional<std::string> get(std::string_view key) const;
  // The value of `key`, empty when absent.
  std::string text(std::string_view key) const { return get(key).value_or(std::string()); }
  bool contains(std::string_view key) const { return get(key).has_value(); }
  // Sets `key`; an empty value removes it.
  void set(std::string_view key, std::string value);
  void erase(std::string_view key) { set(key, {}); }
  // The present keys and their values in map order.
  std::vector<properties::Entry> items() const;

  // Rewrites the file from the map: a comment line with the time of the save, then one
  // "key=value" line per present key. Atomic for readers; throws FileError on failure,
  // leaving the old file as it was.
  void save() const;

 protected:
  struct Key {
    std::string name;
    std::string default_value;  // empty: absent by default
  };
  // Binds the map to `path` with the listed keys; the map starts empty.
  PropertiesFile(std::string path, std::vector<Key> keys);

  // Resets the map to the defaults, then overlays every key of the file (a missing file
  // leaves the defaults). Throws FileError when the file exists but cannot be read, and
  // properties::FormatError (naming the file) when its text cannot be read unchanged.
  void load();
  // Resets the map to the defaults without reading the file.
  void reset_to_defaults();
  // Removes every key, listed or not.
  void remove_all();

  // Helpers for the typed keys: reading (with the given fall-back) and normalising the
  // stored text to its canonical form.
  bool flag(std::string_view key) const;
  void set_flag(std::string_view key, bool value) { set(key, value ? "True" : "False"); }
  std::optional<Datetime> time(std::string_view key) const;
  void set_time(std::string_view key, std::optional<Datetime> value);
  void normalize_flag(std::string_view key) { set_flag(key, flag(key)); }
  void normalize_time(std::string_view key) { set_time(key, time(key)); }

 private:
  std::optional<size_t> listed_index(std::string_view key) const;

  std::string path_;
  std::vector<Key> keys_;
  std::vector<std::optional<std::string>> listed_;  // one slot per entry of keys_
  std::vector<properties::Entry> others_;
};

// The client's settings, loaded from the file at construction.
//   username, repositoryname, remotehost ("host" or "host:port"), remoteurl: text, absent
//   schedule: hours between backups, 24 by default (not a whole number: 24)
//   configured: false by default; pause_until: absent by default
//   latest_version_url: the update server's address, absent (the built-in one) by default
//   check_latest_version: true by default unless VANTREL_CHECK_LATEST_VERSION is set to
//     anything but "true", "True" or "1" (the variable is read once per process)
// Flags read true only for "true", "True" and "1", and are written "True" / "False".
class Settings : public PropertiesFile {
 public:
  // Schedule values in hours.
  static constexpr int HOURLY = 1;
  static constexpr int DAILY = 24;
  static constexpr int WEEKLY = 168;
  static constexpr int MONTHLY = 720;

  explicit Settings(std::string path);

  std::string username() const { return text("username"); }
  void set_username(std::string value) { set("username", std::move(value)); }
  std::string repositoryname() const { return text("repositoryname"); }
  void set_repositoryname(std::string value) { set("repositoryname", std::move(value)); }
  std::string remotehost() const { return text("remotehost"); }
  void set_remotehost(std::string value) { set("remotehost", std::move(value)); }
  std::string remoteurl() const { return text("remoteurl"); }
  void set_remoteurl(std::string value) { set("remoteurl", std::move(value)); }

  int schedule() const;
  void set_schedule(int hours) { set("schedule", std::to_string(hours)); }
  bool configured() const { return flag("configured"); }
  void set_configured(bool value) { set_flag("configured", value); }
  std::optional<Datetime> pause_until() const { return time("pause_until"); }
  void set_pause_until(std::optional<Datetime> value) { set_time("pause_until", value); }
  // When this computer was linked (absent for a link made before the key existed).
  std::optional<Datetime> linked_at() const { return time("linked_at"); }
  void set_linked_at(std::optional<Datetime> value) { set_time("linked_at", value); }
  bool check_latest_version() const { return flag("check_latest_version"); }
  void set_check_latest_version(bool value) { set_flag("check_latest_version", value); }
  // Where the latest client version is published; a key of its own only when changed.
  static constexpr const char* DEFAULT_LATEST_VERSION_URL = "https://www.vantrel.org/vantrel/latest_version";
  std::string latest_version_url() const { return get("latest_version_url").value_or(DEFAULT_LATEST_VERSION_URL); }
};

// The status of the last backup or restore, loaded from the file at construction.
//   details: error text of the last failure; lastdate, lastsuccess: times, absent by
//   default; lastresult: "UNKNOWN" by default; pid: decimal process id as text;
//   action: "backup" by default; progress: while a backup runs, what it has examined and sent
//   so far and the time it expects to take still ("examined N files (SIZE), sent M files
//   (SIZE), about T left"), empty otherwise.
class Status : public PropertiesFile {
 public:
  static constexpr const char* SUCCESS = "SUCCESS";
  static constexpr const char* FAILURE = "FAILURE";
  static constexpr const char* UNKNOWN = "UNKNOWN";
  static constexpr const char* RUNNING = "RUNNING";
  static constexpr const char* STALE = "STALE";
  static constexpr const char* INTERRUPT = "INTERRUPT";

  // Load::defaults_only binds the defaults to `path` without reading it (for a status
  // file that cannot be read, which the next save replaces).
  enum class Load { file, defaults_only };
  explicit Status(std::string path, Load how = Load::file);

  // Removes every key: the map saves as a file without keys (which loads as defaults),
  // and until then the text accessors return empty texts.
  void clear() { remove_all(); }

  std::string details() const { return text("details"); }
  void set_details(std::string value) { set("details", std::move(value)); }
  std::optional<Datetime> lastdate() const { return time("lastdate"); }
  void set_lastdate(std::optional<Datetime> value) { set_time("lastdate", value); }
  std::string lastresult() const { return text("lastresult"); }
  void set_lastresult(std::string value) { set("lastresult", std::move(value)); }
  std::optional<Datetime> lastsuccess() const { return time("lastsuccess"); }
  void set_lastsuccess(std::optional<Datetime> value) { set_time("lastsuccess", value); }
  std::string pid() const { return text("pid"); }
  void set_pid(std::string value) { set("pid", std::move(value)); }
  std::string action() const { return text("action"); }
  void set_action(std::string value) { set("action", std::move(value)); }
  std::string progress() const { return text("progress"); }
  void set_progress(std::string value) { set("progress", std::move(value)); }
};

namespace detail {
// The default of check_latest_version for a value of VANTREL_CHECK_LATEST_VERSION
// (nullptr when the variable is not set).
bool check_latest_version_default(const char* env_value);
}  // namespace detail

}  // namespace vantrel::core
