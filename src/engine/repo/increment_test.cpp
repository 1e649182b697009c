// Increments as a backup writes them, on real files: which type each change leaves, how it is
// named and compressed, and that each gives the previous state back.
#include "engine/repo/increment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/files/delta.h"
#include "process.h"

namespace vantrel::engine::repo {
namespace {

using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// Passed as time_string in the calls below, so each increment's full name is known beforehand and
// no previous session's time has to be set up.
const std::string T = "2024-03-01T10:20:30+01:00";

enum class Kind { absent, reg, dir, sym, fifo };

// The content serves two kinds: it is the text of a regular file and the target of a symbolic
// link; the other kinds ignore it. A failed ASSERT leaves only this function, not the test that
// called it.
void make(const std::string& path, Kind kind, const std::string& content) {
  switch (kind) {
    case Kind::absent: break;
    case Kind::reg: write_file(path, content); break;
    case Kind::dir: ::mkdir(path.c_str(), 0750); break;
    case Kind::sym: ASSERT_EQ(::symlink(content.c_str(), path.c_str()), 0); break;
    case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0640), 0); break;
  }
}

class IncrementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "mirror").c_str(), 0755);
    ::mkdir((dir_ / "new").c_str(), 0755);
    ::mkdir((dir_ / "incs").c_str(), 0755);
  }
  // Writes the increment of mirror/<name> (old) about to become new/<name> (new).
  RPath write(const std::string& name, Kind old_kind, const std::string& old_content, Kind new_kind,
              const std::string& new_content) {
    // The old and new entries share a name but live in separate trees, so the increment is made
    // before anything in the mirror is replaced. The null connection stands for local paths.
    make(dir_ / ("mirror/" + name), old_kind, old_content);
    make(dir_ / ("new/" + name), new_kind, new_content);
    RPath mirror(nullptr, dir_ / "mirror", {name});
    RPath new_rp(nullptr, dir_ / "new", {name});
    RPath prefix(nullptr, dir_ / "incs", {name});
    return increment(new_rp, mirror, prefix, T);
  }
  engine::testing::LogCapture log_;
  TempDir dir_;
};

