/*
 * Checks how errors are sorted into per-file, routine-fatal and others, and what
 * check_common_error, get_error_handler and listrp do with them. Two table tests throw an
 * exception per row and compare the verdict. The fixture then makes this process the repository
 * writer, with a counter that raises counted, and captures the log, so a test can see both effects
 * of an error. The fixture works on process-wide state (globals, Log, ErrorLog, the error
 * counter), which is why SetUp sets what the tests depend on and TearDown removes the counter.
 */
#include "engine/files/robust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/remote_ops.h"
#include "engine/core/test_support.h"
#include "engine/core/errorlog.h"
#include "engine/core/errors.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/remote_ops.h"
#include "engine/files/rpath.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using testing::LogCapture;

TEST(CatchErrorTest, TellsPerFileErrorsFromTheOthers) {
  struct Case {
    const char* name;
    // Throws instead of returning an exception object, so that catch_error sees the error through
    // a std::exception reference, as it does in check_common_error.
    std::function<void()> raise;
    bool per_file;
  };
  // The rows with error number 0 can only match by their text, and the row built as a plain Error
  // only by its kind string. The rows from ENOSPC on must not be taken for per-file errors.
  const Case cases[] = {
      {"skip file", [] { throw SkipFileException("skip"); }, true},
      {"path operation", [] { throw RPathException("bad"); }, true},
      {"librsync", [] { throw librsyncError("corrupt delta"); }, true},
      {"unknown file type", [] { throw UnknownFileTypeError("weird"); }, true},
      {"zlib", [] { throw ZlibError("bad data"); }, true},
      {"EACCES", [] { throw OSError(EACCES, "f"); }, true},
      {"ENOENT", [] { throw OSError(ENOENT, "f"); }, true},
      {"EIO", [] { throw OSError(EIO); }, true},
      {"EINTR", [] { throw OSError(EINTR); }, true},
      {"EOPNOTSUPP", [] { throw OSError(EOPNOTSUPP); }, true},
      {"EDEADLK", [] { throw OSError(EDEADLK); }, true},
      {"not gzipped", [] { throw OSError(0, "Not a gzipped file (b'ab')", "", ""); }, true},
      {"bad read mode", [] { throw OSError(0, "invalid mode: rb", "", ""); }, true},
      {"std::system_error ENOENT", [] { throw std::system_error(ENOENT, std::generic_category()); }, true},
      {"skip file rebuilt from a peer", [] { throw Error("SkipFileException", "skip"); }, true},
      {"ENOSPC", [] { throw OSError(ENOSPC); }, false},
      {"ENOTCONN", [] { throw OSError(ENOTCONN); }, false},
      {"EMFILE", [] { throw OSError(EMFILE); }, false},
      {"connection", [] { throw ConnectionReadError("Truncated header"); }, false},
      {"signal", [] { throw SignalException(SIGTERM); }, false},
      {"fatal", [] { throw FatalError("stop"); }, false},
      {"internal", [] { throw InternalError("bug"); }, false},
      {"plain", [] { throw std::runtime_error("x"); }, false},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      // Without this a row whose lambda returns normally would pass unnoticed, as the expectation
      // sits in the catch block.
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const std::exception& e) {
      EXPECT_EQ(catch_error(e), c.per_file) << c.name;
    }
  }
}

TEST(RoutineFatalTest, ExitMessages) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::optional<std::string> message;
  };
  // The ConnectionQuit and ConnectionWriteError rows show that kinds derived from ConnectionError
  // share one message. The EACCES and FatalError rows expect no message, though both errors are
  // real failures.
  const Case cases[] = {
      {"signal", [] { throw SignalException(15); }, "Killed with signal 15"},
      {"lost connection", [] { throw ConnectionWriteError("pipe"); }, "Lost connection to the remote system"},
      {"quit", [] { throw ConnectionQuit(); }, "Lost connection to the remote system"},
      {"user interrupt", [] { throw Error("KeyboardInterrupt", ""); }, "User abort"},
      {"signal rebuilt from a peer", [] { throw Error("SignalException", "1"); }, "Killed with signal 1"},
      {"ENOTCONN", [] { throw OSError(ENOTCONN, "/mnt/x"); },
       "Filesystem reports connection failure:\n" + std::string(OSError(ENOTCONN, "/mnt/x").what())},
      {"EACCES", [] { throw OSError(EACCES); }, std::nullopt},
      {"fatal", [] { throw FatalError("x"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(routine_fatal_message(e), c.message) << c.name;
      // is_routine_fatal must agree with the presence of a message, so both are checked on the
      // same exception.
      EXPECT_EQ(is_routine_fatal(e), c.message.has_value()) << c.name;
    }
  }
}

// Counts "statistics.record_error" in this process, which is the repository writer.
class RobustCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    counted = 0;
    // The counter captures this fixture object, so it must not outlive the test; TearDown replaces
    // it with an empty one.
    set_error_counter([this] { ++counted; });
    // Set again before each test, which also undoes the false left by the remote-writer test.
    globals().isbackup_writer = true;
  }
  void TearDown() override { set_error_counter(nullptr); }

  LogCapture log{5};  // INFO visible
  int counted = 0;
};

