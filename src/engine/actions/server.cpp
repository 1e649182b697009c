// The server action: serves requests of a client engine on standard input and output.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/connection.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

class ServerAction final : public BaseAction {
 public:
  ServerAction()
      : BaseAction({.name = "server",
                    .security = "server",
                    .parent_parsers = {OptionGroup::restriction},
                    .description = "Start tarnwick in server mode (only meant for internal use)."}) {}

  // Serving without vetting the client's requests against --restrict-path and
  // --restrict-mode would hand the whole file system to the client, so the server refuses
  // to start until request vetting exists.
  void connect() override {
    BaseAction::connect();
    if (!is_connection_ok()) return;
    not_available("Request vetting for server mode");
    conn_status |= RET_CODE_ERR;
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | Server(stdio_connection());
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"--debug"}).flag().help("[sub] allow remote debugging of the server process");
  }
};

}  // namespace

void register_server_action(ActionRegistry& registry) {
  registry.add("server", [] { return std::make_unique<ServerAction>(); });
}

}  // namespace vantrel::engine::actions
