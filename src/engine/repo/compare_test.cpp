// Compare and verify on real repositories written by the real backup (the engine binary):
// the reports of the three methods for each kind of difference, verify on a sound
// repository, on one whose mirror was altered on disk and on one without digests.
#include "engine/repo/compare.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/core/time.h"
#include "engine/files/record_items.h"
#include "engine/repo/backup.h"
#include "engine/repo/shadow.h"
#include "engine/selection/selection.h"
#include "engine/wire/connection.h"
#include "process.h"
#include "sshd.h"

namespace vantrel::engine::repo {
namespace {

namespace fs = std::filesystem;
using engine::testing::LogCapture;
using vantrel::testing::read_file;
using vantrel::testing::run_program;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// One day apart (86400 seconds). The helpers default to T2 + 1000, which lies after both and so
// picks the latest session.
constexpr std::int64_t T1 = 1600000000, T2 = 1600086400;

// Sets whole seconds on the name itself, without following a symbolic link.
void set_mtime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

enum class Method { meta, hash, full };
const char* name_of(Method m) { return m == Method::meta ? "meta" : m == Method::hash ? "hash" : "full"; }

// Gives each test a fresh source tree of four regular files, a subdirectory and a symbolic link,
// with fixed times, and runs both sides of a compare in this process. Tests that count files rely
// on this tree.
class CompareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_connection_layer();
    ensure_local_connection();
    globals().api_version.actual = 201;
    // The shadows keep their state in statics, so whatever an earlier test left has to go first.
    RepoShadow::reset();
    fs::create_directories(dir_ / "src/dir");
    write("same", "unchanged content");
    write("dir/edit", std::string(20000, 'a'));
    write("dir/perm", "permissions change");
    write("goes", "deleted later");
    fs::create_symlink("same", dir_ / "src/link");
    // Comes last, because creating entries moves the modification time of their directory.
    fix_dir_times();
  }
  // Directory times as a backup recorded them, whatever the test created or removed since.
  void fix_dir_times() {
    set_mtime(dir_ / "src/dir", 1400000000);
    set_mtime(dir_ / "src", 1400000000);
  }
  void TearDown() override {
    RepoShadow::reset();
    ReadDirShadow::reset();
  }

