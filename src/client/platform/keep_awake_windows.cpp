// Windows: the thread's execution state asks the system to stay awake (the display may sleep)
// until it is cleared. The request belongs to the calling thread, which is the run's main
// thread for the whole run.
#include "client/platform/keep_awake.h"

#include <windows.h>

namespace vantrel::platform {

KeepAwake::Result KeepAwake::acquire(const std::string&, std::string& error) {
  if (fd_ >= 0) return Result::held;
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
    error = "SetThreadExecutionState failed with error " + std::to_string(GetLastError());
    return Result::failed;
  }
  fd_ = 0;  // held; no handle to keep
  return Result::held;
}

bool KeepAwake::release() {
  if (fd_ < 0) return true;
  fd_ = -1;
  return SetThreadExecutionState(ES_CONTINUOUS) != 0;
}

}  // namespace vantrel::platform
