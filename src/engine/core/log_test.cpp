#include "engine/core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/test_support.h"

namespace vantrel::engine {
namespace {

using testing::ScopedGlobals;
using testing::ScopedTimeZone;
using namespace log_level;

// A logger of its own writing to string streams, with a fixed clock, in a process whose
// settings are restored afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  // A width of 200 columns keeps the short messages on one line, so a test that wants wrapping has
  // to set a smaller COLUMNS itself.
  void SetUp() override {
    ::setenv("COLUMNS", "200", 1);
    log.set_streams(&out, &err);
    // 1622548987 is 12:03:07 UTC on 2021-06-01, which the time stamp test expects to see as
    // 14:03:07 in Berlin.
    log.set_clock([] { return LogClockTime{1622548987, 120034}; });
    log.verbosity = log.term_verbosity = 3;
  }
  void TearDown() override { ::unsetenv("COLUMNS"); }
  void api(int level) { globals().api_version.actual = level; }

  // Declared before log, so it is destroyed after it: the logger goes away while the test's
  // settings are still in force.
  ScopedGlobals saved;
  Logger log;
  std::ostringstream out, err;
};

// At API 201 the prefix is padded to nine columns ("NOTE:" plus four spaces), while at 200 a
// single space follows it. INFO (5) and DEBUG (8) exceed verbosity 3 and leave both streams empty.
TEST_F(LoggerTest, TerminalLinesAtVerbosity3) {
  const struct {
    int api, level;
    const char* message;
    const char* out;
    const char* err;
  } cases[] = {
      {201, NOTE, "x", "NOTE:    x\n", ""},
      {201, WARNING, "x", "", "WARNING: x\n"},
      {201, ERROR, "x", "", "ERROR:   x\n"},
      {201, INFO, "x", "", ""},
      {201, DEBUG, "x", "", ""},
      {200, NOTE, "x", "NOTE: x\n", ""},
      {200, WARNING, "x", "", "WARNING: x\n"},
      {200, ERROR, "x", "", "ERROR: x\n"},
  };
  for (const auto& c : cases) {
    // Each case compares the whole stream, so text left by the previous one would make it fail.
    out.str(""), err.str("");
    api(c.api);
    log(c.message, c.level);
    EXPECT_EQ(out.str(), c.out) << c.api << " " << c.level;
    EXPECT_EQ(err.str(), c.err) << c.api << " " << c.level;
  }
}

TEST_F(LoggerTest, InfoAndDebugPrefixesAndMultiLineInfo) {
  log.verbosity = log.term_verbosity = 8;
  api(201);
  log("x", INFO);
  log("y", DEBUG);
  log("a\nb", INFO);        // several lines: no prefix
  log("a\nb", NOTE);        // only INFO drops its prefix
  log("ends\n", INFO);      // a final newline alone keeps the prefix
  // The last message ends with two newlines because its own is kept and the line adds another.
  EXPECT_EQ(out.str(), "*        x\nDEBUG:   y\na\nb\nNOTE:    a\nb\n*        ends\n\n");
}

TEST_F(LoggerTest, TimeStampedLinesAtVerbosity9) {
  // The stamp is in local time, so the zone must be fixed for the expected hour and the +0200
  // offset to hold on every machine.
  ScopedTimeZone zone("Europe/Berlin");
  log.verbosity = log.term_verbosity = 9;
  const std::string pid = std::to_string(::getpid());
  api(201);
  log("x", NOTE);
  api(200);
  log("x", NOTE);
  globals().server = true;
  api(201);
  log("y", INFO);  // a server writes everything to standard error
  // Both API levels give the same line here: at verbosity 9 the prefix is followed by one space
  // even at 201.
  EXPECT_EQ(out.str(), "2021-06-01 14:03:07.120034 +0200  <CLIENT-" + pid + ">  NOTE: x\n" +
                           "2021-06-01 14:03:07.120034 +0200  <CLIENT-" + pid + ">  NOTE: x\n");
  EXPECT_EQ(err.str(), "2021-06-01 14:03:07.120034 +0200  <SERVER-" + pid + ">  * y\n");
}

TEST_F(LoggerTest, ServerWritesInfoToStandardError) {
  globals().server = true;
  // INFO is level 5, so the terminal verbosity must be at least 5 for the line to appear at all.
  log.term_verbosity = 5;
  api(201);
  log("x", INFO);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "*        x\n");
}

