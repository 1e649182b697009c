// The vantrel executable: everything lives in the libraries; this only hands over argv.
#include "client/cli/cli.h"

int main(int argc, char** argv) { return vantrel::cli::main(argc, argv); }
