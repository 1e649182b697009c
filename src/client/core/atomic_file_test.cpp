/*
 * Checks the file replacement on a real file system, mostly by looking at two things after each
 * step: the content of the target and the names in its folder. The second catches temporary files
 * left behind. Failures are provoked with a size limit, a removed folder, impossible paths and a
 * loop of links, and one test runs a reader thread against a writer.
 */
#include "client/core/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "process.h"

namespace vantrel::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sorted, because the order of a folder's entries is unspecified. Names with a leading dot are
// included, so leftover temporary files are seen.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialized from dir, which therefore has to be declared first.
  std::string path = dir / "target";
};

TEST_F(AtomicFileTest, CommitReplacesTheFileAndLeavesNothingElse) {
  write_file(path, "old");
  {
    AtomicFile file(path);
    file.write("new ");
    file.write("content");
    EXPECT_EQ(read_file(path), "old");  // nothing visible before the commit
    // The target and its temporary sibling.
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
    file.commit();
  }
  EXPECT_EQ(read_file(path), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST_F(AtomicFileTest, WithoutCommitTheOldFileStays) {
  write_file(path, "old");
  {
    AtomicFile file(path);
    file.write("half written");
  }
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST_F(AtomicFileTest, KeepsTheModeOfTheOldFile) {
  write_file(path, "old");
  // With the usual umask of 022 a new file would get 0644, so 0640 afterwards shows that the mode
  // was copied.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  write_file_atomically(path, "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFile) {
  write_file(path, "old");
  // A file size limit makes the write fail with EFBIG, as a full disk would.
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; ignored, it lets write() return EFBIG instead.
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // With 65536 bytes to write, the first call can store 4096 of them and the next one fails, so
  // the error comes after a partial write.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool failed = false;
  try {
    write_file_atomically(path, std::string(65536, 'x'));
  } catch (const FileError& e) {
    failed = true;
    EXPECT_EQ(e.path(), path);
    EXPECT_EQ(e.error_number(), EFBIG);
  }
  // Restored before the checks, so that they run under the normal limit whatever the outcome.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(failed);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST_F(AtomicFileTest, FolderThatDisappearsBeforeCommit) {
  const std::string folder = dir / "sub";
  fs::create_directory(folder);
  AtomicFile file(folder + "/target");
  file.write("data");
  // The open descriptor outlives its folder, so writing and syncing still work and the rename is
  // the step that fails.
  fs::remove_all(folder);
  try {
    file.commit();
    FAIL() << "commit into a removed folder succeeded";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(folder + "/target"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(AtomicFileTest, UnwritableTargetsAreErrorsNamingTheFile) {
  write_file(dir / "file", "keep");
  // The first has no parent folder, the second has a regular file in its place.
  const std::string targets[] = {dir / "missing/target", dir / "file/target"};
  for (const auto& target : targets) {
    try {
      write_file_atomically(target, "data");
      ADD_FAILURE() << "wrote " << target;
    } catch (const FileError& e) {
      EXPECT_EQ(e.path(), target);
      EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(read_file(dir / "file"), "keep");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
}

TEST_F(AtomicFileTest, ReadersNeverSeeAPartialFile) {
  const std::string small(10, 's');
  // Larger than the 65536-byte buffer of the reader, so it takes several reads and a replacement
  // can fall between them. The reader's descriptor stays on the old file, which keeps its content
  // whole.
  const std::string large(200000, 'L');
  write_file(path, small);
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string content;
      // A missing file counts as bad too: the rename must never leave a moment without the name.
      if (!read_file_if_exists(path, content) || (content != small && content != large)) ++bad_reads;
    }
  });
  for (int i = 0; i < 200; ++i) write_file_atomically(path, i % 2 ? small : large);
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

// The chain is target, elsewhere/middle, deeper/real. The middle link is relative and has to be
// resolved against "elsewhere", not against the folder of the first link.
TEST_F(AtomicFileTest, SymbolicLinksStayAndTheirTargetIsReplaced) {
  fs::create_directories(dir / "elsewhere/deeper");
  write_file(dir / "elsewhere/deeper/real", "old");
  fs::create_symlink("deeper/real", dir / "elsewhere/middle");  // relative, in the target's folder
  fs::create_symlink(dir / "elsewhere/middle", path);           // absolute, to another link
  fs::create_symlink("elsewhere/deeper/new", dir / "dangling");
  fs::create_symlink("loop", dir / "loop");
  write_file_atomically(path, "through two links");
  write_file_atomically(dir / "dangling", "created");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::is_symlink(dir / "elsewhere/middle"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(read_file(dir / "elsewhere/deeper/real"), "through two links");
  EXPECT_EQ(read_file(dir / "elsewhere/deeper/new"), "created");
  EXPECT_EQ(names_in(dir / "elsewhere/deeper"), (std::vector<std::string>{"new", "real"}));
  // The temporary object is destroyed at the end of the statement without a commit, so it changes
  // nothing.
  EXPECT_EQ(AtomicFile(path).path(), dir / "elsewhere/deeper/real");
  // A link to itself never reaches a file, so the limit on followed links ends the search.
  EXPECT_THROW(write_file_atomically(dir / "loop", "x"), FileError);
}

TEST_F(AtomicFileTest, ReadIfExists) {
  std::string content = "untouched";
  EXPECT_FALSE(read_file_if_exists(dir / "missing", content));
  EXPECT_EQ(content, "untouched");
  write_file(path, std::string("a\0b", 3));
  EXPECT_TRUE(read_file_if_exists(path, content));
  // The zero byte in the middle shows that the content is taken by length, not as a C string.
  EXPECT_EQ(content, std::string("a\0b", 3));
  EXPECT_FALSE(read_file_if_exists(path + "/below", content));  // the folder on the way is a file
  // A folder can be opened for reading, but reading from it fails, which is an error and not a
  // missing file.
  EXPECT_THROW(read_file_if_exists(dir.path(), content), FileError);
}

}  // namespace
}  // namespace vantrel::core
