/*
 * Translates texts through a chain of message catalogues in order of preference. init_language
 * turns language candidates into file paths, loads what it finds and puts the new chain in place
 * of the shared one. gettext and ngettext take a snapshot, ask the catalogues from first to last
 * and fall back to the text they were given.
 */
#include "client/platform/i18n.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "client/platform/mo_catalogue.h"
#include "client/platform/platform.h"
#include "client/platform/system_language.h"

namespace vantrel {

namespace {

using i18n_detail::CatalogueError;
using i18n_detail::MoCatalogue;

struct Catalogues {
  std::vector<std::pair<std::string, MoCatalogue>> chain;  // primary first
};

std::mutex state_mutex;
// Starts as an empty chain, not null, so texts asked for before init_language come back
// untranslated.
std::shared_ptr<const Catalogues> state = std::make_shared<Catalogues>();

// Copies the pointer under the lock. The copy keeps its catalogues alive while init_language
// installs others.
std::shared_ptr<const Catalogues> snapshot() {
  std::lock_guard lock(state_mutex);
  return state;
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string locales_dir_beside(const std::string& executable_dir) {
  // The build tree keeps the catalogues beside the executable; an installation keeps them
  // in its data folder, <prefix>/share/vantrel/locales beside <prefix>/bin.
  for (const std::string& dir : {executable_dir + "/locales", executable_dir + "/../share/vantrel/locales"}) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  // Neither folder exists; init_language then finds no files under this path and the chain stays
  // empty.
  return executable_dir + "/locales";
}

void init_language() {
  auto listed = system_language_candidates(platform::Platform::current(), SystemLanguageSource::current());
  init_language(listed ? *listed : env_language_candidates(), locales_dir_beside(platform::get_executable_dir()));
}

void init_language(const std::vector<std::string>& candidates, const std::string& locales_dir) {
  std::vector<std::string> forms;
  for (const auto& candidate : candidates) {
    // Ends the whole list: {"C", "fr"} loads nothing.
    if (candidate == "C" || candidate == "POSIX") break;
    // "fr_FR" and "fr_CA" both yield "fr"; it keeps its first place and is loaded once.
    for (auto& form : expand_language(candidate))
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  auto catalogues = std::make_shared<Catalogues>();
  for (const auto& form : forms) {
    std::string path = locales_dir + "/" + form + "/LC_MESSAGES/messages.mo";
    if (!is_file(path)) continue;
    try {
      catalogues->chain.emplace_back(form, MoCatalogue::load(path));
    } catch (const CatalogueError&) {
      // a damaged catalogue is passed over like a missing one
    }
  }
  // Locked after the files are read, so lookups are not held up by loading.
  std::lock_guard lock(state_mutex);
  state = std::move(catalogues);
}

std::vector<std::string> loaded_languages() {
  std::vector<std::string> languages;
  for (const auto& [language, catalogue] : snapshot()->chain) languages.push_back(language);
  return languages;
}

std::string gettext(const std::string& message) {
  auto current = snapshot();
  for (const auto& entry : current->chain)
    if (const std::string* found = entry.second.find(message)) return *found;
  return message;
}

std::string _(const std::string& message) { return gettext(message); }

std::string ngettext(const std::string& singular, const std::string& plural, unsigned long n) {
  auto current = snapshot();
  for (const auto& entry : current->chain)
    if (const std::string* found = entry.second.find_plural(singular, n)) return *found;
  // No catalogue has the text, so the English rule applies: 0 takes the plural.
  return n == 1 ? singular : plural;
}

}  // namespace vantrel
