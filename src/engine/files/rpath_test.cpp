// Bound path records on real files in temporary trees.
#include "engine/files/rpath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "engine/core/globals.h"
#include "engine/core/test_support.h"
#include "engine/utils/byte_regex.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// A tree root for one test.
class RPathTest : public ::testing::Test {
 protected:
  // A null connection stands for this process. The record's attributes are read when it is built
  // and then kept, so the tests below build a second record for the same path whenever they want
  // the state on disk instead of what an earlier record remembers.
  RPath root() const { return RPath(nullptr, dir_.path()); }
  RPath at(const Index& index) const { return RPath(nullptr, dir_.path(), index); }
  std::string p(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
  // Tests assign to globals() without putting the old values back themselves. gtest builds a new
  // fixture object for each test, so this member starts and ends with the test.
  engine::testing::ScopedGlobals globals_;
};

using engine::testing::as_unprivileged;

// A quoted directory lists source names; an entry that would unquote to no single name
// (a crafted repository) is left out rather than let a path step out of the tree.
TEST_F(RPathTest, QuotedListingKeepsSourceNamesAndDropsCraftedOnes) {
  // The expression picks the characters that are stored quoted: capitals, and the quoting
  // character ";" itself, which would otherwise be ambiguous when names are read back.
  globals().chars_to_quote_regexp = std::make_shared<const utils::ByteRegex>("[A-Z]|;");
  // A quoted character is ";" and its code in three decimal digits, so ";080hoto" is "Photo". The
  // others must vanish: they decode to "..", "." and "a/b", have too few digits, or contain a NUL
  // byte.
  for (const char* name : {";080hoto", "plain", ";046;046", ";046", "a;047b", "bad;99", "nul;000x"})
    write_file(p(name), "x");
  // The order of a directory listing is up to the file system, hence the sort before comparing.
  std::vector<std::string> names = root().get_quoted().listdir();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Photo", "plain"}));
  // Going down the tree quotes again: the caller says "Photo" and the path gets ";080hoto", the
  // name that is really on disk.
  EXPECT_EQ(root().get_quoted().append("Photo").path, p(";080hoto"));
}

// A directory held open lists the same names through its descriptor as by its path: empty,
// one entry, wider than one block of the system's directory reads, and quoted.
TEST_F(RPathTest, ListingThroughAHeldDirectoryMatchesTheListingByPath) {
  globals().chars_to_quote_regexp = std::make_shared<const utils::ByteRegex>("[A-Z]|;");
  const struct {
    const char* dir;
    int entries;
    bool quoted;
  } cases[] = {{"empty", 0, false}, {"one", 1, false}, {"wide", 3000, false}, {"quoted", 40, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(::mkdir(p(c.dir).c_str(), 0700), 0) << c.dir;
    // The names are over 40 characters long, so the 3000 entries of "wide" carry about 130 KB of
    // name text, which takes several reads of the directory.
    for (int i = 0; i < c.entries; ++i)
      write_file(p(std::string(c.dir) + "/" + (c.quoted ? ";080" : "p") + std::string(40, 'n') + std::to_string(i)),
                 "");
    RPath dir = at({c.dir});
    if (c.quoted) dir = dir.get_quoted();
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.dir;
    std::vector<std::string> by_fd;
    // A string_view does not own its text, so the callback copies each name into by_fd.
    dir.listdir_each(fd, [&](std::string_view name) { by_fd.emplace_back(name); });
    ::close(fd);
    std::vector<std::string> by_path = dir.listdir();
    std::sort(by_fd.begin(), by_fd.end());
    std::sort(by_path.begin(), by_path.end());
    // The count is checked by itself because two listings that lost the same entries would still
    // be equal to each other.
    EXPECT_EQ(by_fd.size(), static_cast<std::size_t>(c.entries)) << c.dir;
    EXPECT_EQ(by_fd, by_path) << c.dir;
    // ";080" must arrive decoded as "P" through the descriptor as well. The check for an empty
    // list protects front().
    if (c.quoted && !by_fd.empty()) EXPECT_EQ(by_fd.front().substr(0, 1), "P") << c.dir;
  }
  // Not a directory: the path's error.
  write_file(p("file"), "x");
  // Opened without O_DIRECTORY, so that the open succeeds on a regular file and the error has to
  // come from reading it as a directory.
  const int fd = ::open(p("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_THROW(at({"file"}).listdir_each(fd, [](std::string_view) {}), OSError);
  ::close(fd);
}

TEST_F(RPathTest, EveryFileTypeFromOneLstat) {
  RPath reg = at({"reg"});
  reg.write_bytes("hello");
  RPath dir = at({"dir"});
  dir.mkdir();
  RPath sym = at({"sym"});
  sym.symlink("reg");
  RPath fifo = at({"fifo"});
  fifo.mkfifo();
  RPath sock = at({"sock"});
  sock.mksock();

  // times tells whether the record carries mtime and ctime. Symbolic links have neither, while
  // fifos and sockets have both.
  const struct {
    const char* name;
    FileType type;
    bool times;
  } cases[] = {{"reg", FileType::reg, true},   {"dir", FileType::dir, true},   {"sym", FileType::sym, false},
               {"fifo", FileType::fifo, true}, {"sock", FileType::sock, true}};
  for (const auto& c : cases) {
    RPath rp = at({c.name});
    EXPECT_EQ(rp.lstat(), c.type) << c.name;
    EXPECT_TRUE(rp.data.perms && rp.data.uid && rp.data.gid && rp.data.inode && rp.data.devloc && rp.data.nlink &&
                rp.data.size)
        << c.name;
    EXPECT_EQ(rp.data.mtime.has_value(), c.times) << c.name;
    EXPECT_EQ(rp.data.ctime.has_value(), c.times) << c.name;
    EXPECT_TRUE(rp.data.uname.has_value()) << c.name;  // looked up, even when the id has no name
  }
  EXPECT_EQ(at({"reg"}).getsize(), 5);
  EXPECT_EQ(at({"sym"}).readlink(), NullableText("reg"));
  // The size of a symbolic link is the length of its target text, here the three bytes of "reg",
  // and not the five bytes of the file it points to.
  EXPECT_EQ(at({"sym"}).getsize(), 3);
  EXPECT_TRUE(at({"sym"}).isspecial());

  // Device nodes need privileges; without them makedev leaves an empty regular file.
  RPath chr = at({"chr"});
  chr.makedev('c', 1, 3);
  RPath blk = at({"blk"});
  blk.makedev('b', 7, 0);
  // Creating device nodes is a privileged operation, so the expected result depends on who runs
  // the test. chr is examined without a setdata() in between: makedev itself has to bring the
  // record up to date.
  if (::geteuid() == 0) {
    EXPECT_TRUE(chr.ischardev());
    EXPECT_EQ(chr.getdevnums(), (DevNums{'c', 1, 3}));
    EXPECT_TRUE(blk.isblkdev());
    EXPECT_EQ(at({"blk"}).getdevnums(), (DevNums{'b', 7, 0}));
    EXPECT_FALSE(chr.data.mtime.has_value());
    EXPECT_EQ(chr.getperms(), 0600u);
  } else {
    EXPECT_TRUE(chr.isreg());
    EXPECT_EQ(chr.getsize(), 0);
  }
  // An unknown device letter is refused with RPathException whatever the privileges, so this holds
  // for both branches above.
  EXPECT_THROW(at({"bad"}).makedev('x', 1, 1), RPathException);
}

TEST_F(RPathTest, AbsentFilesAreTypeNone) {
  write_file(p("file"), "x");
  // Three ways to be absent: no such name, a path that goes through a regular file, and a missing
  // parent. The second gives a different system error (ENOTDIR instead of ENOENT) but must also
  // end as type none.
  for (const Index& idx : {Index{"missing"}, Index{"file", "below"}, Index{"missing", "deeper"}}) {
    RPath rp = at(idx);
    EXPECT_FALSE(rp.lstat()) << rp.path;
    EXPECT_FALSE(rp.data.perms.has_value());
  }
  // A directory that may not be searched hides its entries without an error.
  ASSERT_EQ(::mkdir(p("locked").c_str(), 0700), 0);
  write_file(p("locked/inner"), "x");
  ASSERT_EQ(::chmod(p("locked").c_str(), 0), 0);
  const std::string inner = p("locked/inner");
  // Root may search a directory of mode 0, so the check has to run without privileges. It happens
  // in a child process, where a failed EXPECT would not reach this one; the lambda therefore
  // reports by its return value, 0 for success.
  EXPECT_EQ(as_unprivileged(dir_.path(), [&] { return RPath(nullptr, inner).lstat() == FileType::none ? 0 : 1; }), 0);
}

TEST_F(RPathTest, OddNames) {
  const std::string long_name(NAME_MAX, 'n');
  const std::string names[] = {"new\nline", "bad\xff\xfe utf8", long_name, " lead space", "-dash", "back\\slash"};
  for (const auto& name : names) {
    RPath rp = root().append(name);
    // Each file holds its own name as content, so the read below also proves that the odd name led
    // to the right file and not to a neighbour.
    rp.write_bytes(name);
    EXPECT_TRUE(rp.isreg());
    EXPECT_EQ(rp.index, Index{name});
    EXPECT_EQ(RPath(nullptr, dir_.path(), {name}).get_bytes(), name);
  }
  auto listed = root().listdir();
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected(std::begin(names), std::end(names));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // Text forms replace what cannot be decoded.
  EXPECT_EQ(at({"bad\xff\xfe utf8"}).getRORPath().str(), "bad\xEF\xBF\xBD\xEF\xBF\xBD utf8");
  // One byte too many is the file system's error.
  EXPECT_THROW(root().append(long_name + "x").write_bytes("x"), OSError);
}

TEST_F(RPathTest, VanishedFileGivesErrorsNotCrashes) {
  RPath rp = at({"gone"});
  rp.write_bytes("content");
  ASSERT_TRUE(rp.isreg());
  ASSERT_EQ(::unlink(rp.path.c_str()), 0);  // vanishes after it was listed
  RPath out = at({"out"});
  try {
    // rp still says "regular file", because a record does not notice changes on disk. copy
    // therefore goes ahead and meets the missing file on opening it, which must surface as ENOENT.
    copy(rp, out);
    FAIL() << "copy of a vanished file succeeded";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_FALSE(RPath(nullptr, out.path).lstat());  // nothing half-written
  // Reading the attributes again turns the stale record into type none without an exception.
  rp.setdata();
  EXPECT_FALSE(rp.lstat());
  // A vanished directory during recursive deletion is an error too, not a crash.
  RPath d = at({"d"});
  d.mkdir();
  ASSERT_EQ(::rmdir(d.path.c_str()), 0);
  // As with the file, d still describes a directory, so the deletion is attempted and fails on the
  // real state.
  EXPECT_THROW(d.delete_(), OSError);
}

TEST_F(RPathTest, CopyWithAttributesKeepsWhatItMust) {
  RPath src = at({"src"});
  src.write_bytes("some content");
  // The mode includes the set-user-ID bit on purpose. Changing the owner of a file, or writing to
  // it without privileges, can clear that bit, so a copy ends with 04751 only when the mode is
  // applied after those steps.
  src.chmod(04751);
  src.settime(1111111111, 1234567890);
  RPath link = at({"link"});
  link.symlink("src");
  RPath fifo = at({"fifo"});
  fifo.mkfifo();
  fifo.chmod(0604);
  RPath sub = at({"sub"});
  sub.mkdir();
  sub.chmod(0750);
  // Set last, since creating an entry in a directory would move its mtime again.
  sub.setmtime(1000000000);
  RPath out = at({"out"});
  out.mkdir();

  for (const char* name : {"src", "link", "fifo", "sub"}) {
    RPath in = at({name});
    RPath target = RPath(nullptr, out.path, {name});
    copy_with_attribs(in, target);
    // target was filled in by the copy itself, so the comparisons use a record read afresh from
    // disk.
    RPath reread(nullptr, out.path, {name});
    EXPECT_EQ(reread.lstat(), in.lstat()) << name;
    EXPECT_TRUE(in == reread) << name << ": " << in.repr() << " vs " << reread.repr();
    EXPECT_TRUE(in.equal_loose(reread)) << name;
    EXPECT_TRUE(cmp(in, reread)) << name;
  }
  EXPECT_EQ(RPath(nullptr, out.path, {"src"}).get_bytes(), "some content");
  EXPECT_EQ(RPath(nullptr, out.path, {"src"}).getperms(), 04751u);
  EXPECT_EQ(RPath(nullptr, out.path, {"src"}).getmtime(), 1234567890);
  // The link is copied as a link with the same target text and is not followed, although "src"
  // exists beside the copy too.
  EXPECT_EQ(RPath(nullptr, out.path, {"link"}).readlink(), NullableText("src"));

  // Copying onto an existing file replaces it; onto the same special object leaves it.
  RPath other = at({"other"});
  other.write_bytes("different");
  RPath dst(nullptr, out.path, {"src"});
  copy(other, dst);
  EXPECT_EQ(dst.get_bytes(), "different");
  RPath fifo_out(nullptr, out.path, {"fifo"});
  // An unchanged inode shows that the fifo was left in place; removing and recreating it would
  // normally give another one.
  const auto inode = fifo_out.getinode();
  copy(fifo, fifo_out);
  EXPECT_EQ(RPath(nullptr, out.path, {"fifo"}).getinode(), inode);
  // An absent input removes the output.
  RPath missing = at({"missing"});
  copy(missing, dst);
  EXPECT_FALSE(RPath(nullptr, dst.path).lstat());
}

TEST_F(RPathTest, CopyAttribsPreconditions) {
  RPath reg = at({"reg"});
  reg.write_bytes("x");
  RPath dir = at({"dir"});
  dir.mkdir();
  // The two calls fail differently: attributes cannot go from a regular file to a directory
  // (InternalError), and copy_attribs_inc needs an output that exists (RPathException).
  EXPECT_THROW(copy_attribs(reg, dir), InternalError);
  RPath nothing = at({"nothing"});
  EXPECT_THROW(copy_attribs_inc(reg, nothing), RPathException);

  // A special file kept as an empty placeholder takes its attributes and compares equal.
  RPath fifo = at({"fifo"});
  fifo.mkfifo();
  fifo.chmod(0640);
  fifo.settime(1000, 2000);
  // Reads the fifo again after its mode and times were changed, so that the record to be copied
  // matches the disk.
  fifo.setdata();
  RPath other = at({"other"});
  other.mkdir();
  RPath placeholder(nullptr, other.path, {"fifo"});
  placeholder.touch();
  copy_attribs(fifo, placeholder);
  RPath reread(nullptr, other.path, {"fifo"});
  EXPECT_EQ(reread.getperms(), 0640u);
  EXPECT_EQ(reread.getmtime(), 2000);
  // On disk the placeholder is an empty regular file. It equals the fifo because the fifo's type
  // travels with the copied attributes, and that is also why both operands are printed on failure.
  EXPECT_TRUE(fifo == reread) << fifo.repr() << " vs " << reread.repr();
  // write_bytes needs a record of an absent file, so even writing nothing to the existing
  // placeholder is refused.
  EXPECT_THROW(reread.write_bytes(""), InternalError);
}

TEST_F(RPathTest, CompareContent) {
  write_file(p("a"), std::string(300000, 'a'));
  write_file(p("b"), std::string(300000, 'a'));
  write_file(p("c"), std::string(300000, 'a') + "c");
  std::string almost(300000, 'a');
  // Same length as "a" and one different byte far into the file, so neither the size nor the
  // beginning gives the difference away.
  almost[200000] = 'b';
  write_file(p("d"), almost);
  RPath a = at({"a"}), b = at({"b"}), c = at({"c"}), d = at({"d"});
  EXPECT_TRUE(cmp(a, b));
  // Compared in both orders, because the longer file may be on either side.
  EXPECT_FALSE(cmp(a, c));
  EXPECT_FALSE(cmp(c, a));
  EXPECT_FALSE(cmp(a, d));
  RPath l1 = at({"l1"}), l2 = at({"l2"}), l3 = at({"l3"});
  l1.symlink("a");
  l2.symlink("a");
  l3.symlink("b");
  EXPECT_TRUE(cmp(l1, l2));
  // The files behind l1 and l3 have equal content, yet the links differ: links are compared by
  // target text.
  EXPECT_FALSE(cmp(l1, l3));
  EXPECT_FALSE(cmp(l1, a));
  RPath missing = at({"missing"});
  EXPECT_THROW(cmp(a, missing), RPathException);
  // An attached stream compares like a file.
  RORPath rec({"x"}, a.data);
  rec.setfile(PosixFile::open(p("b"), "rb"));
  EXPECT_TRUE(cmp(rec, a));
}

TEST_F(RPathTest, RenameCases) {
  RPath a = at({"a"});
  a.write_bytes("A");
  RPath b = at({"b"});
  rename(a, b);
  // rename updates both records, so neither needs a setdata() before it is asked.
  EXPECT_FALSE(a.lstat());
  EXPECT_TRUE(b.isreg());
  EXPECT_EQ(RPath(nullptr, p("b")).get_bytes(), "A");

  // Onto a hard link of the source: only the source goes.
  RPath c = at({"c"});
  c.hardlink(b.path);
  RPath b2 = at({"b"});
  // POSIX rename does nothing and reports success when both names are links to the same file.
  // Without a separate removal of the source, "b" would stay behind.
  rename(b2, c);
  EXPECT_FALSE(RPath(nullptr, p("b")).lstat());
  EXPECT_EQ(RPath(nullptr, p("c")).get_bytes(), "A");
  EXPECT_TRUE(c.isreg());  // dest keeps a dictionary

  // A missing source removes the destination.
  RPath missing = at({"missing"});
  RPath c2 = at({"c"});
  rename(missing, c2);
  EXPECT_FALSE(RPath(nullptr, p("c")).lstat());

  // Onto a non-empty directory fails and is passed on.
  RPath d = at({"d"});
  d.mkdir();
  RPath e = at({"e"});
  e.mkdir();
  write_file(p("e/inner"), "");
  // A directory can replace an empty one, but "e" has an entry, so the system refuses and the
  // error reaches the caller.
  EXPECT_THROW(rename(d, e), OSError);
}

TEST_F(RPathTest, DeleteRecursivelyAndTouch) {
  RPath tree = at({"tree"});
  tree.mkdir();
  tree.append("sub").mkdir();
  RPath f = tree.append(Index{"sub", "f"});
  f.write_bytes("x");
  tree.append("sub").chmod(0500);  // not writable: still removed
  // The deletion must remove the link itself; following it would descend into the root of the file
  // system.
  at({"tree", "link"}).symlink("/");
  tree.delete_();
  EXPECT_FALSE(tree.lstat());
  EXPECT_FALSE(RPath(nullptr, p("tree")).lstat());

  RPath t = at({"t"});
  t.write_bytes("content");
  // On an existing file touch empties it; it does not just update the times.
  t.touch();
  EXPECT_EQ(t.getsize(), 0);
  EXPECT_EQ(read_file(t.path), "");
  RPath reg = at({"reg"});
  reg.write_bytes("x");
  EXPECT_THROW(reg.write_bytes("y"), InternalError);
  EXPECT_THROW(reg.mkdir(), OSError);
  RPath nested = at({"n1", "n2", "n3"});
  nested.makedirs();
  EXPECT_TRUE(nested.isdir());
  EXPECT_THROW(nested.makedirs(), OSError);
  // Takes away "n3" alone; the parents made by makedirs stay.
  nested.rmdir();
  EXPECT_FALSE(nested.lstat());
}

TEST_F(RPathTest, ChmodMaskAndOwnerQueries) {
  RPath f = at({"f"});
  f.write_bytes("x");
  // The mask limits what reaches the disk: 04755 & 0777 is 0755, so the set-user-ID bit is lost
  // there while the record keeps the requested mode. Code comparing the two must expect that
  // difference.
  globals().permission_mask = 0777;
  f.chmod(04755);
  EXPECT_EQ(f.getperms(), 04755u);  // recorded as asked
  EXPECT_EQ(RPath(nullptr, f.path).getperms(), 0755u);
  // An id of -1 means "leave unchanged". The record must go on showing the real ids and not store
  // the -1.
  f.chown(-1, -1);
  EXPECT_EQ(f.getuidgid(), (std::pair<std::int64_t, std::int64_t>(::getuid(), ::getgid())));
  EXPECT_TRUE(f.isowner());
  f.chmod(0400);
  EXPECT_TRUE(f.readable());
  EXPECT_FALSE(f.executable());
  EXPECT_FALSE(f.hasfullperms());
  f.chmod(0700);
  EXPECT_TRUE(f.hasfullperms());
}

// The child of as_unprivileged takes over its new ids in the settings.
void adopt_process_ids() {
  // Settings copied from the parent would still name its ids, and the tests below depend on the
  // process being recognised as the owner of a file.
  globals().process_uid = ::getuid();
  globals().process_gid = ::getgid();
  globals().process_groups = {::getgid()};
}

TEST_F(RPathTest, UnreadableOwnFileIsReadAndLeftAsItWas) {
  RPath f = at({"f"});
  f.write_bytes("x");
  f.chmod(0200);
  const std::string path = f.path;
  if (::geteuid() == 0) {
    // The child has to own the file for the rule under test to apply. When the tests run as root
    // the file is root's, so it is handed over first.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(as_unprivileged(dir_.path(), [&] {
              adopt_process_ids();
              // While the local attributes are read, the owner may read the file.
              globals().eas_conn = true;
              std::uint32_t perms_while_reading = 0;
              // The hook looks at the mode on disk at the moment the extended attributes are read
              // and then reports that there are none. It must be installed before the record below
              // is built, because building the record is what calls it.
              path_record_hooks().read_ea = [&](const RPath& rp) -> AttrRecordPtr {
                struct stat st;
                if (::stat(rp.path.c_str(), &st) == 0) perms_while_reading = st.st_mode & 07777;
                return nullptr;
              };
              RPath rp(nullptr, path);
              struct stat st;
              if (::stat(path.c_str(), &st) != 0) return 2;
              // 0600 is the original 0200 with the owner's read bit 0400 added for the time of
              // reading. Distinct return values show which check failed.
              if (perms_while_reading != 0600) return 3;
              // Both the record and the disk must show 0200 afterwards, so the temporary read
              // permission leaves no trace.
              return rp.isreg() && rp.getperms() == 0200 && (st.st_mode & 07777) == 0200 ? 0 : 4;
            }),
            0);
}

TEST_F(RPathTest, UnreadableOwnSymlinkIsDropped) {
  RPath link = at({"link"});
  link.symlink("target");
  const std::string path = link.path;
  EXPECT_EQ(as_unprivileged(dir_.path(), [&] {
              adopt_process_ids();
              // Links cannot lose their permission bits on this system: check the rule on
              // the record itself.
              RPath rp(nullptr, path, {}, make_file_dict(path));
              // Mode 0 together with the process as owner makes the link count as its own but
              // unreadable. setdata_local goes by these fields and turns the record into type
              // none.
              rp.data.perms = 0;
              rp.data.uid = globals().process_uid;
              setdata_local(rp);
              return rp.lstat() == FileType::none ? 0 : 1;
            }),
            0);
}

TEST_F(RPathTest, FsyncLocalOpensUpAFileItMayNotRead) {
  RPath f = at({"f"});
  f.write_bytes("x");
  const std::string path = f.path;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  // Done with the system call, after the change of owner, so that the file is closed to its new
  // owner too.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(as_unprivileged(dir_.path(), [&] {
              adopt_process_ids();
              RPath rp(nullptr, path);
              bool thunk_ran = false;
              rp.fsync_local([&] { thunk_ran = true; });
              struct stat st;
              if (::stat(path.c_str(), &st) != 0) return 2;
              // Success needs both: the mode is back to 0, and the function passed in was run.
              return (st.st_mode & 07777) == 0 && thunk_ran ? 0 : 1;
            }),
            0);
  RPath d = at({"d"});
  d.mkdir();
  d.fsync();
  d.fsync_with_dir();
  f.fsync_with_dir(nullptr);
}

