/*
 * Collects the languages a user prefers and widens each into the forms a translation may be stored
 * under. The system's own preference is asked through replaceable functions; when
 * system_language_candidates returns nullopt, the list from env_language_candidates is the one to
 * use. Single names from either list can then go through expand_language.
 */
#include "client/platform/system_language.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vantrel {

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  // Empty parts are dropped, so ":fr::de" gives fr and de. At pos == size the search finds nothing
  // and pos moves past the end, which stops the loop.
  while (pos <= text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

SystemLanguage query_windows_ui_language() {
#if defined(_WIN32)
  LANGID id = GetUserDefaultUILanguage();
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  SystemLanguage answer{true, {}};
  // When the conversion fails the name stays empty but the answer still counts as available, so
  // LANGUAGE can supply candidates on its own.
  if (LCIDToLocaleName(MAKELCID(id, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) > 0) {
    // Windows writes "fr-FR" where the rest of the code expects "fr_FR".
    for (const wchar_t* c = name; *c; ++c) answer.name += *c == L'-' ? '_' : static_cast<char>(*c);
  }
  return answer;
#else
  return {};  // no such service here
#endif
}

SystemLanguage query_apple_locale() {
#if defined(__APPLE__)
  FILE* pipe = ::popen("defaults read -g AppleLocale 2>/dev/null", "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  int status = ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  // A failing command, for instance because the preference is not set, means an empty name; only a
  // pipe that cannot be opened means the service is missing.
  return SystemLanguage{true, status == 0 ? out : std::string()};
#else
  return {};  // no such service here
#endif
}

}  // namespace

SystemLanguageSource SystemLanguageSource::current() { return {query_windows_ui_language, query_apple_locale}; }

std::optional<std::vector<std::string>> system_language_candidates(const platform::Platform& p,
                                                                   const SystemLanguageSource& source) {
  std::vector<std::string> list;
  if (p.os == platform::Os::mac) {
    SystemLanguage answer = source.apple_locale ? source.apple_locale() : SystemLanguage{};
    if (!answer.available) return std::nullopt;
    if (!answer.name.empty()) list.push_back(answer.name);
  } else if (p.os == platform::Os::windows) {
    SystemLanguage answer = source.windows_ui_language ? source.windows_ui_language() : SystemLanguage{};
    if (!answer.available) return std::nullopt;
    // LANGUAGE goes ahead of the system's answer: "de:en" with an interface in fr_FR gives de, en,
    // fr_FR. The macOS branch does not read it.
    if (const char* language = std::getenv("LANGUAGE"); language != nullptr && *language != '\0')
      for (auto& part : split(language, ':')) list.push_back(part);
    if (!answer.name.empty()) list.push_back(answer.name);
  } else {
    return std::nullopt;
  }
  // A preference that names nothing leaves the choice to the environment.
  if (list.empty()) return std::nullopt;
  return list;
}

std::vector<std::string> env_language_candidates() {
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return split(value, ':');
  }
  return {};
}

std::vector<std::string> expand_language(const std::string& language) {
  std::string rest = language;
  std::string modifier, codeset, territory;
  // The suffixes are cut from the end backwards, each with its leading sign. Looking for '_' first
  // would put codeset and modifier into the territory.
  if (auto at = rest.find('@'); at != std::string::npos) {
    modifier = rest.substr(at);
    rest.resize(at);
  }
  if (auto dot = rest.find('.'); dot != std::string::npos) {
    codeset = rest.substr(dot);
    rest.resize(dot);
  }
  if (auto underscore = rest.find('_'); underscore != std::string::npos) {
    territory = rest.substr(underscore);
    rest.resize(underscore);
  }
  // Bits: 4 modifier, 2 territory, 1 codeset; all present combinations, fullest first.
  const unsigned present = (modifier.empty() ? 0 : 4) | (territory.empty() ? 0 : 2) | (codeset.empty() ? 0 : 1);
  std::vector<std::string> forms;
  for (int mask = 7; mask >= 0; --mask) {
    // Skips forms that need an absent part, which would repeat others. "fr_CA" has only bit 2, so
    // masks 2 and 0 remain: fr_CA, fr.
    if (static_cast<unsigned>(mask) & ~present) continue;
    forms.push_back(rest + ((mask & 2) ? territory : "") + ((mask & 1) ? codeset : "") +
                    ((mask & 4) ? modifier : ""));
  }
  return forms;
}

}  // namespace vantrel
