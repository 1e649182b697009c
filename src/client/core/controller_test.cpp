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
  settings.save();
  const Platform on_linux{Os::linux, false}, on_windows{Os::windows, false};

  EXPECT_EQ(backup.get_repo_url("browse", on_linux), "https://backup.example.com/browse/ann/laptop");
  EXPECT_EQ(backup.get_repo_url("settings", on_linux), "https://backup.example.com/settings/ann/laptop");
  EXPECT_EQ(backup.get_help_url(), "https://backup.example.com/help");
  // On Windows the page of the first drive; without any drive, the server's address alone.
  EXPECT_EQ(backup.get_repo_url("browse", on_windows), "https://backup.example.com");
  backup.set_patterns({Pattern(false, "**/Thumbs.db"), Pattern(true, "D:/Data"), Pattern(true, "C:\\Users")});
  EXPECT_EQ(backup.get_repo_url("browse", on_windows), "https://backup.example.com/browse/ann/laptop/D");
}

}  // namespace
}  // namespace vantrel::core
