#pragma once
// The client's user-facing errors and the scanner that finds them in an engine run's output.
//
// Every failure a user must understand is a kind of BackupError: what() is its translated
// message, which the command line prints without a trace, the windows show and the status
// file keeps as `details`. Kinds raised by the client's own logic are made directly; kinds
// that happen in the engine or in the SSH client it starts are recognised in the run's
// output by CaptureException.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel::core {

class BackupError : public std::runtime_error {
 public:
  explicit BackupError(const std::string& message) : std::runtime_error(message) {}
  const char* message() const { return what(); }
  // The kind's name ("DiskFullError", ...), for logs and tests.
  virtual const char* kind() const { return "BackupError"; }
  // A copy of the same kind, for keeping the last captured error.
  virtual std::unique_ptr<BackupError> clone() const { return std::make_unique<BackupError>(*this); }
  // Throws this error as its own kind.
  [[noreturn]] virtual void raise() const { throw *this; }
};

// Kinds raised by the client's own logic.

class RepositoryNameExistsError : public BackupError {
 public:
  explicit RepositoryNameExistsError(std::string name);
  const std::string& name() const { return name_; }
  const char* kind() const override { return "RepositoryNameExistsError"; }
  std::unique_ptr<BackupError> clone() const override { return std::make_unique<RepositoryNameExistsError>(*this); }
  [[noreturn]] void raise() const override { throw *this; }

 private:
  std::string name_;
};

// Linking: the web application at `url` (the address as the user gave it) cannot be
// reached, or does not answer under /api/.
class HttpConnectionError : public BackupError {
 public:
  explicit HttpConnectionError(std::string url);
  const std::string& url() const { return url_; }
  const char* kind() const override { return "HttpConnectionError"; }
  std::unique_ptr<BackupError> clone() const override { return std::make_unique<HttpConnectionError>(*this); }
  [[noreturn]] void raise() const override { throw *this; }

 private:
  std::string url_;
};

// Linking: the address has no scheme, or one other than http and https.
class HttpInvalidUrlError : public BackupError {
 public:
  explicit HttpInvalidUrlError(std::string url);
  const std::string& url() const { return url_; }
  const char* kind() const override { return "HttpInvalidUrlError"; }
  std::unique_ptr<BackupError> clone() const override { return std::make_unique<HttpInvalidUrlError>(*this); }
  [[noreturn]] void raise() const override { throw *this; }

 private:
  std::string url_;
};

// Linking: the web application answered 401 or 403 (HttpAuthenticationError) or another
// error status (HttpServerError). http_error() is the status text for the log.
class HttpAuthenticationError : public BackupError {
 public:
  explicit HttpAuthenticationError(std::string http_error);
  const std::string& http_error() const { return http_error_; }
  const char* kind() const override { return "HttpAuthenticationError"; }
  std::unique_ptr<BackupError> clone() const override { return std::make_unique<HttpAuthenticationError>(*this); }
  [[noreturn]] void raise() const override { throw *this; }

 private:
  std::string http_error_;
};

class HttpServerError : public BackupError {
 public:
  explicit HttpServerError(std::string http_error);
  const std::string& http_error() const { return http_error_; }
  const char* kind() const override { return "HttpServerError"; }
  std::unique_ptr<BackupError> clone() const override { return std::make_unique<HttpServerError>(*this); }
  [[noreturn]] void raise() const override { throw *this; }

 private:
  std::string http_error_;
};

// Starting the engine process, reading its output or waiting for it failed.
class TarnwickException : public BackupError {
 public:
  explicit TarnwickException(const std::string& error_text);
  const char* kind() const override { return "TarnwickException"; }
  std::unique_ptr<BackupError> clone() const override { return std::make_unique<TarnwickException>(*this); }
  [[noreturn]] void raise() const override { throw *this; }
};

// The engine ended with a status other than 0, 2 or 8; what() is the message, not the status.
class TarnwickExitError : public BackupError {
 public:
  explicit TarnwickExitError(int status);
  int status() const { return status_; }
  const char* kind() const override { return "TarnwickExitError"; }
  std::unique_ptr<BackupError> clone() const override { return std::make_unique<TarnwickExitError>(*this); }
  [[noreturn]] void raise() const override { throw *this; }

 private:
  int status_;
};

// Kinds whose only data is their message.
#define VANTREL_SIMPLE_BACKUP_ERROR(Name)                                                        \
  class Name : public BackupError {                                                              \
   public:                                                                                       \
    Name();                                                                                      \
    const char* kind() const override { return #Name; }                                          \
    std::unique_ptr<BackupError> clone() const override { return std::make_unique<Name>(*this); } \
    [[noreturn]] void raise() const override { throw *this; }                                    \
  };

VANTREL_SIMPLE_BACKUP_ERROR(NoPatternsError)
VANTREL_SIMPLE_BACKUP_ERROR(RunningError)
VANTREL_SIMPLE_BACKUP_ERROR(NotConfiguredError)
VANTREL_SIMPLE_BACKUP_ERROR(NotScheduleError)

// Kinds recognised in the engine run's output, in the order of the capture's table.
VANTREL_SIMPLE_BACKUP_ERROR(ConnectException)
VANTREL_SIMPLE_BACKUP_ERROR(DiskFullError)
VANTREL_SIMPLE_BACKUP_ERROR(DiskQuotaExceededError)
VANTREL_SIMPLE_BACKUP_ERROR(UnknownHostException)
VANTREL_SIMPLE_BACKUP_ERROR(UnknownHostKeyError)
VANTREL_SIMPLE_BACKUP_ERROR(PermissionDeniedError)
VANTREL_SIMPLE_BACKUP_ERROR(UnsuportedVersionError)
VANTREL_SIMPLE_BACKUP_ERROR(RepositoryLocked)
VANTREL_SIMPLE_BACKUP_ERROR(RestoreFileNotFound)
// A path whose versions were asked for was never backed up.
VANTREL_SIMPLE_BACKUP_ERROR(NeverBackedUp)

#undef VANTREL_SIMPLE_BACKUP_ERROR

// Raised when a stop is asked for while nothing runs. Not a client error: the command line
// treats it on its own. message() is its text; what() is empty.
class NotRunningError : public std::exception {
 public:
  NotRunningError();
  const char* what() const noexcept override { return ""; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A backup or restore ended by the user's interrupt (Ctrl-C). Not a client error: the run
// is recorded as failed and the command ends with status 1.
class UserInterrupt : public std::runtime_error {
 public:
  UserInterrupt() : std::runtime_error("interrupted by the user") {}
};

// Scans an engine run's output line by line and keeps the last client error it recognised.
//
// Only lines that the SSH client or the engine's own error reports write are tested: the
// SSH client's lines are tested from their start (they never carry an engine log prefix),
// the engine's reports are its "ERROR:"/"Fatal Error:" lines and the "Kind: text" line
// that ends the report of an escaping error. Lines of the engine's ordinary log (which
// show file names) never match, so a file named like one of the texts cannot fail a run.
class CaptureException {
 public:
  CaptureException() = default;
  CaptureException(const CaptureException& other) : exception_(other.exception_ ? other.exception_->clone() : nullptr) {}
  CaptureException& operator=(const CaptureException& other) {
    exception_ = other.exception_ ? other.exception_->clone() : nullptr;
    return *this;
  }

  // Tests one line (without its line end) against every kind in table order; each kind
  // that matches replaces the stored error, so the later kind and the later line win.
  void parse(std::string_view line);

  // The stored error, or nullptr.
  const BackupError* exception() const { return exception_.get(); }

 private:
  std::unique_ptr<BackupError> exception_;
};

}  // namespace vantrel::core
