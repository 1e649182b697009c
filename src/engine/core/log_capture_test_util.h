#pragma once
// For tests: catches what the process-wide logger writes to the terminal, at API 200 and a
// chosen terminal verbosity, without line wrapping; puts everything back afterwards.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "engine/core/log.h"
#include "engine/core/test_support.h"

namespace vantrel::engine::testing {

class LogCapture {
 public:
  explicit LogCapture(int term_verbosity = 3)
      : verbosity_(Log.verbosity), term_verbosity_(Log.term_verbosity) {
    if (const char* c = std::getenv("COLUMNS")) columns_ = c;
    ::setenv("COLUMNS", "100000", 1);
    globals().api_version.actual = 200;
    Log.set_streams(&out_, &err_);
    Log.verbosity = Log.term_verbosity = term_verbosity;
  }
  ~LogCapture() {
    Log.set_streams(&std::cout, &std::cerr);
    Log.verbosity = verbosity_;
    Log.term_verbosity = term_verbosity_;
    if (columns_) ::setenv("COLUMNS", columns_->c_str(), 1);
    else ::unsetenv("COLUMNS");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written to both terminal streams so far.
  std::string text() const { return out_.str() + err_.str(); }
  // What went to standard output (NOTE, INFO, DEBUG) and standard error (ERROR, WARNING).
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }
  void clear() { out_.str(""), err_.str(""); }

 private:
  ScopedGlobals globals_;
  int verbosity_;
  int term_verbosity_;
  std::optional<std::string> columns_;
  std::ostringstream out_, err_;
};

}  // namespace vantrel::engine::testing
