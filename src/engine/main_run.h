#pragma once
// The engine's entry: runs the engine command line given without the program name and
// answers the process exit code.
#include <string>
#include <vector>

namespace vantrel::engine {

int main_run(const std::vector<std::string>& args);

}  // namespace vantrel::engine