TEST_F(RobustCallTest, PerFileErrorIsLoggedCountedAndAnsweredByTheHandler) {
  vantrel::testing::TempDir tmp;
  // The name is never created, so opening it fails with ENOENT, a per-file error.
  const std::string missing = tmp / "missing";
  std::vector<std::string> handled;
  // The function returns int, so the result is std::optional<int>. The handler receives the error
  // followed by the same arguments as the function, here the path.
  auto opened = check_common_error(
      [&](const std::exception& e, const std::string& path) {
        handled.push_back(path + ": " + e.what());
        return std::optional<int>(-1);
      },
      [](const std::string& path) { return PosixFile::open(path, "rb") != nullptr ? 1 : 0; }, missing);
  // Having a value does not mean success: a handler's answer fills the optional too, so -1 tells
  // the two apart.
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, -1);  // the handler's answer
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_NE(handled[0].find("[Errno 2]"), std::string::npos) << handled[0];
  EXPECT_EQ(counted, 1);
  EXPECT_NE(log.text().find("Exception '[Errno 2] No such file or directory: '" + missing + "'' raised of class 'OSError'"),
            std::string::npos)
      << log.text();

  // Without a handler, or with one answering nothing: skipped.
  EXPECT_FALSE(check_common_error(nullptr, [] { return PosixFile::open("/nonexistent/x", "rb") != nullptr; }));
  // For a function returning void the result is a bool, and false stands for skipped.
  EXPECT_FALSE(check_common_error([](const std::exception&) {}, [] { throw SkipFileException("s"); }));
  // One error from the first call and one from each of the two skipped calls: 1 + 2 = 3.
  EXPECT_EQ(counted, 3);
}

