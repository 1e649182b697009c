// The list action: increments of a repository path (with their sizes), files at a time or
// changed since a time.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/core/log.h"
#include "engine/core/time.h"
#include "engine/core/yaml_writer.h"
#include "engine/utils/safe_text.h"
#include "engine/files/record_items.h"
#include "engine/repo/locations.h"
#include "engine/stats/statistics.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

// Writes by length, not as a format or up to a NUL, so any byte in a name passes unchanged. The
// flush hands the text over before the next step runs.
void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// An odd spare space goes to the right: "Size" in 17 leaves 13, so 6 before and 7 after. Text that
// fills the width or exceeds it comes back uncut, which also keeps the unsigned subtraction from
// wrapping.
std::string centred(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  const std::size_t left = (width - text.size()) / 2;
  return std::string(left, ' ') + text + std::string(width - text.size() - left, ' ');
}

// The flag right means the text is right-aligned, so the padding goes in front. Text longer than
// the width is kept whole and pushes the rest of its row along.
std::string padded(const std::string& text, std::size_t width, bool right) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

// The steps build on each other: check opens the repository, setup works out the time when files
// are listed, and run picks the listing by the chosen entity. The base class calls them in that
// order, and each one relies on what the earlier ones stored.
class ListAction final : public BaseAction {
 public:
  ListAction()
      : BaseAction({.name = "list",
                    .security = "validate",
                    .parent_parsers = {},
                    .description = "List files at a given time, files changed since a certain time, or increments, with or without size, in a given backup repository."}) {}

  int check() override {
    int ret = BaseAction::check();
    // A location that failed to connect has a null entry, so the base result must be tested before
    // the entry is dereferenced.
    if (step_failed(ret)) return ret;
    repo_ = std::make_unique<repo::Repo>(*connected_locations.at(0),
                                         repo::Repo::Options{.must_exist = true, .can_be_sub_path = true});
    // The bits are combined so that a warning from the base step survives in the result.
    return ret | repo_->check();
  }

