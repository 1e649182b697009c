/*
 * Checks which kind CaptureException ends up with for given output lines, and that errors keep
 * their class and texts. The first test runs a table of cases through captured(), which returns
 * the kind's name, or an empty string when nothing matched. The second raises a captured error and
 * catches it by its own class, then builds two errors directly. The expected messages are the
 * untranslated English texts, so the test needs a run in which no translation applies.
 */
#include "client/core/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::core {
namespace {

// The kind captured after the lines, "" for none.
std::string captured(const std::vector<std::string>& lines) {
  // Each case needs a capture of its own, because a stored error stays until another match
  // replaces it.
  CaptureException capture;
  for (const auto& line : lines) capture.parse(line);
  return capture.exception() ? capture.exception()->kind() : "";
}

TEST(CaptureExceptionTest, RecognisesTheSshClientAndEngineReports) {
  // In "the last line wins" the host key row stands above the permission row in the table, so the
  // result can only come from the order of the lines.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    const char* kind;
  } cases[] = {
      {"nothing", {"* Processing file a"}, ""},
      {"refused", {"ssh: connect to host 127.0.0.1 port 1: Connection refused"}, "ConnectException"},
      {"timed out", {"ssh: connect to host 10.0.0.1 port 22: Connection timed out"}, ""},
      {"unresolvable", {"ssh: Could not resolve hostname nope: Name or service not known"}, "UnknownHostException"},
      {"host key", {"Host key verification failed."}, "UnknownHostKeyError"},
      {"key refused", {"vantrel@127.0.0.1: Permission denied (publickey)."}, "PermissionDeniedError"},
      {"the last line wins",
       {"vantrel@h: Permission denied (publickey).", "Host key verification failed."}, "UnknownHostKeyError"},
      {"version refused", {"ERROR: unsupported version: vantrel/0.1"}, "UnsuportedVersionError"},
      {"version refused, old form", {"ERROR unsupported version: vantrel/0.1"}, "UnsuportedVersionError"},
      {"disk full, report's last line", {"WARNING: Exception '[Errno 28] x' raised of class 'OSError':",
                                         "OSError: [Errno 28] No space left on device: '/r/f'"}, "DiskFullError"},
      {"disk full, escaping error", {"Traceback: OSError: [Errno 28] No space left on device"}, "DiskFullError"},
      {"quota", {"OSError: [Errno 122] Disk quota exceeded: 'f'"}, "DiskQuotaExceededError"},
      {"locked, API 200", {"ERROR: Fatal Error: It appears that a previous tarnwick session with process"},
       "RepositoryLocked"},
      {"locked, API 201", {"ERROR:   Fatal Error: It appears that a previous tarnwick session with process"},
       "RepositoryLocked"},
      {"locked, by the lock file",
       {"ERROR: The repository is in use by process 12 (vantrel) on host h",
        "ERROR: Repository is locked by file /r/tarnwick-data/lock.yml, another is probably on-going"},
       "RepositoryLocked"},
      {"not in a repository",
       {"ERROR: Path '/x' couldn't be identified as being within an existing backup repository"}, "RestoreFileNotFound"},
      {"never backed up", {"ERROR: Path r::/x was never backed up in this repository"}, "NeverBackedUp"},
      // The engine's ordinary lines show file names: a name holding a text is no error.
      {"file names", {"* Processing changed file Host key verification failed.",
                      "*        Processing file ssh: connect to host x: Connection refused",
                      "WARNING: UpdateError: 'OSError: [Errno 28] No space left on device' boom",
                      "NOTE:    x: Permission denied (publickey)",
                      "         Host key verification failed.",
                      "DEBUG:   couldn't be identified as being within an existing backup repository"}, ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and c.name tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(captured(c.lines), c.kind) << c.name;
}

TEST(CaptureExceptionTest, ErrorsKeepTheirKindAndMessage) {
  CaptureException capture;
  capture.parse("Host key verification failed.");
  // The error is held as a BackupError, so throwing a copy of it from here would lose its kind.
  // The handler is reached only if the virtual raise() threw the full class; another kind would
  // leave the try block and fail the test.
  try {
    capture.exception()->raise();
    FAIL() << "nothing raised";
  } catch (const UnknownHostKeyError& e) {
    EXPECT_STREQ(e.what(), e.message());
  }
  TarnwickExitError exit(3);
  EXPECT_EQ(std::string(exit.what()), "backup process returned non-zero exit status, check logs for more details");
  EXPECT_EQ(exit.status(), 3);
  // Not a client error, and its text form is empty.
  NotRunningError not_running;
  // A null result means that a handler for BackupError will not catch this error. The cast starts
  // from std::exception, the base both classes share.
  EXPECT_EQ(dynamic_cast<const BackupError*>(static_cast<const std::exception*>(&not_running)), nullptr);
  EXPECT_STREQ(not_running.what(), "");
  EXPECT_EQ(not_running.message(), "cannot stop process when it's not running");
}

}  // namespace
}  // namespace vantrel::core
