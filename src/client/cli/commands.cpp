/*
 * Implements the subcommands of the command line and the prompts they use. A static table pairs a
 * name and help text with one function that adds options to a parser and one that runs the command
 * with the parsed arguments and a Context. Each runner builds its own core::Backup, so runners
 * share no state here. Their return values become the exit status of the process. What a runner
 * does not catch, such as Aborted from a refused or empty answer, goes to the caller, which prints
 * it and picks the status.
 */
#include "client/cli/commands.h"

#include <nlohmann/json.hpp>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <sstream>

#include "client/core/controller.h"
#include "client/core/corbisk.h"
#include "client/core/errors.h"
#include "client/core/latest_check.h"
#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "client/platform/platform.h"
#include "ui/app.h"
#include "ui/morvish/component.h"

namespace vantrel::cli {

using argparse::ParsedArgs;
using argparse::Parser;

namespace {

// Help texts stay in English here, because constants are set before a language is chosen;
// `add_force` and the option functions translate them when the parser is built.
constexpr const char* FORCE_BACKUP_HELP = "force execution of a backup even if it's not time to run";
constexpr const char* PATTERN_HELP = "file pattern to be exclude. may contains `*` or `?` wildcard";
// Kept out of the translatable strings and appended to them, in the help of `link` as in its
// prompt.
constexpr const char* EXAMPLE_URL = "https://backup.example.com:8443";

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which the bytes of UTF-8 text are where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void add_force(Parser& p, const char* help) { p.add_argument({"--force"}).flag().help(_(help)); }

// Runs both `include` and `exclude`, which differ only in the flag. The new patterns are added to
// the stored ones, and the set is handed back once after the loop, so a text that makes Pattern
// throw ends the command before set_patterns is reached.
int add_patterns(const ParsedArgs& args, Context& ctx, bool include) {
  core::Backup backup;
  core::Patterns patterns = backup.get_patterns();
  for (const std::string& text : args.get_list("pattern")) {
    core::Pattern pattern(include, text, "");
    // The first Pattern serves to ask whether the text is a wildcard. Wildcards are kept as typed,
    // while a plain path is tied to the current folder: `docs` typed in /home/ann becomes
    // /home/ann/docs.
    if (!pattern.is_wildcard()) pattern = core::Pattern(include, absolute_path(text, ctx.cwd), "");
    patterns.append(pattern);
  }
  backup.set_patterns(patterns.entries());
  return 0;
}

int run_patterns(const ParsedArgs&, Context& ctx) {
  core::Backup().get_patterns().write(*ctx.out);
  return 0;
}

int run_pause(const ParsedArgs& args, Context&) {
  try {
    // The delay is in hours: 24 when no option is given, 0 after --clear.
    core::Backup().pause(static_cast<int>(args.get_int("delay")));
  } catch (const core::BackupError& e) {
    log::info(e.message());
    return 1;
  }
  return 0;
}

// Ctrl-C ends the process by an interrupt, as the default handling does.
void default_interrupt() { std::signal(SIGINT, SIG_DFL); }

// A backup or restore in this process: a client error is logged with its message, anything
// else with its trace; both end with status 1.
template <class Body>
int run_logged(Body body) {
  // The first matching handler wins, so std::exception has to stay last; placed earlier it would
  // take the errors that need only a message and log them with a trace.
  try {
    body();
  } catch (const core::BackupError& e) {
    log::info(e.message());
    return 1;
  } catch (const core::UserInterrupt& e) {
    log::info(e.what());
    return 1;
  } catch (const std::exception& e) {
    log::exception("unexpected error during backup", e);
    return 1;
  }
  return 0;
}

int run_start(const ParsedArgs& args, Context&) {
  default_interrupt();
  // Nothing is caught here, unlike in `run_backup`: an error goes on to the handlers around the
  // command call.
  core::Backup().start("backup", args.get_bool("force"));
  return 0;
}

// The version check and the overdue check have their own handlers, so a server that cannot be
// reached or a status that cannot be read does not keep the backup from running. Only `run_logged`
// decides the exit status.
int run_backup(const ParsedArgs& args, Context&) {
  default_interrupt();
  try {
    core::LatestCheck check(core::Backup().get_settings().latest_version_url());
    if (!check.is_latest()) {
      std::string text = "new version %s available";
      text.replace(text.find("%s"), 2, check.latest_seen());
      log::info(text);
    }
  } catch (const std::exception& e) {
    log::debug(std::string("latest version: ") + e.what());
    log::info("fail to check for latest version");
  }
  if (!args.get_bool("force")) {
    // The scheduled run: say so when backups have not succeeded for too long.
    try {
      core::Backup backup;
      if (auto since = core::overdue_since(backup.get_settings(), backup.get_status()))
        log::warning("backup is overdue since " + since->text());
    } catch (const std::exception& e) {
      log::debug(std::string("overdue check: ") + e.what());
    }
  }
  // On a terminal, the engine's progress as one line kept up to date, never wider than the
  // terminal (a wrapped line could not be redrawn in place).
  core::Backup::ProgressListener on_progress;
  // Shared by reference between the listener, which sets it, and the handler around the backup,
  // which reads it. It is true while the cursor stands at the end of an unfinished progress line.
  bool line_open = false;
  // With redirected output the listener stays unset, so no carriage returns or escape sequences
  // from it end up in a file or pipe.
  if (::isatty(STDOUT_FILENO) == 1) {
    on_progress = [&line_open](const std::string& text, bool last) {
      winsize size{};
      // A reported width of 0 or 1 is replaced by 80 as well: `columns - 1` is unsigned, so 0
      // would wrap to a huge limit and 1 would leave no room for text.
      const std::size_t columns = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : 80;
      std::string line = _("Progress: ") + text;
      std::size_t shown = 0, end = 0;  // code points and bytes that fit in columns - 1
      // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so a cut never
      // splits a character. An "é", bytes C3 A9, moves `end` by 2 and `shown` by 1. With 80
      // columns at most 79 characters are kept, which leaves the last column free.
      for (; end < line.size() && shown < columns - 1; ++shown) {
        ++end;
        while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
      }
      line.resize(end);
      // The carriage return goes back to the start of the line, and the escape sequence clears
      // what a longer earlier text left to the right.
      std::cout << "\r" << line << "\033[K";
      if (last) std::cout << "\n";
      // Without a newline the text could stay in the buffer, so it is flushed at each update.
      std::cout.flush();
      line_open = !last;
    };
  }
  return run_logged([&] {
    try {
      core::Backup().backup(args.get_bool("force"), on_progress);
    } catch (...) {
      // A run that ended early leaves its last count standing, above the message of why.
      if (line_open) std::cout << std::endl;
      // Passed on to `run_logged`, which logs the reason and returns 1; swallowed here, a failed
      // backup would end with status 0.
      throw;
    }
  });
}

int run_restore(const ParsedArgs& args, Context& ctx) {
  default_interrupt();
  core::Backup backup;
  // --force skips this general question only. The question for each stored pattern further down is
  // still asked when no pattern is given.
  if (!args.get_bool("force") &&
      !ask_yes_no(ctx, _("Are you sure you want to proceed with the restore operation? Please note that this will "
                         "override your current data. (Yes/No): ")))
    throw Aborted();
  std::vector<core::Pattern> chosen;
  const std::vector<std::string> given = args.get_list("pattern");
  if (given.empty()) {
    // Without patterns on the command line, the candidates are the stored includes that name a
    // plain path. Excludes and wildcards are passed over, and each candidate needs its own yes.
    for (const core::Pattern& pattern : backup.get_patterns()) {
      if (!pattern.include() || pattern.is_wildcard()) continue;
      std::string question = _("Do you want to restore %s (Yes/No): ");
      // The place of %s is looked up in the translated text, as it may move with the language; a
      // translation has to keep it, since replacing at a position not found throws.
      question.replace(question.find("%s"), 2, pattern.pattern());
      if (ask_yes_no(ctx, question)) chosen.push_back(pattern);
    }
  } else {
    // Paths given by hand are taken as includes without a question, and are not compared with the
    // stored patterns here.
    for (const std::string& text : given) chosen.emplace_back(true, absolute_path(text, ctx.cwd));
  }
  // Reached when every question was answered with no, or when no stored pattern qualified; restore
  // is not called with an empty list.
  if (chosen.empty()) throw Aborted();
  // Stays empty when --restore-time is absent, so that restore can tell "no time given" from any
  // text the user typed.
  std::optional<std::string> time;
  if (!args.is_none("restore_time")) time = args.get_string("restore_time");
  return run_logged([&] { backup.restore(time, chosen); });
}

int run_versions(const ParsedArgs& args, Context& ctx) {
  const std::string path = absolute_path(args.get_string("path"), ctx.cwd);
  std::vector<core::FileVersion> versions;
  std::ostream& out = *ctx.out;
  try {
    versions = core::Backup().versions(path);
  } catch (const core::BackupError& e) {
    // A question asked at the prompt: the answer goes to its output, not only to the log.
    log::info(e.message());
    out << e.message() << std::endl;
    return 1;
  }
  // One line for each version: time, change and, only where it is known, the size.
  for (const auto& v : versions) {
    out << v.time << " " << v.change;
    if (v.size) out << " " << *v.size;
    out << "\n";
  }
  out << std::flush;
  return 0;
}

int run_stop(const ParsedArgs& args, Context& ctx) {
  try {
    core::Backup().stop();
  } catch (const core::NotRunningError&) {
    *ctx.out << _("backup not running") << std::endl;
    // Status 5 lets a script tell "nothing to stop" from success. With --force the message is
    // still printed but the status is 0.
    return args.get_bool("force") ? 0 : 5;
  }
  return 0;
}

std::string padded(const std::string& label) {
  std::string text = label;
  // Padded by characters, not bytes, so translated labels line up too.
  size_t chars = 0;
  // Continuation bytes of UTF-8 are not counted, so a label with an accented letter gets the same
  // width as one without.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  // "Details:" has 8 characters and gets 16 spaces. The test also guards the unsigned subtraction:
  // a label of 24 or more characters is returned unchanged.
  if (chars < 24) text.append(24 - chars, ' ');
  return text;
}

int run_status(const ParsedArgs& args, Context& ctx) {
  core::Backup backup;
  // The optional is kept beside `status` because the JSON output needs to know whether the file
  // could be read, while the text output prints whatever get_status gives.
  const std::optional<core::Status> readable = backup.get_status_if_readable();
  const core::Status status = readable ? *readable : backup.get_status();
  core::Settings settings = backup.get_settings();
  bool connected = false;
  try {
    // Returning without an exception is what counts as connected. The two failures caught below
    // are logged and leave `connected` false, so the rest of the status is still shown.
    backup.test_server();
    connected = true;
  } catch (const core::BackupError& e) {
    log::debug(std::string("connectivity test: ") + e.message());
  } catch (const platform::FileNotFoundError& e) {
    log::warning(std::string("connectivity test: program not found: ") + e.what());
  }
  const std::optional<core::Datetime> overdue = core::overdue_since(settings, status);
  std::ostream& out = *ctx.out;
  if (args.get_bool("json")) {
    // Values of a status file that cannot be read are unknown: null, as absent ones are.
    const auto text = [&](const std::string& value) {
      // An empty string becomes null too, so a reader of the JSON has one form of "unknown" to
      // test for.
      return readable && !value.empty() ? nlohmann::json(value) : nlohmann::json(nullptr);
    };
    const auto time = [&](const std::optional<core::Datetime>& t) {
      return readable && t ? nlohmann::json(t->iso_text()) : nlohmann::json(nullptr);
    };
    // Comes from the settings, not from the status file, so it is reported even when that file
    // cannot be read.
    const auto pause = settings.pause_until();
    // ordered_json keeps the keys in the order written here; the plain json type would sort them
    // by name.
    nlohmann::ordered_json json = {
        {"remotehost", settings.remotehost().empty() ? nlohmann::json(nullptr) : nlohmann::json(settings.remotehost())},
        {"connected", connected},
        {"lastresult", text(status.lastresult())},
        {"lastdate", time(status.lastdate())},
        {"lastsuccess", time(status.lastsuccess())},
        {"details", text(status.details())},
        {"pause_until", pause ? nlohmann::json(pause->iso_text()) : nlohmann::json(nullptr)},
        {"overdue", overdue.has_value()},
        {"action", text(status.action())},
    };
    // Names and details may hold any bytes: invalid UTF-8 is replaced, never an error.
    out << json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 0;
  }
  // The output for people shows a missing time as a translated "Never", where the JSON has null.
  auto time_text = [](const std::optional<core::Datetime>& t) { return t ? t->text() : _("Never"); };
  out << padded(_("Remote server:")) << settings.remotehost() << "\n";
  out << padded(_("Connectivity status:")) << (connected ? _("Connected") : _("Not connected")) << "\n";
  out << padded(_("Last successful backup:")) << time_text(status.lastsuccess()) << "\n";
  out << padded(_("Last backup date:")) << time_text(status.lastdate()) << "\n";
  out << padded(_("Last backup status:")) << status.lastresult() << "\n";
  out << padded(_("Details:")) << status.details() << "\n";
  // The pause and overdue lines appear only when they apply, unlike the lines above, which are
  // printed even with an empty value.
  if (auto until = settings.pause_until()) out << padded(_("Paused until:")) << until->text() << "\n";
  if (overdue) out << padded(_("Overdue:")) << _("since") << " " << overdue->text() << "\n";
  out << std::flush;
  return 0;
}

// Reads one line after `prompt`; with `secret` and a terminal on standard input the answer
// is not echoed. An empty answer or the end of the input aborts.
std::string ask_line(Context& ctx, const std::string& prompt, bool secret = false) {
  *ctx.out << prompt << std::flush;
  termios saved{};
  // Echo is a setting of the real terminal, so it is touched only when the answer is read from
  // std::cin and that is a terminal. tcgetattr comes last and must succeed, or `saved` would hold
  // nothing that could be put back.
  const bool hide = secret && ctx.in == &std::cin && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hide) {
    termios quiet = saved;
    // Only echo is switched off; line editing such as backspace keeps working.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string answer;
  const bool got = static_cast<bool>(std::getline(*ctx.in, answer));
  // Echo is restored before the throw below can leave the function, or the terminal would stay
  // silent after an abort. The newline stands in for the one the user typed unseen.
  if (hide) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    *ctx.out << std::endl;
  }
  // std::getline removes the line feed only, so a line ended by CR LF still carries the carriage
  // return. Removing it before the next test makes a bare CR LF count as empty.
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  // A last line without a newline is still accepted: std::getline fails only when it could read
  // nothing at all.
  if (!got || answer.empty()) throw Aborted();
  return answer;
}

std::string option_or_ask(const ParsedArgs& args, const char* dest, Context& ctx, const std::string& prompt,
                          bool secret = false) {
  // An option given as an empty string is treated like one not given and leads to the prompt.
  if (!args.is_none(dest) && !args.get_string(dest).empty()) return args.get_string(dest);
  return ask_line(ctx, prompt, secret);
}

// Links, asking whether to replace a repository of the same name; answers the exit status.
int link_with_question(const core::Backup& backup, Context& ctx, const std::string& url, const std::string& username,
                       const std::string& password, const std::string& name, bool force) {
  // The second, forced link runs inside a handler, and handlers beside it would not catch what it
  // throws. The outer try is there so that both attempts get the same error messages and statuses.
  try {
    try {
      backup.link(url, username, password, name, force);
    } catch (const core::RepositoryNameExistsError& e) {
      *ctx.out << e.message() << std::endl;
      // Declining, or the end of the input, leaves the repository on the server as it was and
      // returns 4.
      if (!ask_yes_no(ctx, _("Do you want to replace the existing repository ?") + " ")) return 4;
      backup.link(url, username, password, name, true);
    }
  } catch (const core::InvalidRepositoryName& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  } catch (const core::HttpBadAnswer& e) {
    // Not a client error, but no fault of ours either: the server said something unexpected.
    log::file_only(log::Level::error, std::string("link: ") + e.what());
    std::cerr << _("the server's answer is not what a Vantrel server sends") << ": " << e.what() << std::endl;
    return 1;
  } catch (const core::BackupError& e) {
    // The log gets the kind of the error with its message; the user sees the message alone.
    log::file_only(log::Level::info, std::string(e.kind()) + ": " + e.message());
    *ctx.out << e.message() << std::endl;
    return 6;
  }
  *ctx.out << _("Linked successfully") << std::endl;
  return 0;
}

int run_link(const ParsedArgs& args, Context& ctx) {
  core::Backup backup;
  const bool force = args.get_bool("force");
  // Tested before any question, so nobody types a password only to be refused. --force goes past
  // this test and is also handed to link.
  if (backup.is_linked() && !force) {
    *ctx.out << _("vantrel is already linked, execute `vantrel unlink`") << std::endl;
    return 2;
  }
  const std::string url = option_or_ask(args, "remoteurl", ctx, _("remote url (e.g.: ") + EXAMPLE_URL + "): ");
  // The Basic credentials of a plain http:// address cross the network readable by anyone.
  if (core::http::scheme_of(url) == "http")
    std::cerr << _("warning: the address uses http://, so your password is sent unencrypted; use https:// "
                   "when the server offers it")
              << std::endl;
  const std::string username = option_or_ask(args, "username", ctx, _("username: "));
  const std::string password = option_or_ask(args, "password", ctx, _("password or access token: "), true);
  const std::string name =
      args.is_none("name") ? platform::get_default_repository_name() : args.get_string("name");
  // Any status other than 0 returns here, so a job is scheduled only after the link was made.
  if (int status = link_with_question(backup, ctx, url, username, password, name, force); status != 0) return status;
  // The link stands by now, so a failure to schedule is logged and explained but does not change
  // the exit status of 0.
  try {
    backup.schedule_job();
  } catch (const std::exception& e) {
    log::error(std::string("cannot schedule the backup job: ") + e.what());
    *ctx.out << _("A problem prevent the automatic scheduling of backup jobs. As a result, your backup tasks cannot "
                  "be executed as planned.")
             << std::endl;
  }
  return 0;
}

int run_schedule(const ParsedArgs& args, Context& ctx) {
  try {
    core::Backup backup;
    core::Settings settings = backup.get_settings();
    settings.set_schedule(static_cast<int>(args.get_int("schedule")));
    // Saved before the job is created: if schedule_job throws, the command returns 7 but the
    // chosen interval stays in the settings.
    settings.save();
    std::optional<platform::Credentials> credentials;
    // IS_WINDOWS is tested first because the two options are added to the parser only there;
    // elsewhere they must not be looked up. One non-empty value is enough, and the absent one is
    // passed as an empty string.
    if (platform::IS_WINDOWS && ((!args.is_none("username") && !args.get_string("username").empty()) ||
                                 (!args.is_none("password") && !args.get_string("password").empty())))
      credentials = platform::Credentials{args.is_none("username") ? "" : args.get_string("username"),
                                          args.is_none("password") ? "" : args.get_string("password")};
    backup.schedule_job(credentials);
  } catch (const std::exception& e) {
    log::file_only(log::Level::error, std::string("schedule failed: ") + e.what());
    *ctx.out << e.what() << std::endl;
    return 7;
  }
  return 0;
}

int run_unlink(const ParsedArgs&, Context&) {
  core::Backup().unlink();
  return 0;
}

// The windows: a missing display, template or theme file is one line naming it.
int run_ui(const ParsedArgs&, Context& ctx) {
  core::Backup backup;
  try {
    return ui::run_ui(backup);
  } catch (const ui::ResourceError& e) {
    log::file_only(log::Level::error, e.what());
    std::cerr << ctx.prog << ": " << e.what() << "\n";
  } catch (const morvish::TkError& e) {
    log::file_only(log::Level::error, e.what());
    std::cerr << ctx.prog << ": " << _("cannot open the window") << ": " << e.what() << "\n";
  } catch (const morvish::TemplateError& e) {
    log::file_only(log::Level::error, e.what());
    std::cerr << ctx.prog << ": " << e.what() << "\n";
  }
  // Each handler above ends up here; a window that opened returns the status of ui::run_ui
  // instead.
  return 1;
}

}  // namespace

