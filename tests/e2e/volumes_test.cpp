// Repositories on volumes that cannot hold every name of the source, with the real binary
// and a real FUSE volume: the probe of the repository's file system sees that it folds
// case and refuses Windows' characters, and the set of characters to quote is chosen and
// kept with the repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "casefold_mount.h"
#include "process.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(VolumesTest, ACaseFoldingVolumeGetsAQuotingSet) {
  if (std::string reason = CasefoldMount::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  TempDir dir;
  CasefoldMount volume(dir.path());
  fs::create_directories(dir / "src");
  write_file(dir / "src/Photo.JPG", "upper");
  write_file(dir / "src/photo.jpg", "lower");
  RunResult r = run_engine(dir.path(), {"-v", "5", "backup", dir / "src", volume.path() + "/repo"}, 201);
  EXPECT_THAT(r.out + r.err, HasSubstr("Case sensitivity                             Off"));
  const std::string set = read_file(volume.backing() + "/repo/tarnwick-data/chars_to_quote");
  for (const char* quoted : {"A-Z", ":", "\\\\", "|", "?", "*", "<", ">", "\"", ";"})
    EXPECT_THAT(set, HasSubstr(quoted)) << set;
}

}  // namespace
}  // namespace vantrel::testing
