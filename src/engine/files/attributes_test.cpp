// Equality rules of attribute dictionaries and path records.
#include <gtest/gtest.h>

#include <functional>

#include "engine/files/rpath.h"
#include "engine/core/test_support.h"

namespace vantrel::engine {
namespace {

// A stand-in for the metadata layer's records: equal when the payloads are.
class FakeRecord : public AttrRecord {
 public:
  // Passes the text straight through to the one field that display and to_value read, so a record
  // cannot change after it is built.
  explicit FakeRecord(std::string payload) : payload_(std::move(payload)) {}
  // Compares the written-out values instead of casting to FakeRecord, so a record of another class
  // is equal as long as it yields the same tag and payload.
  bool equals(const AttrRecord& other) const override { return to_value() == other.to_value(); }
  std::string display() const override { return "Fake(" + payload_ + ")"; }
  Value to_value() const override { return Value(Record{"Fake", {{"payload", Value(payload_)}}}); }

 private:
  std::string payload_;
};

// Baseline for the tables below. With nlink at 1 the inode rows have to raise it to 2 before inode
// numbers count, and the three times differ from each other so that a mix-up between them would
// show.
AttributeDict regular(std::int64_t size = 10) {
  AttributeDict d;
  d.type = FileType::reg;
  d.size = size;
  d.perms = 0644;
  d.uid = 1000;
  d.gid = 1000;
  d.uname = NullableText("alice");
  d.gname = NullableText("staff");
  d.inode = 77;
  d.devloc = 5;
  d.nlink = 1;
  d.mtime = 1000;
  d.atime = 2000;
  d.ctime = 3000;
  return d;
}

// Starts from the regular file, so keys that make little sense for the type stay in place: a
// directory made here still has size 10, which is what lets a row prove that 10 against 4096 does
// not matter.
AttributeDict of_type(FileType type) {
  AttributeDict d = regular();
  d.type = type;
  // A link gains a target and loses its three times, while uid 1000 and the names stay so the
  // owner rows have something to edit.
  if (type == FileType::sym) {
    d.linkname = NullableText("target");
    d.mtime.reset();
    d.atime.reset();
    d.ctime.reset();
  }
  // Devices drop their times as links do, and get a character device with numbers 1 and 3; the
  // device row then changes just the kind to 'b'.
  if (type == FileType::dev) {
    d.devnums = DevNums{'c', 1, 3};
    d.mtime.reset();
    d.atime.reset();
    d.ctime.reset();
  }
  return d;
}

using Edit = std::function<void(AttributeDict&)>;
using Setup = std::function<void(Globals&)>;

// One row of the rules table. The left side is always the receiver of the comparison, so a row
// says nothing about the opposite direction.
struct Case {
  const char* name;
  AttributeDict left;
  // Keys the edit does not touch are identical on both sides, so the outcome depends on the edited
  // keys and the settings alone.
  Edit right_edit;  // applied to a copy of left
  Setup settings;
  // Expected result of left.equal(right).
  bool equal;
  // Expected result of left.equal_loose(right). Rows with equal false and loose true mark what the
  // loose rule drops: owner ids and names, inodes, sha1 and the mirror name.
  bool loose;
};

// The keys of the left side drive the comparison: perms missing on the right is a difference,
// while a sha1 found just on the right is not. A right-hand name that is absent, empty, none or
// 'None' matches whatever the left has, but a left name of none does not match "bob".
TEST(AttributeDictEquality, RulesTable) {
  auto none = [](Globals&) {};
  const Case cases[] = {
      {"identical", regular(), [](AttributeDict&) {}, none, true, true},
      {"left key missing on right", regular(), [](AttributeDict& r) { r.perms.reset(); }, none, false, false},
      {"perms differ", regular(), [](AttributeDict& r) { r.perms = 0600; }, none, false, false},
      {"key only on right", regular(), [](AttributeDict& r) { r.sha1 = "ab"; }, none, true, true},
      {"ctime and nlink ignored", regular(), [](AttributeDict& r) { r.ctime = 1; r.nlink = 1; }, none, true, true},
      {"atime ignored by default", regular(), [](AttributeDict& r) { r.atime = 1; }, none, true, true},
      {"atime kept when preserved", regular(), [](AttributeDict& r) { r.atime = 1; },
       [](Globals& g) { g.preserve_atime = true; }, false, false},
      {"size of regular file", regular(), [](AttributeDict& r) { r.size = 11; }, none, false, false},
      {"size of directory ignored", of_type(FileType::dir), [](AttributeDict& r) { r.size = 4096; }, none, true, true},
      {"owner of regular file", regular(), [](AttributeDict& r) { r.uid = 1; }, none, false, true},
      {"owner of link ignored", of_type(FileType::sym), [](AttributeDict& r) { r.uid = 1; r.uname = NullableText("x"); },
       none, true, true},
      {"link target", of_type(FileType::sym), [](AttributeDict& r) { r.linkname = NullableText("other"); }, none, false,
       false},
      {"right name 'None'", regular(), [](AttributeDict& r) { r.uname = NullableText("None"); }, none, true, true},
      {"right name empty", regular(), [](AttributeDict& r) { r.gname = NullableText(""); }, none, true, true},
      {"right name none", regular(), [](AttributeDict& r) { r.uname = NullableText(); }, none, true, true},
      {"right name absent", regular(), [](AttributeDict& r) { r.uname.reset(); }, none, true, true},
      {"other right name", regular(), [](AttributeDict& r) { r.uname = NullableText("bob"); }, none, false, true},
      {"left name none, right named", [] { auto d = regular(); d.uname = NullableText(); return d; }(),
       [](AttributeDict& r) { r.uname = NullableText("bob"); }, none, false, true},
      {"fifo kept as empty file", of_type(FileType::fifo), [](AttributeDict& r) { r.type = FileType::reg; r.size = 0; },
       none, true, true},
      {"socket kept as empty file", of_type(FileType::sock),
       [](AttributeDict& r) { r.type = FileType::reg; r.size = 0; }, none, true, true},
      {"fifo against non-empty file", of_type(FileType::fifo),
       [](AttributeDict& r) { r.type = FileType::reg; r.size = 3; }, none, false, false},
      {"link against empty file", of_type(FileType::sym),
       [](AttributeDict& r) { r.type = FileType::reg; r.size = 0; r.linkname.reset(); }, none, false, false},
      {"device against empty file", of_type(FileType::dev),
       [](AttributeDict& r) { r.type = FileType::reg; r.size = 0; r.devnums.reset(); }, none, false, false},
      {"device numbers", of_type(FileType::dev), [](AttributeDict& r) { r.devnums = DevNums{'b', 1, 3}; }, none, false,
       false},
      {"inode of single link ignored", regular(), [](AttributeDict& r) { r.inode = 1; r.devloc = 2; }, none, true, true},
      {"inode of hard link compared", [] { auto d = regular(); d.nlink = 2; return d; }(),
       [](AttributeDict& r) { r.inode = 1; }, none, false, true},
      {"inode not compared without compare_inode", [] { auto d = regular(); d.nlink = 2; return d; }(),
       [](AttributeDict& r) { r.inode = 1; }, [](Globals& g) { g.compare_inode = 0; }, true, true},
      {"inode not compared without hard links", [] { auto d = regular(); d.nlink = 2; return d; }(),
       [](AttributeDict& r) { r.devloc = 9; }, [](Globals& g) { g.preserve_hardlinks = 0; }, true, true},
      {"sha1", [] { auto d = regular(); d.sha1 = "aa"; return d; }(), [](AttributeDict& r) { r.sha1 = "bb"; }, none,
       false, true},
      {"mirror name", [] { auto d = regular(); d.mirrorname = "1"; return d; }(),
       [](AttributeDict& r) { r.mirrorname.reset(); }, none, false, true},
      {"attached type", [] { auto d = regular(); d.filetype = "diff"; return d; }(),
       [](AttributeDict& r) { r.filetype = "snapshot"; }, none, false, false},
      {"ea not written", [] { auto d = regular(); d.ea = std::make_shared<FakeRecord>("a"); return d; }(),
       [](AttributeDict& r) { r.ea = std::make_shared<FakeRecord>("b"); }, none, true, true},
      {"ea written", [] { auto d = regular(); d.ea = std::make_shared<FakeRecord>("a"); return d; }(),
       [](AttributeDict& r) { r.ea = std::make_shared<FakeRecord>("b"); }, [](Globals& g) { g.eas_write = true; }, false,
       false},
      {"same ea written", [] { auto d = regular(); d.ea = std::make_shared<FakeRecord>("a"); return d; }(),
       [](AttributeDict& r) { r.ea = std::make_shared<FakeRecord>("a"); }, [](Globals& g) { g.eas_write = true; }, true,
       true},
      {"acl missing on right", [] { auto d = regular(); d.acl = std::make_shared<FakeRecord>("a"); return d; }(),
       [](AttributeDict& r) { r.acl.reset(); }, [](Globals& g) { g.acls_write = true; }, false, false},
      {"resource fork", [] { auto d = regular(); d.resourcefork = std::make_shared<std::string>("x"); return d; }(),
       [](AttributeDict& r) { r.resourcefork = std::make_shared<std::string>("y"); },
       [](Globals& g) { g.resource_forks_write = true; }, false, false},
      {"carbon info none on both", [] { auto d = regular(); d.carbonfile = std::shared_ptr<const CarbonFile>(); return d; }(),
       [](AttributeDict&) {}, [](Globals& g) { g.carbonfile_write = true; }, true, true},
  };
  for (const Case& c : cases) {
    // Lives for a single pass of the loop, so that a setting such as preserve_atime from one row
    // is not carried into the next; it must exist before the row changes the globals.
    testing::ScopedGlobals scoped;
    c.settings(globals());
    // The edit has to work on a copy, because the untouched left side is still needed for both
    // comparisons.
    AttributeDict right = c.left;
    c.right_edit(right);
    EXPECT_EQ(c.left.equal(right), c.equal) << c.name;
    EXPECT_EQ(c.left.equal_loose(right), c.loose) << c.name;
  }
}

// Both records carry the same attributes, so at first the index is the sole thing that can
// separate them, and assigning it makes them equal.
TEST(RORPathEquality, IndexMatters) {
  RORPath a({"x", "y"}, regular());
  RORPath b({"x", "z"}, regular());
  EXPECT_NE(a, b);
  b.index = a.index;
  EXPECT_EQ(a, b);
  // One-sided: a key only on the right does not matter, the same key only on the left does.
  b.data.sha1 = "cafe";
  // The operator is not symmetric: a has no sha1 and so does not ask for one, while b has "cafe"
  // and misses it in a. Callers must mind which operand comes first.
  EXPECT_EQ(a, b);
  EXPECT_NE(b, a);
}

// The loose rule ignores the owner by default, but with change_ownership on it compares the ids
// that the left record would be given with the ids the right record has.
TEST(RORPathEquality, LooseComparesMappedOwnerWhenOwnershipChanges) {
  testing::ScopedGlobals scoped;
  auto& hooks = path_record_hooks();
  // The hooks are shared by the whole process and are separate from the globals, so the test keeps
  // the old function itself and puts it back at the end.
  const auto saved = hooks.map_owner;
  globals().change_ownership = true;
  RORPath src({"f"}, regular());
  RORPath dst({"f"}, regular());
  EXPECT_TRUE(src.equal_loose(dst));  // no mapping: the ids themselves
  dst.data.uid = 1;
  EXPECT_FALSE(src.equal_loose(dst));

  // Maps uid 1000 to 2000 and leaves the gid alone; other uids get no mapping. It reads uid and
  // gid without checking, so records passed to it must have both.
  hooks.map_owner = [](const RORPath& rp) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
    if (*rp.data.uid == 1000) return std::make_pair(std::int64_t{2000}, *rp.data.gid);
    return std::nullopt;
  };
  // The left uid 1000 maps to 2000 and matches the right uid as stored. The right side is not
  // mapped as well: 2000 has no mapping here and would count as different.
  dst.data.uid = 2000;
  EXPECT_TRUE(src.equal_loose(dst));
  src.data.uid = 5;  // a mapping that fails counts as different
  EXPECT_FALSE(src.equal_loose(dst));
  // Links and absent files are not compared by owner.
  RORPath link({"l"}, of_type(FileType::sym));
  // The copy differs by uid 9, and uid 1000 would map to 2000, so the two can be equal just
  // because links skip the owner check.
  RORPath link2 = link;
  link2.data.uid = 9;
  EXPECT_TRUE(link.equal_loose(link2));
  // The checks above are of the EXPECT kind, which carry on after a failure, so a failed check
  // does not skip this step.
  hooks.map_owner = saved;
}

// Covers a placeholder directory made for a path that has no attributes of its own, and the way
// back to an absent record.
TEST(RORPath, ZeroAndFillerDirectory) {
  RORPath dir({"d"}, of_type(FileType::dir));
  RORPath filler({"d"});
  filler.make_zero_dir(dir);
  EXPECT_TRUE(filler.isdir());
  // The model directory has mode 0644, so 0700 shows that the filler sets its own mode instead of
  // taking over the model's.
  EXPECT_EQ(filler.getperms(), 0700u);
  // Nothing is read from this stream, so descriptor -1 will do; it is there to give zero() an
  // attached file to drop.
  filler.setfile(std::make_unique<PosixFile>(-1, "", PosixFile::Ownership::borrowed));
  filler.zero();
  EXPECT_FALSE(filler.lstat());
  EXPECT_FALSE(filler.has_file());
  EXPECT_FALSE(filler.data.perms.has_value());
}

// Pins down what each query answers when its key is missing, which callers use without testing for
// the key first.
TEST(RORPath, QueriesOnAbsentKeys) {
  RORPath rp({"a", "b\xff"});
  // The raw byte 0xff, which is not valid UTF-8, stays in the index path. The safe index replaces
  // it with the three bytes of U+FFFD, so that form cannot be used to find the file again.
  EXPECT_EQ(rp.get_indexpath(), "a/b\xff");
  EXPECT_EQ(RORPath().get_indexpath(), ".");
  EXPECT_EQ(rp.get_safeindex().back(), "b\xEF\xBF\xBD");
  // Missing permissions read as 0 and a missing link count as 1, so such a record is treated as
  // having a single link.
  EXPECT_EQ(rp.getperms(), 0u);
  EXPECT_EQ(rp.getnumlinks(), 1);
  EXPECT_EQ(rp.getuname(), std::nullopt);
  EXPECT_FALSE(rp.hassize());
  // Size has no default, unlike the queries above; call hassize first or be ready for the
  // exception.
  EXPECT_THROW(rp.getsize(), std::bad_optional_access);
  // The result tells whether the stored hash changed: true for the first "aa", false for the same
  // text again, true for "bb".
  EXPECT_TRUE(rp.set_sha1("aa"));
  EXPECT_FALSE(rp.set_sha1("aa"));
  EXPECT_TRUE(rp.set_sha1("bb"));
  RORPath dev({"d"}, of_type(FileType::dev));
  EXPECT_TRUE(dev.ischardev());
  EXPECT_FALSE(dev.isblkdev());
  EXPECT_TRUE(dev.isspecial());
  EXPECT_FALSE(RORPath({"r"}, regular()).isspecial());
}

TEST(RORPath, MissingRecordsComeFromHooks) {
  auto& hooks = path_record_hooks();
  const auto saved = hooks.empty_acl;
  RORPath rp({"f"}, regular());
  // With no hook installed, a missing ACL is reported as a null pointer, so callers have to expect
  // one.
  hooks.empty_acl = nullptr;
  EXPECT_EQ(rp.get_acl(), nullptr);
  // The hook gets the record's index, so the payload of the record it builds shows which path was
  // asked for: {"f"} gives "f".
  hooks.empty_acl = [](const Index& idx) { return std::make_shared<FakeRecord>(index_path(idx)); };
  auto acl = rp.get_acl();
  ASSERT_NE(acl, nullptr);
  EXPECT_TRUE(acl->equals(FakeRecord("f")));
  // The getter changes the record: the ACL it obtained is kept in data, and the same pointer is
  // found there afterwards.
  EXPECT_EQ(rp.data.acl, acl);  // stored
  hooks.empty_acl = saved;
}

// Fills in the optional keys with values that are easy to damage in transit: bytes that are not
// UTF-8, embedded zero bytes and a negative number.
AttributeDict every_key() {
  AttributeDict d = regular();
  // The key is present but holds no text, which must survive as something other than an absent
  // key.
  d.uname = NullableText();  // none
  // The length is given because a plain literal would end at the zero byte and leave just "t".
  d.linkname = NullableText(std::string("t\0\xff", 3));
  d.devnums = DevNums{'b', 8, 1};
  d.sha1 = std::string(40, 'a');
  d.filetype = "diff";
  d.mirrorname = "17";
  d.incname = "18";
  d.linked = Index{"a", "b\xff"};
  d.acl = std::make_shared<FakeRecord>("acl");
  d.ea = std::make_shared<FakeRecord>("ea");
  d.win_acl = std::make_shared<FakeRecord>("win");
  CarbonFile c{"CRTR", "TYPE", {3, -4}, 256, 99};
  d.carbonfile = std::make_shared<const CarbonFile>(c);
  // The same care with the length: without it the leading zero byte would make this an empty
  // string.
  d.resourcefork = std::make_shared<const std::string>(std::string("\0fork", 5));
  return d;
}

TEST(AttributeDictValue, RoundTripKeepsEveryKey) {
  testing::ScopedGlobals scoped;
  Globals& g = globals();
  // With these switches off, equal skips the records concerned, as the "ea not written" row shows,
  // and a damaged record would go unnoticed.
  g.preserve_atime = g.eas_write = g.acls_write = g.win_acls_write = g.carbonfile_write = g.resource_forks_write = true;
  // The empty dictionary belongs here too: since from_value refuses a record without a type, even
  // this one has to write its type.
  const AttributeDict cases[] = {AttributeDict{}, regular(), of_type(FileType::sym), every_key()};
  for (const AttributeDict& d : cases) {
    const Value v = d.to_value();
    const AttributeDict back = AttributeDict::from_value(v);
    EXPECT_EQ(back.to_value(), v) << v.display();
    // Both directions are needed because equality is one-sided: a key lost on the way shows in the
    // first call, a key added on the way in the second.
    EXPECT_TRUE(d.equal(back) && back.equal(d)) << v.display();
    // equal ignores ctime and nlink, so these two are checked by hand.
    EXPECT_EQ(back.ctime, d.ctime);
    EXPECT_EQ(back.nlink, d.nlink);
  }
  // Without a decoder, ACL/EA records travel as their values and still compare.
  const AttributeDict back = AttributeDict::from_value(every_key().to_value());
  EXPECT_TRUE(back.acl->equals(FakeRecord("acl")));
  EXPECT_FALSE(back.acl->equals(FakeRecord("other")));

  RORPath rp({"x", "y"}, every_key());
  EXPECT_EQ(RORPath::from_value(rp.to_value()).to_value(), rp.to_value());
  // The null connection stands for a local path, and base and index are kept apart so that reading
  // back has to join them into "/nonexistent-base/x" again.
  RPath bound(nullptr, "/nonexistent-base", {"x"}, every_key());
  const RPath bound_back = RPath::from_value(bound.to_value());
  EXPECT_EQ(bound_back.path, "/nonexistent-base/x");
  EXPECT_TRUE(bound_back.is_local());
  EXPECT_EQ(bound_back.to_value(), bound.to_value());
}

TEST(AttributeDictValue, BadValuesAreRefused) {
  // Starts from a record that is acceptable by itself, so a refusal can be blamed on the one key
  // added. The key is appended without looking for duplicates.
  auto with = [](const char* key, Value v) {
    Record r{"AttributeDict", {{"type", Value("reg")}}};
    r.fields.emplace_back(key, std::move(v));
    return Value(std::move(r));
  };
  // Covers wrong tags, missing and unknown keys, and values of the wrong kind, length or range;
  // 010000 is the first number above the permission bits 07777.
  const std::pair<const char*, Value> cases[] = {
      {"no type", Value(Record{"AttributeDict", {{"size", Value(1)}}})},
      {"other tag", Value(Record{"Other", {{"type", Value("reg")}}})},
      {"not a record", Value(3)},
      {"unknown type", Value(Record{"AttributeDict", {{"type", Value("door")}}})},
      {"text size", with("size", Value("12"))},
      {"perms too big", with("perms", Value(010000))},
      {"devnums kind", with("devnums", Value::tuple({Value("x"), Value(1), Value(2)}))},
      {"devnums short", with("devnums", Value::tuple({Value("c"), Value(1)}))},
      {"unknown key", with("colour", Value("red"))},
      {"index of ints", with("linked", Value::tuple({Value(1)}))},
  };
  // The error has to be ValueTypeError itself or a type derived from it; another exception fails
  // the row, and its name is printed.
  for (const auto& [name, v] : cases) EXPECT_THROW(AttributeDict::from_value(v), ValueTypeError) << name;
  EXPECT_THROW(RPath::from_value(Value(Record{"RPath", {{"conn", Value(42)}, {"base", Value()}, {"index", Value::tuple({})},
                                                         {"data", AttributeDict{}.to_value()}}})),
               ValueTypeError);
}

}  // namespace
}  // namespace vantrel::engine