TEST_F(LoggerTest, LongLinesWrapAtTheTerminalWidth) {
  ::setenv("COLUMNS", "31", 1);
  api(201);
  // The first line is 22 columns; "four-" would still fit within 31, so moving the whole word down
  // shows that hyphens are no break points. The second line is 28 columns and would be 34 with
  // "eight".
  log("one two three four-five-six seven eight", NOTE);
  // The 40-column word cannot fit after the indent, so it overflows on a line of its own, and the
  // prefix left alone loses its padding.
  log("averyveryveryverylongwordthatcannotbreak tail", NOTE);
  EXPECT_EQ(out.str(),
            "NOTE:    one two three\n"
            "         four-five-six seven\n"
            "         eight\n"
            "NOTE:\n"
            "         averyveryveryverylongwordthatcannotbreak\n"
            "         tail\n");
  // At API 200, or with a message of several lines, nothing is wrapped.
  out.str("");
  log("a\nb c d e f g h i j k l m n o p q r s t", NOTE);
  api(200);
  log("one two three four-five-six seven eight", NOTE);
  EXPECT_EQ(out.str(), "NOTE:    a\nb c d e f g h i j k l m n o p q r s t\nNOTE: one two three four-five-six seven eight\n");
}

// The "Fatal Error: " text belongs to the terminal line only; what() returns the bare message. API
// 201 also puts the padded ERROR prefix in front.
TEST_F(LoggerTest, FatalErrorReachesStandardErrorAtAnyVerbosity) {
  log.verbosity = log.term_verbosity = 0;
  api(200);
  try {
    log.fatal_error("boom");
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.return_code(), 1);
    EXPECT_STREQ(e.what(), "boom");
  }
  api(201);
  try {
    log.fatal_error("boom", 3);
  } catch (const FatalError& e) {
    EXPECT_EQ(e.return_code(), 3);
  }
  EXPECT_EQ(err.str(), "Fatal Error: boom\nERROR:   Fatal Error: boom\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(LoggerTest, VerbositySettings) {
  // Must come before setverbosity: the explicit terminal setting is what stops the later call from
  // changing it, as it does for the fresh logger below.
  log.setterm_verbosity("4");
  log.setverbosity("7");
  EXPECT_EQ(log.verbosity, 7);
  EXPECT_EQ(log.term_verbosity, 4);  // kept once given explicitly
  Logger fresh;
  fresh.set_streams(&out, &err);
  fresh.setverbosity("6");
  EXPECT_EQ(fresh.term_verbosity, 6);
  EXPECT_THROW(fresh.setverbosity("loud"), FatalError);
  // A leading digit is not enough; the whole text has to be a number.
  EXPECT_THROW(fresh.setterm_verbosity("5x"), FatalError);
  EXPECT_NE(err.str().find("Fatal Error: Verbosity must be a number, received 'loud' instead\n"), std::string::npos);
  EXPECT_NE(err.str().find("Fatal Error: Terminal verbosity must be a number, received '5x' instead\n"),
            std::string::npos);
}

// Text that is not a number, and an empty value, fall back to 3, while "0" is a real setting and
// must not be taken for a missing one.
TEST_F(LoggerTest, VerbosityFromEnvironment) {
  const struct {
    const char* value;
    int verbosity;
  } cases[] = {{"7", 7}, {"0", 0}, {"noisy", 3}, {"", 3}};
  for (const auto& c : cases) {
    ::setenv("TARNWICK_VERBOSITY", c.value, 1);
    // Constructed after the variable is set, since the constructor is what reads it.
    Logger l;
    EXPECT_EQ(l.verbosity, c.verbosity) << c.value;
    EXPECT_EQ(l.term_verbosity, c.verbosity) << c.value;
  }
  ::unsetenv("TARNWICK_VERBOSITY");
  EXPECT_EQ(Logger().verbosity, 3);
}

// Verbosity 5 lets NOTE and INFO into the file but not DEBUG, while terminal verbosity 2 keeps
// them all off standard output. The "earlier" line must survive, which shows that opening appends.
TEST_F(LoggerTest, LogFileGetsItsOwnVerbosityAndEscapes) {
  char tmpl[] = "/tmp/log_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/backup.log";
  { std::ofstream(path) << "earlier\n"; }
  api(201);
  log.verbosity = 5;
  log.term_verbosity = 2;
  log("before open", NOTE);
  log.open_logfile(path);
  EXPECT_TRUE(log.log_file_open);
  EXPECT_TRUE(log.log_file_local);
  // The refused second open leaves the first file in use, as the lines logged next still reach it.
  EXPECT_THROW(log.open_logfile(path), InternalError);
  log("bad \xff byte", NOTE);
  log("info", INFO);
  log("debug", DEBUG);
  try {
    log.fatal_error("not in the file");
  } catch (const FatalError&) {
  }
  log.close_logfile();
  EXPECT_FALSE(log.log_file_open);
  log("after close", NOTE);
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Missing on purpose are the messages from before opening and after closing, the DEBUG line, and
  // the fatal error, which goes to the terminal alone.
  EXPECT_EQ(text, "earlier\nNOTE:    bad \\xff byte\n*        info\n");
  EXPECT_EQ(out.str(), "");
  ::unlink(path.c_str());
  ::rmdir(tmpl);
}

