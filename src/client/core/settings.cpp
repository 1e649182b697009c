/*
 * Holds the client's settings and backup status as text values under string keys, backed by a
 * properties file. The Settings and Status constructors name their listed keys with defaults;
 * loading puts the defaults in place, lays the file's entries over them and then rewrites some
 * values in a uniform form. Unlisted keys are kept beside the listed ones, so they survive a load
 * and save. An empty value means the key is absent, and changes stay in memory until save().
 */
#include "client/core/settings.h"

#include <charconv>
#include <cstdlib>

#include "client/core/atomic_file.h"

namespace vantrel::core {

namespace {

// The match is exact: "TRUE" and "yes" count as false.
bool is_true_text(std::string_view text) { return text == "true" || text == "True" || text == "1"; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A whole decimal number (blanks around and a sign allowed) that fits an int.
std::optional<int> parse_int(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // from_chars reads a minus sign but not a plus, so the plus is removed first. The check after it
  // stops "+-5" from passing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12x" fails because reading stops before the end, and "99999999999" because it overflows an
  // int.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool check_latest_version_at_start() {
  // The environment is read once per process; later changes to the variable have no effect here.
  static const bool value =
      detail::check_latest_version_default(std::getenv("VANTREL_CHECK_LATEST_VERSION"));
  return value;
}

}  // namespace

namespace detail {
bool check_latest_version_default(const char* env_value) {
  // An unset variable turns the check on, but one set to an empty text turns it off.
  return env_value == nullptr || is_true_text(env_value);
}
}  // namespace detail

// ---- PropertiesFile ----

PropertiesFile::PropertiesFile(std::string path, std::vector<Key> keys)
    : path_(std::move(path)), keys_(std::move(keys)), listed_(keys_.size()) {}

std::optional<size_t> PropertiesFile::listed_index(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i].name == key) return i;
  return std::nullopt;
}

std::optional<std::string> PropertiesFile::get(std::string_view key) const {
  // A listed key that was cleared gives nullopt, not its default.
  if (auto i = listed_index(key)) return listed_[*i];
  for (const auto& e : others_)
    if (e.key == key) return e.value;
  return std::nullopt;
}

// An empty value removes the key, so "schedule=" in a file takes away the default set before it.
void PropertiesFile::set(std::string_view key, std::string value) {
  if (auto i = listed_index(key)) {
    if (value.empty())
      listed_[*i].reset();
    else
      listed_[*i] = std::move(value);
    return;
  }
  for (auto it = others_.begin(); it != others_.end(); ++it) {
    if (it->key != key) continue;
    if (value.empty())
      others_.erase(it);
    else
      it->value = std::move(value);
    return;
  }
  if (!value.empty()) others_.push_back({std::string(key), std::move(value)});
}

std::vector<properties::Entry> PropertiesFile::items() const {
  std::vector<properties::Entry> out;
  // Cleared keys are left out of the file, so the next load brings their defaults back: an emptied
  // "action" returns as "backup".
  for (size_t i = 0; i < keys_.size(); ++i)
    if (listed_[i]) out.push_back({keys_[i].name, *listed_[i]});
  out.insert(out.end(), others_.begin(), others_.end());
  return out;
}

void PropertiesFile::reset_to_defaults() {
  remove_all();
  for (const auto& key : keys_) set(key.name, key.default_value);
}

void PropertiesFile::load() {
  reset_to_defaults();
  std::string content;
  if (!read_file_if_exists(path_, content)) return;
  std::vector<properties::Entry> entries;
  try {
    // The whole text is parsed before an entry is applied, so a malformed file leaves just the
    // defaults in place.
    entries = properties::parse(content);
  } catch (const properties::FormatError& e) {
    throw properties::FormatError(e.line(), e.key(), e.reason(), path_);
  }
  // Entries are applied in file order, so the last of a repeated key wins.
  for (auto& entry : entries) set(entry.key, std::move(entry.value));
}

void PropertiesFile::remove_all() {
  for (auto& slot : listed_) slot.reset();
  others_.clear();
}

void PropertiesFile::save() const {
  write_file_atomically(path_, properties::serialize(items(), Datetime().text()));
}

bool PropertiesFile::flag(std::string_view key) const {
  const auto value = get(key);
  return value && is_true_text(*value);
}

std::optional<Datetime> PropertiesFile::time(std::string_view key) const {
  const auto value = get(key);
  if (!value) return std::nullopt;
  return Datetime::parse(*value);
}

void PropertiesFile::set_time(std::string_view key, std::optional<Datetime> value) {
  set(key, value ? std::to_string(value->milliseconds()) : std::string());
}

// ---- Settings ----

Settings::Settings(std::string path)
    : PropertiesFile(std::move(path), {{"username", ""},
                                       {"repositoryname", ""},
                                       {"remotehost", ""},
                                       {"remoteurl", ""},
                                       {"schedule", std::to_string(DAILY)},
                                       {"configured", "False"},
                                       {"pause_until", ""},
                                       {"linked_at", ""},
                                       {"check_latest_version",
                                        check_latest_version_at_start() ? "True" : "False"}}) {
  load();
  // Writes the parsed number back over the text, so "abc" becomes DAILY.
  set_schedule(schedule());
  normalize_flag("configured");
  normalize_time("pause_until");
  normalize_time("linked_at");
  normalize_flag("check_latest_version");
}

int Settings::schedule() const {
  const auto value = get("schedule");
  if (!value) return DAILY;
  return parse_int(*value).value_or(DAILY);
}

// ---- Status ----

Status::Status(std::string path, Load how)
    : PropertiesFile(std::move(path), {{"details", ""},
                                       {"lastdate", ""},
                                       {"lastresult", UNKNOWN},
                                       {"lastsuccess", ""},
                                       {"pid", ""},
                                       {"action", "backup"},
                                       {"progress", ""}}) {
  // Skips the file entirely, so this mode works even when its content cannot be parsed.
  if (how == Load::defaults_only) {
    reset_to_defaults();
    return;
  }
  load();
  normalize_time("lastdate");
  normalize_time("lastsuccess");
}

}  // namespace vantrel::core
