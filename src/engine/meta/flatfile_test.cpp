// Metadata files on disk: writing, reading all or part of them, and what damaged files give.
#include "engine/meta/flatfile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/core/errors.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/meta/stdattr.h"
#include "process.h"

namespace vantrel::engine::meta {
namespace {

using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

RORPath file_record(Index index, std::int64_t size) {
  AttributeDict d;
  d.type = FileType::reg;
  d.size = size, d.mtime = 1700000000 + size, d.uid = 0, d.gid = 0, d.perms = 0600;
  d.uname = NullableText("root"), d.gname = NullableText("root");
  return RORPath(std::move(index), d);
}

// A sorted tree: the root, directories d000..d019 with files f000..f099 each, so that
// records cross many read blocks.
std::vector<RORPath> sample_tree() {
  std::vector<RORPath> out;
  AttributeDict dir;
  dir.type = FileType::dir;
  dir.perms = 0755, dir.uid = 0, dir.gid = 0, dir.mtime = 1;
  out.emplace_back(Index{}, dir);
  char name[16];
  for (int d = 0; d < 20; ++d) {
    std::snprintf(name, sizeof name, "d%03d", d);
    const std::string dn = name;
    out.emplace_back(Index{dn}, dir);
    for (int f = 0; f < 100; ++f) {
      std::snprintf(name, sizeof name, "f%03d", f);
      out.push_back(file_record({dn, name}, d * 100 + f));
    }
  }
  return out;
}

std::vector<RORPath> read_all(const RPath& rp, const Index& restrict_index = {}) {
  FlatFile f(main_kind(), rp, "rb");
  auto it = f.get_objects(restrict_index);
  return collect(*it);
}

void expect_same(const std::vector<RORPath>& got, const std::vector<RORPath>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(record_of(got[i]), record_of(want[i])) << i;
}

class FlatFileTest : public ::testing::Test {
 protected:
  RPath at(const std::string& name) const { return RPath(nullptr, dir_ / name); }
  // Writes records to "mirror_metadata.<t>.snapshot" with compression on or off; answers
  // the final path.
  RPath write(const std::vector<RORPath>& records, bool compress) {
    globals().compression = compress;
    globals().api_version.actual = 201;  // level 200 compresses always
    std::optional<RPath> final_rp;
    FlatFile f(main_kind(), at("mirror_metadata.2023-11-14T22:13:20Z.snapshot"), "wb", true, std::nullopt,
               [&](const RPath& rp) { final_rp = rp; });
    for (const auto& r : records) f.write_object(r);
    f.close();
    return final_rp.value();
  }

