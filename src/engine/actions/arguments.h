#pragma once
// The engine's command line.
//
// Two interfaces parse the same record of values:
// - the current one (`get_parser_new`): global options, an action word, then the action's
//   own options, option groups and locations; "@FILE" words are replaced by FILE's lines;
// - the deprecated compatibility one (`get_parser_compat200`): global options, every option
//   group, at most one action flag and any number of locations; `parse` converts its values
//   into the current form (action, method, at, entity, ...), checks the number of
//   locations and warns that the interface is deprecated.
//
// The parsed record holds every option's value (defaults for absent options), `action`,
// `locations` (a list) and, when selection options were given, `selections`: the ordered
// list of (option name without leading dashes, value) pairs, value true for options
// without a value.
#include <map>
#include <string>
#include <vector>

#include "engine/actions/plugins.h"
#include "engine/utils/argparse.h"
#include "engine/core/value.h"

namespace vantrel::engine {

// Paths matching this (case-insensitively, from their start) are never compressed.
inline constexpr const char* DEFAULT_NOT_COMPRESSED_REGEXP =
    "(?i).*\\.(7z|aac|arj|asc|avi|bik|bz|bz2|deb|docx|flac|flv|gif|gpg|gz|jp2|jpeg|jpg|jsonlz4|lharc|lz4|lzh|"
    "lzma|lzo|m4a|m4v|mdf|mkv|mov|mozlz4|mp3|mp4|mpeg|mpg|oga|ogg|ogm|ogv|opus|pgp|pk3|png|rar|rm|rpm|rz|shn|"
    "tgz|tzst|vob|webm|webp|wma|wmv|xlsx|xz|z|zip|zoo|zst)$";

// The engine's program name in usage and help texts.
inline constexpr const char* ENGINE_PROG = "tarnwick";

// "WARNING: this command line interface is deprecated ..." (written after a compatibility
// parse unless --no-new was given).
extern const char* const DEPRECATION_MESSAGE;

// Option groups that actions take (the compatibility interface takes them all).
enum class OptionGroup {
  compat200,  // only in the compatibility interface: --restrict*, --ssh-no-compression
  creation,
  compression,
  filesystem,
  user_group,
  statistics,
  timestamp,
  restriction,
  selection,
};

// A help-less parser holding only the group's options, meant to be given as a parent
// parser. Built once; lives as long as the process.
const argparse::Parser& option_group_parser(OptionGroup group);

using ActionMap = std::map<std::string, ActionRegistry::Factory>;

// version_string is what -V/--version prints ("tarnwick {version}").
argparse::Parser get_parser_new(const std::string& version_string, const ActionMap& actions);
argparse::Parser get_parser_compat200(const std::string& version_string);

// True when args are meant for the current interface: "--new" or "complete" among them, a
// word starting with "@", or, unless "--no-new" is given, "--api-version", "--help" or an
// action name among them (whole words).
bool uses_new_interface(const std::vector<std::string>& args, const ActionMap& actions);

// Locations the compatibility interface requires for an action: n exactly, or at least -n
// when negative.
int compat200_location_count(const std::string& action);

// A list of texts as shown in messages: "['a', 'b']" (an item holding a quote but no
// double quote is put in double quotes; backslashes and the quote are escaped).
std::string list_repr(const std::vector<std::string>& items);

// Parses args with the interface uses_new_interface chooses. Throws argparse::ParserExit
// for help, version (status 0) and usage errors (status 2).
argparse::ParsedArgs parse(const std::vector<std::string>& args, const std::string& version_string,
                           const ActionMap& actions);

// The parsed record as a dict (lists of selection pairs become lists of tuples).
Value parsed_to_value(const argparse::ParsedArgs& values);

}  // namespace vantrel::engine