  int setup() override {
    int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    ret |= repo_->setup(std::nullopt);
    // Only the files listing needs a time; for the other entities time_ stays empty.
    if (step_failed(ret) || values.get_string("entity") != "files") return ret;
    const auto since = values.get_opt_string("changed_since");
    // The option --changed-since has to be looked at first: --at holds its default "now" even when
    // it was not typed, so asking for it first would always hide the other.
    time_ = repo_->get_parsed_time(since ? *since : values.get_opt_string("at").value_or("now"));
    // The error bit ends the sequence before run, which is why list_files can dereference time_
    // without a test.
    if (!time_) return ret | RET_CODE_ERR;
    return ret;
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    if (values.get_string("entity") == "files") return ret | list_files();
    if (values.get_string("entity") == "versions") return ret | list_versions();
    // From here on the entity is increments. The --size option read below is declared for that
    // sub-command alone, so the other two must have returned by now.
    const bool parsable = values.get_bool("parsable_output");
    if (values.get_bool("size")) {
      std::vector<repo::IncrementSize> sizes = repo_->get_increments_sizes();
      // The repository answers the mirror first, then the increments newest first.
      std::reverse(sizes.begin(), sizes.end());
      if (parsable) {
        List list;
        for (const auto& s : sizes)
          list.items.push_back(Value::dict({{Value("time"), Value(s.time)},
                                            {Value("size"), Value(s.size)},
                                            {Value("total_size"), Value(s.total_size)}}));
        print(yaml_document(Value(std::move(list))));
        return ret;
      }
      // The columns are 24, 17 and 17 wide with a space between, 60 characters in all. Heading,
      // rule and rows repeat these widths and must change together.
      std::string out = centred("Time", 24) + " " + centred("Size", 17) + " " + centred("Cumulative size", 17) + "\n";
      out += std::string(24, '-') + " " + std::string(17, '-') + " " + std::string(17, '-') + "\n";
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        out += padded(timetopretty(static_cast<double>(sizes[i].time)), 24, false) + " " +
               padded(get_byte_summary_string(sizes[i].size), 17, true) + " " +
               padded(get_byte_summary_string(sizes[i].total_size), 17, true);
        // The reversal above put the mirror last, so the final row is the one to mark.
        if (i + 1 == sizes.size()) out += "  (current mirror)";
        out += "\n";
      }
      print(out);
      return ret;
    }
    const std::vector<repo::IncrementEntry> incs = repo_->get_increments();
    if (parsable) {
      // Below API version 201 the output is one "TIME TYPE" line per entry; from 201 on it is a
      // YAML list that also carries the base. The --size listing has no such split and is YAML for
      // every version.
      if (globals().get_api_version() < 201) {
        std::string out;
        for (const auto& e : incs) out += std::to_string(e.time) + " " + e.type + "\n";
        print(out);
      } else {
        List list;
        for (const auto& e : incs)
          list.items.push_back(
              Value::dict({{Value("time"), Value(e.time)}, {Value("type"), Value(e.type)}, {Value("base"), Value(e.base)}}));
        print(yaml_document(Value(std::move(list))));
      }
      return ret;
    }
    // The last entry is taken as the current mirror and is not counted: four entries give "Found 3
    // increments:", three lines, then the mirror's own line.
    std::string out = "Found " + std::to_string(incs.size() - 1) + " increments:\n";
    for (std::size_t i = 0; i + 1 < incs.size(); ++i)
      out += "    " + incs[i].base + "   " + timetopretty(static_cast<double>(incs[i].time)) + "\n";
    out += "Current mirror: " + timetopretty(static_cast<double>(incs.back().time)) + "\n";
    print(out);
    return ret;
  }

  void cleanup() override {
    // The repository is left before the base step closes the connections, as unlocking it may
    // still need them. When the run ended before check had opened it, the pointer passed here is
    // null.
    leave(repo_.get());
    BaseAction::cleanup();
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    // Each entity has a parser of its own, so the location is declared three times. Its nargs(1)
    // demands exactly one, the entry that check takes with at(0).
    auto entities = get_subparsers(parser, "entity", {"files", "increments", "versions"});
    Parser& files = *entities.at("files");
    // The group makes the parser refuse both options together, as setup keeps a single time.
    argparse::ArgumentGroup time = files.add_mutually_exclusive_group();
    time.add_argument({"--changed-since"}).metavar("TIME").help("list files modified since given time");
    time.add_argument({"--at"})
        .metavar("TIME")
        .default_value(std::string("now"))
        .help("list files at given time (default is now/latest)");
    files.add_argument({"locations"})
        .nargs(1)
        .metavar(LOCATION_METAVAR)
        .help("location of repository to list files from");
    Parser& versions = *entities.at("versions");
    versions.add_argument({"locations"})
        .nargs(1)
        .metavar(LOCATION_METAVAR)
        .help("location of the file or folder in the repository whose versions to list");
    Parser& increments = *entities.at("increments");
    increments.add_argument({"--size"})
        .on_off(false)
        .help("also output size of each increment (might take longer)");
    increments.add_argument({"locations"})
        .nargs(1)
        .metavar(LOCATION_METAVAR)
        .help("location of repository to list increments from");
  }

 private:
  // One line per session in which the entry changed, oldest first: "TIME new|changed SIZE"
  // or "TIME deleted"; a YAML list with --parsable-output.
  int list_versions() {
    const std::vector<repo::Version> versions = repo_->get_versions();
    // A path without versions counts as an error, not as an empty listing, so the exit code shows
    // it too.
    if (versions.empty()) {
      Log("Path " + utils::escape_listed_name(repo_->ref_path->str()) + " was never backed up in this repository",
          log_level::ERROR);
      return RET_CODE_ERR;
    }
    if (values.get_bool("parsable_output")) {
      List list;
      for (const auto& v : versions) {
        Dict entry;
        // Times are written as timetostring text here, whereas the YAML of the increments listing
        // holds the plain number.
        entry.set(Value("time"), Value(timetostring(static_cast<double>(v.time))));
        entry.set(Value("change"), Value(v.change));
        // A version without a size, such as a deletion, gets no size key at all instead of an
        // empty value.
        if (v.size) entry.set(Value("size"), Value(*v.size));
        list.items.push_back(Value(std::move(entry)));
      }
      print(yaml_document(Value(std::move(list))));
      return RET_CODE_OK;
    }
    std::string out;
    for (const auto& v : versions) {
      out += timetostring(static_cast<double>(v.time)) + " " + v.change;
      if (v.size) out += " " + std::to_string(*v.size);
      out += "\n";
    }
    print(out);
    return RET_CODE_OK;
  }

  // The records changed since the time or present at it, one display path per line.
  int list_files() {
    // Must be the same test as in setup: it decides whether time_ is read as the start of the
    // changes or as the moment to list.
    const bool since = values.get_opt_string("changed_since").has_value();
    // The listing runs on the connection that owns the repository, so its records are read where
    // they are stored.
    Connection& conn = connection_of(repo_->base_dir);
    Item records = conn.reval(since ? "_repo_shadow.RepoShadow.list_files_changed_since"
                                    : "_repo_shadow.RepoShadow.list_files_at_time",
                              {Item(repo_->ref_path->to_value()), Item(repo_->ref_inc->to_value()),
                               Item(repo_->data_dir.to_value()), Item(Value(*time_))});
    auto stream = records.iterator;
    if (!stream) throw InternalError("The repository answered no record stream");
    std::string out;
    // Records are pulled one at a time, so a large repository need not fit in memory.
    while (auto item = stream->next()) {
      // The stream may carry a ready path as bytes or a whole record, whose path is then taken.
      // Both are escaped, so that a name cannot upset the one-path-per-line layout.
      if (item->value.is<Bytes>()) out += utils::escape_listed_name(item->value.get<Bytes>().data);
      else out += utils::escape_listed_name(record_from_item(std::move(*item)).str());
      out += "\n";
      // Tested after the newline is added, so each chunk ends with a complete line; what is left
      // over is printed after the loop.
      if (out.size() > 65536) {
        print(out);
        out.clear();
      }
    }
    print(out);
    return RET_CODE_OK;
  }

  // Empty until check has run.
  std::unique_ptr<repo::Repo> repo_;
  std::optional<std::int64_t> time_;
};

}  // namespace

void register_list_action(ActionRegistry& registry) {
  // Registers a factory, not an object, so each action made starts with no repository and no time.
  registry.add("list", [] { return std::make_unique<ListAction>(); });
}

}  // namespace vantrel::engine::actions
