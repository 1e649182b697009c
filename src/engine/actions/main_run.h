#pragma once
// The engine's entry: parses an engine command line (given without the program name),
// stores the global options in the runtime settings and runs the chosen action through its
// steps pre_check → connect → check → setup → run, cleaning up once connected.
#include <string>
#include <vector>

#include "engine/utils/argparse.h"

namespace vantrel::engine {

// Answers the process exit code: the OR of the steps' return-code bits (globals.h), 0 or 2
// for help, version and usage errors, a FatalError's code (1 unless stated).
int main_run(const std::vector<std::string>& args);

// Stores the global options of a parsed command line in the runtime settings (with
// Globals::set, so that servers connected later receive them), by action.
void parse_cmdlineoptions_compat200(const argparse::ParsedArgs& values);

// Registers every remote operation of the engine, with the access a peer has to each, in
// the process-wide registry (once; later calls do nothing). main_run does it first; any
// other program that serves engine requests (the tests) calls it at its start.
void register_engine_operations();

}  // namespace vantrel::engine
