// The hard-link index's rules over plain records, link_rp on real files, and a restore
// target that makes the links a repository asks for only inside itself.
#include "engine/repo/hardlink.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/test_support.h"
#include "engine/files/record_items.h"
#include "engine/repo/restore.h"
#include "process.h"

namespace vantrel::engine::repo::hardlink {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// A regular file at name with nlink links of inode (device 7), digest if not empty.
RORPath file(const std::string& name, std::int64_t nlink, std::int64_t inode, const std::string& digest = "") {
  AttributeDict d;
  d.type = FileType::reg;
  d.nlink = nlink;
  d.inode = inode;
  d.devloc = 7;
  if (!digest.empty()) d.sha1 = digest;
  return RORPath(Index{name}, d);
}

// Every rule holds the same whether the index keeps its groups in memory or has to spill
// all but one of them to its temporary file at each new group.
class HardlinkTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    limit_groups_in_memory(GetParam());
    initialize_dictionaries();
  }
  void TearDown() override {
    limit_groups_in_memory(kGroupsInMemory);
    initialize_dictionaries();
  }
};

INSTANTIATE_TEST_SUITE_P(InMemoryAndSpilled, HardlinkTest, ::testing::Values(kGroupsInMemory, std::size_t{1}));

TEST_P(HardlinkTest, AGroupLivesFromItsFirstToItsLastMember) {
  const RORPath a = file("a", 3, 10, "aaaa"), b = file("b", 3, 10), c = file("c", 3, 10);
  EXPECT_EQ(add_rorp(a), std::optional<InodeKey>(InodeKey{10, 7}));
  add_rorp(b);
  add_rorp(c);
  EXPECT_FALSE(is_linked(a));
  EXPECT_TRUE(is_linked(b));
  EXPECT_EQ(get_link_index(c), Index{"a"});
  EXPECT_EQ(get_sha1(c), std::optional<std::string>("aaaa"));
  del_rorp(a);
  del_rorp(b);
  EXPECT_TRUE(is_linked(c));
  del_rorp(c);
  EXPECT_FALSE(is_linked(c));  // gone: a new pass starts a new group
  EXPECT_THROW(get_link_index(c), InternalError);

  // Only regular files with two or more links and inode data are registered.
  RORPath dir = file("d", 2, 11);
  dir.data.type = FileType::dir;
  RORPath no_inode = file("n", 2, 12);
  no_inode.data.inode.reset();
  for (const RORPath& r : {file("s", 1, 13), dir, no_inode}) {
    EXPECT_EQ(add_rorp(r), std::nullopt) << r.str();
    EXPECT_FALSE(is_linked(r));
  }
}

// Groups whose other members never come (outside the tree) must not pile up in memory; a
// member of such a group that does come after many others is still linked to its first one.
TEST_P(HardlinkTest, UnfinishedGroupsStayWithinTheMemoryLimit) {
  const std::size_t limit = GetParam();
  const std::int64_t groups = 3 * static_cast<std::int64_t>(kGroupsInMemory);
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  for (std::int64_t i = 0; i < groups; ++i) {
    add_rorp(RORPath(Index{"a", "first" + std::to_string(i)}, file("x", 3, i, i % 2 ? hex : "").data));
    add_old_rorp(file("gone" + std::to_string(i), 2, groups + i, "old" + std::to_string(i)));
    ASSERT_LE(groups_in_memory(), 2 * limit);
  }
  EXPECT_GE(groups_spilled(), static_cast<std::size_t>(2 * groups) - 2 * limit);
  // Second and third members of the oldest, a middle and the newest group.
  for (std::int64_t i : {std::int64_t{0}, groups / 2, groups - 1}) {
    SCOPED_TRACE(i);
    const RORPath second(Index{"z", "second" + std::to_string(i)}, file("x", 3, i).data);
    const RORPath third(Index{"z", "third" + std::to_string(i)}, file("x", 3, i).data);
    add_rorp(second);
    EXPECT_TRUE(is_linked(second));
    EXPECT_EQ(get_link_index(second), (Index{"a", "first" + std::to_string(i)}));
    EXPECT_EQ(get_sha1(second), i % 2 ? std::optional<std::string>(hex) : std::nullopt);
    del_rorp(second);
    for (std::int64_t j = 0; j < 3; ++j)  // pushes the group out again
      add_rorp(file("filler" + std::to_string(i) + "_" + std::to_string(j), 2, 10 * groups + 3 * i + j));
    EXPECT_EQ(get_link_index(third), (Index{"a", "first" + std::to_string(i)}));
    del_rorp(third);
    del_rorp(RORPath(Index{"a", "first" + std::to_string(i)}, file("x", 3, i).data));
    EXPECT_FALSE(is_linked(third));  // the group is finished, on disk or in memory
    // The old digest of a deleted member is found wherever it was kept.
    RORPath before = file("b", 2, groups + i);
    add_rorp(file("b", 2, 20 * groups + i), &before);
    EXPECT_EQ(before.data.sha1, std::optional<std::string>("old" + std::to_string(i)));
  }
}

