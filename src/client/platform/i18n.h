#pragma once
// Translation of user-visible texts through compiled message catalogues of the domain
// "messages", laid out as <locales dir>/<lang>/LC_MESSAGES/messages.mo.

#include <string>
#include <vector>

namespace vantrel {

// Chooses the language once, before any text is translated. Without arguments the
// candidates come from the system (LANGUAGE, LC_ALL, LC_MESSAGES, LANG on POSIX) and the
// catalogues from locales_dir_beside(the executable's folder). May be called again (tests).
void init_language();
// The catalogue folder of an executable in `executable_dir`: "locales" beside it (the
// build tree), else "../share/vantrel/locales" (an installation), else the first.
std::string locales_dir_beside(const std::string& executable_dir);
// Each candidate is tried in its full and shorter forms (expand_language, system_language.h);
// "C" or "POSIX" ends the list. The first catalogue found is used, later ones fill in its
// gaps; an unreadable catalogue counts as absent.
void init_language(const std::vector<std::string>& candidates, const std::string& locales_dir);

// The languages whose catalogues are in use, the primary one first; empty means English.
std::vector<std::string> loaded_languages();

// The translation of `message`, or `message` itself when no catalogue has it.
std::string _(const std::string& message);
std::string gettext(const std::string& message);
std::string ngettext(const std::string& singular, const std::string& plural, unsigned long n);

}  // namespace vantrel
