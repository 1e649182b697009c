/*
 * Exercises the settings table, the API level check, the spread of settings and of the session
 * clock over connections, the runtime-information record, and the comparison and display of Value.
 * Tests that touch the settings start with a ScopedGlobals, because they work on the one object
 * that globals() returns. CapturedLog points the logger at string streams, and fatal_message
 * relies on it to check that a fatal call both prints its message and throws. Connections are bare
 * addresses here, and a recording remote caller receives the calls meant for them.
 */
#include "engine/core/globals.h"
#include "engine/core/yaml_writer.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/log.h"
#include "engine/core/test_support.h"
#include "engine/core/time.h"

namespace vantrel::engine {
namespace {

using testing::ScopedGlobals;

// Stand-ins for connections: only their identity matters to Globals.
std::shared_ptr<Connection> fake_connection(int& tag) {
  // The aliasing constructor with an empty owner gives a non-null pointer that owns and deletes
  // nothing. The result may be compared but never dereferenced, and tag must outlive it.
  return std::shared_ptr<Connection>(std::shared_ptr<void>(), reinterpret_cast<Connection*>(&tag));
}

// Captures the terminal output of the process-wide logger.
class CapturedLog {
 public:
  // The logger wraps single lines to the terminal width at API levels above 200. A width of 500
  // keeps the short messages checked here on one line, so a plain substring search finds them.
  CapturedLog() {
    ::setenv("COLUMNS", "500", 1);
    Log.set_streams(&out, &err);
  }
  ~CapturedLog() {
    // Null puts std::cout and std::cerr back. This body runs before the members out and err are
    // destroyed, so the logger is not left pointing at dead streams.
    Log.set_streams(nullptr, nullptr);
    ::unsetenv("COLUMNS");
  }
  std::ostringstream out, err;
};

// Runs f, expects it to end the process through the fatal path and answers the message.
template <typename F>
std::string fatal_message(F f, CapturedLog& log) {
  try {
    f();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.return_code(), 1);
    // fatal_error prints before it throws and marks the exception as reported. The prefix "Fatal
    // Error: " appears only in the printed text, not in what().
    EXPECT_TRUE(e.reported());
    EXPECT_NE(log.err.str().find("Fatal Error: " + std::string(e.what())), std::string::npos) << log.err.str();
    return e.what();
  }
  // Reached only when f returns normally; an exception of another type passes through to the test
  // framework.
  ADD_FAILURE() << "no fatal error";
  return {};
}

TEST(ReturnCodeTest, BitsCombine) {
  EXPECT_EQ(RET_CODE_WARN | RET_CODE_FILE_WARN, 10);
  EXPECT_EQ(RET_CODE_OK | RET_CODE_ERR | RET_CODE_WARN | RET_CODE_FILE_ERR | RET_CODE_FILE_WARN, 15);
  // 2 | 4 | 8 is 14, whose lowest bit is clear: warnings and per-file errors alone do not make a
  // step fail.
  EXPECT_FALSE(step_failed(RET_CODE_WARN | RET_CODE_FILE_ERR | RET_CODE_FILE_WARN));
  EXPECT_TRUE(step_failed(RET_CODE_ERR | RET_CODE_WARN));
}

TEST(ApiVersionTest, DefaultUntilSetAndRangeChecked) {
  ScopedGlobals g;
  CapturedLog log;
  EXPECT_EQ(globals().get_api_version(), 200);
  // The level is also accepted as text. Both ends of the range count as valid, so 201 passes while
  // 202 and 199 end in the fatal path.
  globals().set_api_version(Value("201"));
  EXPECT_EQ(globals().get_api_version(), 201);
  EXPECT_EQ(fatal_message([] { globals().set_api_version(202); }, log), "API version 202 must be between 200 and 201.");
  EXPECT_EQ(fatal_message([] { globals().set_api_version(199); }, log), "API version 199 must be between 200 and 201.");
  EXPECT_EQ(fatal_message([] { globals().set_api_version(Value("two")); }, log),
            "API version must be set to an integer, received value two instead.");
  // The three refused calls must leave the level that was set before them in force.
  EXPECT_EQ(globals().get_api_version(), 201);
  EXPECT_EQ(globals().get("api_version"),
            Value::dict({{"default", 200}, {"min", 200}, {"max", 201}, {"actual", 201}}));
}

TEST(GlobalsTest, SetRecordsNameAndSetLocalDoesNot) {
  ScopedGlobals g;
  Globals& gl = globals();
  gl.changed_settings.clear();
  gl.set("compression", 0);
  gl.set_local("preserve_hardlinks", 0);
  gl.set("null_separator", true);
  // A bool is accepted by an integer setting and stored as 0 or 1. Writing the same name a second
  // time adds a second entry to changed_settings.
  gl.set("compression", false);
  EXPECT_EQ(gl.compression, 0);
  EXPECT_EQ(gl.preserve_hardlinks, 0);
  EXPECT_EQ(gl.null_separator, true);
  // preserve_hardlinks is missing because set_local does not record. The repeated name stays in
  // its place, so the list shows the order of the writes.
  EXPECT_EQ(gl.changed_settings, (std::vector<std::string>{"compression", "null_separator", "compression"}));
  EXPECT_EQ(gl.get("changed_settings"), Value::list({"compression", "null_separator", "compression"}));
}

TEST(GlobalsTest, InitialValuesAndTypes) {
  ScopedGlobals g;
  // A newly built object is read rather than globals(), so values set elsewhere in the process
  // cannot affect the check.
  const Globals fresh;
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"blocksize", 131072},       {"conn_bufsize", 393216},      {"pipeline_max_length", 500},
      {"server", Value()},         {"quoting_char", Value::bytes(";")}, {"use_compatible_timestamps", 0},
      {"allow_duplicate_timestamps", false}, {"preserve_hardlinks", 1}, {"compression", 1},
      {"file_statistics", 1},      {"compare_inode", 1},          {"permission_mask", 4095},
      {"do_fsync", true},          {"current_time", Value()},     {"escape_dos_devices", false},
      {"connection_number", 0},    {"chars_to_quote_regexp", Value()},
  };
  // Each value must match in type as well as in content: an unset optional reads as an empty
  // Value, quoting_char as bytes, and the octal mask 07777 as 4095.
  for (const auto& c : cases) EXPECT_EQ(fresh.get(c.name), c.value) << c.name;
  EXPECT_FALSE(fresh.process_groups.empty());
  EXPECT_EQ(fresh.process_groups.front(), fresh.process_gid);
  EXPECT_THROW(globals().get("no_such_setting"), ValueTypeError);
  EXPECT_THROW(globals().set("blocksize", Value("big")), ValueTypeError);
  // The list of changed names can be read by name, as another test does, but not written.
  EXPECT_THROW(globals().set("changed_settings", Value::list({})), ValueTypeError);
  EXPECT_THROW(globals().set("version", Value("1")), ValueTypeError);
  EXPECT_EQ(Globals::remote_refused_settings(),
            (std::set<std::string>{"server", "connection_number", "restrict_path", "process_uid", "process_gid",
                                   "process_groups"}));
}

