/*
 * Holds off system sleep by calling the login manager's Inhibit method over the system bus and
 * keeping the descriptor it returns, since the lock lasts as long as a copy of that descriptor is
 * open. The bus connection itself is closed before acquire returns. release closes the descriptor,
 * which ends the lock.
 */
#include "client/platform/keep_awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::platform {

namespace {

// Errors that mean there is no login manager to ask, rather than that it refused.
bool means_unsupported(int error, const sd_bus_error* bus_error) {
  if (error == -ENOENT || error == -ECONNREFUSED || error == -ENOMEDIUM || error == -EACCES || error == -EPERM)
    return true;
  if (bus_error && bus_error->name)
    return std::strcmp(bus_error->name, SD_BUS_ERROR_SERVICE_UNKNOWN) == 0 ||
           std::strcmp(bus_error->name, SD_BUS_ERROR_NAME_HAS_NO_OWNER) == 0;
  return false;
}

}  // namespace

KeepAwake::Result KeepAwake::acquire(const std::string& why, std::string& error) {
  if (fd_ >= 0) return Result::held;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    if (bus) sd_bus_unref(bus);
    if (means_unsupported(r, nullptr)) return Result::unsupported;
    error = std::strerror(-r);
    return Result::failed;
  }
  sd_bus_error bus_error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &bus_error, &reply, "ssss", "sleep", "vantrel", why.c_str(), "block");
  Result result = Result::failed;
  if (r < 0) {
    // The codes and names accepted here leave `error` untouched; anything else fills it, from the
    // bus message if there is one and from the errno text otherwise.
    if (means_unsupported(r, &bus_error))
      result = Result::unsupported;
    else
      error = bus_error.message ? bus_error.message : std::strerror(-r);
  } else {
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    // The descriptor belongs to the reply: keep a copy of our own.
    if (r >= 0 && (fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) >= 0)
      result = Result::held;
    else
      error = std::strerror(r < 0 ? -r : errno);
  }
  sd_bus_error_free(&bus_error);
  if (reply) sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return result;
}

bool KeepAwake::release() {
  if (fd_ < 0) return true;
  // Forgotten before the close, so a failed close is not tried again on a number that may by then
  // belong to another file.
  int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

}  // namespace vantrel::platform
