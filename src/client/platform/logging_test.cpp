/*
 * Checks the log by what it leaves behind: each test points standard output at a file or
 * pseudo-terminal, configures the logger, logs, and then reads the captured output and the log
 * file. The logger is one object for the whole process, so TearDown resets it and the thread name
 * before the next test. Redirection must be in place before configure, because that is when the
 * logger tests whether standard output is a terminal.
 */
#include "client/platform/logging.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "client/platform/platform.h"
#include "client/platform/test_util.h"

namespace vantrel::log {
namespace {

using vantrel::testing::read_file;
using vantrel::testing::TempDir;

// Points standard output at `fd` until destroyed.
class StdoutTo {
 public:
  // The old target is duplicated first; the flush then sends text still buffered by stdio to that
  // target and not to `fd`.
  explicit StdoutTo(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    // Text logged during the redirection must leave the stdio buffer before the descriptor is
    // switched back, or it would land in the real output.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;

 private:
  int saved_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline treats the newline as an end mark, so text ending in "\n" gives no extra empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Groups: 1 time, 2 process id, 3 level in 5 characters, 4 thread in 12 characters, 5 message.
// Trace lines do not match it.
const std::regex LINE(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) \[(\d+)\]\[(.{5})\]\[(.{12})\] (.*))");

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_APPEND matters for the test that empties this file between cases: without it the next
    // write would go to the old offset and leave zero bytes in front.
    sink_ = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(sink_, 0);
  }
  void TearDown() override {
    // Drops the file handler while its directory still exists; `dir_` is destroyed only after
    // TearDown.
    reset();
    set_thread_name("MainThread");
    ::close(sink_);
  }
  std::string file() const { return dir_ / "vantrel.log"; }

  TempDir dir_;
  int sink_ = -1;
};

TEST_F(LoggingTest, FileLineFormat) {
  {
    StdoutTo redirect(sink_);
    configure(file(), false);
    info("hello world");
    warning("careful");
    record(Level::critical, "on fire");
    // The name set here belongs to this thread alone; the main thread's later record must still
    // show "MainThread".
    std::thread([] {
      set_thread_name("heartbeat-worker");
      debug("beat");
    }).join();
    std::thread([] { debug("unnamed"); }).join();
    try {
      try {
        throw platform::ProcessError("keygen failed", 3);
      } catch (...) {
        // Wraps the new error around the ProcessError being handled, which gives the trace its
        // second line.
        std::throw_with_nested(std::runtime_error("cannot link"));
      }
    } catch (const std::exception& e) {
      exception("unexpected error during backup", e);
    }
  }
  const auto lines = lines_of(read_file(file()));
  // Six records, the last of them followed by two trace lines.
  ASSERT_EQ(lines.size(), 8u) << read_file(file());
  struct Expected {
    const char* level;
    const char* thread;
    const char* message;
  };
  // Both columns have fixed widths: "heartbeat-worker" is cut to its first 12 characters, and
  // "MainThread" is padded with two blanks.
  const Expected expected[] = {{"INFO ", "MainThread  ", "hello world"},
                               {"WARNI", "MainThread  ", "careful"},
                               {"CRITI", "MainThread  ", "on fire"},
                               {"DEBUG", "heartbeat-wo", "beat"},
                               {"DEBUG", "MainThread  ", "unnamed"},
                               {"ERROR", "MainThread  ", "unexpected error during backup"}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, LINE)) << lines[i];
    EXPECT_EQ(m[2], std::to_string(::getpid()));
    EXPECT_EQ(m[3], expected[i].level);
    EXPECT_EQ(m[4], expected[i].thread);
    EXPECT_EQ(m[5], expected[i].message);
  }
  // The outer error comes first, under its own type name and not the library's wrapper type.
  EXPECT_EQ(lines[6], "std::runtime_error: cannot link");
  EXPECT_EQ(lines[7], "vantrel::platform::ProcessError: keygen failed");
}