TEST_F(RPathTest, TemporaryNamesSkipExistingOnes) {
  // The counter behind the temporary names belongs to the process, not to a record, so it is set
  // to a known value before exact names are expected.
  temp_index_reset(0);
  write_file(p("tarnwick.tmp.0"), "");
  ASSERT_EQ(::mkdir(p("tarnwick.tmp.1").c_str(), 0700), 0);
  RPath tmp = root().get_temp_rpath();
  EXPECT_EQ(tmp.path, p("tarnwick.tmp.2"));
  // Just a free name is chosen here; nothing is created under it.
  EXPECT_FALSE(tmp.lstat());

  // For a file, or when asked for a sibling, the temporary path is in the parent.
  RPath sub = at({"sub"});
  sub.mkdir();
  RPath file = sub.append("file");
  file.write_bytes("x");
  EXPECT_EQ(file.get_temp_rpath().path, p("sub/tarnwick.tmp.3"));
  // The counter moves on with each call, so the same file gets 4 now although nothing was made
  // under 3.
  EXPECT_EQ(file.get_temp_rpath().index, (Index{"sub", "tarnwick.tmp.4"}));
  EXPECT_EQ(sub.get_temp_rpath(true).path, p("tarnwick.tmp.5"));
  EXPECT_EQ(sub.get_temp_rpath().path, p("sub/tarnwick.tmp.6"));

  // Past its upper limit the counter starts again at 0. Names 0 and 1 exist, and 2 was handed out
  // above without being created, so 2 is free again and the next number is 3.
  temp_index_reset(100000001);
  EXPECT_EQ(root().get_temp_rpath().path, p("tarnwick.tmp.2"));  // restarted at 0; 0 and 1 taken
  EXPECT_EQ(temp_index_peek(), 3);
}

