#pragma once
// The engine's error classes. Each has a stable kind name (kind()) so that an error raised
// in a server process is rebuilt as the same class on the other side with the same text
// and error number. More kinds join this header as the engine grows.
#include <string>

#include "engine/utils/error.h"

namespace vantrel::engine {

using utils::Error;
using utils::OSError;
using utils::os_error_from_errno;

// Ends the process with a return code (default 1). Raised through log_fatal() (log.h),
// which first writes "Fatal Error: {message}" to the terminal and marks the error as
// reported; the engine entry turns it into the exit code, writing the line itself only
// when nobody reported it yet. The text is the message alone.
class FatalError : public Error {
 public:
  explicit FatalError(const std::string& message, int return_code = 1, bool reported = false)
      : Error("FatalError", message), return_code_(return_code), reported_(reported) {}
  int return_code() const { return return_code_; }
  bool reported() const { return reported_; }

 private:
  int return_code_;
  bool reported_;
};

// A broken invariant of the program itself (never the user's doing).
class InternalError : public Error {
 public:
  explicit InternalError(const std::string& message) : Error("InternalError", message) {}
};

// A value of the wrong type or out of range for what it is given to.
class ValueTypeError : public Error {
 public:
  explicit ValueTypeError(const std::string& message) : Error("ValueTypeError", message) {}
};

// A log file could not be opened.
class LoggerError : public Error {
 public:
  explicit LoggerError(const std::string& message) : Error("LoggerError", message) {}
};

// A time expression given by the user matched no accepted form; the text is for the user.
class TimeException : public Error {
 public:
  explicit TimeException(const std::string& message) : Error("TimeException", message) {}
};

// librsync refused a signature, delta or patch job (corrupt or truncated input, a delta that
// does not fit its basis, a failing basis read). A per-file error: the file is skipped.
class librsyncError : public Error {
 public:
  explicit librsyncError(const std::string& message) : Error("librsyncError", message) {}
};

// Corrupt, truncated or non-gzip data read through gzip. A per-file error.
class ZlibError : public Error {
 public:
  explicit ZlibError(const std::string& message) : Error("ZlibError", message) {}
};

// The current file should be skipped and the session go on.
class SkipFileException : public Error {
 public:
  explicit SkipFileException(const std::string& message) : Error("SkipFileException", message) {}
};

// A path operation could not be done.
class RPathException : public Error {
 public:
  explicit RPathException(const std::string& message) : Error("RPathException", message) {}
};

// The file system reported a file of none of the known types.
class UnknownFileTypeError : public Error {
 public:
  explicit UnknownFileTypeError(const std::string& message) : Error("UnknownFileTypeError", message) {}
};

// A termination signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT) arrived while the engine's
// handlers were installed (signals.h). Ends the action; exit message "Killed with signal
// {n}". The text is the signal number.
class SignalException : public Error {
 public:
  explicit SignalException(int signal_number)
      : Error("SignalException", std::to_string(signal_number)), signal_number_(signal_number) {}
  int signal_number() const { return signal_number_; }

 private:
  int signal_number_;
};

// A connection to another engine process failed: the engine treats every kind of it as a
// lost connection, and a process serving requests never sends one back as a result.
class ConnectionError : public Error {
 public:
  explicit ConnectionError(const std::string& message, std::string kind = "ConnectionError")
      : Error(std::move(kind), message) {}
};

// Reading a frame failed, or the frame was malformed.
class ConnectionReadError : public ConnectionError {
 public:
  explicit ConnectionReadError(const std::string& message) : ConnectionError(message, "ConnectionReadError") {}
};

// The other side closed the connection before a frame began (it ended, or never started).
// Travels as a ConnectionReadError.
class ConnectionClosed : public ConnectionReadError {
 public:
  explicit ConnectionClosed(const std::string& message) : ConnectionReadError(message) {}
};

// Writing a frame failed.
class ConnectionWriteError : public ConnectionError {
 public:
  explicit ConnectionWriteError(const std::string& message) : ConnectionError(message, "ConnectionWriteError") {}
};

// The other side sent the quit signal.
class ConnectionQuit : public ConnectionError {
 public:
  explicit ConnectionQuit(const std::string& message = "Received quit signal")
      : ConnectionError(message, "ConnectionQuit") {}
};

// A request refused by request vetting (security.h). The text is the multi-line message
// "\nWARNING: Security Violation due to {sv} for function: {func}\nwith arguments: {args}\n"
// "Compared to {path} restricted {level}.\n".
class Violation : public Error {
 public:
  explicit Violation(const std::string& message) : Error("Violation", message) {}
};

// A location that cannot be parsed, or another fault in setting up connections.
class SetConnectionsException : public Error {
 public:
  explicit SetConnectionsException(const std::string& message) : Error("SetConnectionsException", message) {}
};

}  // namespace vantrel::engine
