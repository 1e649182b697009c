/*
 * Turns a job into launchd's XML property list, puts it on disk through a temporary file, and
 * drives the `launchctl` command. Text is checked on the way in: property-list text for control
 * characters, command arguments for NUL bytes, both refused with std::invalid_argument. Failed
 * system calls and failed commands come out as SchedulerError, so callers handle one type for
 * them.
 */
#include "client/platform/launchd_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "client/platform/process.h"
#include "client/platform/scheduler.h"

namespace vantrel::platform::launchd {

namespace {

std::string xml_text(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        // The cast matters where char is signed: UTF-8 bytes of 0x80 and above would be negative
        // there and be taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          throw std::invalid_argument("a property list cannot hold control characters: " + text);
        escaped += c;
    }
  }
  return escaped;
}

void check_argument(const std::string& arg) {
  if (arg.find('\0') != std::string::npos) throw std::invalid_argument("launchctl argument holds a NUL byte");
}

[[noreturn]] void write_failed(const std::string& path, int error) {
  throw SchedulerError("cannot write " + path + ": " + std::strerror(error), error);
}

}  // namespace

std::string to_plist(const Job& job) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>" +
      xml_text(job.label) +
      "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n";
  for (const auto& arg : job.program_arguments) plist += "\t\t<string>" + xml_text(arg) + "</string>\n";
  plist +=
      "\t</array>\n"
      "\t<key>StartInterval</key>\n"
      "\t<integer>" +
      std::to_string(job.start_interval) +
      "</integer>\n"
      "</dict>\n"
      "</plist>\n";
  return plist;
}

void write_plist(const std::string& path, const Job& job) {
  // Built before any file exists, so a refused text leaves the disk as it was.
  const std::string text = to_plist(job);
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) write_failed(path, errno);
  // mkostemp creates the file with mode 0600; fchmod sets 0644 whatever the umask is.
  int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  // A write may take only part of the text, so `done` moves on by what was accepted; an
  // interrupted write is repeated.
  for (size_t done = 0; error == 0 && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      error = errno;
    else
      done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on a file whose data
  // never reached the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closed after a failure too, but the earlier error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    write_failed(path, error);
  }
}

void launchctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"launchctl"};
  for (const auto& arg : args) {
    check_argument(arg);
    argv.push_back(arg);
  }
  CommandResult result;
  try {
    result = run_command(argv);
  } catch (const std::system_error& e) {
    throw SchedulerError(e.what());
  }
  if (result.status == 0) return;
  std::string command = "launchctl";
  for (const auto& arg : args) command += " " + arg;
  // The command's output usually ends in a newline, which would otherwise end the exception text.
  while (!result.output.empty() && std::isspace(static_cast<unsigned char>(result.output.back())))
    result.output.pop_back();
  throw SchedulerError(command + " exited with status " + std::to_string(result.status) + ": " + result.output,
                       result.status);
}

bool is_loaded(const std::string& label) {
  check_argument(label);
  try {
    return run_command({"launchctl", "list", label}).status == 0;
  } catch (const std::system_error& e) {
    throw SchedulerError(e.what());
  }
}

}  // namespace vantrel::platform::launchd
