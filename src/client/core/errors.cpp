/*
 * Gives each client error its translated message and turns lines of an engine run's output into
 * such errors. CaptureException::parse first has origin_of class a line, then tests it against the
 * table from rules(), whose rows pair a predicate with a factory for one kind. Rows for foreign
 * lines see the whole line, while rows for engine reports see what report_text leaves of it. The
 * table is built once and shared by all captures, whereas the error found belongs to the capture
 * that parsed the line.
 */
#include "client/core/errors.h"

#include <functional>
#include <vector>

#include "client/platform/i18n.h"

namespace vantrel::core {

namespace {

// Only the first "%s" is replaced, so a value that itself contains "%s" goes in as it stands. A
// pattern without the marker comes back unchanged, without the value.
std::string format(const std::string& pattern, const std::string& value) {
  std::string text = pattern;
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace

// The base is initialised before name_, so the message is built while name still holds its text
// and only then is the string moved into the member. The two URL errors below rely on the same
// order.
RepositoryNameExistsError::RepositoryNameExistsError(std::string name)
    : BackupError(format(_("Fail to link because repository with name `%s` already exists on remote server."), name)),
      name_(std::move(name)) {}

HttpConnectionError::HttpConnectionError(std::string url)
    : BackupError(format(_("cannot establish connection to `%s`, verify if the URL is valid"), url)),
      url_(std::move(url)) {}
HttpInvalidUrlError::HttpInvalidUrlError(std::string url)
    : BackupError(format(_("the given URL `%s` is not properly formated, verify if the URL is valid. It must start "
                           "with either https:// or http://"),
                         url)),
      url_(std::move(url)) {}
HttpAuthenticationError::HttpAuthenticationError(std::string http_error)
    : BackupError(_("authentication refused, verify your username and password")),
      http_error_(std::move(http_error)) {}
HttpServerError::HttpServerError(std::string http_error)
    : BackupError(_("remote server return an error, check remote server log with your administrator")),
      http_error_(std::move(http_error)) {}

TarnwickException::TarnwickException(const std::string& error_text)
    : BackupError(format(_("backup process terminated with an exception, check logs for more details: %s"),
                         error_text)) {}

TarnwickExitError::TarnwickExitError(int status)
    : BackupError(_("backup process returned non-zero exit status, check logs for more details")),
      status_(status) {}

NoPatternsError::NoPatternsError() : BackupError(_("include patterns are missing")) {}
RunningError::RunningError() : BackupError(_("cannot start process when it's already running")) {}
NotConfiguredError::NotConfiguredError()
    : BackupError(_("not configured, use `vantrel link` to configure remote host")) {}
NotScheduleError::NotScheduleError()
    : BackupError(_("backup not yet scheduled to run, you may force execution using `--force`")) {}

ConnectException::ConnectException()
    : BackupError(_("Unable to connect to the remote server. The problem may be with the remote server. If the "
                    "problem persists, contact your system administrator to check the SSH server configuration "
                    "and a possible firewall blocking the connection.")) {}
DiskFullError::DiskFullError()
    : BackupError(_("Backup failed due disk is full. Please clear space on the disk to proceed with the backup.")) {}
DiskQuotaExceededError::DiskQuotaExceededError()
    : BackupError(_("Backup failed due to disk quota exceeded. Please free up disk space to ensure successful "
                    "backup.")) {}
UnknownHostException::UnknownHostException()
    : BackupError(_("Backup failed due unresolvable hostname. Please check your network connection and ensure the "
                    "hostname is valid.")) {}
UnknownHostKeyError::UnknownHostKeyError()
    : BackupError(_("Backup failed due to unknown remote server identity. If the problem persists, contact your "
                    "system administrator to review the server identity.")) {}
PermissionDeniedError::PermissionDeniedError()
    : BackupError(_("Backup failed due to our identity being refused by remote server. The problem may be with the "
                    "remote server. If the problem persists, contact your system administrator to review your SSH "
                    "identity.")) {}
UnsuportedVersionError::UnsuportedVersionError()
    : BackupError(_("Backup failed due to unsupported Vantrel agent version on remote server. Consider upgrading "
                    "your agent or your server.")) {}
RepositoryLocked::RepositoryLocked()
    : BackupError(_("Another backup session is currently in progress on the remote server.")) {}
RestoreFileNotFound::RestoreFileNotFound()
    : BackupError(_("The path you are trying to restore from backup does not exists.")) {}
NeverBackedUp::NeverBackedUp() : BackupError(_("This path was never backed up on the server.")) {}

NotRunningError::NotRunningError() : message_(_("cannot stop process when it's not running")) {}

// ---------------------------------------------------------------------------------------
// The capture

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Where a line of the merged output comes from.
enum class Origin {
  engine_log,     // an ordinary engine log line (may show file names): never tested
  engine_report,  // an engine error line, fatal error or error report
  foreign,        // anything else: the SSH client, the server side's refusals
};

// The engine prefixes every log line with its level ("ERROR:", "WARNING:", "NOTE:", "*",
// "DEBUG:"), indents wrapped lines, starts the report of an escaping error with
// "Traceback" or "Exception '" and ends it with "Kind: text".
Origin origin_of(std::string_view line) {
  // These tests have to come before the loop: "Traceback: OSError: [Errno" also begins with
  // "Traceback", which the loop would class as ordinary log, and the disk rules would then miss
  // it.
  if (starts_with(line, "ERROR:") || starts_with(line, "Fatal Error:") || starts_with(line, "OSError: [Errno") ||
      starts_with(line, "Traceback: OSError: [Errno"))
    return Origin::engine_report;
  for (std::string_view prefix : {"WARNING:", "NOTE:", "*", "DEBUG:", "Traceback", "Exception '", " ", "\t"})
    if (starts_with(line, prefix)) return Origin::engine_log;
  return Origin::foreign;
}

// The text of an engine report without its level prefix and padding.
std::string_view report_text(std::string_view line) {
  // The padding after the level varies in width. "ERROR:   Fatal Error: It appears" loses the 6
  // characters of the level and then three blanks, which leaves "Fatal Error:" at the start, where
  // the lock rule looks for it.
  if (starts_with(line, "ERROR:")) {
    line.remove_prefix(6);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  // The 11 characters include the blank, so "Traceback: OSError: [Errno 28]" becomes "OSError:
  // [Errno 28]" and one disk rule serves both forms.
  if (starts_with(line, "Traceback: ")) line.remove_prefix(11);
  return line;
}

struct Rule {
  Origin origin;
  std::function<bool(std::string_view)> matches;  // given the line (foreign) or the report text
  std::function<std::unique_ptr<BackupError>()> make;
};

// Kind must have a constructor without arguments, as the message-only kinds do. An error that
// carries data would need its own lambda in the table.
template <class Kind>
std::function<std::unique_ptr<BackupError>()> maker() {
  return [] { return std::make_unique<Kind>(); };
}

const std::vector<Rule>& rules() {
  // Built at the first call and reused for every later line. The order of the rows matters: where
  // one line satisfies two of them, parse keeps the kind of the lower row.
  static const std::vector<Rule> table = {
      {Origin::foreign,
       [](std::string_view l) { return starts_with(l, "ssh: connect to host") && contains(l, "Connection refused"); },
       maker<ConnectException>()},
      {Origin::engine_report,
       [](std::string_view t) { return starts_with(t, "OSError: [Errno 28] No space left on device"); },
       maker<DiskFullError>()},
      {Origin::engine_report,
       [](std::string_view t) { return starts_with(t, "OSError: [Errno 122] Disk quota exceeded"); },
       maker<DiskQuotaExceededError>()},
      {Origin::foreign, [](std::string_view l) { return starts_with(l, "ssh: Could not resolve hostname"); },
       maker<UnknownHostException>()},
      {Origin::foreign, [](std::string_view l) { return starts_with(l, "Host key verification failed."); },
       maker<UnknownHostKeyError>()},
      {Origin::foreign, [](std::string_view l) { return contains(l, "Permission denied (publickey)"); },
       maker<PermissionDeniedError>()},
      {Origin::foreign,
       [](std::string_view l) {
         // The two forms get here by different routes. Without the colon after ERROR the line is
         // foreign to origin_of; with it the line is classed as an engine report and is let in by
         // the extra test in parse.
         return starts_with(l, "ERROR unsupported version:") || starts_with(l, "ERROR: unsupported version:");
       },
       maker<UnsuportedVersionError>()},
      {Origin::engine_report,
       [](std::string_view t) {
         // The process check on the markers, and the repository lock that keeps a second
         // session out before it gets that far.
         return starts_with(t, "Fatal Error: It appears that a previous tarnwick session") ||
                starts_with(t, "Repository is locked by file ");
       },
       maker<RepositoryLocked>()},
      {Origin::engine_report,
       [](std::string_view t) {
         // The path stands before the fixed text, as in "Path '/x' couldn't be identified", so
         // this test cannot be tied to the start of the report. The same holds for the next rule.
         return contains(t, "couldn't be identified as being within an existing backup repository");
       },
       maker<RestoreFileNotFound>()},
      {Origin::engine_report, [](std::string_view t) { return contains(t, "was never backed up in this repository"); },
       maker<NeverBackedUp>()},
  };
  return table;
}

}  // namespace

// A line that matches no rule leaves exception_ alone, so an error found early in the run outlives
// the ordinary output after it.
void CaptureException::parse(std::string_view line) {
  // The server side's refusal "ERROR: unsupported version: ..." looks like an engine error
  // line; it is tested as the foreign line it is.
  Origin origin = origin_of(line);
  for (const Rule& rule : rules()) {
    bool matches = false;
    // The version refusal goes to the foreign rules but keeps its engine_report origin, so the
    // engine rules still test it as well, on the text after "ERROR:".
    if (rule.origin == Origin::foreign)
      matches = (origin == Origin::foreign || starts_with(line, "ERROR: unsupported version:")) && rule.matches(line);
    else if (origin == Origin::engine_report)
      matches = rule.matches(report_text(line));
    // The assignment destroys the error stored before, so a pointer taken from exception() must
    // not be used after a later call to parse that finds a match.
    if (matches) exception_ = rule.make();
  }
}

}  // namespace vantrel::core
