// Two real processes joined by pipes: the test binary re-runs itself as the server
// (WireServerHelper.Serve with VANTREL_WIRE_SERVER set), requests go both ways.
#include "engine/wire/connection.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/error_value.h"
#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/test_support.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using testing::self_path;

// The other side, in whichever process an operation runs.
std::shared_ptr<Connection> peer;

// Answers a tuple even for one or no arguments, so an empty request gives (). Only each item's
// value is copied; a file passed as an argument would not come back.
Item echo(std::vector<Item>& args) {
  Tuple t;
  for (auto& a : args) t.items.push_back(a.value);
  return Item(Value(std::move(t)));
}

// Each level asks the other process for depth - 1 and adds one on the way back, so the answer
// equals the depth. With depth 2, the server asks the client for 1, the client asks the server for
// 0, and the answers return as 0, 1, 2. Depth n therefore holds n + 1 requests open at once,
// counting the first.
std::int64_t ping_pong(std::int64_t depth) {
  if (depth == 0) return 0;
  return 1 + peer->call("test.ping_pong", {Value(depth - 1)}).get<std::int64_t>();
}

// Runs during static initialization. Client and server are the same binary, so both processes have
// these operations before any test starts.
const bool test_ops_registered = [] {
  remote_operations().add("test.echo", echo);
  register_operation("test.ping_pong", ping_pong);
  register_operation("test.open_file", [](const std::string& path) { return PosixFile::open(path, "rb"); });
  register_operation("test.read_file", [](std::shared_ptr<File> f) {
    Bytes b{f->read_all()};
    f->close();
    return b;
  });
  // The close comes before the answer, so the caller can look at the written file as soon as its
  // request returns.
  register_operation("test.write_file", [](std::shared_ptr<File> f, const Bytes& data) {
    f->write(data.data);
    f->close();
  });
  // Runs op in the process that sent this request, so its result or error crosses the pipes twice
  // before the first caller sees it.
  register_operation("test.call_back", [](const std::string& op, const Value& arg) { return peer->call(op, {arg}); });
  register_operation("test.fatal", [](int code) -> Value { throw FatalError("stop here", code); });
  register_operation("test.redirect", [](std::int64_t target, const std::string& op, const Value& arg) {
    return RedirectedConnection(target, 0).call(op, {arg});
  });
  // Puts the first three bytes of a frame on descriptor 4, the server's answer pipe, then leaves
  // through _exit, so no answer follows and the client meets the end of the pipe inside a header.
  register_operation("test.die_mid_frame", [] {
    (void)!::write(4, "o\x00\x00", 3);
    ::_exit(3);
  });
  return true;
}();

// In an ordinary run the variable is unset and this test is skipped; only the child launched by
// start_server gets past the check. Descriptors 3 and 4 must match those given to start_program
// there. They keep the frames apart from standard output, where the test framework prints.
TEST(WireServerHelper, Serve) {
  const char* mode_env = std::getenv("VANTREL_WIRE_SERVER");
  if (!mode_env) GTEST_SKIP() << "the server side of the two-process tests";
  const std::string mode = mode_env;
  ASSERT_TRUE(test_ops_registered);
  auto conn = std::make_shared<PipeConnection>(3, 4, 0);
  // The server knows its client as connection 0, the number that test.redirect uses as its
  // routing.
  globals().connection_dict[0] = conn;
  peer = conn;
  install_connection_layer();
  if (mode == "vetted") {
    // Only test.echo is refused; other names return normally and run, so a test can check that the
    // connection survives a refusal.
    set_request_vetter([](const std::string& name, const std::vector<Item>&) {
      if (name == "test.echo") throw Error("Violation", "refused " + name);
    });
  }
  try {
    EXPECT_EQ(Server(conn), RET_CODE_OK);
  } catch (const ConnectionError&) {
    // The client went away in the middle of a request (the nesting-limit test does).
    return;
  }
  // Reached once Server has returned, so the quit exchange is over but the process stays. With
  // SIGTERM ignored only SIGKILL ends it, and the loop goes back to waiting if a handled signal
  // makes pause return.
  if (mode == "hang_after_quit") {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
}

class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_connection_layer();
    // The test operations are this binary's own: no vetting left by another test applies.
    set_request_vetter(nullptr);
  }
  // Also quits connections that a test has already quit, so quit must accept a second call.
  void TearDown() override {
    for (auto& s : servers_) s->quit();
    peer.reset();
  }

  // The child inherits the environment at launch, so the mode is set just around start_program and
  // does not linger in this process. The filter keeps the child to the serving test. peer ends up
  // at the server started last.
  std::shared_ptr<PipeConnection> start_server(std::int64_t number, const char* mode = "normal") {
    ::setenv("VANTREL_WIRE_SERVER", mode, 1);
    auto conn = PipeConnection::start_program(
        {self_path(), "--gtest_filter=WireServerHelper.Serve", "--gtest_brief=1"}, number, "wire test server", 3, 4);
    ::unsetenv("VANTREL_WIRE_SERVER");
    globals().connection_dict[number] = conn;
    servers_.push_back(conn);
    peer = conn;
    return conn;
  }

  // Members are destroyed in reverse order, so the connections in servers_ are released before
  // this one goes.
  testing::ScopedGlobals saved_;
  std::vector<std::shared_ptr<PipeConnection>> servers_;
};