// A temporary file made in one step passes over every name that is taken, whatever is there,
// and leaves it as it was.
TEST_F(RPathTest, TemporaryFilesAreMadeUnderNamesNobodyHas) {
  temp_index_reset(0);
  write_file(p("tarnwick.tmp.0"), "someone's");
  // A link to an existing file is the delicate case: opening through it would overwrite
  // "someone's". The name must count as taken without being followed.
  ASSERT_EQ(::symlink("tarnwick.tmp.0", p("tarnwick.tmp.1").c_str()), 0);
  ASSERT_EQ(::mkdir(p("tarnwick.tmp.2").c_str(), 0700), 0);
  RPath file = root().append("file");
  auto [tmp, out] = file.create_temp_file(true);
  EXPECT_EQ(tmp.path, p("tarnwick.tmp.3"));
  // The file exists as soon as the call returns, and the record already says so before anything is
  // written.
  EXPECT_TRUE(tmp.isreg());
  out->write("mine");
  out->close();
  EXPECT_EQ(read_file(p("tarnwick.tmp.3")), "mine");
  EXPECT_EQ(read_file(p("tarnwick.tmp.0")), "someone's");
  EXPECT_EQ(temp_index_peek(), 4);
}

TEST_F(RPathTest, MaybeGzipCreatesTheCompressedFileOnlyWithData) {
  std::vector<std::string> created;
  {
    MaybeGzip out(at({"with"}), [&](const RPath& rp) { created.push_back(rp.path); });
    // An empty write does not settle which file to make; the first write with data creates
    // "with.gz".
    out.write("");
    EXPECT_FALSE(RPath(nullptr, p("with.gz")).lstat());
    out.write("first ");
    out.write("second");
    out.close();
    // Closing a second time is allowed and returns an empty result. The callback must not run
    // again either, which the single entry in created confirms.
    EXPECT_EQ(out.close(), CloseValue());
  }
  EXPECT_EQ(created, std::vector<std::string>{p("with.gz")});
  EXPECT_FALSE(RPath(nullptr, p("with")).lstat());
  EXPECT_EQ(RPath(nullptr, p("with.gz")).get_bytes(Compression::gzip), "first second");

  created.clear();
  MaybeGzip empty(at({"without"}), [&](const RPath& rp) { created.push_back(rp.path); });
  // With no data written, it is close that creates the file, uncompressed and under the plain
  // name, and reports that name to the callback.
  empty.close();
  EXPECT_EQ(created, std::vector<std::string>{p("without")});
  EXPECT_TRUE(RPath(nullptr, p("without")).isreg());
  EXPECT_EQ(RPath(nullptr, p("without")).getsize(), 0);
  EXPECT_FALSE(RPath(nullptr, p("without.gz")).lstat());

  // The base itself when the index is empty.
  MaybeGzip base_only(RPath(nullptr, p("base")));
  base_only.write("x");
  base_only.close();
  EXPECT_TRUE(RPath(nullptr, p("base.gz")).isreg());
  EXPECT_THROW(MaybeGzip(RPath(nullptr, p("base.gz"))), InternalError);
}

