#pragma once
// Shell completion of engine command lines: what may stand at the cursor.
//
// Both interfaces are considered until the words already typed decide between them (an
// action word, "--new" or "@FILE" for the current one, "--no-new" or an option only the
// compatibility interface knows for the other). Within an action, and within the second
// word of list and remove, the candidates come from that level's own parser.
//
//   complete_words(actions, {"tarnwick", "back"}, 1, Uniqueness::unique)  → {"backup"}
//   complete_words(actions, {"tarnwick", "list", ""}, 2, ...)  → {"files", "-h", "--help", "increments"}
#include <cstdint>
#include <string>
#include <vector>

#include "engine/actions/arguments.h"

namespace vantrel::engine {

// Stands for "a file name here"; the shell's completion script completes file names for it.
inline constexpr const char* FILE_CANDIDATE = "::file::";

enum class Uniqueness {
  all,     // every matching option, typed already or not
  unique,  // leave out options already among the words (except the one under the cursor)
};

// The candidates for words[cword], words[0] being the program itself; a negative cword
// counts from the end. Options and sub-command names come sorted with their hyphens
// ignored, FILE_CANDIDATE last; the choices of an option come in their own order. Empty when
// cword is out of range. Throws FatalError "There is a mixture of old and new options" when
// the words hold signs of both interfaces.
std::vector<std::string> complete_words(const ActionMap& actions, const std::vector<std::string>& words,
                                        std::int64_t cword, Uniqueness uniqueness);

}  // namespace vantrel::engine