// Each case registers the new records of one pass in order (with their previous records)
// and asks rorp_eq for the last pair.
TEST_P(HardlinkTest, LinkStructureComparison) {
  struct Pair {
    RORPath now;
    std::optional<RORPath> before;
  };
  struct Case {
    const char* what;
    std::vector<Pair> pass;
    bool unchanged;
  } cases[] = {
      {"single links on both sides", {{file("a", 1, 10), file("a", 1, 10, "d")}}, true},
      {"a group unchanged: first member", {{file("a", 2, 10), file("a", 2, 10, "d")}}, true},
      {"a group unchanged: later member",
       {{file("a", 2, 10), file("a", 2, 10, "d")}, {file("b", 2, 10), file("b", 2, 10, "d")}},
       true},
      {"first member without a digest before", {{file("a", 2, 10), file("a", 2, 10)}}, false},
      {"one link became two", {{file("a", 2, 10), file("a", 1, 10, "d")}}, false},
      {"two files joined into one group: the second",
       {{file("a", 2, 10), file("a", 1, 10, "d")}, {file("b", 2, 10), file("b", 1, 11, "e")}},
       false},
      {"the later member was in another group before",
       {{file("a", 2, 10), file("a", 2, 20, "d")}, {file("b", 2, 10), file("b", 2, 21, "e")}},
       false},
      {"no previous record for the first member",
       {{file("a", 2, 10), std::nullopt}, {file("b", 2, 10), file("b", 2, 10, "d")}},
       false},
      {"the first member had a single link, the later one the same count",
       {{file("a", 2, 10), file("a", 1, 10, "d")}, {file("b", 2, 10), file("b", 2, 30, "e")}},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    initialize_dictionaries();
    for (auto& p : c.pass) add_rorp(p.now, p.before ? &*p.before : nullptr);
    Pair& last = c.pass.back();
    ASSERT_TRUE(last.before);
    EXPECT_EQ(rorp_eq(last.now, *last.before), c.unchanged);
  }

  // Without inode data a group's earlier state cannot be known.
  initialize_dictionaries();
  RORPath a = file("a", 2, 10), b = file("b", 2, 10);
  RORPath a_before = file("a", 2, 10, "d"), b_before = file("b", 2, 10, "d");
  b_before.data.inode.reset();
  add_rorp(a, &a_before);
  add_rorp(b, &b_before);
  EXPECT_FALSE(rorp_eq(b, b_before));
}

TEST_P(HardlinkTest, AFirstMemberWithASingleLinkBeforeDropsTheGroupsEarlierState) {
  RORPath a = file("a", 2, 10, "new"), a_before = file("a", 1, 10, "d");
  RORPath b = file("b", 2, 10), b_before = file("b", 2, 30, "e");
  RORPath c = file("c", 2, 10), c_before = file("c", 2, 30, "e");
  add_rorp(a, &a_before);
  EXPECT_TRUE(rorp_eq(b, b_before));
  EXPECT_EQ(get_sha1(b), std::nullopt);
  EXPECT_FALSE(rorp_eq(c, c_before));  // the earlier state is gone now
}

TEST_P(HardlinkTest, TheDigestOfADeletedFirstMemberPassesToTheNextOne) {
  // a (first of three) is gone from the source; b now comes first and had no digest.
  add_old_rorp(file("a", 3, 10, "group"));
  add_old_rorp(file("a2", 3, 10, "other"));  // the first one per inode is kept
  add_old_rorp(file("x", 1, 11, "single"));  // not a group
  add_old_rorp(file("y", 2, 12));            // nothing to keep
  RORPath b = file("b", 2, 10), b_before = file("b", 3, 10);
  add_rorp(b, &b_before);
  EXPECT_EQ(b_before.data.sha1, std::optional<std::string>("group"));
  EXPECT_EQ(get_sha1(b), std::optional<std::string>("group"));  // and so does the new group
  // A previous record with a digest of its own keeps it.
  initialize_dictionaries();
  add_old_rorp(file("a", 3, 10, "group"));
  RORPath own_before = file("b", 3, 10, "own");
  add_rorp(b, &own_before);
  EXPECT_EQ(own_before.data.sha1, std::optional<std::string>("own"));
  // Nothing for a previous record of another inode.
  initialize_dictionaries();
  add_old_rorp(file("a", 3, 10, "group"));
  RORPath elsewhere_before = file("b", 3, 99);
  add_rorp(b, &elsewhere_before);
  EXPECT_FALSE(elsewhere_before.has_sha1());
}

TEST_P(HardlinkTest, VerificationDigests) {
  const RORPath a = file("a", 3, 10), b = file("b", 3, 10, "stale"), c = file("c", 3, 10);
  add_rorp(a);
  add_rorp(b);
  add_rorp(c);
  // No group digest yet: each its own.
  EXPECT_EQ(get_hash(b), std::optional<std::string>("stale"));
  EXPECT_EQ(get_hash(c), std::nullopt);
  set_group_sha1(b, "ignored");  // only the first member gives the group its digest
  EXPECT_EQ(get_sha1(c), std::nullopt);
  set_group_sha1(a, "group");
  struct Case {
    const RORPath* rec;
    std::optional<std::string> hash;
  } cases[] = {{&a, std::nullopt}, {&b, "group"}, {&c, "group"}, {nullptr, "own"}};
  const RORPath single = file("s", 1, 20, "own");
  for (const auto& k : cases) {
    const RORPath& r = k.rec ? *k.rec : single;
    EXPECT_EQ(get_hash(r), k.hash) << r.str();
  }
}

// The index keeps first members and digests in a packed form; every index and digest text
// must come back exactly as it went in, and members must not be confused with each other.
TEST_P(HardlinkTest, FirstMembersAndDigestsComeBackExactly) {
  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  const std::string digests[] = {hex, "0123456789ABCDEF0123456789ABCDEF01234567", hex.substr(1), "not a digest", ""};
  std::int64_t inode = 100;
  for (const std::string& digest : digests) {
    const Index first{"dir", "sub", "first " + std::to_string(inode)};
    RORPath a(first, file("x", 2, inode, digest).data), b(Index{"dir", "sub"}, file("x", 2, inode).data);
    if (digest.empty()) a.data.sha1 = std::string();
    add_rorp(a);
    add_rorp(b);
    EXPECT_EQ(get_link_index(b), first);
    EXPECT_EQ(get_sha1(b), std::optional<std::string>(digest)) << digest;
    set_group_sha1(a, hex);
    EXPECT_EQ(get_hash(b), std::optional<std::string>(hex));
    ++inode;
  }
  // Names that join to the same text in some other way are other members.
  const RORPath joined = file("dirsub", 2, 200), split(Index{"dir", "sub"}, file("x", 2, 200).data),
                longer(Index{"dir", "sub", ""}, file("x", 2, 200).data);
  add_rorp(joined);
  EXPECT_TRUE(is_linked(split));
  EXPECT_TRUE(is_linked(longer));
  EXPECT_FALSE(is_linked(joined));
  // The digest of a deleted member passes on in full as well.
  add_old_rorp(file("gone", 2, 300, hex));
  RORPath prev = file("next", 2, 300);
  add_rorp(file("next", 2, 301), &prev);
  EXPECT_EQ(prev.get_sha1(), hex);
}

TEST_P(HardlinkTest, LinkRpMakesALinkOrAnEmptyFile) {
  TempDir dir;
  fs::create_directories(dir / "root/sub");
  write_file(dir / "root/sub/first", "content");
  RPath root(nullptr, dir / "root");
  RPath link(nullptr, dir / "root/second");
  link_rp({"sub", "first"}, link, root);
  struct stat a {}, b {};
  ASSERT_EQ(::stat((dir / "root/sub/first").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir / "root/second").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(link.getnumlinks(), 2);

  RPath missing(nullptr, dir / "root/third");
  link_rp({"gone"}, missing, root);
  EXPECT_TRUE(missing.isreg());
  EXPECT_EQ(read_file(dir / "root/third"), "");

  // The first member must be a file; the new name must be free.
  fs::create_symlink(dir / "root/sub/first", dir / "root/sym");
  RPath through(nullptr, dir / "root/fourth");
  EXPECT_THROW(link_rp({"sym"}, through, root), RPathException);
  EXPECT_FALSE(fs::exists(dir / "root/fourth"));
  try {
    link_rp({"sub", "first"}, link, root);
    ADD_FAILURE() << "linking over an existing name succeeded";
  } catch (const RPathException& e) {
    EXPECT_NE(std::string(e.what()).find("OS error '"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(" linking "), std::string::npos) << e.what();
  }
}

// The diff stream of a restore, as a repository would send it: "f" with data, other names
// flagged as links to the index given.
std::shared_ptr<ItemIterator> restore_diffs(const std::string& data_file,
                                            const std::vector<std::pair<std::string, Index>>& entries) {
  std::vector<RORPath> records;
  for (const auto& [name, first] : entries) {
    RORPath rec = file(name, 2, 10);
    rec.data.perms = 0644;
    rec.data.mtime = 1500000000;
    rec.data.size = 7;
    rec.set_attached_filetype("snapshot");
    if (first.empty()) rec.setfile(RPath(nullptr, data_file).open("rb"));
    else rec.flaglinked(first);
    records.push_back(std::move(rec));
  }
  return records_to_items(iter_from_vector(std::move(records)));
}

TEST_P(HardlinkTest, ARestoreTargetLinksOnlyInsideItselfToNamesWrittenBefore) {
  TempDir dir;
  write_file(dir / "data", "content");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside/secret", "not the restore's");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Index>> entries;
    bool linked;
  } cases[] = {
      {"a later name linked to the first", {{"f", {}}, {"g", {"f"}}}, true},
      {"through a link of the target", {{"f", {}}, {"g", {"away", "secret"}}}, false},
      {"to a name that comes later", {{"a", {"f"}}, {"f", {}}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = dir / ("target" + std::to_string(n++));
    fs::create_directories(root);
    fs::create_directory_symlink(dir / "outside", root + "/away");
    RPath target(nullptr, root);
    auto diffs = restore_diffs(dir / "data", c.entries);
    if (c.linked) {
      ASSERT_NO_THROW(WriteDirShadow::apply(target, diffs));
      struct stat f {}, g {};
      ASSERT_EQ(::stat((root + "/f").c_str(), &f), 0);
      ASSERT_EQ(::stat((root + "/g").c_str(), &g), 0);
      EXPECT_EQ(f.st_ino, g.st_ino);
      EXPECT_EQ(read_file(root + "/g"), "content");
    } else {
      EXPECT_THROW(WriteDirShadow::apply(target, diffs), std::exception);
      EXPECT_EQ(fs::hard_link_count(dir / "outside/secret"), 1u);
      EXPECT_FALSE(fs::exists(root + "/" + c.entries[c.entries[0].second.empty() ? 1 : 0].first));
    }
  }
}

}  // namespace
}  // namespace vantrel::engine::repo::hardlink
