/*
 * Checks two pure results of the controller: the page addresses it builds from saved settings and
 * patterns, and the sessions it recovers from the engine's listing text. The address test writes
 * real files into a temporary folder and reads them back through a Backup, while the listing test
 * feeds lines one by one to a fresh SessionListing.
 */
#include "client/core/controller.h"

#include <gtest/gtest.h>

#include "process.h"

namespace vantrel::core {
namespace {

using platform::Os;
using platform::Platform;

TEST(BackupTest, RepositoryPagesOfTheWebApplication) {
  testing::TempDir dir;
  Backup backup(dir.path(), dir.path());
  Settings settings = backup.get_settings();
  settings.set_remoteurl("https://backup.example.com");
  settings.set_username("ann");
  settings.set_repositoryname("laptop");
  // The object above is separate from the one get_repo_url reads, so the values count only once
  // they are in the file.
  settings.save();
  // Passing the platform explicitly lets both address forms be checked on one machine.
  const Platform on_linux{Os::linux, false}, on_windows{Os::windows, false};

  EXPECT_EQ(backup.get_repo_url("browse", on_linux), "https://backup.example.com/browse/ann/laptop");
  EXPECT_EQ(backup.get_repo_url("settings", on_linux), "https://backup.example.com/settings/ann/laptop");
  EXPECT_EQ(backup.get_help_url(), "https://backup.example.com/help");
  // On Windows the page of the first drive; without any drive, the server's address alone.
  EXPECT_EQ(backup.get_repo_url("browse", on_windows), "https://backup.example.com");
  // The exclude pattern names no drive and is passed over; D comes before C here, so the expected
  // "/D" shows that list order decides, not the alphabet.
  backup.set_patterns({Pattern(false, "**/Thumbs.db"), Pattern(true, "D:/Data"), Pattern(true, "C:\\Users")});
  EXPECT_EQ(backup.get_repo_url("browse", on_windows), "https://backup.example.com/browse/ann/laptop/D");
}

// The engine's listing arrives among its log lines; only whole records count.
TEST(SessionListingTest, ReadsTheRecordsAmongOtherLines) {
  // One bad number drops its whole record: "12x" loses time, so its two valid sizes do not help,
  // and "size: -" leaves the record of time 7 incomplete. In the last case the long time exceeds
  // 64 bits, and sizes ahead of any time have no record to join.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Session> expected;
  } cases[] = {
      {"two sessions with log lines between",
       {"* Cleaning up", "- time: 1700000000", "  size: 28", "* Connection ready", "  total_size: 4128",
        "- time: 1700000060", "  size: 4100", "  total_size: 4100", "..."},
       {{1700000000, 28, 4128}, {1700000060, 4100, 4100}}},
      {"a record missing a size is left out",
       {"- time: 1", "  size: 2", "- time: 3", "  size: 4", "  total_size: 5"},
       {{3, 4, 5}}},
      {"numbers that are not numbers",
       {"- time: 5", "  size: 6", "  total_size: 7", "- time: 12x", "  size: 1", "  total_size: 1", "- time: 7",
        "  size: -", "  total_size: 2"},
       {{5, 6, 7}}},
      {"a size before any time, and look-alike lines",
       {"  size: 5", "  total_size: 5", "- time:", "-  time: 9", "- time: 99999999999999999999999"}, {}},
  };
  for (const auto& c : cases) {
    SessionListing listing;
    for (const std::string& line : c.lines) listing.parse(line);
    EXPECT_EQ(listing.sessions(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::core
