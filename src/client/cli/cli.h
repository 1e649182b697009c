#pragma once

#include <memory>
#include <string>

#include "engine/utils/argparse.h"

namespace vantrel::cli {

// The `vantrel` command line shown as `prog`: the parser behind --help and the man page.
std::unique_ptr<argparse::Parser> make_parser(const std::string& prog);

// Entry of the executable: chooses the face from argv[0] (vantrel, vantrelw, tarnwick)
// and returns the process exit status.
int main(int argc, char** argv);

}  // namespace vantrel::cli
