#pragma once
// Keeps the system from sleeping while a backup or restore runs (the display may sleep).
// On Linux this is a sleep inhibitor lock of the login manager, held as an open descriptor
// (where no login manager runs, the request is not supported); on Windows the execution
// state of the calling thread; on macOS a power-management assertion. One form per system,
// chosen in CMake.

#include <string>

namespace vantrel::platform {

class KeepAwake {
 public:
  enum class Result { held, unsupported, failed };

  KeepAwake() = default;
  ~KeepAwake() { release(); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Asks the system to stay awake; on `failed`, `error` says why.
  Result acquire(const std::string& why, std::string& error);
  // Gives the request back; true when nothing was held or it was released.
  bool release();

 private:
  int fd_ = -1;  // the held request: a descriptor, an assertion id, or 0; -1 when none
};

}  // namespace vantrel::platform
