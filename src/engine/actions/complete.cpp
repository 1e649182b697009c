// The complete action: candidates for shell completion of an engine command line.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/core/log.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

class CompleteAction final : public BaseAction {
 public:
  CompleteAction()
      : BaseAction({.name = "complete",
                    .security = std::nullopt,
                    .parent_parsers = {},
                    .description = "Output possible options given the current command line state"}) {}

  int pre_check() override {
    int ret = BaseAction::pre_check();
    const std::vector<std::string> words = values.get_list("words");
    const std::int64_t cword = values.get_int("cword");
    const auto count = static_cast<std::int64_t>(words.size());
    if (words.empty()) {
      Log("There must be at least one word, the command tarnwick itself, to complete", log_level::ERROR);
      ret |= RET_CODE_ERR;
    } else if (cword >= count || cword < -count) {
      Log("The word count " + std::to_string(cword) + " isn't within range of the words list " + list_repr(words),
          log_level::ERROR);
      ret |= RET_CODE_ERR;
    }
    return ret;
  }

  int setup() override { return RET_CODE_OK; }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | not_available("Shell completion");
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"--cword"})
        .integer()
        .default_value(std::int64_t{-1})
        .help("An index on the words where the cursor is");
    parser.add_argument({"--unique"}).on_off(true).help("Only output options which haven't been entered yet");
    parser.add_argument({"words"})
        .nargs(argparse::Nargs::zero_or_more)
        .help("list of words already typed on the command line (after --)");
  }
};

}  // namespace

void register_complete_action(ActionRegistry& registry) {
  registry.add("complete", [] { return std::make_unique<CompleteAction>(); });
}

}  // namespace vantrel::engine::actions
