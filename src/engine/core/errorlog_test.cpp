/*
 * Checks what ErrorLogger leaves on disk, what it sends to Log and what it forwards to a backup
 * writer. The fixture gives each test a fresh temporary directory as rbdir and captures Log's
 * output in string streams; tests that open a log name it "T" and look at the files found there.
 * One test kills a child process to show that records survive without a close, and another
 * replaces the remote caller to record the operations sent.
 */
#include "engine/core/errorlog.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/test_support.h"

namespace vantrel::engine {
namespace {

using testing::ScopedGlobals;

class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/errorlog_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    globals().rbdir = dir_;
    globals().api_version.actual = 201;
    ::setenv("COLUMNS", "500", 1);
    Log.set_streams(&out_, &err_);
  }
  void TearDown() override {
    // Log outlives the fixture, so its pointers to out_ and err_ must go before those are
    // destroyed.
    Log.set_streams(nullptr, nullptr);
    ::unsetenv("COLUMNS");
    // rmdir() removes only an empty directory; unlinking a name that was not created just fails.
    for (const char* name : {"/error_log.T.data", "/error_log.T.data.gz"}) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
  }
  bool exists(const std::string& name) {
    struct stat st;
    return ::stat((dir_ + "/" + name).c_str(), &st) == 0;
  }
  // A missing file also reads as "", so a test for emptiness needs an exists() check beside it.
  std::string read_plain(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Stops at the end or at an error, so a stream cut off before its trailer still yields the
  // records flushed so far.
  std::string read_gzip(const std::string& name) {
    gzFile f = gzopen((dir_ + "/" + name).c_str(), "rb");
    EXPECT_NE(f, nullptr);
    std::string text;
    char buf[256];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    return text;
  }

  ScopedGlobals saved_;
  ErrorLogger elog_;
  std::string dir_;
  std::ostringstream out_, err_;
};

TEST_F(ErrorLogTest, NamesAndRecordText) {
  EXPECT_EQ(ErrorLogger::file_name("2002-04-26T04:22:01Z"), "error_log.2002-04-26T04:22:01Z.data");
  EXPECT_EQ(ErrorLogger::record_text("UpdateError", "dir/file", "[Errno 13] Permission denied"),
            "UpdateError: 'dir/file' [Errno 13] Permission denied");
}

TEST_F(ErrorLogTest, CompressedLogWithoutErrorsLeavesEmptyPlainFile) {
  elog_.open("T", true);
  EXPECT_TRUE(elog_.isopen());
  EXPECT_FALSE(exists("error_log.T.data"));  // created lazily
  elog_.close();
  EXPECT_FALSE(elog_.isopen());
  EXPECT_TRUE(exists("error_log.T.data"));
  EXPECT_EQ(read_plain("error_log.T.data"), "");
  EXPECT_FALSE(exists("error_log.T.data.gz"));
}

TEST_F(ErrorLogTest, CompressedRecordsAreOneLineEach) {
  elog_.open("T", true);
  elog_.write_if_open("ListError", "a/b", "[Errno 2] No such\nfile");
  // The byte 0xff must come out in the file as the four characters \xff.
  elog_.write_if_open("SpecialFileError", "fifo\xff", "x");
  elog_.close();
  EXPECT_FALSE(exists("error_log.T.data"));
  EXPECT_EQ(read_gzip("error_log.T.data.gz"), "ListError: 'a/b' [Errno 2] No such file\nSpecialFileError: 'fifo\\xff' x\n");
  // Each record is also logged as a warning.
  EXPECT_NE(err_.str().find("WARNING: ListError: 'a/b' [Errno 2] No such\nfile\n"), std::string::npos) << err_.str();
}

TEST_F(ErrorLogTest, UncompressedLogIsCreatedAtOnceAndKeepsNulSeparatedRecords) {
  globals().null_separator = true;
  elog_.open("T", false);
  EXPECT_TRUE(exists("error_log.T.data"));
  elog_.write_if_open("UpdateError", "f", "two\nlines");
  elog_.close();
  // The length 27 counts 26 characters of text, newline included, plus the closing NUL; without it
  // the string would stop before the NUL.
  EXPECT_EQ(read_plain("error_log.T.data"), std::string("UpdateError: 'f' two\nlines\0", 27));
}

TEST_F(ErrorLogTest, RecordsWrittenBeforeAKillCanBeReadBack) {
  // A child process writes records, tells the parent, and is killed before it can close the
  // log; everything it wrote must be in the file.
  for (const bool compress : {true, false}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ErrorLogger elog;
      elog.open("T", compress);
      for (int i = 0; i < 20; ++i) elog.write_if_open("UpdateError", "dir/file" + std::to_string(i), "x");
      elog.write_if_open("ListError", "last", "[Errno 5] Input/output error");
      // Sent after the last record, so the parent's read() returns once all 21 have been written.
      if (::write(ready[1], "w", 1) != 1) ::_exit(3);
      // Waiting here keeps elog's destructor from closing the file.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end, so a child that dies early gives a read of 0 and a
    // failed check instead of a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child did not write its records";
    ::close(ready[0]);
    // SIGKILL cannot be caught, so no destructor or buffer flush runs in the child.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "UpdateError: 'dir/file" + std::to_string(i) + "' x\n";
    expected += "ListError: 'last' [Errno 5] Input/output error\n";
    if (compress) {
      EXPECT_EQ(read_gzip("error_log.T.data.gz"), expected);
    } else {
      EXPECT_EQ(read_plain("error_log.T.data"), expected);
    }
    for (const char* name : {"/error_log.T.data", "/error_log.T.data.gz"}) ::unlink((dir_ + name).c_str());
  }
}

TEST_F(ErrorLogTest, RefusesSecondOpenAndUnknownKinds) {
  elog_.open("T", false);
  EXPECT_THROW(elog_.open("T", false), InternalError);
  try {
    elog_.write_if_open("OtherError", "f", "x");
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "Unknown error type OtherError");
  }
  elog_.close();
  elog_.close();  // closing twice does nothing
}