TEST_F(TwoProcessTest, ValuesTravelBothWays) {
  auto conn = start_server(1);
  // The 300000-byte string is larger than a Linux pipe's default 65536 bytes, so its frame cannot
  // pass in one piece and both sides must handle partial transfers.
  const std::vector<Value> values = {
      Value(),
      Value(true),
      Value(-42),
      Value(0.25),
      Value::bytes(""),
      Value::bytes(std::string(300000, '\xab')),
      Value("text"),
      Value::dict({{"a", Value::list({1, 2})}}),
      Value(Record{CONNECTION_REF_TAG, {{"number", Value(0)}}}),
      Value(Record{RORPATH_TAG, {{"index", Value::tuple({Value::bytes("d")})}, {"data", Value::dict({{"type", "dir"}})}}}),
  };
  std::vector<Item> args(values.begin(), values.end());
  const Item result = conn->reval("test.echo", args);
  EXPECT_EQ(result.value, Value(Tuple{values}));
  EXPECT_EQ(conn->call("test.echo", {}), Value::tuple({}));
  EXPECT_EQ(conn->display(), "PipeConnection 1");
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(TwoProcessTest, RequestWithoutArgumentsIsOneFrameEachWay) {
  auto conn = start_server(1);
  std::ostringstream out, err;
  Log.set_streams(&out, &err);
  const int saved = Log.term_verbosity;
  Log.term_verbosity = 9;  // traces every frame
  conn->call("test.echo", {});
  Log.term_verbosity = saved;
  Log.set_streams(nullptr, nullptr);
  const std::string trace = out.str() + err.str();
  // Only this process's log is captured; the server traces into its own. One request without
  // arguments is thus one frame sent and one received, and a separate end marker or
  // acknowledgement would raise a count.
  EXPECT_EQ(count(trace, " sending ("), 1u) << trace;
  EXPECT_EQ(count(trace, " received ("), 1u) << trace;
  EXPECT_EQ(count(trace, "Client sending (0): ConnectionRequest(function_string=\"test.echo\", num_args=0)"), 1u)
      << trace;
  EXPECT_EQ(count(trace, "Client received (0): ()"), 1u) << trace;
}

TEST_F(TwoProcessTest, CallbacksNestBothWays) {
  auto conn = start_server(1);
  EXPECT_EQ(conn->call("test.ping_pong", {Value(40)}), Value(40));
  // Numbers are given back: the same depth works again.
  EXPECT_EQ(conn->call("test.ping_pong", {Value(40)}), Value(40));
}

TEST_F(TwoProcessTest, The257thNestedRequestFails) {
  auto conn = start_server(1);
  try {
    // Depth 300 would need 301 open requests, but a request number is one byte, which leaves 256.
    // The 257th would carry depth 44.
    conn->call("test.ping_pong", {Value(300)});
    FAIL() << "nesting beyond 256 requests succeeded";
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "Exhausted possible connection numbers");
  }
}

TEST_F(TwoProcessTest, RemoteErrorsArriveWithKindNumberAndText) {
  auto conn = start_server(1);
  vantrel::testing::TempDir dir;
  const std::string missing = dir / "missing";
  // Built here for the same errno and path, so the texts compare equal whatever the system's
  // wording is.
  const OSError local(ENOENT, missing);
  try {
    conn->call("test.open_file", {Value::bytes(missing)});
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.filename(), missing);
    EXPECT_STREQ(e.what(), local.what());
  }
  // Raised in this process while serving the server's callback, back here through the server.
  try {
    conn->call("test.call_back", {Value("test.open_file"), Value::bytes(missing)});
    FAIL();
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), local.what());
  }
  try {
    conn->call("test.fatal", {Value(3)});
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.return_code(), 3);
    EXPECT_STREQ(e.what(), "stop here");
  }
  EXPECT_THROW(conn->call("no.such.operation", {}), InternalError);
  EXPECT_THROW(conn->call("test.ping_pong", {Value("x")}), ValueTypeError);
  // The connection is still usable after errors.
  EXPECT_EQ(conn->call("test.ping_pong", {Value(3)}), Value(3));
}

