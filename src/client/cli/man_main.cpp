// Writes the manual pages vantrel.1 and tarnwick.1 into the folder given as the only
// argument, from the parsers behind `vantrel --help` and `vantrel tarnwick --help`.
#include <fstream>
#include <iostream>

#include "client/cli/cli.h"
#include "client/cli/man_page.h"
#include "client/platform/platform.h"
#include "engine/actions/arguments.h"
#include "engine/actions/plugins.h"
#include "engine/core/globals.h"

namespace {

using vantrel::cli::ManPageInfo;
using vantrel::cli::ManSection;

// Supplies what the parser's help cannot: the title data and the hand-written sections.
// render_man_page puts source and manual in the .TH line and summary after the name under NAME,
// then appends the extra sections in this order, after COMMANDS.
ManPageInfo client_page() {
  ManPageInfo info{.name = "vantrel",
                   .section = 1,
                   .summary = "backup client linking this computer with a backup server",
                   .source = "vantrel " + vantrel::platform::get_vantrel_version(),
                   .manual = "User Commands",
                   .extra = {}};
  // Each entry is a title and its paragraphs. write_paragraphs splits a paragraph at its first
  // tab: "5\tstop: no backup is running" becomes the bold term 5 with the rest as its text, while
  // a paragraph without a tab is plain prose. Adjacent literals join, so only a comma ends a
  // paragraph; dropping one merges two rows. Titles are written in capitals here because
  // render_man_page upper-cases only the parser's own section titles.
  info.extra = {
      {"BACKUP AND RESTORE",
       {"backup runs when a backup is due: no pause in force, and no success yet or more than 98 % of the "
        "schedule (in hours) since the last one; --force runs it anyway and ends a pause. Each root of the "
        "patterns (/, or each drive on Windows) is one run of the engine over SSH into "
        "vantrel@HOST::REPOSITORY, with the key id_rsa and the server identity in known_hosts of the "
        "configuration folder. start runs the same backup as a detached process.",
        "restore puts each given path, or each include pattern the user confirms, back as it was at "
        "--restore-time (now, seconds since the epoch, an ISO date, or an interval such as 3D), "
        "overwriting what is there.",
        "While a backup or restore runs, status.properties says RUNNING with its process id and is "
        "rewritten every 5 seconds; at the end it says SUCCESS or FAILURE with the reason. stop ends the "
        "run (its ssh connection first) and records INTERRUPT; the next backup rolls the unfinished "
        "session back. status shows the server, whether it answers, the last success, the last run's "
        "time, state and details, and any pause; a run whose process is gone shows INTERRUPT, one whose "
        "status is over 10 seconds old STALE."}},
      {"EXIT STATUS",
       {"0\tsuccess; also --help, --version and stop --force when no backup runs",
        "1\tthe command failed (the reason is printed on standard error), or the user aborted a prompt",
        "2\ta command-line syntax error, or link refused because the computer is already linked",
        "4\tlink: the repository name exists on the server and was not replaced",
        "5\tstop: no backup is running", "6\tlink failed with a client error", "7\tschedule failed",
        "tarnwick\tthe engine's own exit status"}},
      {"FILES",
       {"vantrel.properties\tsettings, in the configuration folder: $VANTREL_CONFIG_HOME, else "
        "$XDG_CONFIG_HOME/vantrel or ~/.config/vantrel, and /etc/vantrel for root",
        "patterns\tthe include (+) and exclude (-) patterns, one a line, UTF-8, in the configuration folder",
        "status.properties\tthe state of the last backup or restore, in the data folder: $VANTREL_DATA_HOME, "
        "else $XDG_DATA_HOME/vantrel or ~/.local/share/vantrel, and /var/lib/vantrel for root",
        "vantrel.log\tthe log, in the data folder (/var/log for root), rotated at 5 MiB with 5 copies",
        "A symbolic link in place of vantrel.properties, status.properties or patterns is kept: saves "
        "replace the file it points to."}},
      {"ENVIRONMENT",
       {"VANTREL_CONFIG_HOME, VANTREL_DATA_HOME\tthe configuration and data folders",
        "VANTREL_SSH, VANTREL_SSH_KEYGEN\tthe ssh and ssh-keygen programs to use",
        "VANTREL_ACCEPT_HOST_KEY\ttrue, True or 1: accept a server identity that is not in known_hosts",
        "VANTREL_CHECK_LATEST_VERSION\tanything but true, True or 1 turns the latest-version check off",
        "LANGUAGE, LC_ALL, LC_MESSAGES, LANG\tthe language of the messages"}},
      {"SEE ALSO", {"tarnwick(1)"}},
  };
  return info;
}

// The counterpart of client_page for the engine, with its own version as source. The two pages
// name each other under SEE ALSO, so renaming one page means changing the other's entry as well.
ManPageInfo engine_page() {
  ManPageInfo info{.name = "tarnwick",
                   .section = 1,
                   .summary = "reverse-incremental backup engine of vantrel",
                   .source = "tarnwick " + vantrel::engine::engine_version(),
                   .manual = "User Commands",
                   .extra = {}};
  // This text is plain, not roff: roff_escape turns each backslash into "\e" and each hyphen into
  // "\-", so font or macro requests written here would be printed literally. Nothing ties these
  // statements to the engine's code, so a change to its exit codes or variables has to be repeated
  // here by hand.
  info.extra = {
      {"INVOCATION",
       {"The engine is built into the vantrel executable: run it as vantrel tarnwick ARGS, or through the "
        "tarnwick link beside vantrel. Without an action word, with no --new, --help or action among the "
        "arguments, the deprecated interface of API level 200 is used: options, at most one action flag and "
        "the locations."}},
      {"REMOTE OPERATION",
       {"A location written [[USER@]SERVER::]PATH is reached through a remote shell: the engine runs the "
        "remote schema (--remote-schema, by default an ssh command) and starts a copy of itself on the "
        "server in server mode. Under the default schema tarnwick must be installed in the PATH on the "
        "remote system, and nothing else may be printed (for example by a login shell) when the command "
        "runs: tarnwick --version there must print only tarnwick and its version. The remote version must "
        "not be too different from the local one."}},
      {"DUPLICATE TIMESTAMPS",
       {"A repository whose metadata holds two files with the same time (for example after a clock was set "
        "back) is refused with a fatal error, since files on or before that time may not be recoverable. "
        "With --allow-duplicate-timestamps the check only warns, so that the repository can be cleaned up, "
        "for example by removing the increments up to that time with the remove increments action."}},
      {"EXIT STATUS",
       {"The exit status is the OR of the return-code bits of the action's steps: 0 success, 1 error, "
        "2 warning, 4 file error, 8 file warning. --help and --version end with 0, a usage error with 2, a "
        "fatal error with 1."}},
      {"ENVIRONMENT",
       {"TARNWICK_VERBOSITY\tthe default of --verbosity", "TARNWICK_DEBUG\tthe address (addr, addr:port or :port) the remote debugger of the server action's "
        "--debug option listens on; 127.0.0.1 and port 4444 by default"}},
      {"SEE ALSO", {"vantrel(1)"}},
  };
  return info;
}

// Replaces the file at path with content and returns whether that worked, reporting a failure on
// standard error. One check at the end is enough, since a failed open leaves the stream in a
// failed state that the later calls do not clear.
bool write(const std::string& path, const std::string& content) {
  // Binary mode keeps each "\n" as a single byte on platforms where text mode would translate it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing before the test flushes the buffer, so an error that shows only then, such as a full
  // disk, is still seen. Left to the destructor, it would be lost.
  out.close();
  if (!out) std::cerr << "cannot write " << path << "\n";
  // The stream's conversion to bool is explicit, so a return statement needs the cast.
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  // argc can be 0, in which case argv[0] is null and must not be printed; the fixed name stands
  // in. Wrong usage ends with 2, which keeps it apart from the 1 of a failed write.
  if (argc != 2) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "vantrel_man") << " OUTPUT_FOLDER\n";
    return 2;
  }
  // The folder has to exist already, because opening an output stream creates the file but no
  // directories.
  const std::string folder = argv[1];
  const auto client = vantrel::cli::make_parser("vantrel");
  // Both parsers are built before any output file is opened, so an exception thrown up to here
  // leaves existing pages untouched.
  const auto engine = vantrel::engine::get_parser_new(
      std::string(vantrel::engine::ENGINE_PROG) + " " + vantrel::engine::engine_version(),
      vantrel::engine::get_discovered_plugins());
  // Each page is rendered in full before write opens its file. The && stops at the first failure:
  // if vantrel.1 cannot be written, tarnwick.1 is neither rendered nor touched, while a failure of
  // the second leaves the first in place. The pages are rendered one after the other, which
  // matters because read_help changes COLUMNS in the process environment while it formats.
  const bool ok = write(folder + "/vantrel.1", vantrel::cli::render_man_page(*client, client_page())) &&
                  write(folder + "/tarnwick.1", vantrel::cli::render_man_page(engine, engine_page()));
  return ok ? 0 : 1;
}