  // With the default time, rewriting a file keeps its recorded time, so a change of content alone
  // stays invisible in the metadata.
  void write(const std::string& rel, const std::string& content, time_t mtime = 1500000000) {
    write_file(dir_ / ("src/" + rel), content);
    set_mtime(dir_ / ("src/" + rel), mtime);
  }
  // The session time is passed in, so tests can name sessions and metadata files by T1 and T2. A
  // failed assertion leaves this helper but not the calling test.
  void backup_at(std::int64_t t) {
    vantrel::testing::RunOptions options;
    options.env.emplace("TARNWICK_VERBOSITY", std::nullopt);
    auto r = run_program(vantrel::testing::vantrel_binary(),
                         {"tarnwick", "--current-time", std::to_string(t), "backup", dir_ / "src", dir_ / "repo"},
                         options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  RPath repo(Index index = {}) const { return RPath(nullptr, dir_ / "repo", std::move(index)); }
  RPath data() const { return RPath(nullptr, dir_ / "repo/tarnwick-data"); }
  RPath incs(Index index = {}) const {
    return RPath(nullptr, dir_ / "repo/tarnwick-data/increments", std::move(index));
  }

  // The reports of a compare of src (or src/<sub>) with the repository at time, as
  // "reason: path" lines in order.
  std::vector<std::string> compare(Method method, Index sub = {}, std::int64_t time = T2 + 1000) {
    RPath src(nullptr, dir_ / "src", sub);
    // Built anew from the path with an empty index, so that reports for sub {"dir"} read "edit"
    // and not "dir/edit".
    RPath src_root(nullptr, src.path);
    // Both branches below read this selection through get_select, so it is set before either runs.
    ReadDirShadow::set_select(src_root, {}, {});
    std::shared_ptr<ItemIterator> reports;
    if (method == Method::full) {
      auto records = RepoShadow::init_and_get_loop(data(), repo(sub), incs(sub), time, ReadDirShadow::get_select());
      reports = ReadDirShadow::compare_full(src_root, records);
    } else {
      auto records = RepoShadow::init_and_get_loop(data(), repo(sub), incs(sub), time);
      reports = method == Method::meta ? ReadDirShadow::compare_meta(records) : ReadDirShadow::compare_hash(records);
    }
    std::vector<std::string> lines;
    // Reading to the end has to precede finish_loop, since the records are still being pulled from
    // the restore loop.
    while (auto item = reports->next()) {
      // Passing through from_value checks the transferred form along with the report itself.
      const CompareReport r = CompareReport::from_value(item->value);
      lines.push_back(r.reason + ": " + r.path());
    }
    EXPECT_EQ(RepoShadow::finish_loop(), RET_CODE_OK);
    return lines;
  }

  int verify(std::int64_t time = T2 + 1000) { return RepoShadow::verify(data(), repo(), incs(), time); }

  engine::testing::ScopedGlobals saved_;
  LogCapture log_{5};
  TempDir dir_;
};

TEST_F(CompareTest, IdenticalTreesGiveNoReport) {
  backup_at(T1);
  for (Method m : {Method::meta, Method::hash, Method::full}) {
    EXPECT_EQ(compare(m), std::vector<std::string>{}) << name_of(m);
    // An empty list alone could also mean that nothing was looked at. The log line shows that the
    // file really was compared.
    EXPECT_NE(log_.text().find("Successfully compared path dir/edit"), std::string::npos) << name_of(m);
    // Otherwise the line logged by one method would satisfy the check for the next.
    log_.clear();
  }
}

TEST_F(CompareTest, EachMethodReportsWhatItCanSee) {
  backup_at(T1);
  write("new", "only in the source");
  fs::remove(dir_ / "src/goes");
  // Same size and time, other content: only the data methods can tell.
  std::string edited(20000, 'a');
  edited[12345] = 'X';
  write("dir/edit", edited);
  ::chmod((dir_ / "src/dir/perm").c_str(), 0600);
  // Adding "new" and removing "goes" touched the source directory, which would then differ from
  // its backed-up record as well.
  fix_dir_times();
  // The meta method misses dir/edit, whose size and time are unchanged, and calls dir/perm plainly
  // "changed" as it has no data result to add. The reports are expected in path order.
  const struct {
    Method method;
    std::vector<std::string> reports;
  } cases[] = {
      {Method::meta, {"changed: dir/perm", "deleted: goes", "new: new"}},
      {Method::hash,
       {"metadata the same, data changed: dir/edit", "metadata changed, data the same: dir/perm", "deleted: goes",
        "new: new"}},
      {Method::full,
       {"metadata the same, data changed: dir/edit", "metadata changed, data the same: dir/perm", "deleted: goes",
        "new: new"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.method), c.reports) << name_of(c.method);
  }
}

TEST_F(CompareTest, SubDirectoryAndEarlierSessionAreComparedRelativeToTheirPath) {
  backup_at(T1);
  // Both size (20000 to 30000) and time change, so metadata and data are each reported as changed
  // for T1.
  write("dir/edit", std::string(30000, 'b'), 1500000100);
  fix_dir_times();
  backup_at(T2);
  // The source now equals the second session; against the first, dir/edit differs.
  EXPECT_EQ(compare(Method::full, {"dir"}), std::vector<std::string>{});
  // With T1 the restore loop supplies the first session's record of the file, while the source
  // still holds the later content.
  EXPECT_EQ(compare(Method::full, {"dir"}, T1), std::vector<std::string>{"metadata changed, data changed: edit"});
  EXPECT_EQ(compare(Method::hash, {"dir"}, T1), std::vector<std::string>{"metadata changed, data changed: edit"});
}

TEST_F(CompareTest, VerifyChecksEverySessionAndNamesAlteredFiles) {
  backup_at(T1);
  // Directory times are not put back here, because verify looks at regular files in the repository
  // alone.
  write("dir/edit", std::string(30000, 'b'), 1500000100);
  backup_at(T2);
  EXPECT_EQ(verify(), RET_CODE_OK);
  EXPECT_EQ(verify(T1), RET_CODE_OK) << "the first session rebuilt from its increments";
  EXPECT_NE(log_.text().find("Verified SHA1 digest of file dir/edit"), std::string::npos);
  EXPECT_NE(log_.text().find("All files verified successfully"), std::string::npos);

  // The mirror file altered on disk, size and time kept.
  std::string altered = read_file(dir_ / "repo/dir/perm");
  // One letter changes from 'p' to 'P', so the length stays the same and the digest is what gives
  // it away.
  altered[0] = 'P';
  write_file(dir_ / "repo/dir/perm", altered);
  log_.clear();
  // Exactly this bit is expected: a warning bit as well would mean that some file had lost its
  // digest.
  EXPECT_EQ(verify(), RET_CODE_FILE_ERR);
  EXPECT_EQ(count(log_.text(), "Computed SHA1 digest of file"), 1u) << log_.text();
  EXPECT_NE(log_.text().find("Computed SHA1 digest of file dir/perm '"), std::string::npos) << log_.text();
  EXPECT_NE(log_.text().find("Your backup repository may be corrupted!"), std::string::npos);
  EXPECT_NE(log_.text().find("Verification found 1 potentially corrupted files"), std::string::npos);
}

TEST_F(CompareTest, RepositoryWithoutDigests) {
  backup_at(T1);
  // The metadata as an older engine wrote it: no digest lines.
  const std::string meta = dir_ / ("repo/tarnwick-data/mirror_metadata." + timetostring(T1) + ".snapshot.gz");
  // Stops here if the name built from T1 is wrong, before the shell command tries to rewrite the
  // file.
  ASSERT_TRUE(fs::exists(meta));
  // The path is passed as $0, so it needs no quoting inside the script. The output goes to a
  // second file first, because writing straight to the input would truncate it while it is being
  // read.
  auto r = run_program("/bin/sh", {"-c", "gzip -dc \"$0\" | grep -v SHA1Digest | gzip > \"$0.new\" && mv \"$0.new\" \"$0\"",
                                   meta});
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(verify(), RET_CODE_FILE_WARN);
  EXPECT_NE(log_.text().find("Cannot find SHA1 digest for file dir/edit, perhaps because"), std::string::npos);
  // The four are same, dir/edit, dir/perm and goes. The symbolic link is not a regular file and is
  // not counted.
  EXPECT_NE(log_.text().find("Verification found 4 files without hash, all others could be verified successfully"),
            std::string::npos)
      << log_.text();

  log_.clear();
  // Missing digests count as unchanged data, and the metadata is equal, so no report comes out
  // despite the warnings.
  EXPECT_EQ(compare(Method::hash), std::vector<std::string>{});
  EXPECT_NE(log_.text().find("Metadata file has no digest for mirror file dir/edit, unable to compare."),
            std::string::npos);
}

// A later name of a hard-linked file whose record lacks a digest is checked against the
// digest of its group.
TEST_F(CompareTest, HardLinkedFileTakesItsGroupsDigest) {
  // The name "link" sorts after "edit", so the name that keeps its digest is met first.
  fs::create_hard_link(dir_ / "src/dir/edit", dir_ / "src/dir/link");
  fix_dir_times();
  backup_at(T1);
  const std::string meta = dir_ / ("repo/tarnwick-data/mirror_metadata." + timetostring(T1) + ".snapshot.gz");
  // awk keeps the path of the latest File line in f and drops the digest line only while f is
  // dir/link, leaving the one of dir/edit in place.
  auto r = run_program("/bin/sh", {"-c",
                                   "gzip -dc \"$0\" | awk '/^File /{f=$2} !(f==\"dir/link\" && /SHA1Digest/)' "
                                   "| gzip > \"$0.new\" && mv \"$0.new\" \"$0\"",
                                   meta});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(verify(), RET_CODE_OK) << log_.text();
  EXPECT_NE(log_.text().find("Verified SHA1 digest of file dir/link"), std::string::npos);

  // The linked name's content altered in the mirror: its group's digest finds it.
  write_file(dir_ / "repo/dir/link", std::string(20000, 'z'));
  log_.clear();
  EXPECT_EQ(verify(), RET_CODE_FILE_ERR);
  EXPECT_NE(log_.text().find("Computed SHA1 digest of file dir/link '"), std::string::npos) << log_.text();
  // Shows that the mismatch was found through the group's digest and not passed over as a file
  // without one.
  EXPECT_EQ(log_.text().find("Cannot find SHA1 digest"), std::string::npos);
}

TEST(CompareReportTest, CrossesAsAValue) {
  // The byte 0xff is not valid UTF-8, so this name survives only if components travel as bytes.
  const CompareReport r{{"a", std::string("b\xff", 2)}, "metadata the same, data changed"};
  EXPECT_EQ(CompareReport::from_value(r.to_value()), r);
  EXPECT_EQ(CompareReport{}.path(), ".");
  // A bare text is not a record and has to be refused by the first check in from_value.
  EXPECT_THROW(CompareReport::from_value(Value("changed")), ValueTypeError);
}

}  // namespace
}  // namespace vantrel::engine::repo
