/*
 * Checks the exit codes and output of main_run for both version flags and for a command it
 * refuses.
 */
#include "engine/main_run.h"

#include <gtest/gtest.h>

#include "version.h"

namespace vantrel::engine {
namespace {

TEST(MainRunTest, VersionAndNotYetAvailable) {
  for (const char* flag : {"-V", "--version"}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(main_run({flag}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("tarnwick ") + TARNWICK_VERSION_STRING + "\n");
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(main_run({"backup", "a", "b"}), 1);
  // Only a fragment is matched, so the rest of the message may change freely.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("not available yet"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::engine
