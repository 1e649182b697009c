// The test action: checks that remote servers are reachable and usable.
#include <algorithm>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/core/log.h"
#include "engine/wire/set_connections.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

// Tolerates partial failure: null entries in connected_locations stand for servers that could not
// be reached, and the remaining ones are still tested.
class TestAction final : public BaseAction {
 public:
  TestAction()
      : BaseAction({.name = "test",
                    .security = "validate",
                    .parent_parsers = {},
                    .description = "Test that servers are properly reachable and usable for back-ups."}) {}

  int pre_check() override {
    int ret = BaseAction::pre_check();
    // Goes through the whole list before returning, so that one run names all unusable locations.
    for (const auto& location : locations()) {
      const auto parsed = set_connections::parse_location(location);
      if (parsed.error) {
        Log(*parsed.error, log_level::ERROR);
        ret |= RET_CODE_ERR;
      } else if (!parsed.host) {
        Log("Only remote locations can be tested but location '" + utils::to_str(location) + "' isn't remote",
            log_level::ERROR);
        ret |= RET_CODE_ERR;
      }
    }
    return ret;
  }

  // The servers that could be connected are tested even when others could not.
  bool is_connection_ok() const override {
    // With three locations of which one connected, this is true and the action goes on; with none
    // it is false.
    return std::any_of(connected_locations.begin(), connected_locations.end(),
                       [](const auto& location) { return location != nullptr; });
  }

  int check() override {
    int ret = BaseAction::check();
    // The base check has to see the null entries first to report them. They are dropped afterwards
    // because run() passes the list on as it is.
    connected_locations.erase(std::remove(connected_locations.begin(), connected_locations.end(), nullptr),
                              connected_locations.end());
    // While a server is left to test, the error bit is swapped for a warning so that run() gets
    // its turn, and the caller still learns that something was wrong. With an empty list the error
    // stands.
    if (step_failed(ret) && !connected_locations.empty()) ret = (ret & ~RET_CODE_ERR) | RET_CODE_WARN;
    return ret;
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | set_connections::test_connections(connected_locations);
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"locations"})
        .nargs(argparse::Nargs::one_or_more)
        .metavar("[USER@]SERVER::PATH")
        .help("location of remote repositories to check for connection");
  }
};

}  // namespace

void register_test_action(ActionRegistry& registry) {
  registry.add("test", [] { return std::make_unique<TestAction>(); });
}

}  // namespace vantrel::engine::actions
