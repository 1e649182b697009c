/*
 * Turns termination signals into exceptions by splitting the work between a handler and ordinary
 * code. The two halves share g_pending, which holds one signal number or 0, and a pipe whose bytes
 * only wake a waiting loop. Installing saves the old dispositions, and restoring puts them back
 * before the pipe closes. Both change plain, unsynchronised variables, so they must not run
 * concurrently.
 */
#include "engine/core/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <iterator>

#include "engine/core/error_value.h"
#include "engine/core/errors.h"
#include "engine/core/remote_ops.h"

namespace vantrel::engine {

std::thread start_quiet_thread(std::function<void()> fn) {
  // A new thread inherits its creator's mask, so blocking comes before creation; blocking inside
  // fn would leave a gap at thread start.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread t;
  try {
    t = std::thread(std::move(fn));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

namespace {

constexpr int HANDLED_SIGNALS[] = {
    SIGTERM,
    SIGINT,
#ifdef SIGHUP
    SIGHUP,
#endif
#ifdef SIGQUIT
    SIGQUIT,
#endif
};
constexpr std::size_t SIGNAL_COUNT = std::size(HANDLED_SIGNALS);

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Written by the handler, read at safe points.
std::atomic<int> g_pending{0};
std::atomic<int> g_wakeup_write{-1};

int g_wakeup_read = -1;
bool g_installed = false;
// Parallel to HANDLED_SIGNALS: g_saved[i] is the old disposition of HANDLED_SIGNALS[i].
struct sigaction g_saved[SIGNAL_COUNT];

extern "C" void on_termination_signal(int signum) {
  // The calls below may change errno, which the interrupted code may be about to read.
  const int saved_errno = errno;
  int expected = 0;
  // The exchange succeeds only from 0. With 15 pending, a second 15 fails with expected == 15 and
  // goes the hard way; a 2 leaves 15 in place and only writes its byte.
  if (!g_pending.compare_exchange_strong(expected, signum) && expected == signum) {
    // Asked twice and the first request was never acted upon: stop the hard way.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signum, &dfl, nullptr);
    // The signal is blocked while its handler runs, so this one is delivered on return, under the
    // default disposition.
    raise(signum);
  }
  const int fd = g_wakeup_write.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signum);
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void drain_wakeup_pipe() {
  if (g_wakeup_read < 0) return;
  char buf[64];
  // Ends because the pipe is non-blocking: 70 waiting bytes are read as 64, then 6, then -1.
  while (read(g_wakeup_read, buf, sizeof buf) > 0) {
  }
}

void close_pipe() {
  // Withdraws the descriptor before closing it, so later handler runs skip the write.
  const int w = g_wakeup_write.exchange(-1);
  if (w >= 0) close(w);
  if (g_wakeup_read >= 0) close(g_wakeup_read);
  g_wakeup_read = -1;
}

}  // namespace

void install_signal_handlers() {
  if (g_installed) return;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw os_error_from_errno();
  // The pipe and flag must be ready before the first sigaction, as a signal can arrive right after
  // it.
  g_wakeup_read = fds[0];
  g_wakeup_write.store(fds[1]);
  g_pending.store(0);

  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : HANDLED_SIGNALS) sigaddset(&action.sa_mask, sig);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR

  for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
    if (sigaction(HANDLED_SIGNALS[i], &action, &g_saved[i]) != 0) {
      // Captured before the rollback, whose calls may overwrite errno.
      const OSError error = os_error_from_errno();
      for (std::size_t j = 0; j < i; ++j) sigaction(HANDLED_SIGNALS[j], &g_saved[j], nullptr);
      close_pipe();
      throw error;
    }
  }
  g_installed = true;
}

void restore_signal_handlers() {
  if (!g_installed) return;
  for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) sigaction(HANDLED_SIGNALS[i], &g_saved[i], nullptr);
  g_installed = false;
  g_pending.store(0);
  close_pipe();
}

bool signal_handlers_installed() { return g_installed; }

int pending_signal() { return g_pending.load(std::memory_order_relaxed); }

void raise_if_signalled() {
  if (g_pending.load(std::memory_order_relaxed) == 0) return;
  // The exchange lets only one of several racing threads take the signal and throw.
  const int signum = g_pending.exchange(0);
  if (signum == 0) return;
  drain_wakeup_pipe();
  throw SignalException(signum);
}

int signal_wakeup_fd() { return g_wakeup_read; }

namespace {


// A SignalException rebuilt from its record keeps its number (the text).
const bool signal_kind_registered = [] {
  register_error_kind("SignalException",
                      {nullptr, [](const Record& r) {
                         // Text "15" gives 15; a missing, non-text or non-numeric field gives 0.
                         const Value* text = r.find("text");
                         int signum = 0;
                         if (text && text->is<std::string>()) signum = std::atoi(text->get<std::string>().c_str());
                         throw SignalException(signum);
                       }});
  return true;
}();

}  // namespace

// The peer's action set-up asks for the handlers too.
void register_signal_operations(OperationRegistry& r) {
  register_operation(r, "robust.install_signal_handlers", access::ANY_LEVEL, [] { install_signal_handlers(); });
}

}  // namespace vantrel::engine
