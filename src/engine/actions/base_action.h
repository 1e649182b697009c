#pragma once
// BaseAction: what every engine action shares.
//
// An action is described by its name (the word on the command line), its security class
// for request vetting ("backup", "restore", "server", "validate", or none), the option
// groups its sub-command takes and its description. Its own options and locations are
// added by add_own_arguments.
//
// main_run creates one action per process from the parsed options and runs its steps in
// order: pre_check → connect → check → setup → run, each answering return-code bits
// (globals.h); the first step whose bits have RET_CODE_ERR ends the sequence. Once connect
// has returned, cleanup runs on every way out, errors included. An action's own step calls
// the base step first and stops with its result when that has the error bit.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/actions/arguments.h"
#include "engine/core/globals.h"
#include "engine/fs/owner_maps.h"
#include "engine/utils/argparse.h"

namespace vantrel::engine {

class RPath;  // a connected path record
class Connection;
namespace repo {
class Location;
}

// The connection that owns rp's files (the local one for a local path).
Connection& connection_of(const RPath& rp);

// Value name of a location in help texts.
inline constexpr const char* LOCATION_METAVAR = "[[USER@]SERVER::]PATH";

struct ActionSpec {
  std::string name;
  std::optional<std::string> security;  // none: the action may not take locations
  std::vector<OptionGroup> parent_parsers;
  std::string description;  // shown by the action's --help
};

class BaseAction {
 public:
  explicit BaseAction(ActionSpec spec);
  virtual ~BaseAction();
  BaseAction(const BaseAction&) = delete;
  BaseAction& operator=(const BaseAction&) = delete;

  // --- the action as a kind ------------------------------------------------------------
  const std::string& get_name() const { return spec_.name; }
  std::string get_desc() const;  // the name capitalised
  virtual std::string get_version() const { return "0.0.0"; }
  const std::optional<std::string>& get_security_class() const { return spec_.security; }
  const std::vector<OptionGroup>& parent_parsers() const { return spec_.parent_parsers; }
  const std::string& get_description() const { return spec_.description; }

  // Adds the action's sub-command to the action choice: named after the action, described
  // by its description, taking the option groups of parent_parsers and the action's own
  // arguments, and recording the action's name as `action`.
  argparse::Parser& add_action_subparser(argparse::Subcommands& subcommands) const;

  // --- one run of the action -----------------------------------------------------------
  // The parsed options and the command line (for the runtime information).
  void set_values(argparse::ParsedArgs parsed, std::vector<std::string> command_line = {});

  // Checks without file-system or remote access; reports every problem found.
  virtual int pre_check();
  // Connects the locations (one entry per location in connected_locations, null where
  // connecting failed) and records the outcome in conn_status.
  virtual void connect();
  virtual int check();  // conn_status
  virtual int setup();
  virtual int run();    // RET_CODE_OK
  // Leaving the action: "Cleaning up", closing what connect and setup opened.
  virtual void cleanup();
  // The return-code bits of the clean-up (leaving the locations).
  int cleanup_status() const { return cleanup_status_; }
  virtual bool is_connection_ok() const;

  int conn_status = RET_CODE_OK;
  argparse::ParsedArgs values;
  std::vector<std::string> command_line;
  std::optional<std::string> remote_schema;   // bytes
  std::optional<std::string> remote_tempdir;  // bytes
  std::vector<std::shared_ptr<RPath>> connected_locations;

 protected:
  // Adds the action's own options and locations.
  virtual void add_own_arguments(argparse::Parser& parser) const;

  // The owner-mapping inputs of the command line: the texts of --user-mapping-file and
  // --group-mapping-file (read here, on the side where they were given) and
  // --preserve-numerical-ids. A file that cannot be read any more ends the session.
  fs::OwnerMapping owner_mapping() const;

  // Adds a required second-level choice to parser (e.g. "list files"): a section titled
  // "possible {dest}s", one sub-command per name, the chosen name recorded under dest.
  // Answers the sub-commands' parsers by name (owned by parser).
  static std::map<std::string, argparse::Parser*> get_subparsers(argparse::Parser& parser, const std::string& dest,
                                                                 const std::vector<std::string>& names);

  // The locations given, in order (empty when the action takes none).
  std::vector<std::string> locations() const;

  // Compiles the stored no_compression_regexp_string (else the option's value) and sets
  // no_compression_regexp on every connection; RET_CODE_ERR when it does not compile.
  int set_no_compression_regexp();

  // Leaves a location the action opened (unlocking a repository, closing its log); a
  // failure is only warned about, so that the rest of the clean-up still runs. The bits the
  // location answers are kept for the action's exit code (cleanup_status).
  void leave(repo::Location* location);

  // Logs "{what} is not available yet in this engine" at ERROR; answers RET_CODE_ERR.
  static int not_available(const std::string& what);

 private:
  ActionSpec spec_;
  int cleanup_status_ = RET_CODE_OK;
};

}  // namespace vantrel::engine