TEST_F(LoggingTest, ConsoleLevelFollowsDebugFlagAndTerminal) {
  struct Case {
    const char* name;
    bool debug_console;
    bool terminal;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"not a terminal: errors only", false, false, {"e-msg"}},
      {"--debug: everything", true, false, {"d-msg", "i-msg", "w-msg", "e-msg"}},
      {"terminal: information and above", false, true, {"i-msg", "w-msg", "e-msg"}},
  };
  for (const auto& c : cases) {
    int write_fd = sink_, read_fd = -1;
    if (c.terminal) {
      // A pseudo-terminal makes isatty true on the descriptor that becomes standard output; what
      // is written there is read back from the master side.
      int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::fprintf(stderr, "no pseudo-terminal here, case skipped: %s\n", c.name);
        if (master >= 0) ::close(master);
        continue;
      }
      write_fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      ASSERT_GE(write_fd, 0);
      read_fd = master;
    } else {
      // Removes the output of the case before, since all cases without a terminal share this file.
      ASSERT_EQ(::ftruncate(sink_, 0), 0);
    }
    {
      StdoutTo redirect(write_fd);
      configure(file(), c.debug_console);
      debug("d-msg");
      info("i-msg");
      warning("w-msg");
      error("e-msg");
    }
    std::string out;
    // The other end is still open here, so a blocking read would wait forever once the data is
    // used up; in non-blocking mode it fails instead and ends the loop.
    if (read_fd >= 0) {
      ::fcntl(read_fd, F_SETFL, O_NONBLOCK);
      char buffer[512];
      for (ssize_t n; (n = ::read(read_fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
      // The terminal turns "\n" into "\r\n" on output.
      out = std::regex_replace(out, std::regex("\r"), "");
      ::close(write_fd);
      ::close(read_fd);
    } else {
      out = read_file(dir_ / "stdout");
    }
    EXPECT_EQ(lines_of(out), c.shown) << c.name;
  }
  // The file gets every level each time.
  EXPECT_EQ(lines_of(read_file(file())).size(), 4 * cases.size());
}

TEST_F(LoggingTest, ConsoleShowsMessageAndTraceAlone) {
  {
    StdoutTo redirect(sink_);
    configure(file(), true);
    exception("unexpected error during backup", std::runtime_error("boom"));
  }
  EXPECT_EQ(read_file(dir_ / "stdout"), "unexpected error during backup\nstd::runtime_error: boom\n");
}

TEST_F(LoggingTest, FileOnlyRecordsStayOffTheConsole) {
  {
    StdoutTo redirect(sink_);
    // The console is at debug level, so empty output below can only come from the records being
    // kept off it, not from their level.
    configure(file(), true);
    file_only(Level::error, "cannot read '/x': Permission denied");
    file_only(Level::error, "boom", "std::runtime_error: boom");
  }
  EXPECT_EQ(read_file(dir_ / "stdout"), "");
  const auto lines = lines_of(read_file(file()));
  // Two records and the one trace line of the second.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("[ERROR][MainThread  ] cannot read '/x': Permission denied"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("[ERROR][MainThread  ] boom"));
  EXPECT_EQ(lines[2], "std::runtime_error: boom");
}

TEST_F(LoggingTest, ConcurrentThreadsWriteWholeLines) {
  // 4 threads with 200 records each must give exactly 800 lines; a lost or broken line changes the
  // count or fails the pattern.
  constexpr int THREADS = 4, RECORDS = 200;
  {
    StdoutTo redirect(sink_);
    configure(file(), false);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([t] {
        // The same name goes into the thread column and the message, so a line mixed from two
        // threads would show a mismatch.
        set_thread_name("worker-" + std::to_string(t));
        for (int i = 0; i < RECORDS; ++i) info("from worker-" + std::to_string(t) + " #" + std::to_string(i));
      });
    for (auto& thread : threads) thread.join();
  }
  const auto lines = lines_of(read_file(file()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(THREADS * RECORDS));
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, LINE)) << line;
    // Strips the padding: "worker-0" fills only 8 of the 12 characters.
    const std::string thread = std::regex_replace(m[4].str(), std::regex(" +$"), "");
    EXPECT_EQ(m[5].str().rfind("from " + thread + " #", 0), 0u) << line;
  }
}

TEST_F(LoggingTest, ResetDropsRecords) {
  {
    StdoutTo redirect(sink_);
    // At debug level the console shows both records unless reset works, so "kept" alone proves it
    // for console and file.
    configure(file(), true);
    info("kept");
    reset();
    error("dropped");
  }
  EXPECT_EQ(lines_of(read_file(file())).size(), 1u);
  EXPECT_EQ(read_file(dir_ / "stdout"), "kept\n");
}

}  // namespace
}  // namespace vantrel::log
