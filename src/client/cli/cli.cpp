#include "client/cli/cli.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "client/cli/commands.h"
#include "client/core/atomic_file.h"
#include "client/core/patterns.h"
#include "client/core/properties.h"
#include "client/platform/i18n.h"
#include "client/platform/logging.h"
#include "client/platform/platform.h"
#include "engine/actions/main_run.h"
#include "engine/utils/error.h"

namespace vantrel::cli {

namespace {

using argparse::ParsedArgs;
using argparse::Parser;

constexpr const char* DESCRIPTION =
    "Vantrel manage your computer's backup by linking your computer with a centralized server and "
    "running backups on a given schedule.";

std::string base_name(const char* argv0) {
  std::string name = argv0 ? argv0 : "vantrel";
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool is_windowed(const std::string& prog) { return prog == "vantrelw" || prog == "vantrelw.exe"; }

std::string kind_of(const std::exception& e) {
  // Our own errors have stable kind names ("OSError", ...), which readers of the report rely on.
  if (const auto* own = dynamic_cast<const engine::utils::Error*>(&e)) return own->kind();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

// `--backup`, `--stop` and `--status` are the same as the words; everything after
// `tarnwick` belongs to the engine.
std::vector<std::string> rewrite_arguments(std::vector<std::string> args) {
  for (auto& arg : args) {
    if (arg == "--backup" || arg == "--stop" || arg == "--status") arg = arg.substr(2);
  }
  if (!args.empty() && args[0] == "tarnwick") args.insert(args.begin() + 1, "--");
  return args;
}

}  // namespace

std::unique_ptr<Parser> make_parser(const std::string& prog) {
  auto parser = std::make_unique<Parser>(argparse::ParserConfig{.prog = prog, .description = _(DESCRIPTION)});
  parser->set_translator([](const std::string& text) { return _(text); });
  parser->add_argument({"-v", "--version"}).version(prog + " " + platform::get_vantrel_version())
      .help(_("show program's version number and exit"));
  parser->add_argument({"-d", "--debug"}).flag().help(_("enable debug mode"));
  auto subcommands = parser->add_subcommands({.dest = "command", .required = !is_windowed(prog)});
  for (const Command& command : commands()) {
    Parser& sub = subcommands.add_parser(command.name, {.help = _(command.help)});
    command.add_options(sub);
  }
  Parser& engine = subcommands.add_parser("tarnwick", {.add_help = false});
  engine.add_argument({"args"}).nargs(argparse::Nargs::remainder);
  return parser;
}

namespace {

int run_engine(const std::vector<std::string>& args) {
  try {
    return engine::main_run(args);
  } catch (const std::exception& e) {
    std::cerr << "Traceback: " << kind_of(e) << ": " << e.what() << "\n";
    return 1;
  }
}

std::string current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

// An expected failure: one line on standard error and in the log file at error level;
// status 1.
int fail(const std::string& prog, const std::string& message) {
  log::file_only(log::Level::error, message);
  std::cerr << prog << ": " << message << "\n";
  return 1;
}

int run_client(const std::string& prog, const std::vector<std::string>& raw_args) {
  std::unique_ptr<Parser> parser = make_parser(prog);
  ParsedArgs args;
  try {
    args = parser->parse_args(rewrite_arguments(raw_args));
  } catch (const argparse::ParserExit& e) {
    return argparse::report(e);
  }
  log::configure(platform::get_log_file(), args.get_bool("debug"));

  std::string name = args.is_none("command") ? "ui" : args.get_string("command");
  log::debug(prog + " " + platform::get_vantrel_version() + ": command " + name);
  if (name == "tarnwick") return run_engine(args.get_list("args"));

  Context ctx{prog, current_folder(), &std::cin, &std::cout};
  try {
    for (const Command& command : commands()) {
      if (name == command.name) return command.run(args, ctx);
    }
    std::cerr << prog << ": unknown command " << name << "\n";
    return 2;
  } catch (const Aborted&) {
    std::cout << _("Operation aborted by the user.") << std::endl;
    return 1;
  } catch (const core::InvalidPatternError& e) {
    // A bad pattern or patterns line is the user's to fix: the file, the line, why; no trace.
    return fail(prog, _("invalid pattern") + ": " + e.message());
  } catch (const core::properties::FormatError& e) {
    return fail(prog, e.what());
  } catch (const core::FileError& e) {
    // A file of the client that cannot be read or written (permissions, a full disk):
    // the file, the operation and the system's reason are the whole story.
    return fail(prog, e.what());
  } catch (const std::exception& e) {
    // Anything else is a fault of the program: its trace goes with it.
    std::string trace = "Traceback: " + kind_of(e) + ": " + e.what();
    log::file_only(log::Level::error, e.what(), trace);
    std::cerr << prog << ": " << e.what() << "\n" << trace << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string prog = base_name(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (prog == "tarnwick") return run_engine(args);
  init_language();
  return run_client(prog, args);
}

}  // namespace vantrel::cli
