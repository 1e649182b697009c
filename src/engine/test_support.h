#pragma once
// Helpers shared by the engine's tests: the local time zone and the process-wide settings
// are changed for one test and put back afterwards.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "engine/globals.h"

namespace vantrel::engine::testing {

// Sets TZ for its lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Restores the process-wide settings when it goes.
class ScopedGlobals {
 public:
  ScopedGlobals() : saved_(globals()) {}
  ~ScopedGlobals() {
    globals() = saved_;
    set_remote_caller(nullptr);
  }
  ScopedGlobals(const ScopedGlobals&) = delete;
  ScopedGlobals& operator=(const ScopedGlobals&) = delete;

 private:
  Globals saved_;
};

}  // namespace vantrel::engine::testing
