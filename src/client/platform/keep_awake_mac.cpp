// macOS: a power-management assertion that prevents idle system sleep (the display may
// sleep), held by its id until released.
#include "client/platform/keep_awake.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

namespace vantrel::platform {

KeepAwake::Result KeepAwake::acquire(const std::string& why, std::string& error) {
  if (fd_ >= 0) return Result::held;
  CFStringRef reason = CFStringCreateWithCString(kCFAllocatorDefault, why.c_str(), kCFStringEncodingUTF8);
  IOPMAssertionID id = 0;
  IOReturn result =
      IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep, kIOPMAssertionLevelOn, reason, &id);
  if (reason) CFRelease(reason);
  if (result != kIOReturnSuccess) {
    error = "IOPMAssertionCreateWithName failed with " + std::to_string(result);
    return Result::failed;
  }
  fd_ = static_cast<int>(id);
  return Result::held;
}

bool KeepAwake::release() {
  if (fd_ < 0) return true;
  IOPMAssertionID id = static_cast<IOPMAssertionID>(fd_);
  fd_ = -1;
  return IOPMAssertionRelease(id) == kIOReturnSuccess;
}

}  // namespace vantrel::platform
