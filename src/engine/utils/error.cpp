/*
 * Composes the message text of engine errors and fills an OSError from an error number. The
 * constructor without a message looks up the system's text and hands over to the one that takes a
 * message, which builds the text and keeps the raw parts for callers.
 */
#include "engine/utils/error.h"

#include <cerrno>
#include <cstring>

#include "engine/utils/safe_text.h"

namespace vantrel::engine::utils {

Error::Error(std::string kind, const std::string& text) : std::runtime_error(text), kind_(std::move(kind)) {}

std::string Error::display() const { return kind_ + ": " + what(); }

namespace {

std::string system_message(int err) {
  char buf[256];
  // The GNU variant returns a pointer that may or may not be buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return ::strerror_r(err, buf, sizeof buf);
#else
  if (::strerror_r(err, buf, sizeof buf) != 0) return "Unknown error " + std::to_string(err);
  return buf;
#endif
}

// Err 2 with message "gone", f1 "a" and f2 "b" gives "[Errno 2] gone: 'a' -> 'b'". Only this text
// goes through to_str; the error object keeps the file names as raw bytes.
std::string os_error_text(int err, const std::string& message, const std::string& f1, const std::string& f2) {
  std::string text = "[Errno " + std::to_string(err) + "] " + message;
  if (!f1.empty()) text += ": '" + to_str(f1) + "'";
  if (!f2.empty()) text += " -> '" + to_str(f2) + "'";
  return text;
}

}  // namespace

OSError::OSError(int err, std::string filename, std::string filename2)
    : OSError(err, system_message(err), std::move(filename), std::move(filename2)) {}

// The base is initialised first, so the text is composed before the strings are moved into the
// members.
OSError::OSError(int err, std::string message, std::string filename, std::string filename2)
    : Error("OSError", os_error_text(err, message, filename, filename2)),
      errno_(err),
      message_(std::move(message)),
      filename_(std::move(filename)),
      filename2_(std::move(filename2)) {}

OSError os_error_from_errno(std::string filename, std::string filename2) {
  return OSError(errno, std::move(filename), std::move(filename2));
}

}  // namespace vantrel::engine::utils
