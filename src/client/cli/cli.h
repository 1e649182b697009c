#pragma once

namespace vantrel::cli {

// Entry of the executable: chooses the face from argv[0] (vantrel, vantrelw, tarnwick)
// and returns the process exit status.
int main(int argc, char** argv);

}  // namespace vantrel::cli