TEST_F(IncrementTest, EachChangeLeavesItsIncrementType) {
  // Changing 50 bytes at offset 100 of 20000 leaves nearly all of the file shared, so a real delta
  // must be far smaller than a full copy; the size check at the end relies on it.
  const std::string old_text(20000, 'o');
  std::string new_text = old_text;
  new_text.replace(100, 50, std::string(50, 'n'));
  struct Case {
    std::string name;
    Kind old_kind, new_kind;
    std::string suffix;      // of the increment's name
    bool prefix_dir;         // the increments directory of the entry exists afterwards
  };
  // The entry's directory among the increments appears when either side is a directory, as dir and
  // file-to-dir show. A link and a pipe have no data to compress, so their snapshots carry no .gz
  // even with compression on.
  const std::vector<Case> cases = {
      {"new-file", Kind::absent, Kind::reg, ".missing", false},
      {"deleted", Kind::reg, Kind::absent, ".snapshot.gz", false},
      {"changed", Kind::reg, Kind::reg, ".diff.gz", false},
      {"dir", Kind::dir, Kind::dir, ".dir", true},
      {"file-to-dir", Kind::reg, Kind::dir, ".snapshot.gz", true},
      {"link", Kind::sym, Kind::reg, ".snapshot", false},
      {"pipe", Kind::fifo, Kind::absent, ".snapshot", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A link target of 20000 characters would exceed the system's path limit and symlink would
    // fail, so links get a short one.
    const std::string old_content = c.old_kind == Kind::sym ? "target" : old_text;
    RPath inc = write(c.name, c.old_kind, old_content, c.new_kind, new_text);
    EXPECT_EQ(inc.path, dir_ / ("incs/" + c.name + "." + T + c.suffix));
    // Reads the entry from disk again, so the check proves that a file exists and not merely that
    // a path was answered.
    inc.setdata();
    EXPECT_TRUE(inc.lstat() != FileType::none);
    struct stat st{};
    // A failed stat counts as no directory, which lets one comparison cover both expected
    // outcomes.
    EXPECT_EQ(::stat((dir_ / ("incs/" + c.name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.prefix_dir);
  }
  // What the increments hold: the previous state.
  RPath snapshot(nullptr, dir_ / ("incs/deleted." + T + ".snapshot.gz"));
  EXPECT_EQ(snapshot.get_bytes(Compression::gzip), old_text);
  // readlink adds no terminating zero; the zero-filled buffer supplies it for the 6-character
  // target.
  char target[64] = {};
  ASSERT_GT(::readlink((dir_ / ("incs/link." + T + ".snapshot")).c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "target");
  struct stat pipe{};
  ::lstat((dir_ / ("incs/pipe." + T + ".snapshot")).c_str(), &pipe);
  EXPECT_TRUE(S_ISFIFO(pipe.st_mode));
  EXPECT_EQ(read_file(dir_ / ("incs/new-file." + T + ".missing")), "");

  // The new file patched with the reverse delta is the old one; the diff is small.
  RPath diff(nullptr, dir_ / ("incs/changed." + T + ".diff.gz"));
  RPath basis(nullptr, dir_ / "new/changed");
  RPath out(nullptr, dir_ / "restored");
  // The delta is reversed: the new file is the basis, and applying the diff to it must give the
  // old text.
  patch_local(basis, diff, &out, Compression::gzip);
  EXPECT_EQ(read_file(dir_ / "restored"), old_text);
  EXPECT_LT(diff.getsize(), 1000);
}

TEST_F(IncrementTest, DirectoryIncrementCarriesTheDirectorysAttributes) {
  make(dir_ / "mirror/d", Kind::dir, "");
  ::chmod((dir_ / "mirror/d").c_str(), 02750);
  // UTIME_OMIT leaves the access time alone; only the modification time is set, to the value
  // expected of the marker.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
  ::utimensat(AT_FDCWD, (dir_ / "mirror/d").c_str(), times, 0);
  RPath mirror(nullptr, dir_ / "mirror", {"d"});
  // new/d is never created, so this also covers a deleted directory: it leaves a .dir marker just
  // like one that stays.
  RPath new_rp(nullptr, dir_ / "new", {"d"});
  RPath prefix(nullptr, dir_ / "incs", {"d"});
  RPath inc = increment(new_rp, mirror, prefix, T);
  inc.setdata();
  EXPECT_TRUE(inc.isreg());
  EXPECT_EQ(inc.getperms(), 0750u) << "permissions of a dir marker are limited to 0777";
  EXPECT_EQ(inc.getmtime(), 1500000000);
}

TEST_F(IncrementTest, CompressionFollowsTheSettingAndTheNoCompressionExpression) {
  engine::testing::ScopedGlobals saved;
  // The expression is matched from the start of the full path, so it needs the leading .* to get
  // past the temporary directory.
  globals().no_compression_regexp = std::make_shared<utils::ByteRegex>(".*\\.jpg$");
  EXPECT_EQ(write("photo.jpg", Kind::reg, "old old old", Kind::reg, "new new new").path,
            dir_ / ("incs/photo.jpg." + T + ".diff"));
  EXPECT_EQ(write("text", Kind::reg, "old old old", Kind::reg, "new new new").path,
            dir_ / ("incs/text." + T + ".diff.gz"));
  // With compression at 0 even a full snapshot loses its .gz, although this name does not match
  // the expression.
  globals().compression = 0;
  EXPECT_EQ(write("plain", Kind::reg, "old", Kind::absent, "").path, dir_ / ("incs/plain." + T + ".snapshot"));
}

TEST_F(IncrementTest, UnreadableFilesAreDiffedAndKeepTheirPermissions) {
  // As an unprivileged user, a file without read permission is made readable for the delta.
  for (auto d : {"mirror", "new", "incs"}) ::chmod((dir_ / d).c_str(), 0777);
  // Root reads files whatever their mode, so only a process without privileges meets the
  // unreadable case. The directories are opened to everyone first because that process must create
  // files in them.
  const int status = engine::testing::as_unprivileged(dir_.path(), [&] {
    write_file(dir_ / "mirror/secret", std::string(5000, 'a'));
    write_file(dir_ / "new/secret", std::string(5000, 'b'));
    ::chmod((dir_ / "mirror/secret").c_str(), 0200);
    ::chmod((dir_ / "new/secret").c_str(), 0200);
    RPath mirror(nullptr, dir_ / "mirror", {"secret"});
    RPath new_rp(nullptr, dir_ / "new", {"secret"});
    RPath prefix(nullptr, dir_ / "incs", {"secret"});
    try {
      increment(new_rp, mirror, prefix, T);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    struct stat a{}, b{};
    ::stat((dir_ / "mirror/secret").c_str(), &a);
    ::stat((dir_ / "new/secret").c_str(), &b);
    // Exit codes tell the failures apart: 1 for an exception, 2 when either file did not get its
    // 0200 mode back, 0 when both did.
    return (a.st_mode & 0777) == 0200 && (b.st_mode & 0777) == 0200 ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vantrel::engine::repo
