#include "client/platform/rotating_file_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/platform/test_util.h"

namespace vantrel::log {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// Records of exactly 10 bytes: "rec-00042\n".
std::string rec(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "rec-%05d\n", i);
  return text;
}

std::string recs(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += rec(i);
  return out;
}

class RotatingFileHandlerTest : public ::testing::Test {
 protected:
  std::string log() const { return dir_ / "vantrel.log"; }
  std::string copy(int n) const { return log() + "." + std::to_string(n); }
  TempDir dir_;
};

TEST_F(RotatingFileHandlerTest, RotatesAtTheLimitKeepingFiveCopies) {
  RobustRotatingFileHandler handler(log(), 30, 5);
  for (int i = 0; i < 30; ++i) handler.emit(rec(i));
  // Size plus record reaching 30 bytes rotates, so each file holds two 10-byte records.
  EXPECT_EQ(read_file(log()), recs(28, 29));
  EXPECT_EQ(read_file(copy(1)), recs(26, 27));
  EXPECT_EQ(read_file(copy(5)), recs(18, 19));
  EXPECT_FALSE(fs::exists(copy(6)));
  size_t files = 0;
  for (auto& entry : fs::directory_iterator(dir_.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 6u);
}

TEST_F(RotatingFileHandlerTest, LimitBoundary) {
  {
    RobustRotatingFileHandler handler(log(), 21, 2);  // 20 + 10 >= 21: rotate before the third
    for (int i = 0; i < 3; ++i) handler.emit(rec(i));
  }
  EXPECT_EQ(read_file(log()), rec(2));
  EXPECT_EQ(read_file(copy(1)), recs(0, 1));
  fs::remove(log());
  fs::remove(copy(1));
  {
    RobustRotatingFileHandler handler(log(), 5, 2);  // a record larger than the limit
    handler.emit(rec(0));                            // an empty file is never moved aside
    handler.emit(rec(1));
  }
  EXPECT_EQ(read_file(log()), rec(1));
  EXPECT_EQ(read_file(copy(1)), rec(0));
  EXPECT_FALSE(fs::exists(copy(2)));
}

TEST_F(RotatingFileHandlerTest, ZeroCopiesOrZeroLimitNeverRotates) {
  for (auto [limit, copies] : {std::pair<std::uint64_t, int>{10, 0}, {0, 5}}) {
    fs::remove(log());
    RobustRotatingFileHandler handler(log(), limit, copies);
    for (int i = 0; i < 5; ++i) handler.emit(rec(i));
    EXPECT_EQ(read_file(log()), recs(0, 4));
    EXPECT_FALSE(fs::exists(copy(1)));
  }
}

// A folder that cannot be deleted like a file occupies the name of the oldest copy, which
// makes the rotation fail whoever runs the test (root included).
TEST_F(RotatingFileHandlerTest, FailedRotationKeepsWritingAndRetries) {
  write_file(log(), recs(0, 2));
  for (int n = 1; n <= 4; ++n) write_file(copy(n), "copy " + std::to_string(n) + "\n");
  fs::create_directory(copy(5));
  write_file(copy(5) + "/busy", "x");

  RobustRotatingFileHandler handler(log(), 30, 5);
  handler.emit(rec(3));
  handler.emit(rec(4));
  EXPECT_EQ(read_file(log()), recs(0, 4)) << "records go on past the limit";
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(read_file(copy(n)), "copy " + std::to_string(n) + "\n");

  fs::remove_all(copy(5));
  handler.emit(rec(5));
  EXPECT_EQ(read_file(log()), rec(5));
  EXPECT_EQ(read_file(copy(1)), recs(0, 4));
  EXPECT_EQ(read_file(copy(2)), "copy 1\n");
  EXPECT_EQ(read_file(copy(5)), "copy 4\n");
}

TEST_F(RotatingFileHandlerTest, WriteFailureIsReportedNotThrown) {
  RobustRotatingFileHandler handler(dir_ / "missing/vantrel.log", 30, 5);
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(handler.emit(rec(0)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Logging error"), std::string::npos) << err;
  EXPECT_NE(err.find(dir_ / "missing/vantrel.log"), std::string::npos) << err;
}

TEST_F(RotatingFileHandlerTest, FollowsAFileRotatedByAnotherWriter) {
  RobustRotatingFileHandler first(log(), 50, 5), second(log(), 50, 5);
  first.emit(recs(0, 2));   // 30 bytes
  second.emit(recs(3, 4));  // 30 + 20 reaches 50: rotated by the second writer
  first.emit(rec(5));       // 20 + 10 < 50: appended to the new live file, not to copy 1
  EXPECT_EQ(read_file(copy(1)), recs(0, 2));
  EXPECT_EQ(read_file(log()), recs(3, 5));
}

}  // namespace
}  // namespace vantrel::log