// The table is built at the first call and kept for the life of the process. A row holds the name,
// the help text, the function that adds options and the runner. The help texts are stored
// untranslated and looked up by `make_parser`, so the language has to be set before the parser is
// made, not before this call.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"start", "start a backup in background mode",
       [](Parser& p) { add_force(p, FORCE_BACKUP_HELP); }, run_start},
      {"backup", "start a backup in foreground mode",
       [](Parser& p) { add_force(p, FORCE_BACKUP_HELP); }, run_backup},
      {"exclude", "exclude files to be backup",
       [](Parser& p) { p.add_argument({"pattern"}).nargs(argparse::Nargs::one_or_more).help(_(PATTERN_HELP)); },
       [](const ParsedArgs& a, Context& c) { return add_patterns(a, c, false); }},
      {"include", "include files to be backup",
       [](Parser& p) { p.add_argument({"pattern"}).nargs(argparse::Nargs::one_or_more).help(_(PATTERN_HELP)); },
       [](const ParsedArgs& a, Context& c) { return add_patterns(a, c, true); }},
      {"link", "link this vantrel backup with a vantrel server",
       [](Parser& p) {
         p.add_argument({"-r", "--remoteurl"}).help(_("URL to the remote vantrel server. e.g.: ") + EXAMPLE_URL);
         p.add_argument({"-u", "--username"}).help(_("user name to be used for authentication"));
         p.add_argument({"-p", "--password"})
             .help(_("password or access token to use for authentication. Will prompt if not provided"));
         p.add_argument({"-n", "--name"}).help(_("repository name to be used"));
         add_force(p, "link to remote server even if the repository name already exists");
       },
       run_link},
      {"patterns", "list the includes / excludes patterns", [](Parser&) {}, run_patterns},
      {"restore", "restore data from backup",
       [](Parser& p) {
         // Read back by `run_restore` as "restore_time", the option name with its inner hyphen
         // turned into an underscore.
         p.add_argument({"--restore-time"})
             .help(_("Date time to be restored. Could be 'now' to retore the latest backup. Could be an epoch "
                     "value like '1682367069'. Could be an ISO date format like '2023-02-24T04:11:09-04:00'. "
                     "Could be an interval like '3D' for 3 days ago."));
         add_force(p, "force execution of restore operation without confirmation from user");
         // May be left out: an empty list makes `run_restore` ask about the stored patterns one by
         // one.
         p.add_argument({"pattern"}).nargs(argparse::Nargs::zero_or_more).help(_("files and folders to be restore"));
       },
       run_restore},
      {"versions", "list every version of a file or folder kept on the server",
       [](Parser& p) { p.add_argument({"path"}).help(_("the file or folder on this computer")); }, run_versions},
      {"stop", "stop the backup",
       [](Parser& p) { add_force(p, "doesn't fail if the backup is not running"); }, run_stop},
      {"schedule", "create required schedule task in crontab or Windows Task Scheduler",
       [](Parser& p) {
         // The three interval options write to the same destination, and this default applies when
         // none is given. The values are stored as std::int64_t and read with get_int, hence the
         // explicit type.
         p.set_default("schedule", std::int64_t{core::Settings::DAILY});
         p.add_argument({"--hourly"}).store_const(std::int64_t{core::Settings::HOURLY}).dest("schedule")
             .help(_("schedule backup to run hourly"));
         p.add_argument({"--daily"}).store_const(std::int64_t{core::Settings::DAILY}).dest("schedule")
             .help(_("schedule backup to run daily"));
         p.add_argument({"--weekly"}).store_const(std::int64_t{core::Settings::WEEKLY}).dest("schedule")
             .help(_("schedule backup to run weekly"));
         if (platform::IS_WINDOWS) {
           p.add_argument({"-u", "--username"}).help(_("username required to run task when user is logged out"));
           p.add_argument({"-p", "--password"}).help(_("password required to run task when user is logged out"));
         }
       },
       run_schedule},
      {"status", "return the current vantrel status",
       [](Parser& p) {
         p.add_argument({"--json"}).flag().help(_("print the status as one JSON object"));
       },
       run_status},
      {"unlink", "unlink this vantrel client from server", [](Parser&) {}, run_unlink},
      {"pause",
       "temporarily delay the execution of the backup for the given amount of hours. Default 24 hours.",
       [](Parser& p) {
         // This -d belongs to `pause`; before the subcommand name, -d is the debug flag. --clear
         // writes 0 to the same destination, so `run_pause` needs no separate case for it.
         p.add_argument({"-d", "--delay"}).integer().default_value(std::int64_t{24}).help(_("number of hours"));
         p.add_argument({"-c", "--clear"}).store_const(std::int64_t{0}).dest("delay")
             .help(_("clear previously set delay"));
       },
       run_pause},
      {"ui", "open graphical user interface (default when calling vantrelw)", [](Parser&) {}, run_ui},
  };
  return table;
}

// Works on the text alone: the path need not exist and symbolic links are not resolved. "../b/./c"
// in /home/a is joined to /home/a/../b/./c and gives /home/b/c. An empty path gives the folder
// itself.
std::string absolute_path(const std::string& path, const std::string& cwd) {
  std::string joined = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  std::istringstream in(joined);
  for (std::string part; std::getline(in, part, '/');) {
    // Leading, doubled and trailing slashes produce empty parts, which are dropped here together
    // with ".".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to remove stays at the root, so /../x gives /x.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  for (const auto& part : parts) result += "/" + part;
  // With all parts dropped or cancelled the loop adds nothing, and the path is the root.
  return result.empty() ? "/" : result;
}

bool ask_yes_no(Context& ctx, const std::string& question) {
  *ctx.out << question << std::flush;
  std::string answer;
  // The end of the input counts as no, so a script without answers never confirms a restore or a
  // replacement.
  if (!std::getline(*ctx.in, answer)) return false;
  answer = lower(answer);
  // Only the translated "yes" and "y" confirm; an empty line or any other text means no. Both
  // sides are lowered because a translation may be written with a capital.
  return answer == lower(_("yes")) || answer == lower(_("y"));
}

}  // namespace vantrel::cli