TEST(GlobalsTest, SetIntegerConvertsOrEndsTheProcess) {
  ScopedGlobals g;
  CapturedLog log;
  globals().set_integer("compression", Value("0"));
  EXPECT_EQ(globals().compression, 0);
  // Blanks around the number are accepted, whereas the unit suffix in "4k" below is not.
  globals().set_integer("blocksize", Value(" 4096 "));
  EXPECT_EQ(globals().blocksize, 4096);
  // The converted value goes through the recording path, so a server that connects later receives
  // it too.
  EXPECT_EQ(globals().changed_settings.back(), "blocksize");
  EXPECT_EQ(fatal_message([] { globals().set_integer("blocksize", Value("4k")); }, log),
            "Variable blocksize must be set to an integer, received value '4k' instead");
}

// Settings that size buffers can be set by another process: they are held to what one
// process can afford.
TEST(GlobalsTest, BufferSizesAreBounded) {
  ScopedGlobals g;
  const struct {
    const char* name;
    std::int64_t max;
  } cases[] = {
      {"blocksize", MAX_BLOCKSIZE}, {"conn_bufsize", MAX_CONN_BUFSIZE}, {"pipeline_max_length", MAX_PIPELINE_LENGTH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For blocksize the third value is 16777217, one above the limit of 16 << 20. The last one, 2
    // to the power of 62, is far beyond all three limits.
    for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, c.max + 1, std::int64_t{1} << 62}) {
      EXPECT_THROW(globals().set_local(c.name, Value(bad)), ValueTypeError) << bad;
    }
    // The limits are inclusive: the maximum itself and 1 must both be stored unchanged.
    globals().set_local(c.name, Value(c.max));
    EXPECT_EQ(globals().get(c.name), Value(c.max));
    globals().set_local(c.name, Value(1));
    EXPECT_EQ(globals().get(c.name), Value(1));
  }
}

TEST(GlobalsTest, PostsetRegexpCompilesBytes) {
  ScopedGlobals g;
  globals().postset_regexp_local("no_compression_regexp", "\\.(gz|zip)$", utils::ByteRegex::IGNORECASE);
  ASSERT_TRUE(globals().no_compression_regexp);
  EXPECT_TRUE(globals().no_compression_regexp->search("a.ZIP"));
  EXPECT_FALSE(globals().no_compression_regexp->search("a.txt"));
  // Reading a compiled expression by name gives a Record with its pattern as bytes, since a
  // pointer would mean nothing in another process.
  const Value v = globals().get("no_compression_regexp");
  ASSERT_TRUE(v.is<Record>());
  EXPECT_EQ(*v.get<Record>().find("pattern"), Value::bytes("\\.(gz|zip)$"));
  // The value form travels: setting it elsewhere compiles it again.
  Globals other;
  other.set_local("no_compression_regexp", v);
  EXPECT_TRUE(other.no_compression_regexp->search("b.gz"));
}

