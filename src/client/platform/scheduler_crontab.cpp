// The crontab back end: the current user's crontab through the system's `crontab` command.
// The crontab is handled as text: lines are split with their line ends kept, the job's lines
// are dropped or one is added, and the rest goes back byte for byte.
#include <time.h>

#include <string_view>
#include <system_error>
#include <utility>

#include "client/platform/platform.h"
#include "client/platform/process.h"
#include "client/platform/scheduler.h"

namespace vantrel::platform {

namespace {

const char BLANKS[] = " \t";

std::string_view trim(std::string_view text, const char* what = BLANKS) {
  const auto first = text.find_first_not_of(what);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(what) - first + 1);
}

// What a failed crontab command said, for the error's text.
std::string failure(const std::string& what, const CommandResult& result, const std::string& said) {
  return what + " exited with status " + std::to_string(result.status) + ": " + std::string(trim(said, " \t\r\n"));
}

// Skips blanks, then one field; returns the rest of `text` after the field.
std::string_view skip_field(std::string_view text, std::string_view& field) {
  auto start = text.find_first_not_of(BLANKS);
  if (start == std::string_view::npos) {
    field = {};
    return {};
  }
  auto end = text.find_first_of(BLANKS, start);
  if (end == std::string_view::npos) end = text.size();
  field = text.substr(start, end - start);
  return text.substr(end);
}

// The command of a job line (its line end removed), or nothing for a blank line, a comment
// or a variable assignment. A job is five time fields or one "@" field, then the command;
// no time field holds a '=', while an assignment has one in its first or second field.
std::optional<std::string_view> job_command(std::string_view line) {
  std::string_view field;
  std::string_view rest = skip_field(line, field);
  if (field.empty() || field.front() == '#') return std::nullopt;
  const int time_fields = field.front() == '@' ? 1 : 5;
  for (int i = 1;; ++i) {
    if (field.empty() || field.find('=') != std::string_view::npos) return std::nullopt;
    if (i == time_fields) break;
    rest = skip_field(rest, field);
  }
  return trim(rest);
}

// The crontab's lines, each with its line end (the last one may lack it).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

bool is_job_line(std::string_view line, const std::string& command) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  auto found = job_command(line);
  return found && *found == command;
}

// The executable as the shell that cron starts reads it: plain paths stay as they are,
// others are single-quoted. `%` is escaped for cron in either form.
std::string shell_word(const std::string& path) {
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+,:@%") == std::string::npos;
  std::string word = plain ? "" : "'";
  for (char c : path) {
    if (c == '\'')
      word += "'\\''";
    else if (c == '%')
      word += "\\%";
    else
      word += c;
  }
  if (!plain) word += "'";
  return word;
}

std::string find_crontab() {
  try {
    return find_program("crontab");
  } catch (const FileNotFoundError&) {
    return "crontab";  // run by name, so that the failure to start it is what gets reported
  }
}

}  // namespace

CrontabScheduler::CrontabScheduler()
    : CrontabScheduler(get_vantrel_exe(), find_crontab(), std::chrono::system_clock::now) {}

CrontabScheduler::CrontabScheduler(std::string exe, std::string crontab_program, Clock clock)
    : crontab_program_(std::move(crontab_program)), clock_(std::move(clock)), command_(shell_word(exe) + " backup") {}

std::string CrontabScheduler::read_crontab() {
  CommandResult result;
  try {
    result = run_command({crontab_program_, "-l"}, {}, ErrorStream::separate);
  } catch (const std::system_error& e) {
    throw SchedulerError(e.what());
  }
  if (result.status == 0) return result.output;
  if (result.errors.find("no crontab for") != std::string::npos) return {};
  throw SchedulerError(failure("crontab -l", result, result.errors + result.output), result.status);
}

void CrontabScheduler::write_crontab(const std::string& text) {
  CommandResult result;
  try {
    result = run_command({crontab_program_, "-"}, text);
  } catch (const std::system_error& e) {
    throw SchedulerError(e.what());
  }
  if (result.status != 0) throw SchedulerError(failure("crontab -", result, result.output), result.status);
}

bool CrontabScheduler::exists() {
  const std::string crontab = read_crontab();
  for (auto line : split_lines(crontab)) {
    if (is_job_line(line, command_)) return true;
  }
  return false;
}

void CrontabScheduler::create_job(const std::optional<Credentials>&) {
  std::string crontab = read_crontab();
  for (auto line : split_lines(crontab)) {
    if (is_job_line(line, command_)) return;
  }
  const std::time_t now = std::chrono::system_clock::to_time_t(clock_());
  std::tm local{};
  localtime_r(&now, &local);
  const int m = local.tm_min % 15;
  if (!crontab.empty() && crontab.back() != '\n') crontab += '\n';
  crontab += std::to_string(m) + "," + std::to_string(m + 15) + "," + std::to_string(m + 30) + "," +
             std::to_string(m + 45) + " * * * * " + command_ + "\n";
  write_crontab(crontab);
}

void CrontabScheduler::remove() {
  const std::string crontab = read_crontab();
  std::string kept;
  bool removed = false;
  for (auto line : split_lines(crontab)) {
    if (is_job_line(line, command_))
      removed = true;
    else
      kept += line;
  }
  if (!removed) return;
  // crontab refuses a last line without its line end.
  if (!kept.empty() && kept.back() != '\n') kept += '\n';
  write_crontab(kept);
}

}  // namespace vantrel::platform