TEST_F(ErrorLogTest, WriteWhileClosedOnlyLogs) {
  elog_.write_if_open("ListError", "f", "x");
  EXPECT_EQ(err_.str(), "WARNING: ListError: 'f' x\n");
  EXPECT_FALSE(exists("error_log.T.data"));
}

TEST_F(ErrorLogTest, OtherProcessesForwardToTheBackupWriter) {
  int tag = 0;
  // An aliasing pointer without an owner: it is non-null, so forwarded() is true, but nothing gets
  // freed. The test compares just its address, as tag is no real Connection.
  auto writer = std::shared_ptr<Connection>(std::shared_ptr<void>(), reinterpret_cast<Connection*>(&tag));
  globals().backup_writer = writer;
  globals().isbackup_writer = false;
  std::vector<std::string> calls;
  set_remote_caller([&](Connection& conn, const std::string& op, const std::vector<Value>& args) {
    EXPECT_EQ(&conn, writer.get());
    std::string call = op;
    for (const auto& a : args) call += " " + a.display();
    calls.push_back(call);
    // isopen() takes an answer that is not a bool as not open, so this one needs a real
    // Value(true).
    return op == "log.ErrorLog.isopen" ? Value(true) : Value();
  });
  elog_.open("T", true);
  EXPECT_TRUE(elog_.isopen());
  elog_.write_if_open("UpdateError", "f", "x");
  elog_.close();
  EXPECT_EQ(calls, (std::vector<std::string>{"log.ErrorLog.open \"T\" True", "log.ErrorLog.isopen",
                                             "log.ErrorLog.write_if_open \"UpdateError\" \"f\" \"x\"",
                                             "log.ErrorLog.close"}));
  // A local close of a compressed log without records would have made this file.
  EXPECT_FALSE(exists("error_log.T.data"));
}

}  // namespace
}  // namespace vantrel::engine