TEST(GlobalsTest, SetAllReachesEveryConnection) {
  ScopedGlobals g;
  int local_tag = 0, remote_tag = 0;
  // The two tags exist only to give the connections distinct addresses.
  auto local = fake_connection(local_tag), remote = fake_connection(remote_tag);
  Globals& gl = globals();
  gl.local_connection = local;
  gl.connections = {local, remote};
  gl.connection_dict = {{0, local}, {1, remote}};
  std::vector<std::string> calls;
  set_remote_caller([&](Connection& conn, const std::string& op, const std::vector<Value>& args) {
    // The local connection must be served without the remote caller, so a call for any other
    // connection than remote is an error.
    EXPECT_EQ(&conn, remote.get());
    std::string call = op;
    for (const auto& a : args) call += " " + a.display();
    calls.push_back(call);
    return Value();
  });
  gl.changed_settings.clear();
  gl.set_all("compare_inode", 0);
  EXPECT_EQ(gl.compare_inode, 0);
  // set_all writes with the local form everywhere, so nothing is added for later replay.
  EXPECT_TRUE(gl.changed_settings.empty());
  // display() puts quotes around text but not around integers, which is why only the name is
  // quoted in the recorded call.
  EXPECT_EQ(calls, (std::vector<std::string>{"Globals.set_local \"compare_inode\" 0"}));

  // The API-200 session clock goes through the same calls, local one first.
  calls.clear();
  reset_session_clock_local();
  // At API level 200 the clock holds whole seconds: the fraction .7 is dropped, both in the call
  // sent and in the local value.
  set_current_time(1019794921.7);
  EXPECT_EQ(calls, (std::vector<std::string>{"Time.setcurtime_local 1019794921"}));
  EXPECT_EQ(getcurtime(), 1019794921.0);
  reset_session_clock_local();
}

TEST(GlobalsTest, SetAllWithoutConnectionLayerIsLocal) {
  ScopedGlobals g;
  globals().set_all("fsync_directories", true);
  // With no remote caller needed, the value must still reach this process's own field.
  EXPECT_EQ(globals().fsync_directories, true);
}

TEST(RuntimeInfoTest, HasItsSectionsAndWritesAsYaml) {
  ScopedGlobals g;
  const Value info = get_runtime_info({"tarnwick", "info"}, Value::dict({{"action", "info"}}));
  const Dict& d = info.get<Dict>();
  const Dict& exec = d.find("exec")->get<Dict>();
  EXPECT_EQ(*exec.find("version"), Value(engine_version()));
  EXPECT_EQ(*exec.find("argv"), Value::list({"tarnwick", "info"}));
  EXPECT_TRUE(d.find("runtime")->get<Dict>().find("executable"));
  EXPECT_EQ(*d.find("system")->get<Dict>().find("fs_encoding"), Value("utf-8"));
  const std::string yaml = value_to_yaml(info);
  // The keys are looked for as substrings, so the test does not depend on their order or
  // indentation.
  for (const char* key : {"exec:", "version:", "api_version:", "default: 200", "actual: 0", "argv:", "- tarnwick",
                          "parsed:", "action: info", "runtime:", "implementation:", "executable:", "system:",
                          "platform:", "fs_encoding: utf-8"})
    EXPECT_NE(yaml.find(key), std::string::npos) << key << "\n" << yaml;
  EXPECT_NE(value_to_yaml(get_runtime_info({}, Value())).find("parsed: ~"), std::string::npos);
}

TEST(ValueTest, EqualityAndDisplay) {
  // Dicts compare without regard to key order, lists with it. Kinds never mix: a list differs from
  // a tuple, text from bytes, and the integer 1 from both 1.0 and true.
  EXPECT_EQ(Value::dict({{"a", 1}, {"b", 2}}), Value::dict({{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value::list({1, 2}), Value::list({2, 1}));
  EXPECT_NE(Value::list({1, 2}), Value::tuple({1, 2}));
  EXPECT_NE(Value("x"), Value::bytes("x"));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(true));
  // The explicit length 4 is needed because the bytes contain a zero, at which a plain C string
  // would end. The zero, the byte ff and the quote must all come out escaped.
  EXPECT_EQ(Value::list({Value(), true, 3, 1.5, "t", Value::bytes(std::string("b\0\xff'", 4))}).display(),
            "[None, True, 3, 1.5, \"t\", b'b\\x00\\xff\\'']");
  EXPECT_EQ(Value(Record{"Tag", {{"n", 1}}}).display(), "Tag(n=1)");
}

}  // namespace
}  // namespace vantrel::engine
