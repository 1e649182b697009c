// The server action: serves requests of a client engine on standard input and output.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/wire/connection.h"
#include "engine/core/log.h"
#include "engine/wire/security.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

// Runs at the far end of a connection, where the requests come from the client. The restrictions
// therefore have to be in place in connect(), before run() starts to serve.
class ServerAction final : public BaseAction {
 public:
  ServerAction()
      : BaseAction({.name = "server",
                    .security = "server",
                    .parent_parsers = {OptionGroup::restriction},
                    .description = "Start tarnwick in server mode (only meant for internal use)."}) {}

  // The client's requests are vetted against --restrict-path and --restrict-mode.
  void connect() override {
    BaseAction::connect();
    // Without --restrict-mode the server may read and write, and without --restrict-path no path
    // is handed on.
    security::initialize(get_security_class(), {},
                         values.get_opt_string("restrict_mode").value_or(security::READ_WRITE),
                         values.get_opt_string("restrict_path"));
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    // The option is accepted so that a command line carrying it still parses; its sole effect is
    // this warning.
    if (values.has("debug") && values.get_bool("debug"))
      Log("Remote debugging isn't available in this engine, the server runs without it", log_level::WARNING);
    // The server's own return code is merged with the bits gathered so far and becomes the result
    // of the action.
    return ret | Server(stdio_connection());
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"--debug"}).flag().help("[sub] allow remote debugging of the server process");
  }
};

}  // namespace

// The factory creates a fresh action per call, so no state carries over from one run to another.
void register_server_action(ActionRegistry& registry) {
  registry.add("server", [] { return std::make_unique<ServerAction>(); });
}

}  // namespace vantrel::engine::actions
