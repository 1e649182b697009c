#include "engine/fs/fs_abilities.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/core/value_codec.h"
#include "process.h"

namespace vantrel::engine::fs {
namespace {

using testing::LogCapture;
using vantrel::testing::TempDir;
namespace stdfs = std::filesystem;

// Every entry below dir, as relative paths, sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.push_back(stdfs::relative(e.path(), dir));
  std::sort(out.begin(), out.end());
  return out;
}

// The features the user can switch off are on, as the engine's command line leaves them.
void features_on() {
  Globals& g = globals();
  g.eas_active = g.acls_active = g.win_acls_active = true;
  g.preserve_hardlinks = 1;
}

// A file system of its own mounted on a fresh directory for the test's lifetime.
class ScopedMount {
 public:
  explicit ScopedMount(const std::string& type) {
    if (::mount(type.c_str(), dir_.path().c_str(), type.c_str(), 0, "size=4m") == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~ScopedMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// Whether a user extended attribute can be set on a file in dir, asked directly.
bool user_xattrs_work(const std::string& dir) {
  const std::string f = dir + "/xattr_check";
  vantrel::testing::write_file(f, "");
  const bool ok = ::setxattr(f.c_str(), "user.x", "1", 1, 0) == 0;
  ::unlink(f.c_str());
  return ok;
}

// Root file system (where the system's temporary folder lives), tmpfs and ramfs: each
// probed read-write, the abilities that hold on every Linux file system checked, those that
// differ between them checked against a direct system call, and nothing left behind.
TEST(FSAbilitiesProbe, ReadWriteOnRealFileSystems) {
  LogCapture log;
  features_on();
  TempDir root_fs;
  ScopedMount tmpfs("tmpfs"), ramfs("ramfs");
  struct Case {
    const char* name;
    std::string dir;
    bool available;
    std::string error;
  } cases[] = {
      {"root", root_fs.path(), true, ""},
      {"tmpfs", tmpfs.path(), tmpfs.mounted(), tmpfs.error()},
      {"ramfs", ramfs.path(), ramfs.mounted(), ramfs.error()},
  };
  std::vector<FSAbilities> records;
  for (const auto& c : cases) {
    if (!c.available) {
      std::cout << "[  NOTE    ] " << c.name << " could not be mounted here (" << c.error
                << "); probing it is skipped\n";
      continue;
    }
    SCOPED_TRACE(c.name);
    vantrel::testing::write_file(c.dir + "/keep", "x");
    const auto before = tree(c.dir);
    const FSAbilities a = FSAbilities::probe(c.dir, ProbeMode::read_write);
    EXPECT_EQ(tree(c.dir), before) << "probing left a trace";
    EXPECT_TRUE(a.writable);
    EXPECT_EQ(a.root, c.dir);
    const bool root = ::geteuid() == 0;
    EXPECT_EQ(a.ownership, root);
    EXPECT_EQ(a.hardlinks, true);
    EXPECT_EQ(a.fsync_dirs, true);
    EXPECT_EQ(a.dir_inc_perms, true);
    EXPECT_EQ(a.high_perms, true);
    EXPECT_EQ(a.symlink_perms, false);  // Linux links are always 0777
    EXPECT_EQ(a.extended_filenames, true);
    EXPECT_EQ(a.win_reserved_filenames, false);
    EXPECT_EQ(a.case_sensitive, true);
    EXPECT_EQ(a.escape_dos_devices, false);
    EXPECT_EQ(a.escape_trailing_spaces, false);
    EXPECT_EQ(a.win_acls, false);
    EXPECT_EQ(a.resource_forks, false);
    EXPECT_EQ(a.carbonfile, false);
    EXPECT_EQ(a.eas, user_xattrs_work(c.dir));
    EXPECT_EQ(a.acls.has_value(), true);
    records.push_back(a);
  }
  // ramfs keeps no extended attributes at all: its record must say so where the root
  // file system's does not.
  if (ramfs.mounted()) {
    EXPECT_EQ(records.back().eas, false);
    EXPECT_EQ(records.front().eas, true);
    EXPECT_NE(records.front(), records.back());
  }
  if (!tmpfs.mounted() && !ramfs.mounted())
    GTEST_SKIP() << "mounting refused here (" << tmpfs.error() << "): only the root file system was probed";
}

// Read-only probing of the same file systems writes nothing and reports the read-write
// abilities as not applicable.
TEST(FSAbilitiesProbe, ReadOnlyWritesNothing) {
  LogCapture log;
  features_on();
  TempDir root_fs;
  ScopedMount ramfs("ramfs");
  for (const std::string& dir : {root_fs.path(), ramfs.path()}) {
    if (dir == ramfs.path() && !ramfs.mounted()) continue;
    SCOPED_TRACE(dir);
    stdfs::create_directories(dir + "/sub");
    vantrel::testing::write_file(dir + "/sub/File", "x");
    const auto before = tree(dir);
    const FSAbilities a = FSAbilities::probe(dir, ProbeMode::read_only);
    EXPECT_EQ(tree(dir), before);
    EXPECT_FALSE(a.writable);
    for (auto f : {&FSAbilities::ownership, &FSAbilities::hardlinks, &FSAbilities::fsync_dirs,
                   &FSAbilities::dir_inc_perms, &FSAbilities::high_perms, &FSAbilities::symlink_perms,
                   &FSAbilities::extended_filenames, &FSAbilities::win_reserved_filenames})
      EXPECT_EQ(a.*f, std::nullopt);
    EXPECT_EQ(a.case_sensitive, true);
    EXPECT_EQ(a.resource_forks, false);
    EXPECT_EQ(a.eas, true);  // listing works on both; only the write test tells them apart
  }
}

// Case sensitivity and trailing periods as read from the names already in a tree.
TEST(FSAbilitiesProbe, ReadOnlyNameTests) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool case_sensitive;
    bool escape_trailing;
    const char* log_part;  // expected in the log, or ""
  } cases[] = {
      {"no names with letters", {"1", "2/3"}, true, false, "because we can't find any files with letters"},
      {"letters deep below names without", {"1/2/Readme"}, true, false, "trailing dot/period"},
      {"both cases side by side", {"Readme", "rEADME"}, true, false, ""},
      {"a name ending in a period is kept", {"name."}, true, false, ""},
      {"a name ending in a space is kept", {"name "}, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(5);
    features_on();
    TempDir dir;
    for (const auto& f : c.files) {
      stdfs::create_directories(stdfs::path(dir / f).parent_path());
      vantrel::testing::write_file(dir / f, "");
    }
    const FSAbilities a = FSAbilities::probe(dir.path(), ProbeMode::read_only);
    EXPECT_EQ(a.case_sensitive, c.case_sensitive);
    EXPECT_EQ(a.escape_trailing_spaces, c.escape_trailing);
    EXPECT_EQ(a.escape_dos_devices, false);
    EXPECT_NE(log.text().find(c.log_part), std::string::npos) << log.text();
  }
}

// A probe that fails, by ending the session or by any other error, still takes its
// temporary directory and everything in it away.
TEST(FSAbilitiesProbe, FailingProbeLeavesNoTrace) {
  struct Case {
    const char* step;
    bool fatal;  // ends the session through the fatal path
    const char* message_part;
    std::function<void(const std::string&)> fault;
  } cases[] = {
      // "a" already there makes "A" look case-insensitive, and deleting "a" leaves "A".
      {"case_sensitivity", true, "isn't deemed reliable enough for a backup",
       [](const std::string& tmp) { vantrel::testing::write_file(tmp + "/a", ""); }},
      {"trailing_spaces", true, "already exists where it shouldn't",
       [](const std::string& tmp) { vantrel::testing::write_file(tmp + "/foo.", ""); }},
      // A nested tree left behind mid-way by some error.
      {"eas", false, "disk on fire",
       [](const std::string& tmp) {
         stdfs::create_directories(tmp + "/deep/er");
         vantrel::testing::write_file(tmp + "/deep/er/file", "x");
         throw std::runtime_error("disk on fire");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    LogCapture log;
    features_on();
    TempDir dir;
    bool reached = false;
    detail::set_probe_step_hook([&](const std::string& step, const std::string& tmp) {
      if (step != c.step) return;
      reached = true;
      c.fault(tmp);
    });
    std::string message;
    bool fatal = false;
    try {
      FSAbilities::probe(dir.path(), ProbeMode::read_write);
    } catch (const FatalError& e) {
      fatal = true;
      message = e.what();
    } catch (const std::exception& e) {
      message = e.what();
    }
    detail::set_probe_step_hook(nullptr);
    EXPECT_TRUE(reached);
    EXPECT_EQ(fatal, c.fatal);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{});
  }
}

// Without the super-user's rights owners cannot be changed; everything else still works,
// and nothing is left behind.
TEST(FSAbilitiesProbe, UnprivilegedReadWrite) {
  TempDir dir;
  const int rc = testing::as_unprivileged(dir.path(), [&] {
    LogCapture log;
    features_on();
    const FSAbilities a = FSAbilities::probe(dir.path(), ProbeMode::read_write);
    if (a.ownership != false) return 1;
    if (a.hardlinks != true || a.high_perms != true || a.case_sensitive != true) return 2;
    return tree(dir.path()).empty() ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

// A directory that cannot be read counts as empty when looking for names with letters.
TEST(FSAbilitiesProbe, UnreadableDirectoryCountsAsEmpty) {
  TempDir dir;
  stdfs::create_directories(dir / "1");
  vantrel::testing::write_file(dir / "1/Letters", "");
  ::chmod((dir / "1").c_str(), 0700);  // stays root's
  const int rc = testing::as_unprivileged(dir.path(), [&] {
    LogCapture log;
    features_on();
    const FSAbilities a = FSAbilities::probe(dir.path(), ProbeMode::read_only);
    if (a.case_sensitive != true) return 1;
    return log.text().find("can't find any files with letters") != std::string::npos ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

// Features switched off by the user are not probed and show as not applicable.
TEST(FSAbilitiesProbe, SwitchedOffFeaturesAreNotApplicable) {
  LogCapture log(5);
  Globals& g = globals();
  g.eas_active = false;
  g.acls_active = false;
  g.win_acls_active = false;
  g.preserve_hardlinks = 0;
  TempDir dir;
  const FSAbilities a = FSAbilities::probe(dir.path(), ProbeMode::read_write);
  EXPECT_EQ(a.eas, std::nullopt);
  EXPECT_EQ(a.acls, std::nullopt);
  EXPECT_EQ(a.win_acls, std::nullopt);
  EXPECT_EQ(a.hardlinks, std::nullopt);
  for (const char* m : {"Extended attributes test skipped", "POSIX ACLs test skipped", "Windows ACLs test skipped",
                        "Hard linking test skipped"})
    EXPECT_NE(log.text().find(m), std::string::npos) << m;
  const std::string report = a.report();
  EXPECT_NE(report.find("  Access control lists                         N/A"), std::string::npos) << report;
}

TEST(FSAbilitiesProbe, RootIsCreatedOrMustBeADirectory) {
  LogCapture log;
  features_on();
  TempDir dir;
  const std::string fresh = dir / "new/target";
  EXPECT_TRUE(FSAbilities::probe(fresh, ProbeMode::read_write).writable);
  EXPECT_TRUE(stdfs::is_directory(fresh));
  EXPECT_TRUE(stdfs::is_empty(fresh));
  vantrel::testing::write_file(dir / "file", "");
  EXPECT_THROW(FSAbilities::probe(dir / "file", ProbeMode::read_write), InternalError);
}

FSAbilities sample_record() {
  FSAbilities a;
  a.root = "/srv/r\xff";
  a.writable = true;
  a.ownership = true;
  a.hardlinks = false;
  a.fsync_dirs = true;
  a.dir_inc_perms = true;
  a.high_perms = false;
  a.symlink_perms = false;
  a.extended_filenames = true;
  a.win_reserved_filenames = false;
  a.acls = std::nullopt;
  a.eas = true;
  a.win_acls = false;
  a.case_sensitive = false;
  a.escape_dos_devices = true;
  a.escape_trailing_spaces = false;
  a.resource_forks = false;
  a.carbonfile = false;
  return a;
}

TEST(FSAbilitiesRecord, Report) {
  FSAbilities a = sample_record();
  const std::string dashes(65, '-');
  EXPECT_EQ(a.report(), dashes +
                            "\nDetected abilities for read/write file system"
                            "\n  Ownership changing                           On"
                            "\n  Hard linking                                 Off"
                            "\n  fsync() directories                          On"
                            "\n  Directory inc permissions                    On"
                            "\n  High-bit permissions                         Off"
                            "\n  Symlink permissions                          Off"
                            "\n  Extended filenames                           On"
                            "\n  Windows reserved filenames                   Off"
                            "\n  Access control lists                         N/A"
                            "\n  Extended attributes                          On"
                            "\n  Windows access control lists                 Off"
                            "\n  Case sensitivity                             Off"
                            "\n  Escape DOS devices                           On"
                            "\n  Escape trailing spaces                       Off"
                            "\n  Mac OS X style resource forks                Off"
                            "\n  Mac OS X Finder information                  Off\n" +
                            dashes);
  a.writable = false;
  const std::string ro = a.report();
  EXPECT_NE(ro.find("Detected abilities for read-only file system\n  Access control lists"), std::string::npos)
      << ro;
  EXPECT_EQ(std::count(ro.begin(), ro.end(), '\n'), 10);
}

TEST(FSAbilitiesRecord, CrossesAConnectionAsATaggedRecord) {
  const FSAbilities a = sample_record();
  const Value v = a.to_value();
  ASSERT_TRUE(v.is<Record>());
  EXPECT_EQ(v.get<Record>().tag, "FSAbilities");
  EXPECT_EQ(FSAbilities::from_value(v), a);
  // Through the byte form that goes over the wire, not-applicable fields included.
  EXPECT_EQ(FSAbilities::from_value(decode_value(encode_value(v))), a);

  auto with = [&](const std::string& field, const Value& value) {
    Record r = v.get<Record>();
    for (auto& [name, fv] : r.fields)
      if (name == field) fv = value;
    return Value(std::move(r));
  };
  const Value bad[] = {
      Value(7),
      Value(Record{"AttributeDict", v.get<Record>().fields}),
      with("root", Value("text, not bytes")),
      with("writable", Value()),
      with("eas", Value(1)),
      Value(Record{"FSAbilities", {{"root", Value::bytes("/")}, {"writable", Value(true)}}}),
  };
  for (const auto& b : bad) EXPECT_THROW(FSAbilities::from_value(b), ValueTypeError) << b.display();
}

}  // namespace
}  // namespace vantrel::engine::fs
