// The calculate action.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"

#include <iostream>
#include <vector>

#include "engine/core/log.h"
#include "engine/files/rpath.h"
#include "engine/stats/statistics.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

// Adds only a run step: the inherited connect() provides one connected path per statistics file,
// and the inherited check() ends the action if one of them is missing, so run() can dereference
// every entry.
class CalculateAction final : public BaseAction {
 public:
  CalculateAction()
      : BaseAction({.name = "calculate",
                    .security = "validate",
                    .parent_parsers = {},
                    .description = "Calculate values (average by default) across multiple statistics files."}) {}

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    // Only one method exists: the average.
    std::vector<StatsObj> records;
    records.reserve(connected_locations.size());
    for (const auto& location : connected_locations) {
      try {
        // The first file that fails ends the action before anything is printed. With three files
        // and a bad second one, the third is not read and no partial average appears.
        records.push_back(StatsObj::read_stats_from_rp(*location));
      } catch (const StatsException& e) {
        Log(e.what(), log_level::ERROR);
        return ret | RET_CODE_ERR;
      } catch (const OSError& e) {
        Log("Could not read statistics file '" + location->str() + "': " + e.what(), log_level::ERROR);
        return ret | RET_CODE_ERR;
      }
    }
    StatsObj average;
    average.set_to_average(records);
    // The result goes to standard output instead of the log, and the title carries the number of
    // files read, as in "Average of 3 stat files".
    std::cout << average.get_stats_logstring("Average of " + std::to_string(records.size()) + " stat files")
              << std::flush;
    return ret;
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"--method"})
        .choices({"average"})
        .default_value(std::string("average"))
        .help("what to calculate from the different session statistics");
    parser.add_argument({"locations"})
        .nargs(argparse::Nargs::one_or_more)
        .metavar("STATISTIC_FILE")
        .help("locations of the session statistic files to calculate from");
  }
};

}  // namespace

void register_calculate_action(ActionRegistry& registry) {
  // Registers a factory, so no action object exists until the registry asks for one.
  registry.add("calculate", [] { return std::make_unique<CalculateAction>(); });
}

}  // namespace vantrel::engine::actions
