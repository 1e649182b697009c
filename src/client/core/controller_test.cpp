/*
 * Checks, against real files in a temporary folder, the web page addresses that Backup builds,
 * then the line-by-line parsing of the session listing and the rule for overdue backups. The
 * address test goes through the settings and patterns files, because Backup keeps only their
 * paths. The other two are tables of named cases run in a loop, and the overdue cases hang on one
 * fixed time instead of the clock.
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
  // Without this save the new values would stay in this object: Backup reads the settings file
  // again for each query.
  settings.save();
  // Passing the platform explicitly lets both address forms be checked on whichever system runs
  // the test.
  const Platform on_linux{Os::linux, false}, on_windows{Os::windows, false};

  EXPECT_EQ(backup.get_repo_url("browse", on_linux), "https://backup.example.com/browse/ann/laptop");
  EXPECT_EQ(backup.get_repo_url("settings", on_linux), "https://backup.example.com/settings/ann/laptop");
  EXPECT_EQ(backup.get_help_url(), "https://backup.example.com/help");
  // On Windows the page of the first drive; without any drive, the server's address alone.
  EXPECT_EQ(backup.get_repo_url("browse", on_windows), "https://backup.example.com");
  // The first drive is that of the first include in list order, neither the exclude before it nor
  // the alphabetically first drive: "D:/Data" precedes "C:\Users", so the address ends in "/D".
  backup.set_patterns({Pattern(false, "**/Thumbs.db"), Pattern(true, "D:/Data"), Pattern(true, "C:\\Users")});
  EXPECT_EQ(backup.get_repo_url("browse", on_windows), "https://backup.example.com/browse/ann/laptop/D");
}

// The engine's listing arrives among its log lines; only whole records count.
TEST(SessionListingTest, ReadsTheRecordsAmongOtherLines) {
  // A number belongs to the latest "- time:" line. In the second case the total of 5 goes to time
  // 3, so time 1 stays incomplete and is dropped. In the third, "12x" opens no usable record, yet
  // its size and total must not overwrite the 6 and 7 of time 5.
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
    // The listing gathers state from line to line, so each case needs a new one.
    SessionListing listing;
    for (const std::string& line : c.lines) listing.parse(line);
    EXPECT_EQ(listing.sessions(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::core

namespace vantrel::core {
namespace {

// Since when backups are overdue, for the schedule, the last success, the link and a pause.
TEST(OverdueTest, TwiceTheIntervalAfterTheLastSuccessOrOnceAfterTheLink) {
  testing::TempDir dir;
  // A fixed time makes the boundary case exact: a success 48 hours ago is overdue since this very
  // millisecond.
  const Datetime now(1'700'000'000'000);
  const auto hours = [](int h) { return std::chrono::milliseconds(std::chrono::hours(h)); };
  // With a daily schedule, a success 50 hours ago is overdue since 50 - 48 = 2 hours; with no
  // success, a link 30 hours ago gives 30 - 24 = 6. Negative entries turn the direction round:
  // success -5 lies in the future, and a pause of -1 ended an hour ago.
  const struct {
    const char* name;
    int schedule;
    std::optional<int> success_hours_ago, linked_hours_ago, paused_for_hours;
    std::optional<int> overdue_hours_ago;  // since when, before now
  } cases[] = {
      {"daily, success 47 h ago", Settings::DAILY, 47, 100, std::nullopt, std::nullopt},
      {"daily, success exactly 48 h ago", Settings::DAILY, 48, 100, std::nullopt, 0},
      {"daily, success 50 h ago", Settings::DAILY, 50, 100, std::nullopt, 2},
      {"hourly, success 3 h ago", Settings::HOURLY, 3, 100, std::nullopt, 1},
      {"weekly, success 300 h ago", Settings::WEEKLY, 300, 1000, std::nullopt, std::nullopt},
      {"never, linked 23 h ago", Settings::DAILY, std::nullopt, 23, std::nullopt, std::nullopt},
      {"never, linked 30 h ago", Settings::DAILY, std::nullopt, 30, std::nullopt, 6},
      {"never, no link time", Settings::DAILY, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"success in the future", Settings::DAILY, -5, 100, std::nullopt, std::nullopt},
      {"paused", Settings::DAILY, 100, 200, 1, std::nullopt},
      {"pause over", Settings::DAILY, 100, 200, -1, 52},
      {"no schedule", 0, 100, 200, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings(dir / "settings.properties");
    settings.set_schedule(c.schedule);
    settings.set_linked_at(c.linked_hours_ago ? std::optional<Datetime>(now + hours(-*c.linked_hours_ago)) : std::nullopt);
    settings.set_pause_until(c.paused_for_hours ? std::optional<Datetime>(now + hours(*c.paused_for_hours)) : std::nullopt);
    Status status(dir / "status.properties", Status::Load::defaults_only);
    // Left unset when the case has no success, which makes the link time count.
    if (c.success_hours_ago) status.set_lastsuccess(now + hours(-*c.success_hours_ago));
    const std::optional<Datetime> since = overdue_since(settings, status, now);
    // Must be an ASSERT: it ends the test on a mismatch, so the expected hours below are never
    // read from an empty optional.
    ASSERT_EQ(since.has_value(), c.overdue_hours_ago.has_value());
    if (since) {
      EXPECT_EQ(*since, now + hours(-*c.overdue_hours_ago));
    }
  }
}

}  // namespace
}  // namespace vantrel::core
