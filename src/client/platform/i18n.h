#pragma once
// Translation of user-visible texts through compiled message catalogues of the domain
// "messages", laid out as <locales dir>/<lang>/LC_MESSAGES/messages.mo.

#include <string>
#include <vector>

namespace vantrel {

// Chooses the language once, before any text is translated. Without arguments the
// candidates come from the system (LANGUAGE, LC_ALL, LC_MESSAGES, LANG on POSIX) and the
// catalogues from the "locales" folder beside the executable. May be called again (tests).
void init_language();
void init_language(const std::vector<std::string>& candidates, const std::string& locales_dir);

// The translation of `message`, or `message` itself when no catalogue has it.
std::string _(const std::string& message);
std::string gettext(const std::string& message);
std::string ngettext(const std::string& singular, const std::string& plural, unsigned long n);

}  // namespace vantrel
