#pragma once
// Where the candidate languages come from: the system's interface-language preference on
// Windows and macOS, the LANGUAGE / LC_ALL / LC_MESSAGES / LANG variables elsewhere.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/platform/platform.h"

namespace vantrel {

// Answer of a system preference query.
struct SystemLanguage {
  bool available = false;  // false: the system's interface for the preference is missing
  std::string name;        // locale name such as "fr_FR"; empty when the system has none
};

// The system services behind the choice; tests replace them.
struct SystemLanguageSource {
  std::function<SystemLanguage()> windows_ui_language;  // user's default interface language
  std::function<SystemLanguage()> apple_locale;         // the user's AppleLocale preference
  // The services of the running system (unavailable where the system has no such service).
  static SystemLanguageSource current();
};

// The candidate list the system prefers for platform `p`, or nullopt when there is no list
// (then the environment variables decide, see env_language_candidates).
std::optional<std::vector<std::string>> system_language_candidates(const platform::Platform& p,
                                                                   const SystemLanguageSource& source);

// Languages named by the first non-empty of LANGUAGE, LC_ALL, LC_MESSAGES and LANG, each
// split at ':'. "C" (or "POSIX") means: no translation from there on.
std::vector<std::string> env_language_candidates();

// `language` in its full form and its shorter forms, most specific first:
// "fr_CA.UTF-8@euro" gives fr_CA.UTF-8@euro, fr_CA@euro, fr.UTF-8@euro, fr@euro,
// fr_CA.UTF-8, fr_CA, fr.UTF-8, fr.
std::vector<std::string> expand_language(const std::string& language);

}  // namespace vantrel