TEST_F(RPathTest, WriteFromStreamSparseAndCompressed) {
  // Ten blocks, the last three zero: full length in both forms; holes only without gzip.
  const std::size_t bs = FILE_BLOCKSIZE;
  std::string content(10 * bs, '\0');
  for (std::size_t i = 0; i < 7 * bs; ++i) content[i] = static_cast<char>('a' + i % 26);
  write_file(p("input"), content);

  RPath plain = at({"plain"});
  auto in = PosixFile::open(p("input"), "rb");
  plain.write_from_fileobj(*in);
  // Seeking over the zero blocks at the end does not lengthen a file by itself. Unless the length
  // is set as well, the file would stop after seven blocks.
  EXPECT_EQ(plain.getsize(), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(read_file(plain.path), content);

  RPath packed = at({"packed"});
  auto in2 = PosixFile::open(p("input"), "rb");
  packed.write_from_fileobj(*in2, Compression::gzip);
  EXPECT_LT(packed.getsize(), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(packed.get_bytes(Compression::gzip), content);

  auto in3 = PosixFile::open(p("input"), "rb");
  EXPECT_THROW(plain.write_from_fileobj(*in3), InternalError);
}

TEST_F(RPathTest, AttachedStream) {
  write_file(p("data"), std::string(400000, 'z'));
  RORPath rec({"data"});
  rec.setfile(PosixFile::open(p("data"), "rb"));
  // A record holds one attached stream, so a second is refused instead of replacing the first.
  EXPECT_THROW(rec.setfile(PosixFile::open(p("data"), "rb")), InternalError);
  EXPECT_THROW(rec.open("r"), RPathException);
  auto f = rec.open("rb");
  // The stream can be handed out once at a time. After f is closed, the record may be opened
  // again, as the last check of this group shows.
  EXPECT_THROW(rec.open("rb"), RPathException);
  EXPECT_EQ(f->read(3), "zzz");
  f->close();
  EXPECT_NO_THROW(rec.open("rb"));

  RORPath copy_src({"data"}, at({"data"}).data);
  copy_src.setfile(PosixFile::open(p("data"), "rb"));
  RPath out = at({"out"});
  copy(copy_src, out);
  EXPECT_EQ(read_file(out.path), std::string(400000, 'z'));

  RORPath drained({"data"});
  auto file = PosixFile::open(p("data"), "rb");
  // The descriptor number is noted before the stream is moved away, because file is null
  // afterwards.
  const int fd = *file->fileno();
  drained.setfile(std::move(file));
  drained.close_if_necessary();
  // fcntl fails with -1 on a descriptor that is no longer open, which proves that the unread
  // stream was closed.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
}

TEST_F(RPathTest, NavigationAndPathForms) {
  const struct {
    const char* path;
    const char* normalized;
    const char* dir;
    const char* name;
  } cases[] = {
      {"a//b/./c/", "a/b/c", "a/b", "c"},   {"/a/../b", "/a/../b", "/a/..", "b"}, {"//host/share", "//host/share", "//host", "share"},
      {"./", ".", ".", "."},                {"/name", "/name", "", "name"},       {"plain", "plain", ".", "plain"},
      {"///x", "/x", "", "x"},
  };
  for (const auto& c : cases) {
    RPath rp = RPath::without_base(nullptr);
    rp.base = c.path;
    rp.path = c.path;
    // The path is normalized before it is split: "a//b/./c/" becomes "a/b/c" and gives "a/b" and
    // "c". ".." stays, since dropping it could change the target where links are involved. Two
    // leading slashes are kept and three become one. "/name" has an empty directory part, a bare
    // name has ".".
    EXPECT_EQ(rp.dirsplit(), (std::pair<std::string, std::string>(c.dir, c.name))) << c.path;
  }
  RPath messy(nullptr, dir_.path() + "//./x/");
  EXPECT_EQ(messy.normalize().path, p("x"));

  RPath deep = at({"a", "b"});
  EXPECT_EQ(deep.get_parent_rp().index, Index{"a"});
  EXPECT_EQ(deep.get_parent_rp().path, p("a"));
  // With an empty index there is no component to drop, so the parent is found from the base path;
  // "/" is its own parent.
  EXPECT_EQ(root().get_parent_rp().path, dir_.path().substr(0, dir_.path().rfind('/')));
  EXPECT_EQ(RPath(nullptr, "/").get_parent_rp().path, "/");
  EXPECT_EQ(root().append_path("x", {"y"}).path, p("x/y"));
  // new_index replaces the whole index below the same base, so the result is "z" and not "a/b/z".
  EXPECT_EQ(deep.new_index({"z"}).path, p("z"));
  EXPECT_FALSE(deep.new_index_empty({"z"}).lstat());
  // An absolute second part replaces the first one, so a joined path can leave the directory it
  // started from.
  EXPECT_EQ(path_join("a", "/b"), "/b");
  EXPECT_EQ(path_join("a/", "b"), "a/b");
  EXPECT_EQ(path_join("", "b"), "b");
  EXPECT_FALSE(getcwdb().empty());
}

}  // namespace
}  // namespace vantrel::engine
