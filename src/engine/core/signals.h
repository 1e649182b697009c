#pragma once
// Termination signals as errors.
//
// install_signal_handlers() makes SIGTERM, SIGINT, SIGHUP and SIGQUIT end the current
// action with SignalException (errors.h) instead of killing the process, so that the
// action's clean-up (unlocking the repository, closing logs) still runs.
//
// A signal handler may not throw, so the handler only records the signal and writes one
// byte to a self-pipe; the error is raised at the next safe point, raise_if_signalled(),
// which the robust call (robust.h), the tree reducer and the connection's loops call. The
// handlers are installed without SA_RESTART: a blocking system call returns EINTR, and code
// that retries on EINTR calls raise_if_signalled() first. A loop that waits with poll() can
// watch signal_wakeup_fd() to wake up on a signal.
//
// The same signal arriving a second time before the first was raised restores the default
// disposition and re-sends itself, so a process that never reaches a safe point can still
// be stopped.
#include <functional>
#include <thread>

namespace vantrel::engine {

// Starts fn on a thread that has every signal blocked: signals go to the caller's thread,
// where the engine's handlers expect them. Throws std::system_error when no thread starts.
std::thread start_quiet_thread(std::function<void()> fn);

// Installs the handlers (again: a no-op). The dispositions they replace are kept for
// restore_signal_handlers(). Throws OSError when the self-pipe or a handler cannot be set.
void install_signal_handlers();
// Puts back the dispositions replaced by install_signal_handlers() and forgets a pending
// signal. Nothing when the handlers are not installed.
void restore_signal_handlers();
bool signal_handlers_installed();

// The number of the signal recorded since the last raise, or 0.
int pending_signal();
// Throws SignalException for a recorded signal and forgets it; nothing otherwise.
void raise_if_signalled();
// Read end of the self-pipe (non-blocking, close-on-exec): readable after a signal. -1 when
// the handlers are not installed. raise_if_signalled() drains it.
int signal_wakeup_fd();

class OperationRegistry;
// Registers "robust.install_signal_handlers".
void register_signal_operations(OperationRegistry& registry);

}  // namespace vantrel::engine
