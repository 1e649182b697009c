#include "client/platform/keep_awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/utils/shared_library.h"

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

// The system bus library's functions, loaded at the first request: only a backup asks.
struct Bus {
  decltype(&::sd_bus_open_system) open_system;
  decltype(&::sd_bus_unref) unref;
  decltype(&::sd_bus_call_method) call_method;
  decltype(&::sd_bus_message_read) message_read;
  decltype(&::sd_bus_error_free) error_free;
  decltype(&::sd_bus_message_unref) message_unref;
  decltype(&::sd_bus_flush_close_unref) flush_close_unref;
};

Bus load_bus() {
  static const engine::utils::SharedLibrary library(VANTREL_SYSTEMD_LIBRARY, "the system bus library");
  return Bus{VANTREL_FUNCTION(library, sd_bus_open_system),      VANTREL_FUNCTION(library, sd_bus_unref),
             VANTREL_FUNCTION(library, sd_bus_call_method),      VANTREL_FUNCTION(library, sd_bus_message_read),
             VANTREL_FUNCTION(library, sd_bus_error_free),       VANTREL_FUNCTION(library, sd_bus_message_unref),
             VANTREL_FUNCTION(library, sd_bus_flush_close_unref)};
}

// The loaded library, or nothing on a system without it (then there is no login manager
// to ask either).
const Bus* bus_api() {
  try {
    static const Bus api = load_bus();
    return &api;
  } catch (const engine::utils::SharedLibraryError&) {
    return nullptr;
  }
}

}  // namespace

KeepAwake::Result KeepAwake::acquire(const std::string& why, std::string& error) {
  if (fd_ >= 0) return Result::held;
  const Bus* api = bus_api();
  if (api == nullptr) return Result::unsupported;
  sd_bus* bus = nullptr;
  int r = api->open_system(&bus);
  if (r < 0) {
    if (bus) api->unref(bus);
    if (means_unsupported(r, nullptr)) return Result::unsupported;
    error = std::strerror(-r);
    return Result::failed;
  }
  sd_bus_error bus_error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = api->call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "Inhibit", &bus_error, &reply, "ssss", "sleep", "vantrel", why.c_str(), "block");
  Result result = Result::failed;
  if (r < 0) {
    if (means_unsupported(r, &bus_error))
      result = Result::unsupported;
    else
      error = bus_error.message ? bus_error.message : std::strerror(-r);
  } else {
    int fd = -1;
    r = api->message_read(reply, "h", &fd);
    // The descriptor belongs to the reply: keep a copy of our own.
    if (r >= 0 && (fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) >= 0)
      result = Result::held;
    else
      error = std::strerror(r < 0 ? -r : errno);
  }
  api->error_free(&bus_error);
  if (reply) api->message_unref(reply);
  api->flush_close_unref(bus);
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
