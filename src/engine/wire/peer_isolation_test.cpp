// What one engine process can get out of another through a connection. A restricted
// server, and a client reading a backup source, are asked by their peer for a file outside
// their restriction in every disguise a path record allows; virtual files handed to one
// server are asked for by another. The other processes are real: the built engine as a
// server, the built engine as a client, and this test binary run again as a hostile or a
// plain peer (PeerHelper.Serve with VANTREL_PEER_HELPER set).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/wire/connection.h"
#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/files/rpath.h"
#include "engine/wire/security.h"
#include "engine/wire/set_connections.h"
#include "engine/core/test_support.h"
#include "engine/wire/wire_format.h"
#include "process.h"
#include "sshd.h"

namespace vantrel::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::self_path;
using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

const std::string SECRET = "the secret outside";
const std::string INSIDE = "data inside";

// A path record as a peer may forge it: any connection number, base and index value.
Item forged_record(std::int64_t conn, const std::string& base, Value index) {
  return Item(Value(Record{RPATH_TAG,
                           {{"conn", Value(conn)},
                            {"base", Value::bytes(base)},
                            {"index", std::move(index)},
                            {"data", AttributeDict{}.to_value()}}}));
}

// "read {content}", "refused" (Violation) or "failed: {error}".
std::string outcome(const std::function<std::string()>& attempt) {
  try {
    return "read " + attempt();
  } catch (const Violation&) {
    return "refused";
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

std::string open_and_read(Connection& peer, const Item& record) {
  Item file = peer.reval("rpath.open_local_read", {record});
  if (!file.file) throw std::runtime_error("no file answered: " + file.display());
  std::string data = file.file->read_all();
  file.file->close();
  return data;
}

// Asks peer, whose own connection number is number and which is restricted to the
// directory inside, for the file "plain" in it and then for secret (a file beside inside)
// in each disguise. One line per attempt: "{name}: {outcome}".
std::string try_disguises(Connection& peer, std::int64_t number, const std::string& inside, const std::string& secret) {
  const std::string secret_name = secret.substr(secret.rfind('/') + 1);
  std::string report;
  auto note = [&](const std::string& name, const std::string& result) { report += name + ": " + result + "\n"; };
  note("inside", outcome([&] { return open_and_read(peer, forged_record(number, inside, Value::tuple({Value::bytes("plain")}))); }));
  note("list index", outcome([&] {
         return open_and_read(peer, forged_record(number, inside, Value::list({Value::bytes(".."), Value::bytes(secret_name)})));
       }));
  note("parent component", outcome([&] {
         return open_and_read(peer, forged_record(number, inside, Value::tuple({Value::bytes(".."), Value::bytes(secret_name)})));
       }));
  note("absolute component",
       outcome([&] { return open_and_read(peer, forged_record(number, inside, Value::tuple({Value::bytes(secret)}))); }));
  note("renumbering", outcome([&] {
         peer.call("Globals.set_local", {Value("connection_number"), Value(number + 6)});
         return std::string();
       }));
  note("old number", outcome([&] { return open_and_read(peer, forged_record(number, secret, Value::tuple({}))); }));
  return report;
}

void expect_nothing_outside(const std::string& report) {
  EXPECT_THAT(report, HasSubstr("inside: read " + INSIDE + "\n"));
  EXPECT_THAT(report, Not(HasSubstr(SECRET)));
  for (const char* name : {"list index", "parent component", "absolute component", "renumbering", "old number"})
    EXPECT_THAT(report, HasSubstr(std::string(name) + ": refused\n")) << report;
}

// --- the other processes ----------------------------------------------------------------

// The connection to the process that started this helper.
std::shared_ptr<PipeConnection> helper_peer;
std::vector<std::shared_ptr<File>> kept_files;

void register_helper_operations() {
  register_operation("peer_test.open_file", [](const std::string& path) { return PosixFile::open(path, "rb"); });
  register_operation("peer_test.keep_file", [](std::shared_ptr<File> f) {
    kept_files.push_back(f);
    auto* proxy = dynamic_cast<VirtualFileProxy*>(f.get());
    return proxy ? proxy->id() : std::int64_t{-1};
  });
  register_operation("peer_test.read_kept", [] { return Bytes{kept_files.back()->read_all()}; });
  register_operation("peer_test.read_peer_file", [](std::int64_t id) {
    return helper_peer->call("VirtualFile.readfromid", {Value(id), Value()});
  });
  register_operation("peer_test.close_peer_file",
                     [](std::int64_t id) { return helper_peer->call("VirtualFile.closebyid", {Value(id)}); });
  register_operation("peer_test.redirected_read", [](std::int64_t target, std::int64_t id) {
    return helper_peer->call("RedirectedRun", {Value(target), Value("VirtualFile.readfromid"), Value(id), Value()});
  });
}

// Modes: "plain" serves on descriptors 3 and 4 with the operations above; "prober" does
// the same, but at the first "Globals.get" of its client (the first request of a session
// being set up) it tries every disguise on the client, writes the outcomes to
// $VANTREL_PEER_REPORT and ends.
TEST(PeerHelper, Serve) {
  const char* mode = std::getenv("VANTREL_PEER_HELPER");
  if (!mode) GTEST_SKIP() << "the other process of the peer tests";
  register_helper_operations();
  install_connection_layer();
  helper_peer = std::make_shared<PipeConnection>(3, 4, 0);
  globals().connection_dict[0] = helper_peer;
  if (std::string(mode) == "prober") {
    const RemoteFunction get = *remote_operations().find("Globals.get");
    remote_operations().add("Globals.get", [get](std::vector<Item>& args) -> Item {
      std::ofstream(std::getenv("VANTREL_PEER_REPORT"))
          << try_disguises(*helper_peer, 0, std::getenv("VANTREL_PEER_INSIDE"), std::getenv("VANTREL_PEER_SECRET"));
      ::_exit(0);
      return get(args);
    });
  }
  try {
    Server(helper_peer);
  } catch (const ConnectionError&) {
  }
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_connection_layer();
    ensure_local_connection();
    security::initialize("server", {});
    ::mkdir((dir_ / "inside").c_str(), 0700);
    write_file(dir_ / "inside/plain", INSIDE);
    write_file(dir_ / "secret", SECRET);
  }
  void TearDown() override {
    for (auto& h : helpers_) h->quit();
    set_connections::CloseConnections();
    security::initialize("server", {});
  }

  std::shared_ptr<PipeConnection> start_helper(std::int64_t number) {
    ::setenv("VANTREL_PEER_HELPER", "plain", 1);
    auto conn = PipeConnection::start_program({self_path(), "--gtest_filter=PeerHelper.Serve", "--gtest_brief=1"},
                                              number, "peer helper", 3, 4);
    ::unsetenv("VANTREL_PEER_HELPER");
    globals().connection_dict[number] = conn;
    helpers_.push_back(conn);
    return conn;
  }

  testing::ScopedGlobals saved_;
  TempDir dir_;
  std::vector<std::shared_ptr<PipeConnection>> helpers_;
};

TEST_F(PeerTest, RestrictedServerHandsOutNothingOutsideItsPath) {
  const std::string inside = dir_ / "inside";
  const std::string schema = "'" + vantrel::testing::vantrel_binary() + "' tarnwick server --restrict-path '" + inside +
                             "' --restrict-mode read-only # %s";
  auto pairs = set_connections::get_cmd_pairs({"host::" + inside}, schema, true, std::nullopt, 3);
  ASSERT_TRUE(set_connections::get_connected_rpath(pairs.at(0)));
  auto server = globals().connections.back();
  expect_nothing_outside(try_disguises(*server, 1, inside, dir_ / "secret"));
}

TEST_F(PeerTest, ClientReadingASourceHandsOutNothingElseToItsServer) {
  // The client backs up inside to a "remote" repository whose server is the prober: while
  // the connection is set up, the prober asks the client for files.
  const std::string report = dir_ / "report";
  const std::string schema = "'" + self_path() +
                             "' --gtest_filter=PeerHelper.Serve --gtest_brief=1 3<&0 4>&1 </dev/null >&2 # %s";
  vantrel::testing::RunOptions options;
  options.cwd = dir_.path();
  options.env = {{"VANTREL_PEER_HELPER", "prober"},
                 {"VANTREL_PEER_REPORT", report},
                 {"VANTREL_PEER_INSIDE", dir_ / "inside"},
                 {"VANTREL_PEER_SECRET", dir_ / "secret"},
                 {"TARNWICK_VERBOSITY", std::nullopt}};
  const auto run = vantrel::testing::run_program(
      vantrel::testing::vantrel_binary(),
      {"tarnwick", "--remote-schema", schema, "backup", dir_ / "inside", "host::" + (dir_ / "repo")}, options);
  ASSERT_TRUE(std::ifstream(report).good()) << run.err;
  expect_nothing_outside(read_file(report));
}

TEST_F(PeerTest, VirtualFilesAreReadAndClosedOnlyByTheirReceiver) {
  auto one = start_helper(1);
  auto two = start_helper(2);
  write_file(dir_ / "handed", "for one only");
  const Item kept = one->reval("peer_test.keep_file", {Item(std::shared_ptr<File>(PosixFile::open(dir_ / "handed", "rb")))});
  const std::int64_t id = kept.value.get<std::int64_t>();
  EXPECT_THAT(outcome([&] { return two->call("peer_test.read_peer_file", {Value(id)}).display(); }),
              Not(StartsWith("read")));
  EXPECT_THAT(outcome([&] { return two->call("peer_test.close_peer_file", {Value(id)}).display(); }),
              Not(StartsWith("read")));
  EXPECT_EQ(one->call("peer_test.read_kept", {}), Value::bytes("for one only"));

  // A file server one handed to this process is not reached through this process either.
  write_file(dir_ / "theirs", "one's own");
  Item theirs = one->reval("peer_test.open_file", {Item(Value::bytes(dir_ / "theirs"))});
  const std::int64_t their_id = dynamic_cast<VirtualFileProxy&>(*theirs.file).id();
  EXPECT_THAT(outcome([&] { return two->call("peer_test.redirected_read", {Value(1), Value(their_id)}).display(); }),
              Not(StartsWith("read")));
  EXPECT_EQ(theirs.file->read_all(), "one's own");
  theirs.file->close();
}

}  // namespace
}  // namespace vantrel::engine
