/*
 * Answers a lone -V or --version on stdout with code 0 and refuses everything else on stderr with
 * code 1.
 */
#include "engine/main_run.h"

#include <iostream>

#include "engine/errors.h"
#include "engine/globals.h"
#include "engine/log.h"

namespace vantrel::engine {

int main_run(const std::vector<std::string>& args) {
  try {
    if (args.size() == 1 && (args[0] == "-V" || args[0] == "--version")) {
      std::cout << "tarnwick " << engine_version() << "\n";
      return 0;
    }
    std::cerr << "tarnwick: the engine's command line is not available yet\n";
    return 1;
  } catch (const FatalError& e) {
    // An error marked as reported is not logged again, but its return code still counts.
    if (!e.reported()) Log.log_to_term("Fatal Error: " + std::string(e.what()), log_level::ERROR);
    return e.return_code();
  }
}

}  // namespace vantrel::engine