// The system error is quoted inside the LoggerError, and the logger must not count the file as
// open afterwards.
TEST_F(LoggerTest, LogFileThatCannotBeOpened) {
  try {
    log.open_logfile("/nonexistent-dir/x.log");
    FAIL();
  } catch (const LoggerError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to open logfile /nonexistent-dir/x.log due to exception '[Errno 2] No such file or directory: "
              "'/nonexistent-dir/x.log''");
  }
  EXPECT_FALSE(log.log_file_open);
}

TEST_F(LoggerTest, NonOwnerForwardsToTheOwner) {
  int tag = 0;
  // This aliasing pointer is non-null but owns nothing, so nothing tries to delete tag. It serves
  // only as an identity to compare and must not be dereferenced as a Connection.
  auto owner = std::shared_ptr<Connection>(std::shared_ptr<void>(), reinterpret_cast<Connection*>(&tag));
  std::vector<std::string> calls;
  set_remote_caller([&](Connection& conn, const std::string& op, const std::vector<Value>& args) {
    EXPECT_EQ(&conn, owner.get());
    std::string call = op;
    for (const auto& a : args) call += " " + a.display();
    calls.push_back(call);
    return Value();
  });
  log.open_logfile_allconn(owner);
  api(201);
  log("x", NOTE);
  api(200);
  log("y", WARNING);
  // At API 201 the raw message travels with its level (3). At 200 the line is prefixed before
  // sending and has no level argument. The quotes come from display().
  EXPECT_EQ(calls, (std::vector<std::string>{"log.Log.log_to_file \"x\" 3", "log.Log.log_to_file \"WARNING: y\""}));
}

TEST_F(LoggerTest, ConnectionTraceOnlyAtVerbosity9) {
  log.conn("sending", Value::bytes("a\n"), 3);
  EXPECT_EQ(out.str(), "");
  log.term_verbosity = 9;
  // The overall verbosity stays at 3, so the trace that follows depends on the terminal verbosity
  // alone.
  log.verbosity = 3;
  api(201);
  log.conn("sending", Value::bytes("a\n"), 3);
  // Searches for a part of the line because the time stamp and process id stand in front of it.
  EXPECT_NE(out.str().find("DEBUG: Client sending (3): b'a\\n'\n"), std::string::npos) << out.str();
}

TEST_F(LoggerTest, ExceptionReports) {
  api(201);
  log.term_verbosity = 5;
  // NOTE (3) is below terminal verbosity 5, so the report appears; INFO (5) further down equals it
  // and is dropped.
  log.exception(OSError(2, "No such file or directory", "f", ""), "  at here", ExceptionLogging::terminal_only, NOTE);
  EXPECT_EQ(out.str(),
            "NOTE:    Exception '[Errno 2] No such file or directory: 'f'' raised of class 'OSError':\n  at here\n"
            "OSError: [Errno 2] No such file or directory: 'f'\n");
  out.str("");
  log.exception(std::runtime_error("x"), "", ExceptionLogging::terminal_only, INFO);  // not below the terminal verbosity
  EXPECT_EQ(out.str(), "");
}

// Without a log file, an exception at the terminal verbosity itself is shown only when it
// is logged like any message.
TEST_F(LoggerTest, ExceptionAtTheTerminalVerbosityWithoutALogFile) {
  // The terminal verbosity is still 3, equal to NOTE: an ordinary message passes with "at most",
  // but terminal_only needs "strictly below".
  api(201);
  const struct {
    ExceptionLogging where;
    bool shown;
  } cases[] = {
      {ExceptionLogging::normal, true},
      {ExceptionLogging::normal_if_log_file, false},
      {ExceptionLogging::terminal_only, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.where));
    out.str("");
    log.exception(std::runtime_error("x"), "", c.where, NOTE);
    EXPECT_EQ(out.str().find("Exception 'x'") != std::string::npos, c.shown) << out.str();
  }
}

// C3 A9 is a complete character and stays. E2 82 begins a three-byte sequence that the space cuts
// short, so both its bytes are escaped, as is FF, which UTF-8 does not use.
TEST(LogLineTest, EncodingEscapesOnlyUndecodableBytes) {
  EXPECT_EQ(encode_log_text("caf\xC3\xA9 \xE2\x82 \xFF"), "caf\xC3\xA9 \\xe2\\x82 \\xff");
}

}  // namespace
}  // namespace vantrel::engine
