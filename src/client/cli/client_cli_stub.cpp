/*
 * Prints a notice on standard error and returns status 1.
 */
#include "client/cli/cli.h"

#include <cstdio>

namespace vantrel::cli {
int main(int, char**) {
  std::fprintf(stderr, "vantrel: not built yet\n");
  return 1;
}
}  // namespace vantrel::cli
