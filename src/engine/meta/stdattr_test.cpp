// The standard attribute record: what is written for each kind of file, and that every
// record reads back as what was written.
#include "engine/meta/stdattr.h"

#include <gtest/gtest.h>

#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"

namespace vantrel::engine::meta {
namespace {

// Builds a record with fixed owner, permissions and time, so each test sets only what it is about.
// A missing file gets no attributes, and symlinks and devices get no time because none is written
// for them.
RORPath record(Index index, FileType type) {
  AttributeDict d;
  d.type = type;
  if (type != FileType::none) {
    d.uid = 1000, d.gid = 100, d.perms = 0644;
    d.uname = NullableText("alice"), d.gname = NullableText("staff");
  }
  if (type != FileType::sym && type != FileType::dev && type != FileType::none) d.mtime = 1700000000;
  return RORPath(std::move(index), d);
}

// Checks both directions: the record gives the expected text, and that text, parsed and written
// again, gives itself. Comparing text avoids depending on attributes the writer leaves out.
TEST(StdAttrTest, FieldsWrittenForEachKindOfFile) {
  engine::testing::ScopedGlobals g;
  RORPath reg = record({"a", "b c"}, FileType::reg);
  reg.data.size = 3;
  reg.data.sha1 = std::string(40, 'f');
  RORPath linked = record({"h"}, FileType::reg);
  // Two is the smallest link count that produces the link lines, and size 0 shows that a set zero
  // is still written.
  linked.data.size = 0, linked.data.nlink = 2, linked.data.inode = 77, linked.data.devloc = 5;
  RORPath sym = record({"l"}, FileType::sym);
  // The target holds a real newline, which must come out as a backslash and an n so that the value
  // stays on one line.
  sym.data.linkname = NullableText("../t\nx");
  RORPath dev = record({"d"}, FileType::dev);
  dev.data.devnums = DevNums{'b', 8, 1};
  RORPath root = record({}, FileType::dir);
  // A name that is set but null must be written as ":".
  root.data.uname = NullableText(std::nullopt);
  struct Case {
    RORPath rp;
    std::string text;
  } cases[] = {
      {reg, "File a/b c\n  Type reg\n  Size 3\n  SHA1Digest " + std::string(40, 'f') +
                "\n  ModTime 1700000000\n  Uid 1000\n  Uname alice\n  Gid 100\n  Gname staff\n  Permissions 420\n"},
      {linked, "File h\n  Type reg\n  Size 0\n  NumHardLinks 2\n  Inode 77\n  DeviceLoc 5\n  ModTime 1700000000\n"
               "  Uid 1000\n  Uname alice\n  Gid 100\n  Gname staff\n  Permissions 420\n"},
      {sym, "File l\n  Type sym\n  SymData ../t\\nx\n  Uid 1000\n  Uname alice\n  Gid 100\n  Gname staff\n"
            "  Permissions 420\n"},
      {dev, "File d\n  Type dev\n  DeviceNum b 8 1\n  Uid 1000\n  Uname alice\n  Gid 100\n  Gname staff\n"
            "  Permissions 420\n"},
      {root, "File .\n  Type dir\n  ModTime 1700000000\n  Uid 1000\n  Uname :\n  Gid 100\n  Gname staff\n"
             "  Permissions 420\n"},
      {RORPath({"gone"}), "File gone\n  Type None\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_of(c.rp), c.text);
    RORPath back = parse_record(c.text);
    EXPECT_EQ(back.index, c.rp.index);
    EXPECT_EQ(record_of(back), c.text) << c.text;
  }
  // Switched off only after the loop, because the linked case above expects its link lines. The
  // same record must now lose them.
  globals().preserve_hardlinks = 0;
  EXPECT_EQ(record_of(linked).find("NumHardLinks"), std::string::npos);
}

// Covers names that could break a line format: a newline, a backslash, spaces at either end, and
// bytes that are not valid UTF-8. The last must survive unchanged, as names are bytes and not
// decoded text.
TEST(StdAttrTest, OddNamesAndValuesRoundTrip) {
  struct Case {
    Index index;
    std::string uname;
  } cases[] = {
      {{"new\nline", "back\\slash"}, "J\xc3\xbcrgen"},
      {{"  leading", "trailing  "}, "x"},
      {{"\xff\xfe bytes"}, "y"},
  };
  for (const auto& c : cases) {
    RORPath rp = record(c.index, FileType::reg);
    rp.data.size = 1;
    rp.data.uname = NullableText(c.uname);
    // The space inside the value shows that a value runs to the end of its line.
    rp.data.mirrorname = std::string("long name");
    RORPath back = parse_record(record_of(rp));
    EXPECT_EQ(back.index, c.index);
    EXPECT_EQ(back.data.uname, rp.data.uname);
    EXPECT_EQ(back.data.mirrorname, rp.data.mirrorname);
  }
}

// Each text has one defect: a number with a trailing letter, an unknown escape, a device kind
// other than b or c, an unknown type, and no name line.
TEST(StdAttrTest, BadRecordsAreParsingErrors) {
  const char* bad[] = {
      "File a\n  Type reg\n  Size 3x\n",
      "File a\\q\n  Type reg\n",
      "File a\n  Type dev\n  DeviceNum z 1 2\n",
      "File a\n  Type weird\n",
      "  Type reg\n",
  };
  for (const char* text : bad) EXPECT_THROW(parse_record(text), ParsingError) << text;
}

// The known field after the unknown one proves that parsing goes on instead of stopping at the
// warning.
TEST(StdAttrTest, UnknownFieldIsAWarningAndSkipped) {
  engine::testing::LogCapture log(3);
  RORPath rp = parse_record("File a\n  Type fifo\n  Colour blue\n  ModTime 5\n");
  EXPECT_EQ(rp.data.type, FileType::fifo);
  EXPECT_EQ(rp.data.mtime, 5);
  EXPECT_NE(log.text().find("Unknown field in line field/data 'Colour/blue'"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace vantrel::engine::meta
