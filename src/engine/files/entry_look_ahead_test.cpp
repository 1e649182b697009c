// The look-ahead thread of a walk, on real directories.
#include "engine/files/entry_look_ahead.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "process.h"

namespace vantrel::engine {
namespace {

using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// Whether this kernel reads attribute names relative to a directory (Linux 6.13 and later).
bool kernel_reads_names_at() {
  struct utsname u {};
  int major = 0, minor = 0;
  if (::uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
#if defined(__x86_64__) || defined(__aarch64__)
  return major > 6 || (major == 6 && minor >= 13);
#else
  return false;
#endif
}

// The directory d, open, and its sorted names.
struct OpenedDir {
  explicit OpenedDir(const std::string& d) : path(d), fd(std::make_shared<int>(::open(d.c_str(), O_RDONLY | O_DIRECTORY))) {
    for (const std::string& n : names_of(d)) names.add(n);
    names.sort();
  }
  ~OpenedDir() { ::close(*fd); }
  static std::vector<std::string> names_of(const std::string& d) {
    std::vector<std::string> out;
    if (auto* dir = ::opendir(d.c_str())) {
      while (const dirent* e = ::readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.emplace_back(e->d_name);
      ::closedir(dir);
    }
    return out;
  }
  std::string path;
  std::shared_ptr<int> fd;
  utils::PackedNames names;
};

// Checks an answer against the system's own, asked now.
void expect_answer(const std::string& dir, std::string_view name, const EntryLookup& got, bool names_at,
                   EntryLookAhead::EaNames ea) {
  const std::string path = dir + "/" + std::string(name);
  struct stat st {};
  const int err = ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
  ASSERT_EQ(got.stat_error, err) << path;
  if (err) {
    EXPECT_EQ(got.ea_error, -1) << path;
    return;
  }
  EXPECT_EQ(got.st.st_ino, st.st_ino) << path;
  EXPECT_EQ(got.st.st_mode, st.st_mode) << path;
  EXPECT_EQ(got.st.st_size, st.st_size) << path;
  const bool listed = ea == EntryLookAhead::EaNames::read && names_at && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode);
  if (!listed) {
    EXPECT_EQ(got.ea_error, -1) << path;
    return;
  }
  char buf[4096];
  const ssize_t n = ::llistxattr(path.c_str(), buf, sizeof buf);
  ASSERT_GE(n, 0) << path;
  EXPECT_EQ(got.ea_error, 0) << path;
  EXPECT_EQ(got.ea_names, std::string(buf, static_cast<std::size_t>(n))) << path;
}

class EntryLookAheadTest : public ::testing::Test {
 protected:
  // A folder of every kind of entry: files with and without attributes, a folder, a link
  // (its own attributes, not its target's) and a fifo; and width more files.
  std::string make_dir(const std::string& name, int width) {
    const std::string d = dir_ / name;
    ::mkdir(d.c_str(), 0700);
    write_file(d + "/plain", "x");
    write_file(d + "/tagged", "y");
    ::setxattr((d + "/tagged").c_str(), "user.one", "1", 1, 0);
    ::setxattr((d + "/tagged").c_str(), "user.two", "22", 2, 0);
    ::mkdir((d + "/sub").c_str(), 0700);
    ::symlink("tagged", (d + "/link").c_str());
    ::mkfifo((d + "/fifo").c_str(), 0600);
    for (int i = 0; i < width; ++i) write_file(d + "/f" + std::to_string(i), std::string(i % 7, 'z'));
    return d;
  }
  TempDir dir_;
};

// Every answer is the system's, for every window (a window of 2 makes the thread wait and be
// woken again many times), whether the names are read or not, and whether the thread is
// ahead of the caller (a pause after the start) or behind it.
TEST_F(EntryLookAheadTest, AnswersAreTheSystemsInListingOrder) {
  const bool names_at = kernel_reads_names_at();
  const struct {
    std::size_t window;
    EntryLookAhead::EaNames ea;
    bool pause;
  } cases[] = {{2, EntryLookAhead::EaNames::read, true},    {64, EntryLookAhead::EaNames::read, true},
               {64, EntryLookAhead::EaNames::skip, true},   {2, EntryLookAhead::EaNames::read, false},
               {1000, EntryLookAhead::EaNames::read, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.window) + (c.pause ? ", paused" : ""));
    const std::string d = make_dir("case" + std::to_string(n++), 300);
    OpenedDir opened(d);
    EntryLookAhead ahead(c.ea, c.window);
    auto dir = ahead.start(opened.fd, *opened.fd, opened.names);
    ASSERT_TRUE(dir);
    std::size_t answered = 0;
    for (std::size_t i = 0; i < opened.names.size(); ++i) {
      if (c.pause && i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::optional<EntryLookup> got = dir->take(i);
      if (!got) continue;
      ++answered;
      expect_answer(d, opened.names[i], *got, names_at, c.ea);
    }
    // After each pause the thread has a window ready (or the whole folder).
    if (c.pause) {
      EXPECT_GE(answered, c.window == 2 ? 12 : opened.names.size() / 2);
    }
  }
}

// The walk's stack: a folder entered in the middle of another is served first; the outer
// folder's answers are still right afterwards, an entry removed before it was read answers
// its error, and a folder dropped half read leaves the others working.
TEST_F(EntryLookAheadTest, NestedFoldersAndEntriesThatGo) {
  const bool names_at = kernel_reads_names_at();
  const std::string outer = make_dir("outer", 200);
  const std::string inner = make_dir("inner", 200);
  const std::string dropped = make_dir("dropped", 200);
  OpenedDir o(outer), in(inner), dr(dropped);
  EntryLookAhead ahead(EntryLookAhead::EaNames::read, 8);
  auto outer_dir = ahead.start(o.fd, *o.fd, o.names);
  for (std::size_t i = 0; i < 10; ++i)
    if (auto got = outer_dir->take(i)) expect_answer(outer, o.names[i], *got, names_at, EntryLookAhead::EaNames::read);
  {
    auto dropped_dir = ahead.start(dr.fd, *dr.fd, dr.names);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (std::size_t i = 0; i < 3; ++i) dropped_dir->take(i);
  }
  // Removed after the listing: the thread has not come to it yet (the window holds 8).
  ASSERT_EQ(::unlink((outer + "/f150").c_str()), 0);
  auto inner_dir = ahead.start(in.fd, *in.fd, in.names);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (std::size_t i = 0; i < in.names.size(); ++i)
    if (auto got = inner_dir->take(i)) expect_answer(inner, in.names[i], *got, names_at, EntryLookAhead::EaNames::read);
  inner_dir.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool saw_removed = false;
  for (std::size_t i = 10; i < o.names.size(); ++i) {
    // A pause lets the thread come to the removed entry first.
    if (o.names[i] == "f150") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto got = outer_dir->take(i);
    if (o.names[i] == "f150") {
      ASSERT_TRUE(got);
    }
    if (!got) continue;
    expect_answer(outer, o.names[i], *got, names_at, EntryLookAhead::EaNames::read);
    if (o.names[i] == "f150") saw_removed = got->stat_error == ENOENT;
  }
  EXPECT_TRUE(saw_removed);
}

// The walk can end anywhere (an error, a selection that stops early): the thread stops and
// is joined with folders still started, half read and with room left.
TEST_F(EntryLookAheadTest, StopsWithFoldersStillOpen) {
  const std::string d = make_dir("open", 500);
  OpenedDir opened(d);
  for (const std::size_t window : {std::size_t{2}, std::size_t{64}, std::size_t{4096}}) {
    SCOPED_TRACE("window " + std::to_string(window));
    {
      EntryLookAhead ahead(EntryLookAhead::EaNames::read, window);
      auto first = ahead.start(opened.fd, *opened.fd, opened.names);
      for (std::size_t i = 0; i < 5; ++i) first->take(i);
      auto second = ahead.start(opened.fd, *opened.fd, opened.names);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      second.reset();
      first.reset();
    }  // joined here
  }
}

}  // namespace
}  // namespace vantrel::engine
