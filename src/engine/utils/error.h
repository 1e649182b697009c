#pragma once
// Base of the engine's error classes, and the operating-system error.
//
// Every error class has a stable kind name ("OSError", "FatalError", ...) so that an error
// raised in one engine process can be rebuilt as the same class, with the same text and
// error number, in the process that asked for the work. The text (what()) is the message
// shown to people; display() is the one-line form "{kind}: {text}".
#include <stdexcept>
#include <string>

namespace vantrel::engine::utils {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& text);
  const std::string& kind() const { return kind_; }
  std::string display() const;

 private:
  std::string kind_;
};

// An error reported by the operating system: its error number, the system's message for
// that number (of the machine where it happened) and up to two file names (bytes).
// Text: "[Errno {n}] {message}", then ": '{file}'" when a file is involved, and
// " -> '{file2}'" when a second one is.
class OSError : public Error {
 public:
  // The message is the system's text for err.
  explicit OSError(int err, std::string filename = {}, std::string filename2 = {});
  // Rebuilds an error with a message that was produced elsewhere.
  OSError(int err, std::string message, std::string filename, std::string filename2);

  int error_number() const { return errno_; }
  const std::string& message() const { return message_; }
  const std::string& filename() const { return filename_; }
  const std::string& filename2() const { return filename2_; }

 private:
  int errno_;
  std::string message_;
  std::string filename_;
  std::string filename2_;
};

// Builds an OSError from the current errno.
OSError os_error_from_errno(std::string filename = {}, std::string filename2 = {});

}  // namespace vantrel::engine::utils
