#include "client/cli/commands.h"

#include <iostream>
#include <sstream>

#include "client/core/controller.h"
#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "client/platform/platform.h"

namespace vantrel::cli {

using argparse::ParsedArgs;
using argparse::Parser;

namespace {

constexpr const char* FORCE_BACKUP_HELP = "force execution of a backup even if it's not time to run";
constexpr const char* PATTERN_HELP = "file pattern to be exclude. may contains `*` or `?` wildcard";
constexpr const char* EXAMPLE_URL = "https://backup.example.com:8443";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The commands whose controller steps do not exist yet: parsed completely, then refused.
int not_available(const char* name) {
  std::ostringstream text;
  text << "the `" << name << "` command is not available in this version yet";
  std::cerr << text.str() << "\n";
  log::file_only(log::Level::error, text.str());
  return 1;
}

std::function<int(const ParsedArgs&, Context&)> pending(const char* name) {
  return [name](const ParsedArgs&, Context&) { return not_available(name); };
}

void add_force(Parser& p, const char* help) { p.add_argument({"--force"}).flag().help(_(help)); }

int add_patterns(const ParsedArgs& args, Context& ctx, bool include) {
  core::Backup backup;
  core::Patterns patterns = backup.get_patterns();
  for (const std::string& text : args.get_list("pattern")) {
    core::Pattern pattern(include, text, "");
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
  core::Backup().pause(static_cast<int>(args.get_int("delay")));
  return 0;
}

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"start", "start a backup in background mode",
       [](Parser& p) { add_force(p, FORCE_BACKUP_HELP); }, pending("start")},
      {"backup", "start a backup in foreground mode",
       [](Parser& p) { add_force(p, FORCE_BACKUP_HELP); }, pending("backup")},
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
       pending("link")},
      {"patterns", "list the includes / excludes patterns", [](Parser&) {}, run_patterns},
      {"restore", "restore data from backup",
       [](Parser& p) {
         p.add_argument({"--restore-time"})
             .help(_("Date time to be restored. Could be 'now' to retore the latest backup. Could be an epoch "
                     "value like '1682367069'. Could be an ISO date format like '2023-02-24T04:11:09-04:00'. "
                     "Could be an interval like '3D' for 3 days ago."));
         add_force(p, "force execution of restore operation without confirmation from user");
         p.add_argument({"pattern"}).nargs(argparse::Nargs::zero_or_more).help(_("files and folders to be restore"));
       },
       pending("restore")},
      {"stop", "stop the backup",
       [](Parser& p) { add_force(p, "doesn't fail if the backup is not running"); }, pending("stop")},
      {"schedule", "create required schedule task in crontab or Windows Task Scheduler",
       [](Parser& p) {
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
       pending("schedule")},
      {"status", "return the current vantrel status", [](Parser&) {}, pending("status")},
      {"unlink", "unlink this vantrel client from server", [](Parser&) {}, pending("unlink")},
      {"pause",
       "temporarily delay the execution of the backup for the given amount of hours. Default 24 hours.",
       [](Parser& p) {
         p.add_argument({"-d", "--delay"}).integer().default_value(std::int64_t{24}).help(_("number of hours"));
         p.add_argument({"-c", "--clear"}).store_const(std::int64_t{0}).dest("delay")
             .help(_("clear previously set delay"));
       },
       run_pause},
      {"ui", "open graphical user interface (default when calling vantrelw)", [](Parser&) {}, pending("ui")},
  };
  return table;
}

std::string absolute_path(const std::string& path, const std::string& cwd) {
  std::string joined = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::vector<std::string> parts;
  std::istringstream in(joined);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  for (const auto& part : parts) result += "/" + part;
  return result.empty() ? "/" : result;
}

bool ask_yes_no(Context& ctx, const std::string& question) {
  *ctx.out << question << std::flush;
  std::string answer;
  if (!std::getline(*ctx.in, answer)) return false;
  answer = lower(answer);
  return answer == lower(_("yes")) || answer == lower(_("y"));
}

}  // namespace vantrel::cli