TEST_F(TwoProcessTest, FilesCrossAsProxies) {
  auto conn = start_server(1);
  vantrel::testing::TempDir dir;
  vantrel::testing::write_file(dir / "in", "hello, remote world");
  Item remote = conn->reval("test.open_file", {Item(Value::bytes(dir / "in"))});
  ASSERT_TRUE(remote.is_file());
  // The position lives with the file in the server: after 5 of the 19 bytes, read_all gives the
  // other 14, and a read at the end gives an empty string, not an error.
  EXPECT_EQ(remote.file->read(5), "hello");
  EXPECT_EQ(remote.file->read_all(), ", remote world");
  EXPECT_EQ(remote.file->read(10), "");
  EXPECT_TRUE(remote.file->close().is_none());

  // A file of this process, read by the server through callbacks.
  std::shared_ptr<File> mine = PosixFile::open(dir / "in", "rb");
  // While reval waits for the answer, this process serves the server's read and close requests on
  // its own file.
  EXPECT_EQ(conn->reval("test.read_file", {Item(mine)}).value, Value::bytes("hello, remote world"));
  std::shared_ptr<File> out = PosixFile::open(dir / "out", "wb");
  conn->reval("test.write_file", {Item(out), Item(Value::bytes("written remotely"))});
  EXPECT_EQ(vantrel::testing::read_file(dir / "out"), "written remotely");
}

TEST_F(TwoProcessTest, GlobalsOperationsThroughTheRemoteCaller) {
  auto conn = start_server(1);
  auto local = ensure_local_connection();
  EXPECT_EQ(local->display(), "LocalConnection");
  EXPECT_THROW(LocalConnection second, InternalError);
  EXPECT_EQ(call_remote(*conn, "Globals.get", {Value("blocksize")}), Value(131072));
  // Must reach the server as well as this process, which the next two checks confirm one by one.
  globals().set_all("compression", Value(0));
  EXPECT_EQ(call_remote(*conn, "Globals.get", {Value("compression")}), Value(0));
  EXPECT_EQ(local->call("Globals.get", {Value("compression")}), Value(0));
  call_remote(*conn, "Globals.set_api_version", {Value(201)});
  EXPECT_EQ(call_remote(*conn, "Globals.get", {Value("api_version")}).get<Dict>().find(Value("actual"))->get<std::int64_t>(), 201);
  EXPECT_THROW(call_remote(*conn, "Globals.get", {Value("no_such_setting")}), ValueTypeError);
}

TEST_F(TwoProcessTest, VetterRefusesBeforeTheOperationRuns) {
  auto conn = start_server(1, "vetted");
  try {
    conn->call("test.echo", {Value(1)});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "Violation");
    EXPECT_STREQ(e.what(), "refused test.echo");
  }
  // The server receives two requests here, for depths 2 and 0, and its vetter lets both pass after
  // the earlier refusal.
  EXPECT_EQ(conn->call("test.ping_pong", {Value(2)}), Value(2));
}

TEST_F(TwoProcessTest, RedirectedRunReachesAnotherServerThroughTheClient) {
  auto one = start_server(1);
  auto two = start_server(2);
  peer = one;
  EXPECT_EQ(RedirectedConnection(2, 0).display(), "RedirectedConnection 2,0");
  // The request goes from the first server to this client, which passes it on to connection 2; the
  // answer returns the same way.
  EXPECT_EQ(one->call("test.redirect", {Value(2), Value("test.echo"), Value("hi")}), Value::tuple({"hi"}));
  try {
    one->call("test.redirect", {Value(0), Value("test.echo"), Value("hi")});
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "A redirected run shouldn't be required locally for test.echo.");
  }
}

TEST_F(TwoProcessTest, QuitEndsTheServerWithCodeZero) {
  auto conn = start_server(1);
  conn->quit();
  EXPECT_EQ(conn->child_status(), 0);
  EXPECT_EQ(conn->long_display(), "PipeConnection 1, called 'wire test server' with rc=0");
  // Makes this process count as a server, for which quit is an error.
  globals().server = true;
  EXPECT_THROW(conn->quit(), InternalError);
  // Must be cleared before TearDown, which calls quit on this connection again and would get the
  // same error.
  globals().server = false;
}

TEST_F(TwoProcessTest, PeerDyingMidFrameIsATruncatedHeader) {
  auto conn = start_server(1);
  try {
    conn->call("test.die_mid_frame", {});
    FAIL();
  } catch (const ConnectionReadError& e) {
    EXPECT_STREQ(e.what(), "Truncated header <b'o\\x00\\x00'> (problem probably originated remotely)");
  }
  // Must not throw although the stream broke off inside a frame.
  conn->quit();  // nothing left to say; the child is reaped
  EXPECT_EQ(conn->child_status(), 3);
}

// Takes about 7 seconds: the waits after quitting are fixed.
TEST_F(TwoProcessTest, ServerHangingAfterQuitIsTerminatedThenKilled) {
  auto conn = start_server(1, "hang_after_quit");
  // The answer shows that the server is up and serving before it is told to quit.
  EXPECT_EQ(conn->call("test.ping_pong", {Value(1)}), Value(1));
  std::ostringstream out, err;
  Log.set_streams(&out, &err);
  conn->quit();
  Log.set_streams(nullptr, nullptr);
  // SIGKILL is 9, so the status is 137; a child ended by the earlier SIGTERM would give 143.
  EXPECT_EQ(conn->child_status(), 128 + SIGKILL);
  EXPECT_NE(err.str().find("Terminating pipeline process 'wire test server'"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("Killing pipeline process 'wire test server'"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace vantrel::engine
