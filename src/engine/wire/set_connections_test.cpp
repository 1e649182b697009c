// Locations, remote schemas and API agreement; then real servers (the built engine in
// server mode) connected over pipes: routing between two servers, and vetting on the far
// side of a connection.
#include "engine/wire/set_connections.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/wire/connection.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/rpath.h"
#include "engine/core/test_support.h"
#include "process.h"
#include "sshd.h"

namespace vantrel::engine::set_connections {
namespace {

using ::testing::HasSubstr;

// The terminal output of the engine log while it lives.
class CapturedLog {
 public:
  CapturedLog() { Log.set_streams(&out_, &err_); }
  // Runs before the members are destroyed, so the log has let go of the two streams by the time
  // they disappear.
  ~CapturedLog() { Log.set_streams(nullptr, nullptr); }
  // Joins both streams, so a test doesn't depend on which of them a log level is written to.
  std::string text() const { return out_.str() + err_.str(); }

 private:
  std::ostringstream out_, err_;
};

// The literals are escaped for C++ too: "host\\::x" holds one backslash, which protects the "::",
// while "host\\\\::x" holds two, which stand for one backslash at the end of the host. The last
// two cases show that a UNC path keeps its double slash with and without a host.
TEST(ParseLocationTest, SplitsAndUnescapes) {
  const struct {
    std::string location;
    std::optional<std::string> host;
    std::string path;
  } cases[] = {
      {"user@backup.example.net::/backup/repo", "user@backup.example.net", "/backup/repo"},
      {"/local/dir", std::nullopt, "/local/dir"},
      {"host\\::x", std::nullopt, "host::x"},
      {"host\\\\::x", "host\\", "x"},
      {"h\\:st::p", "h:st", "p"},
      {"C:\\Users\\me", std::nullopt, "C:/Users/me"},
      {"\\\\srv\\share\\dir", std::nullopt, "//srv/share/dir"},
      {"srv::\\\\share\\dir", "srv", "//share/dir"},
  };
  for (const auto& c : cases) {
    const ParsedLocation p = parse_location(c.location);
    EXPECT_FALSE(p.error) << c.location << ": " << p.error.value_or("");
    EXPECT_EQ(p.host, c.host) << c.location;
    EXPECT_EQ(p.path, c.path) << c.location;
  }
}

TEST(ParseLocationTest, ReportsBadLocations) {
  const struct {
    std::string location;
    std::string error;
  } cases[] = {
      {"a::b::c", "Too many parts separated by double colon in 'a::b::c'"},
      {"::/x", "No file host in location '::/x' starting with '::'"},
      {"host::", "No file path in location 'host::' ending with '::'"},
      {"", "No location could be identified in ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_location(c.location).error, c.error) << c.location;
  // One bad location is enough to make the call throw, though the one before it is valid.
  EXPECT_THROW(get_cmd_pairs({"/ok", "a::b::c"}, std::nullopt, true, std::nullopt, 3), SetConnectionsException);
}

// In "ssh {{h}} {h}" the doubled braces become literal ones, and only the second group is filled.
// The refused schemas have an unknown name, no placeholder, an unknown "%" sequence, a second "%s"
// and an unclosed brace.
TEST(RemoteSchemaTest, FillsTheHostOrRefusesTheSchema) {
  const std::string version = engine_version();
  // The text before the first dot is what "{Vx}" stands for; without a dot, substr gives the whole
  // version.
  const std::string vx = version.substr(0, version.find('.'));
  const struct {
    std::string schema;
    std::optional<std::string> filled;  // none: invalid
  } cases[] = {
      {"ssh %s server", "ssh h server"},
      {"ssh {h} tarnwick --version {Vx}", "ssh h tarnwick --version " + vx},
      {"ssh {{h}} {h}", "ssh {h} h"},
      {"ssh %s 'echo 100%%'", "ssh h 'echo 100%'"},
      {"ssh {host} x", std::nullopt},
      {"ssh x", std::nullopt},
      {"ssh %s %d", std::nullopt},
      {"ssh %s %s", std::nullopt},
      {"ssh {h", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a message from an earlier case can't satisfy the check.
    CapturedLog log;
    if (c.filled) {
      EXPECT_EQ(fill_schema(c.schema, "h"), *c.filled) << c.schema;
    } else {
      // log_fatal reports by throwing here, which lets the test go on after an invalid schema.
      EXPECT_THROW(fill_schema(c.schema, "h"), FatalError) << c.schema;
      EXPECT_THAT(log.text(), HasSubstr("Invalid remote schema: " + c.schema));
    }
  }
}

TEST(RemoteSchemaTest, DefaultSchemaAndCommandPairs) {
  // Puts the globals back at the end, as the test sets an explicit API level below.
  testing::ScopedGlobals saved;
  EXPECT_EQ(default_schema(true, std::nullopt, 3), "ssh -C {h} tarnwick --terminal-verbosity 3 server");
  EXPECT_EQ(default_schema(false, "/tmp/r", 5), "ssh {h} tarnwick --tempdir=/tmp/r --terminal-verbosity 5 server");
  // An explicit level must not change the default schema, so the same text is expected as before
  // it was set.
  globals().api_version.actual = 201;
  EXPECT_EQ(default_schema(true, std::nullopt, 3), "ssh -C {h} tarnwick --terminal-verbosity 3 server");

  const auto pairs = get_cmd_pairs({"/src", "me@box::/repo"}, std::nullopt, true, std::nullopt, 4);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (CommandPair{std::nullopt, "/src"}));
  EXPECT_EQ(pairs[1], (CommandPair{"ssh -C me@box tarnwick --terminal-verbosity 4 server", "/repo"}));

  // A schema without a remote location is a warning and not an error: the local pair is still
  // returned.
  CapturedLog log;
  EXPECT_EQ(get_cmd_pairs({"/a"}, "ssh %s x", true, std::nullopt, 3).size(), 1u);
  EXPECT_THAT(log.text(), HasSubstr("Remote schema option ignored - no remote file descriptions"));
}

// With no explicit level, a remote range of 201 to 201 pulls the default up to 201. In the fourth
// case the ranges do overlap, at 200, but the explicit 201 lies outside the remote one, so the
// message is a different one from that of the third case.
TEST(ApiLevelTest, AgreesOnACommonLevel) {
  const struct {
    std::int64_t explicit_level;  // 0: none given
    std::optional<std::int64_t> remote_min, remote_max;
    std::string remote_version;
    std::optional<std::int64_t> level;
    std::string message;
  } cases[] = {
      {0, 200, 201, "0.1.0", 200, ""},
      {0, 201, 201, "0.1.0", 201, ""},
      {0, 202, 203, "9.0.0", std::nullopt, "have no common API version"},
      {201, 200, 200, "0.1.0", std::nullopt, "doesn't accept the API version explicitly set locally"},
      {201, 200, 201, "0.1.0", 201, ""},
      {0, std::nullopt, std::nullopt, "2.0.5", 200, "doesn't know about API versions"},
      {0, std::nullopt, std::nullopt, "1.2.8", std::nullopt, "isn't compatible with local API version"},
  };
  for (const auto& c : cases) {
    // Saved and restored for each case, so that an explicit level doesn't carry over to the next.
    testing::ScopedGlobals saved;
    globals().api_version.actual = c.explicit_level;
    CapturedLog log;
    EXPECT_EQ(agree_api_level(c.remote_version, c.remote_min, c.remote_max), c.level) << c.remote_version;
    // An empty message means that the case makes no claim about the log.
    if (!c.message.empty()) {
      EXPECT_THAT(log.text(), HasSubstr(c.message));
    }
  }
}

// Real servers: the engine under test started as "tarnwick server" through the shell.
class ConnectedServersTest : public ::testing::Test {
 protected:
  // Security is set up before a test connects, with the "validate" action; a test that needs other
  // rules calls initialize again later.
  void SetUp() override {
    install_connection_layer();
    ensure_local_connection();
    security::initialize("validate", {});
  }
  // Also runs after a failed test, so its servers are told to quit and the next test numbers its
  // own from 1 again.
  void TearDown() override { CloseConnections(); }

  // get_cmd_pairs insists on a placeholder for the host, but the server is started on this
  // machine. Behind the "#" the shell takes the host as a comment, so it doesn't become an
  // argument; options have to go in front of it.
  std::string schema(const std::string& options = "") const {
    return "'" + vantrel::testing::vantrel_binary() + "' tarnwick server " + options + " # %s";
  }
  std::shared_ptr<Connection> connect(const std::string& options, const std::string& path) {
    auto pairs = get_cmd_pairs({"host::" + path}, schema(options), true, std::nullopt, 3);
    auto rp = get_connected_rpath(pairs.at(0));
    if (!rp) return nullptr;
    // init_connection appends a new connection at the end, so the last one is the one just made.
    return globals().connections.back();
  }

  // As a member of the fixture it is destroyed after TearDown, so the servers are closed while the
  // directory is still there.
  vantrel::testing::TempDir dir_;
};

TEST_F(ConnectedServersTest, ServersLearnEachOtherAndAreClosed) {
  // A setting stored with set() before connecting reaches every server connected later.
  globals().set("null_separator", Value(true));
  // At this moment the first server knows just the client and itself; it learns of number 2 while
  // the second one is being connected.
  auto one = connect("", dir_.path());
  auto two = connect("", dir_.path());
  ASSERT_TRUE(one && two);
  // The local connection and the two servers.
  EXPECT_EQ(globals().connections.size(), 3u);
  EXPECT_EQ(one->call("Globals.get", {Value("connection_number")}), Value(1));
  EXPECT_EQ(two->call("Globals.get", {Value("connection_number")}), Value(2));
  // Server 1 reaches server 2 through this process, and the other way round.
  EXPECT_EQ(one->call("RedirectedRun", {Value(2), Value("Globals.get"), Value("connection_number")}), Value(2));
  EXPECT_EQ(two->call("RedirectedRun", {Value(1), Value("Globals.get"), Value("connection_number")}), Value(1));
  EXPECT_EQ(two->call("Globals.get", {Value("null_separator")}), Value(true));
  // Takes the setting back by hand, as no ScopedGlobals is used here; otherwise servers of later
  // tests would be sent it too.
  globals().changed_settings.pop_back();
  globals().null_separator.reset();
  EXPECT_EQ(remote_commands().size(), 3u);

  CloseConnections();
  EXPECT_EQ(globals().connections.size(), 1u);
  EXPECT_EQ(globals().connection_dict.size(), 1u);
  // The tables have dropped this connection, but the test still holds a reference, so the exit
  // status of its command can be read.
  auto* pipe = dynamic_cast<PipeConnection*>(one.get());
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->child_status(), 0);
}

TEST_F(ConnectedServersTest, PathRecordsWorkOverTheConnection) {
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the server looks at it.
  std::ofstream(dir_ / "file") << "data";
  // The doubled slash and the "." are there for normalize to remove.
  auto pairs = get_cmd_pairs({"host::" + dir_.path() + "//./"}, schema(), true, std::nullopt, 3);
  auto rp = get_connected_rpath(pairs.at(0));
  ASSERT_TRUE(rp);
  EXPECT_EQ(rp->path, dir_.path());  // normalized
  EXPECT_TRUE(rp->isdir());
  EXPECT_EQ(rp->listdir(), std::vector<std::string>{"file"});
  RPath file = rp->append("file");
  EXPECT_TRUE(file.isreg());
  EXPECT_EQ(file.getsize(), 4);
  file.chmod(0600);
  // Checked directly on the file system, not through the connection, to show that the server
  // really changed the file.
  EXPECT_EQ(std::filesystem::status(dir_ / "file").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  RPath made = rp->append("made");
  made.mkdir();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "made"));
}

TEST_F(ConnectedServersTest, FileContentIsReadAndCopiedByItsOwner) {
  std::string big(300000, '\0');
  // The pattern repeats after 251 bytes, a prime number, so blocks of a power of two don't line up
  // with it and a lost or swapped block would show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(dir_ / "big", std::ios::binary) << big;
  {
    auto gz = GzipFile::open(dir_ / "small.gz", "wb");
    gz->write("zipped");
    gz->close();
  }
  auto rp = get_connected_rpath(get_cmd_pairs({"host::" + dir_.path()}, schema(), true, std::nullopt, 3).at(0));
  ASSERT_TRUE(rp);
  // The proxies are closed as every reader closes its file, which frees the server's copy.
  auto read_closed = [](std::unique_ptr<File> file) {
    std::string data = file->read_all();
    EXPECT_TRUE(file->close().is_none());
    return data;
  };
  EXPECT_EQ(read_closed(rp->append("big").open("rb")), big);
  EXPECT_EQ(read_closed(rp->append("small.gz").open("rb", Compression::gzip)), "zipped");
  // Written as a try block because the error number is checked as well: it has to survive the way
  // back from the server.
  try {
    rp->append("missing").open("rb");
    ADD_FAILURE() << "a missing file was opened";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }

  // Both records on the server: it makes the copy itself, compressed when asked (the choice
  // crosses as a boolean), and the copy's attributes are read.
  for (const Compression compression : {Compression::none, Compression::gzip}) {
    const bool gzip = compression == Compression::gzip;
    const std::string name = gzip ? "copy.gz" : "copy";
    SCOPED_TRACE(name);
    RPath in = rp->append("big");
    RPath out = rp->append(name);
    EXPECT_TRUE(copy_reg_file(in, out, compression).is_none());
    EXPECT_TRUE(out.isreg());
    std::ifstream copied(dir_ / name, std::ios::binary);
    const std::string stored(std::istreambuf_iterator<char>(copied), {});
    // The size in the record has to match the stored file, which shows that the copy refreshed the
    // attributes of out.
    EXPECT_EQ(out.getsize(), static_cast<std::int64_t>(stored.size()));
    // Gzip data starts with the bytes 1f 8b. The plain copy starts with 00 07, the first two
    // values of the pattern, so the comparison is false for it.
    EXPECT_EQ(stored.substr(0, 2) == "\x1f\x8b", gzip);
    EXPECT_EQ(read_closed(out.open("rb", compression)), big);
  }
}

// Each case starts its own server with the restriction on its command line, so the vetting under
// test happens in that process and the refusal comes back as a Violation.
TEST_F(ConnectedServersTest, RestrictedServerRefusesAndChangesNothing) {
  const std::string inside = dir_ / "inside";
  std::filesystem::create_directories(inside + "/a");
  std::ofstream(inside + "/f") << "keep";
  // Lies beside the permitted directory, as the target that the "read-write" cases try to reach,
  // once directly and once through "..".
  std::ofstream(dir_ / "outside") << "keep";
  const struct {
    std::string mode;
    std::string op;
    std::vector<Value> args;
    std::string reason;  // "" when allowed
  } cases[] = {
      {"read-only", "os.listdir", {Value::bytes(inside)}, ""},
      {"read-only", "os.unlink", {Value::bytes(inside + "/f")}, "invalid request"},
      {"read-only", "os.listdir", {Value::bytes(dir_.path())}, "not within restricted path"},
      {"update-only", "os.rmdir", {Value::bytes(inside + "/a")}, "invalid request"},
      {"read-write", "os.unlink", {Value::bytes(dir_ / "outside")}, "not within restricted path"},
      {"read-write", "os.unlink", {Value::bytes(inside + "/../outside")}, "can't contain parent directory"},
      {"read-write", "os.rename", {Value::bytes(inside + "/f"), Value::bytes(dir_ / "moved")}, "not within"},
      {"read-write", "Globals.set", {Value("server"), Value(false)}, "invalid request"},
  };
  for (const auto& c : cases) {
    auto server = connect("--restrict-path '" + inside + "' --restrict-mode " + c.mode, inside);
    ASSERT_TRUE(server) << c.mode;
    // An empty reason marks the request that has to go through; the others must fail with their
    // reason and with the mode in the message.
    if (c.reason.empty()) {
      EXPECT_NO_THROW(server->call(c.op, c.args)) << c.mode << " " << c.op;
    } else {
      try {
        server->call(c.op, c.args);
        ADD_FAILURE() << c.mode << " " << c.op << " was allowed";
      } catch (const Violation& v) {
        EXPECT_THAT(v.what(), HasSubstr(c.reason)) << c.mode << " " << c.op;
        EXPECT_THAT(v.what(), HasSubstr("restricted " + c.mode));
      }
      // The server goes on serving after a refusal.
      EXPECT_EQ(server->call("Globals.get", {Value("server")}), Value(true));
    }
    // Ends this server before the next case, which then starts from the local connection alone.
    CloseConnections();
  }
  // Checked once after all cases, as no refused request may have had an effect: "f" has outlived
  // both an unlink and a rename.
  EXPECT_TRUE(std::filesystem::exists(inside + "/f"));
  EXPECT_TRUE(std::filesystem::is_directory(inside + "/a"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "outside"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "moved"));
}

TEST_F(ConnectedServersTest, ServerCallingBackIsVettedHere) {
  // This process reads a backup source read-only: the server may list it, not delete in it.
  std::ofstream(dir_ / "src") << "x";
  // Connects under the "validate" rules of SetUp; the backup rules are put in place afterwards and
  // apply to what the server asks for.
  auto server = connect("", dir_.path());
  ASSERT_TRUE(server);
  security::initialize("backup", {{std::nullopt, dir_.path()}, {"remote", "/repo"}});
  // Number 0 is the client in the server's table, so the server sends the request back to this
  // process, where it is vetted. In the next line the refusal travels through the server and
  // arrives here as a Violation again.
  EXPECT_NO_THROW(server->call("RedirectedRun", {Value(0), Value("os.listdir"), Value::bytes(dir_.path())}));
  EXPECT_THROW(server->call("RedirectedRun", {Value(0), Value("os.unlink"), Value::bytes(dir_ / "src")}), Violation);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "src"));
}

// The first command ends without an answer, the second prints a line ahead of the server's first
// frame, so each takes a different branch of the error report in validate_connection_version.
TEST_F(ConnectedServersTest, UnreachableOrGarbledServersAreNotRegistered) {
  const struct {
    std::string schema;
    std::string message;
  } cases[] = {
      {"exit 3 # %s", "Couldn't start up the remote connection by executing 'exit 3 # host'"},
      {"echo Welcome; " + schema(), "Integer overflow while attempting to establish the\nremote connection by executing"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    auto pairs = get_cmd_pairs({"host::/x"}, c.schema, true, std::nullopt, 3);
    EXPECT_EQ(get_connected_rpath(pairs.at(0)), nullptr);
    EXPECT_THAT(log.text(), HasSubstr(c.message));
    // Only the local connection may be left in both tables, so the next attempt gets number 1
    // again.
    EXPECT_EQ(globals().connections.size(), 1u);
    EXPECT_EQ(globals().connection_dict.size(), 1u);
  }
}

}  // namespace
}  // namespace vantrel::engine::set_connections
