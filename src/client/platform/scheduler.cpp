/*
 * Picks the scheduler back end at compile time; only the Windows one is given a service, which it
 * then owns.
 */
#include "client/platform/scheduler.h"

#include "client/platform/task_service.h"

namespace vantrel::platform {

std::unique_ptr<Scheduler> make_scheduler() {
#if defined(_WIN32)
  return std::make_unique<WindowsScheduler>(make_task_service());
#elif defined(__APPLE__)
  return std::make_unique<MacScheduler>();
#else
  return std::make_unique<CrontabScheduler>();
#endif
}

}  // namespace vantrel::platform