TEST_F(RobustCallTest, SuccessAnswersTheFunctionsResult) {
  // The arguments after the function are passed on to it, 2 + 3 = 5, and the int comes back
  // wrapped in an optional.
  EXPECT_EQ(check_common_error(nullptr, [](int a, int b) { return a + b; }, 2, 3), std::optional<int>(5));
  int calls = 0;
  // A void function answers true once it has completed.
  EXPECT_TRUE(check_common_error(nullptr, [&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(counted, 0);
  // Success must leave no trace at all, neither a count nor a log line.
  EXPECT_EQ(log.text(), "");
}

TEST_F(RobustCallTest, PermissionDeniedOnARealFileIsSkipped) {
  vantrel::testing::TempDir tmp;
  const std::string locked = tmp / "locked";
  vantrel::testing::write_file(locked, "secret");
  ::chmod(locked.c_str(), 0);
  // The file is skipped and counted, nothing is read; checked as a user that the
  // permissions stop.
  EXPECT_EQ(engine::testing::as_unprivileged(tmp.path(), [&] {
              const auto content =
                  check_common_error(nullptr, [&] { return PosixFile::open(locked, "rb")->read_all(); });
              return !content && counted == 1 ? 0 : 1;
            }),
            0);
}

TEST_F(RobustCallTest, OtherErrorsPassOnAndAreNotCounted) {
  Log.term_verbosity = 6;  // without a log file these go to the terminal when below it
  const struct {
    const char* name;
    std::function<void()> raise;
    bool routine;  // logged at INFO (standard output), else at WARNING (standard error)
    const char* text;
  } cases[] = {
      {"lost connection", [] { throw ConnectionReadError("Truncated header"); }, true,
       "Exception 'Truncated header' raised of class 'ConnectionReadError':"},
      {"disk full", [] { throw OSError(ENOSPC, "f"); }, false,
       "Exception '[Errno 28] No space left on device: 'f'' raised of class 'OSError':"},
      {"program error", [] { throw InternalError("broken"); }, false,
       "Exception 'broken' raised of class 'InternalError':"},
  };
  for (const auto& c : cases) {
    // Clears the text of the previous row, so that a match below can only come from this one.
    log.clear();
    bool handler_called = false;
    try {
      // The handler only sets a flag: for an error that passes on it must not run, and the
      // exception must reach the catch block below.
      check_common_error([&](const std::exception&) { handler_called = true; }, c.raise);
      ADD_FAILURE() << c.name << " was swallowed";
    } catch (const std::exception& e) {
      // Confirms that the row really holds an error outside the per-file group, otherwise the test
      // would prove nothing.
      EXPECT_FALSE(catch_error(e)) << c.name;
    }
    EXPECT_FALSE(handler_called) << c.name;
    // The output stream shows the level used: INFO for routine-fatal errors, WARNING for the
    // others.
    const std::string where = c.routine ? log.out() : log.err();
    EXPECT_NE(where.find(c.text), std::string::npos) << c.name << ": " << log.text();
  }
  EXPECT_EQ(counted, 0);
}

// A repository writer on the other end of a connection: counting goes there.
class RecordingConnection : public Connection {
 public:
  // Notes the name of the requested operation and runs nothing; the test relies on call() arriving
  // here.
  Item reval(const std::string& name, std::vector<Item>) override {
    calls.push_back(name);
    return Item();
  }
  std::vector<std::string> calls;
};

TEST_F(RobustCallTest, ErrorsAreCountedOnTheRemoteRepositoryWriter) {
  // With the flag false and a writer that is not the local connection, record_file_error has to
  // use the connection.
  globals().isbackup_writer = false;
  auto writer = std::make_shared<RecordingConnection>();
  globals().backup_writer = writer;
  EXPECT_FALSE(check_common_error(nullptr, [] { throw OSError(EACCES, "f"); }));
  EXPECT_EQ(writer->calls, std::vector<std::string>{"statistics.record_error"});
  // The local counter stays at 0, so the error is not counted twice.
  EXPECT_EQ(counted, 0);

  // No writer known: nothing is counted anywhere.
  globals().backup_writer.reset();
  EXPECT_FALSE(check_common_error(nullptr, [] { throw OSError(EACCES, "f"); }));
  EXPECT_EQ(counted, 0);
}

TEST_F(RobustCallTest, ErrorHandlerWritesTheErrorLog) {
  vantrel::testing::TempDir tmp;
  ErrorLog.open_in(tmp.path(), "2024-03-01T10:20:30+01:00", false);
  const RORPath rp(Index{"dir", "file"});
  // The function's explicit int return type matters: a lambda that only throws would be deduced as
  // void, and the result would be a bool.
  auto result = check_common_error(get_error_handler(ERROR_LOG_LIST_ERROR),
                                   [](const RORPath&) -> int { throw OSError(EACCES, "/src/dir/file"); }, rp);
  // The path is asked for while the log is still open, and the file is read after the close.
  const std::string path = ErrorLog.path();
  ErrorLog.close();
  EXPECT_FALSE(result);
  // The quoted name 'dir/file' comes from the record's index, while '/src/dir/file' is part of the
  // error's own text.
  EXPECT_EQ(vantrel::testing::read_file(path),
            "ListError: 'dir/file' [Errno 13] Permission denied: '/src/dir/file'\n");
}

TEST_F(RobustCallTest, ListingIsSortedBytewiseAndAFailureGivesAnEmptyList) {
  vantrel::testing::TempDir tmp;
  for (const char* name : {"b", "\xc3\xa9t\xc3\xa9", "a", "Z", "a0"}) vantrel::testing::write_file(tmp / name, "");
  // Byte order puts "Z" (0x5A) before "a" (0x61), "a" before the longer "a0", and the UTF-8 name,
  // which starts with 0xC3, last.
  EXPECT_EQ(listrp(RPath(nullptr, tmp.path())),
            (std::vector<std::string>{"Z", "a", "a0", "b", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(counted, 0);

  // Building a record for a missing path does not throw; the error arises only when the directory
  // is listed.
  const RPath gone(nullptr, tmp / "gone");
  EXPECT_TRUE(listrp(gone).empty());
  EXPECT_NE(log.text().find("WARNING: Failed listing directory " + tmp.path() + "/gone"), std::string::npos)
      << log.text();
  // The caller gets just an empty list, but the failure still counts as one error.
  EXPECT_EQ(counted, 1);
}

}  // namespace
}  // namespace vantrel::engine
