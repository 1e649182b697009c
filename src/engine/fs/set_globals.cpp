// The decisions taken from the capability records: attribute kinds, hard links, owners,
// permissions, quoting, special escapes and the time-string form of a session.
#include "engine/fs/set_globals.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/time.h"
#include "engine/utils/byte_regex.h"
#include "engine/utils/error.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::fs {

namespace {

using Ability = FSAbilities::Ability;
using utils::to_str;
using namespace std::string_view_literals;

// These names and keywords are also the repository's stored format: changing one would leave the
// settings of existing repositories unrecognised.
constexpr const char* CHARS_TO_QUOTE_FILE = "chars_to_quote";
constexpr const char* SPECIAL_ESCAPES_FILE = "special_escapes";
constexpr const char* DOS_DEVICES_KEYWORD = "escape_dos_devices";
constexpr const char* TRAILING_SPACES_KEYWORD = "escape_trailing_spaces";

// Whatever does not compare equal to true counts as missing, so a feature is turned on only for a
// definite yes.
bool has(const Ability& a) { return a == true; }

// On one side only: this process directly, any other through its connection.
void set_on(const std::shared_ptr<Connection>& conn, const std::string& name, const Value& value) {
  Globals& g = globals();
  // A null connection stands for this process, as in FSSide.
  if (!conn || conn == g.local_connection) g.set_local(name, value);
  else call_remote(*conn, "Globals.set_local", {Value(name), value});
}

void set_all(const std::string& name, const Value& value) { globals().set_all(name, value); }

// --- attribute kinds ---------------------------------------------------------------------

struct Kind {
  const char* name;
  Ability FSAbilities::*ability;
  std::optional<bool> Globals::*active;
};
const Kind KINDS[] = {
    {"eas", &FSAbilities::eas, &Globals::eas_active},
    {"acls", &FSAbilities::acls, &Globals::acls_active},
    {"win_acls", &FSAbilities::win_acls, &Globals::win_acls_active},
    {"resource_forks", &FSAbilities::resource_forks, &Globals::resource_forks_active},
    {"carbonfile", &FSAbilities::carbonfile, &Globals::carbonfile_active},
};

std::string setting(const Kind& k, const char* suffix) { return std::string(k.name) + suffix; }

// Leaves a kind the user switched off alone (false); otherwise unsets its three settings
// everywhere and answers true.
bool reset_kind(const Kind& k) {
  // Only an explicit false means switched off; an unset value continues to the reset below.
  if (globals().*k.active == false) return false;
  // Clearing all three first means set_kinds has to set only what applies, and nothing from an
  // earlier step stays on.
  for (const char* suffix : {"_active", "_write", "_conn"}) set_all(setting(k, suffix), Value());
  return true;
}

void check_never_drop_acls() {
  const Globals& g = globals();
  // An unset acls_active fails this test just as false does, so the check must run after set_kinds
  // has settled the ACL kind.
  if (g.never_drop_acls == true && g.acls_active != true)
    log_fatal("--never-drop-acls specified, but ACL support missing from source filesystem");
}

enum class Flow : std::uint8_t { backup, restore, single };

// source is the side read from (the repository of a restore), dest the side written to
// (for a single repository both are the repository).
void set_kinds(Flow flow, const FSSide& source, const FSSide& dest) {
  for (const Kind& k : KINDS) {
    if (reset_kind(k)) {
      switch (flow) {
        // The source decides whether the kind is active. A repository without the ability still
        // leaves "_active" on everywhere, but "_write" stays unset and only the source gets
        // "_conn".
        case Flow::backup:  // source -> repository
          if (!has(source.fsa.*k.ability)) break;
          set_all(setting(k, "_active"), Value(true));
          set_on(source.conn, setting(k, "_conn"), Value(true));
          if (has(dest.fsa.*k.ability)) {
            set_all(setting(k, "_write"), Value(true));
            set_on(dest.conn, setting(k, "_conn"), Value(true));
          }
          break;
        // The target decides here: if it lacks the ability the kind stays unset, whatever the
        // repository can do. "_write" goes to the target's process alone, because the repository
        // is only read.
        case Flow::restore:  // repository -> target
          if (!has(dest.fsa.*k.ability)) break;
          set_all(setting(k, "_active"), Value(true));
          set_on(dest.conn, setting(k, "_conn"), Value(true));
          set_on(dest.conn, setting(k, "_write"), Value(true));
          if (has(source.fsa.*k.ability)) set_on(source.conn, setting(k, "_conn"), Value(true));
          break;
        // Source and destination are the same repository, so one ability settles all three
        // settings.
        case Flow::single:
          if (!has(dest.fsa.*k.ability)) break;
          set_all(setting(k, "_active"), Value(true));
          set_all(setting(k, "_write"), Value(true));
          set_on(dest.conn, setting(k, "_conn"), Value(true));
          break;
      }
    }
    // Placed outside the reset_kind branch so that it also runs when the user switched ACLs off;
    // with --never-drop-acls that combination ends the session.
    if (k.active == &Globals::acls_active) check_never_drop_acls();
  }
}

// --- hard links, owners, permissions, directory flushes ----------------------------------

enum class FsyncSetting : std::uint8_t { leave, set };

void set_destination_settings(const FSAbilities& dest, FsyncSetting fsync) {
  // A value of 0 is kept even if the destination supports hard links; any other value is replaced
  // by what the destination can do.
  if (globals().preserve_hardlinks != 0) set_all("preserve_hardlinks", Value(has(dest.hardlinks) ? 1 : 0));
  if (fsync == FsyncSetting::set) set_all("fsync_directories", Value(has(dest.fsync_dirs)));
  set_all("change_ownership", Value(has(dest.ownership)));
  // 0777 removes the setuid, setgid and sticky bits, so 04755 becomes 0755. When the destination
  // takes high permissions the mask is left as it is.
  if (!has(dest.high_perms)) set_all("permission_mask", Value(0777));
  set_all("symlink_perms", Value(has(dest.symlink_perms)));
}

// --- quoting -----------------------------------------------------------------------------

std::string regex_literal(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    // Letters and digits must stay bare, since a backslash would give some of them a special
    // meaning, as in "\d". The cast keeps isalnum defined for bytes above 0x7F, which may be
    // negative as char.
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

Value regex_value(const std::string& pattern) {
  return Value(Record{"Regex", {{"pattern", Value::bytes(pattern)}, {"flags", Value(0)}}});
}

std::string quote_pattern(const std::string& chars) {
  // The quoting character is matched even if the set omits it, because a literal one in a file
  // name could otherwise be read back as an escape. For "A-Z" and ";" the pattern is "[A-Z]|\;".
  return "[" + chars + "]|" + regex_literal(globals().quoting_char);
}

// Ends the session when the set is no bracket-expression body.
void check_quoting(const std::string& chars) {
  // An empty set means no quoting, and "[]" would not be a usable bracket expression.
  if (chars.empty()) return;
  try {
    // The object is discarded; compiling it is the test.
    utils::ByteRegex check(quote_pattern(chars));
  } catch (const utils::Error& e) {
    log_fatal("Regex error '" + std::string(e.what()) + "' when processing char quote list " + to_str(chars));
  }
}

// Sets the quoting set and its compiled forms (none for an empty set) everywhere.
void install_quoting(const std::string& chars) {
  // Checked before the first set_all, so a bad set ends the session without having reached any
  // process.
  check_quoting(chars);
  // An escape is the quoting character and exactly three digits, for example ";065".
  const std::string unquote_pattern = regex_literal(globals().quoting_char) + "[0-9]{3}";
  set_all("chars_to_quote", Value::bytes(chars));
  set_all("chars_to_quote_regexp", chars.empty() ? Value() : regex_value(quote_pattern(chars)));
  set_all("chars_to_quote_unregexp", chars.empty() ? Value() : regex_value(unquote_pattern));
}

// The set the user gave (--chars-to-quote): stored with set() from the command line, so
// named in changed_settings; a set installed by an earlier step of the session is not.
std::optional<std::string> user_quoting() {
  const Globals& g = globals();
  const auto& changed = g.changed_settings;
  if (std::find(changed.begin(), changed.end(), "chars_to_quote") == changed.end()) return std::nullopt;
  return g.chars_to_quote;
}

// Chooses the quoting for a backup from three sources: the user's set, the one suggested by the
// two file systems and the one kept in the repository. The first backup stores its choice; a later
// one must arrive at the stored set or the session ends.
std::string backup_quoting(const FSSide& source, const FSSide& repo, RepoConfig& config) {
  const std::string suggested = suggested_chars_to_quote(source.fsa, repo.fsa);
  const std::optional<std::string> user = user_quoting();
  const std::optional<std::string> previous = config.get(CHARS_TO_QUOTE_FILE);
  const std::string fs = to_str(repo.fsa.root);
  auto note_override = [&] {
    if (*user != suggested)
      Log("File system at '" + fs + "' suggested quoting '" + to_str(suggested) + "' but override quoting '" +
              to_str(*user) + "' will be used. Assuming you know what you are doing",
          log_level::NOTE);
  };
  if (!previous) {
    if (user) note_override();
    const std::string chosen = user ? *user : suggested;
    check_quoting(chosen);  // a set that cannot be used is never stored
    config.set(CHARS_TO_QUOTE_FILE, chosen);
    return chosen;
  }
  std::string chosen;
  if (user) {
    note_override();
    // Taking a differing suggestion leads straight to the fatal message below: a stored "" with
    // "A-Z;" now suggested ends the session. A stored "A-Z;" with nothing suggested is kept, as
    // quoting more than needed does no harm.
    chosen = *user;
  } else if (!suggested.empty() && suggested != *previous) {
    chosen = suggested;
  } else {
    chosen = *previous;
    if (!previous->empty() && suggested.empty())
      Log("File system at '" + fs + "' no longer needs quoting but we will retain for backwards compatibility",
          log_level::NOTE);
  }
  // Names already in the repository were written with the stored set, so reading or extending them
  // with another would mix two forms.
  if (chosen != *previous)
    log_fatal("The repository quoting '" + fs + "' would need to be migrated from old quoting chars '" +
              to_str(*previous) + "' to new quoting chars '" + to_str(chosen) +
              "'. This may mean that the repository has been moved between different file systems, and isn't "
              "supported");
  return chosen;
}

std::string stored_quoting(RepoConfig& config) {
  // The user's set is taken without comparing it to the stored one, unlike in backup_quoting, and
  // nothing is written.
  if (const auto user = user_quoting()) return *user;
  if (auto stored = config.get(CHARS_TO_QUOTE_FILE)) return *stored;
  Log("chars_to_quote config not found, assuming no quoting required in backup repository", log_level::WARNING);
  return {};
}

// --- special escapes ---------------------------------------------------------------------

struct Escapes {
  bool dos_devices = false;
  bool trailing_spaces = false;
};

std::optional<Escapes> read_escapes(RepoConfig& config) {
  const auto text = config.get(SPECIAL_ESCAPES_FILE);
  // A missing file and an empty one differ: none lets the caller work out the escapes, while an
  // empty file is a stored decision that both are off.
  if (!text) return std::nullopt;
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t begin = 0, end = text->size();
  while (begin < end && is_space((*text)[begin])) ++begin;
  while (end > begin && is_space((*text)[end - 1])) --end;
  Escapes e;
  std::size_t pos = begin;
  // An empty range still makes one pass with an empty keyword, which matches nothing. Unknown
  // keywords are ignored too.
  while (pos <= end) {
    std::size_t nl = text->find('\n', pos);
    // A newline beyond end lies in the trimmed white space, so the last keyword must stop at end.
    // In "escape_dos_devices\n" end is 18, the newline is at 18, and pos becomes 19, which ends
    // the loop.
    if (nl == std::string::npos || nl > end) nl = end;
    const std::string keyword = text->substr(pos, nl - pos);
    if (keyword == DOS_DEVICES_KEYWORD) e.dos_devices = true;
    else if (keyword == TRAILING_SPACES_KEYWORD) e.trailing_spaces = true;
    pos = nl + 1;
  }
  return e;
}

std::string format_escapes(const Escapes& e) {
  std::vector<std::string> on;
  if (e.dos_devices) on.emplace_back(DOS_DEVICES_KEYWORD);
  if (e.trailing_spaces) on.emplace_back(TRAILING_SPACES_KEYWORD);
  std::string out;
  // The separator goes before every keyword but the first, so there is no final newline, and no
  // keywords give an empty file.
  for (std::size_t i = 0; i < on.size(); ++i) out += (i ? "\n" : "") + on[i];
  return out;
}

// On where the destination needs the escape and the other side does not.
Escapes needed_escapes(const FSAbilities& other, const FSAbilities& dest) {
  // If the other side needs the same escape, it can't hold such names itself, so none are expected
  // from it.
  return {has(dest.escape_dos_devices) && !has(other.escape_dos_devices),
          has(dest.escape_trailing_spaces) && !has(other.escape_trailing_spaces)};
}

void install_escapes(const Escapes& e) {
  set_all("escape_dos_devices", Value(e.dos_devices));
  set_all("escape_trailing_spaces", Value(e.trailing_spaces));
  Log("Backup: escape_dos_devices = " + to_str(e.dos_devices), log_level::INFO);
  Log("Backup: escape_trailing_spaces = " + to_str(e.trailing_spaces), log_level::INFO);
}

Escapes backup_escapes(const FSSide& source, const FSSide& repo, RepoConfig& config) {
  const Escapes suggested = needed_escapes(source.fsa, repo.fsa);
  const auto stored = read_escapes(config);
  if (!stored) {
    // Written even when both are off, so that the next backup finds a decision rather than making
    // a new one.
    config.set(SPECIAL_ESCAPES_FILE, format_escapes(suggested));
    return suggested;
  }
  if (stored->dos_devices && !suggested.dos_devices)
    Log("System no longer needs DOS devices to be escaped, but we will retain for backwards compatibility",
        log_level::WARNING);
  if (stored->trailing_spaces && !suggested.trailing_spaces)
    Log("System no longer needs trailing spaces or periods to be escaped, but we will retain for backwards "
        "compatibility",
        log_level::WARNING);
  // Once the file exists it decides, and it is not rewritten; the suggestion serves only for the
  // warnings above.
  return *stored;
}

// --- time strings ------------------------------------------------------------------------

void set_time_string_form(const std::string& chars) {
  // Time strings normally contain colons, so a repository that must quote ":" gets the compatible
  // form. The set suggested for Windows-reserved names includes it; "A-Z;" does not.
  if (chars.find(':') == std::string::npos) return;
  set_all("use_compatible_timestamps", Value(1));
  // Has to follow the setting above, or the time string would be rebuilt in the old form. With no
  // current time set yet there is nothing to rebuild.
  if (const auto now = getcurtime()) set_current_time(*now);  // rebuilds the time string
  Log("Enabled use_compatible_timestamps", log_level::INFO);
}

}  // namespace

std::string suggested_chars_to_quote(const FSAbilities& source, const FSAbilities& repo) {
  std::string chars;
  if (source.case_sensitive == true && repo.case_sensitive == false) chars += "A-Z";
  // The sv suffix keeps the length of the literal; as a plain C string it would end at the leading
  // zero byte and add nothing.
  if (repo.extended_filenames == false) chars += "\x00-\x1F\x80-\xFF"sv;
  if (repo.win_reserved_filenames == true) {
    // Tested for true because the branch for false above has already added the control bytes.
    if (repo.extended_filenames == true) chars += "\x00-\x1F"sv;
    // The four backslashes leave two in the set, which the bracket expression reads as one literal
    // backslash.
    chars += "\"*/:<>?\\\\|\x7F";
  }
  // Added last and only to a non-empty set: a case-sensitive source and a case-insensitive
  // repository with no other limits give "A-Z;", while two equal file systems without limits give
  // an empty string.
  if (!chars.empty()) chars += globals().quoting_char;
  return chars;
}

int Dir2RepoSetGlobals::run() {
  set_kinds(Flow::backup, source_, repo_);
  set_destination_settings(repo_.fsa, FsyncSetting::set);
  // A repository probed read-only (compare) cannot show what its names need, and must not
  // be changed: what it keeps holds.
  const bool stored = !repo_.fsa.writable && config_.get(CHARS_TO_QUOTE_FILE).has_value();
  const std::string chars = stored ? stored_quoting(config_) : backup_quoting(source_, repo_, config_);
  install_quoting(chars);
  // The stored branch computes missing escapes without saving them, whereas backup_escapes would
  // write the file.
  install_escapes(stored ? read_escapes(config_).value_or(needed_escapes(source_.fsa, repo_.fsa))
                         : backup_escapes(source_, repo_, config_));
  set_time_string_form(chars);
  return RET_CODE_OK;
}

int Repo2DirSetGlobals::run() {
  set_kinds(Flow::restore, repo_, target_);
  // The fsync_directories setting is left as it is for a restore.
  set_destination_settings(target_.fsa, FsyncSetting::leave);
  const std::string chars = stored_quoting(config_);
  install_quoting(chars);
  // The repository is passed as the destination although the data flows out of it: escapes
  // describe how names are kept in the repository, so its needs count and the target is the other
  // side.
  install_escapes(read_escapes(config_).value_or(needed_escapes(target_.fsa, repo_.fsa)));
  set_time_string_form(chars);
  return RET_CODE_OK;
}

int SingleRepoSetGlobals::run() {
  set_kinds(Flow::single, repo_, repo_);
  // Nothing is to be written to a read-only repository, so the hard link, ownership and permission
  // settings keep their values.
  if (repo_.fsa.writable) set_destination_settings(repo_.fsa, FsyncSetting::set);
  const std::string chars = stored_quoting(config_);
  install_quoting(chars);
  // With no second file system to compare, the repository's own needs alone stand in for a missing
  // file.
  install_escapes(read_escapes(config_).value_or(
      Escapes{has(repo_.fsa.escape_dos_devices), has(repo_.fsa.escape_trailing_spaces)}));
  set_time_string_form(chars);
  return RET_CODE_OK;
}

}  // namespace vantrel::engine::fs