  TempDir dir_;
  engine::testing::ScopedGlobals globals_;
};

TEST_F(FlatFileTest, WrittenRecordsReadBackCompressedOrNot) {
  const auto tree = sample_tree();
  for (bool compress : {true, false}) {
    RPath rp = write(tree, compress);
    EXPECT_EQ(rp.path.ends_with(".gz"), compress);
    expect_same(read_all(rp), tree);
    rp.delete_();
  }
}

TEST_F(FlatFileTest, EmptyCompressedFileIsLeftPlainAndEmpty) {
  RPath rp = write({}, true);
  EXPECT_FALSE(rp.path.ends_with(".gz"));
  EXPECT_EQ(read_file(rp.path), "");
  EXPECT_TRUE(read_all(rp).empty());
}

TEST_F(FlatFileTest, RestrictedReadingYieldsTheSubtreeOnly) {
  std::vector<RORPath> tree = sample_tree();
  // A sibling whose name starts with the same bytes must not be taken for the sub-tree.
  tree.insert(tree.begin() + 2 + 100, file_record({"d000x"}, 1));
  RPath rp = write(tree, true);
  auto sub = read_all(rp, {"d000"});
  ASSERT_EQ(sub.size(), 101u);
  EXPECT_EQ(sub.front().index, Index{"d000"});
  EXPECT_EQ(sub.back().index, (Index{"d000", "f099"}));
  auto deep = read_all(rp, {"d019", "f050"});
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_TRUE(read_all(rp, {"zzz"}).empty());
}

TEST_F(FlatFileTest, PathAndModeAreChecked) {
  EXPECT_THROW(FlatFile(main_kind(), at("notes.txt"), "wb"), FatalError);
  EXPECT_THROW(FlatFile(main_kind(), at("other.2023-11-14T22:13:20Z.snapshot"), "wb"), FatalError);
  try {
    FlatFile(main_kind(), at("mirror_metadata.2023-11-14T22:13:20Z.snapshot"), "a");
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "File opening mode 'a' should have been one of r, rb, w or wb");
  }
}

// Damaged files: each gives either a warning for one record and the rest read, or a clear
// error naming the file and the last good record; never a crash, a hang or a silent loss.
TEST_F(FlatFileTest, DamagedFiles) {
  const std::string good = record_of(file_record({"a"}, 1)) + record_of(file_record({"b"}, 2));
  const std::string tail = record_of(file_record({"c"}, 3));
  std::string gz_bytes;
  {
    RPath rp = write({file_record({"a"}, 1), file_record({"b"}, 2), file_record({"c"}, 3)}, true);
    gz_bytes = read_file(rp.path);
    rp.delete_();
  }
  struct Case {
    const char* name;
    std::string bytes;
    bool gz_name;
    std::vector<std::string> read;  // index paths read
    std::string message;            // in the warning or the error
    bool error;
  } cases[] = {
      {"bad record in the middle", good + "File x\n  Type reg\n  Size ?\n" + tail, false, {"a", "b", "c"},
       "Error parsing flat file", false},
      {"garbage before the first record", "garbage\n" + good, false, {"a", "b"}, "data that is not a record", false},
      {"ends in the middle of a record", good + "File c\n  Type reg\n  Si", false, {"a", "b"},
       "ends in the middle of a record after 'b'", false},
      {"records out of order", tail + good, false, {"c"}, "after 'c': the record 'a' is out of index order", true},
      {"duplicate record", good + record_of(file_record({"b"}, 2)), false, {"a", "b"}, "out of index order", true},
      {"not gzip", good, true, {}, "couldn't be read after the start", true},
      {"truncated gzip", gz_bytes.substr(0, gz_bytes.size() - 12), true, {}, "couldn't be read after", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "mirror_metadata.2023-11-14T22:13:2" + std::to_string(n++) + "Z.snapshot" +
                             (c.gz_name ? ".gz" : "");
    write_file(dir_ / name, c.bytes);
    engine::testing::LogCapture log(3);
    std::vector<std::string> read;
    std::string message;
    bool failed = false;
    try {
      FlatFile f(main_kind(), at(name), "rb");
      auto it = f.get_objects();
      while (auto rp = it->next()) read.push_back(rp->get_indexpath());
    } catch (const FatalError& e) {
      failed = true;
      message = e.what();
      EXPECT_NE(message.find(name), std::string::npos) << message;
    }
    if (!failed) message = log.text();
    EXPECT_EQ(failed, c.error) << message;
    if (!c.gz_name) {
      EXPECT_EQ(read, c.read);
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

// Bytes read a few at a time, so that records and keyword lines cross every block boundary.
class TrickleFile : public File {
 public:
  TrickleFile(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::size_t read_into(char* buf, std::size_t n) override {
    n = std::min({n, data_.size() - at_, step_});
    data_.copy(buf, n, at_);
    at_ += n;
    return n;
  }
  CloseValue close() override { return {}; }

 private:
  std::string data_;
  std::size_t at_ = 0;
  std::size_t step_;
};

// A record longer than the cap (in the middle, first, last, or one whose keyword line alone
// passes it) is skipped with a warning that names it; the records around it are read, and
// one of exactly the cap's length still is.
TEST(RecordSplitterTest, RecordsLongerThanTheCapAreSkippedAndTheRestIsRead) {
  const auto rec = [](const std::string& name, std::int64_t size) { return record_of(file_record({name}, size)); };
  const std::string a = rec("a", 1), c = rec("c", 3);
  const std::size_t cap = 300;
  // A record that passes the cap through a long link target; and one of exactly the cap.
  const std::string big = "File b\n  Type sym\n  SymData " + std::string(400, 'x') + "\n";
  std::string exact = rec("b2", 2);
  exact.insert(exact.find("  Type"), "  Inode 0" + std::string(cap - exact.size() - 10, '0') + "\n");
  ASSERT_EQ(exact.size(), cap);
  const std::string long_name = "File " + std::string(cap + 50, 'n') + "\n  Type reg\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> read;
    int warnings;
  } cases[] = {
      {"in the middle", a + big + c, {"a", "c"}, 1},
      {"first", big + a + c, {"a", "c"}, 1},
      {"last", a + big, {"a"}, 1},
      {"two in a row", a + big + big + c, {"a", "c"}, 2},
      {"a keyword line beyond the cap", a + long_name + c, {"a", "c"}, 1},
      {"exactly the cap", a + exact + c, {"a", "b2", "c"}, 0},
  };
  for (const Case& k : cases) {
    for (std::size_t step : {1, 7, 64, 100000}) {
      SCOPED_TRACE(std::string(k.name) + ", reads of " + std::to_string(step));
      engine::testing::LogCapture log(3);
      FlatExtractor reader(std::make_unique<TrickleFile>(k.bytes, step), "m", {}, cap);
      std::vector<std::string> read;
      while (auto rp = reader.next()) read.push_back(rp->get_indexpath());
      EXPECT_EQ(read, k.read);
      const std::string text = log.text();
      int warnings = 0;
      for (std::size_t at = text.find("of more than 300 bytes"); at != std::string::npos;
           at = text.find("of more than 300 bytes", at + 1))
        ++warnings;
      EXPECT_EQ(warnings, k.warnings) << text;
      if (k.warnings) {
        EXPECT_NE(text.find("that record is ignored"), std::string::npos) << text;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::engine::meta
