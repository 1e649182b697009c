#pragma once
// The sub-commands of `vantrel`: one row per command with its help text, its options and
// its handler. The parser and the help listing are built from this table.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/utils/argparse.h"

namespace vantrel::cli {

// What a handler needs besides its parsed options.
struct Context {
  std::string prog;   // the program name as invoked
  std::string cwd;    // the working folder, for relative patterns
  std::istream* in;   // answers to prompts
  std::ostream* out;  // results for the user
};

struct Command {
  const char* name;
  const char* help;  // untranslated; empty: no help row
  std::function<void(argparse::Parser&)> add_options;
  std::function<int(const argparse::ParsedArgs&, Context&)> run;
};

// The table, in the order the help lists the commands.
const std::vector<Command>& commands();

// Absolute, normalised form of `path` against `cwd` ("." and ".." folded, no trailing "/").
std::string absolute_path(const std::string& path, const std::string& cwd);

// Asks `question` and reads one line; true when the answer, in lower case, is the
// translated "yes" or "y".
bool ask_yes_no(Context& ctx, const std::string& question);

// Raised when the user aborts a prompt: "Operation aborted by the user.", status 1.
struct Aborted {};

}  // namespace vantrel::cli
