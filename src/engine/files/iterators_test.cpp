/*
 * Tests the merges, the look-back cache and the filling in of missing directories on small
 * in-memory streams. Paths written as text become records through StrictIter, pass through the
 * piece under test, and come back as short strings from slot() that are compared with a table.
 * StrictIter also fails a test when a finished stream is pulled again, so that rule is checked in
 * every test that uses it. The fill-in tests use Node records and a FakeRoot in place of a file
 * system.
 */
#include "engine/files/iterators.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/test_support.h"
#include "engine/files/fill_in_iter.h"
#include "engine/core/log_capture_test_util.h"

namespace vantrel::engine {
namespace {

using testing::ix;
using testing::LogCapture;

// The tag says which stream a record came from, so records with equal indexes can still be told
// apart.
struct Rec {
  Index index;
  std::string tag;
};

// A stream over records that counts its pulls and fails the test when it is pulled again
// after it reported its end.
class StrictIter final : public Iter<Rec> {
 public:
  // The counter belongs to the caller and must outlive the stream; null means no counting.
  StrictIter(std::vector<std::string> paths, std::string tag, int* pulls = nullptr)
      : paths_(std::move(paths)), tag_(std::move(tag)), pulls_(pulls) {}
  std::optional<Rec> next() override {
    // Counts every call, including the one that reports the end.
    if (pulls_) ++*pulls_;
    if (ended_) ADD_FAILURE() << "stream " << tag_ << " pulled after its end";
    if (pos_ == paths_.size()) {
      // Set when the end is reported, not when the last record goes out, so the one pull that
      // discovers the end is allowed.
      ended_ = true;
      return std::nullopt;
    }
    return Rec{ix(paths_[pos_++]), tag_};
  }

 private:
  std::vector<std::string> paths_;
  std::string tag_;
  int* pulls_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

IterPtr<Rec> stream(std::vector<std::string> paths, std::string tag, int* pulls = nullptr) {
  return std::make_unique<StrictIter>(std::move(paths), std::move(tag), pulls);
}

// "tag:path" or "-" for an empty slot.
std::string slot(const std::optional<Rec>& r) {
  return r ? r->tag + ":" + index_path_text(r->index) : std::string("-");
}

TEST(IndexTextTest, DisplayAndPathForms) {
  EXPECT_EQ(index_display({}), "()");
  EXPECT_EQ(index_display({"a"}), "(b'a',)");
  EXPECT_EQ(index_display({"a", "x\n"}), "(b'a', b'x\\n')");
  EXPECT_EQ(index_path_text({}), ".");
  EXPECT_EQ(index_path_text({"a", "b"}), "a/b");
  EXPECT_TRUE(index_has_prefix({"a", "b"}, {}));
  EXPECT_TRUE(index_has_prefix({"a", "b"}, {"a"}));
  EXPECT_FALSE(index_has_prefix({"a"}, {"a", "b"}));
  EXPECT_FALSE(index_has_prefix({"ab"}, {"a"}));
}

// Goes through a data member, a shared pointer, a raw pointer, a method and a bare Index.
// record_index() may return a reference into its argument, and several arguments here are
// temporaries, so each result is used within the same statement.
TEST(RecordIndexTest, FindsTheIndexOfEveryKindOfRecord) {
  struct WithMethod {
    Index i;
    const Index& index() const { return i; }
  };
  const Rec plain{ix("a/b"), "t"};
  EXPECT_EQ(record_index(plain), ix("a/b"));
  EXPECT_EQ(record_index(std::make_shared<Rec>(plain)), ix("a/b"));
  EXPECT_EQ(record_index(&plain), ix("a/b"));
  EXPECT_EQ(record_index(WithMethod{ix("c")}), ix("c"));
  EXPECT_EQ(record_index(ix("d/e")), ix("d/e"));
  // Rec has neither display_text() nor str(), so the text falls back to the index path.
  EXPECT_EQ(record_text(plain), "a/b");
}

// Each expected entry is "first|second". In "first pending when second ends", 5 is already held
// while the second stream reports its end, and it must come out before 7 is pulled. In the tree
// order case "a/z" comes before "a0" because the first components "a" and "a0" decide.
TEST(Collate2ItersTest, PairsElementsByIndex) {
  const struct {
    const char* name;
    std::vector<std::string> a, b;
    std::vector<std::string> expected;
  } cases[] = {
      {"interleaved", {"1", "3", "5"}, {"2", "3", "6"}, {"a:1|-", "-|b:2", "a:3|b:3", "a:5|-", "-|b:6"}},
      {"first empty", {}, {"1", "2"}, {"-|b:1", "-|b:2"}},
      {"second empty", {"1", "2"}, {}, {"a:1|-", "a:2|-"}},
      {"both empty", {}, {}, {}},
      {"equal streams", {"", "a", "a/b"}, {"", "a", "a/b"}, {"a:.|b:.", "a:a|b:a", "a:a/b|b:a/b"}},
      {"first pending when second ends", {"1", "5", "7"}, {"2"}, {"a:1|-", "-|b:2", "a:5|-", "a:7|-"}},
      {"second pending when first ends", {"1"}, {"0", "3", "4"}, {"-|b:0", "a:1|-", "-|b:3", "-|b:4"}},
      {"tree order, prefix first", {"a", "a/z", "b"}, {"a/c", "a0"}, {"a:a|-", "-|b:a/c", "a:a/z|-", "-|b:a0", "a:b|-"}},
  };
  for (const auto& c : cases) {
    Collate2Iters<Rec, Rec> merged(stream(c.a, "a"), stream(c.b, "b"));
    std::vector<std::string> got;
    while (auto p = merged.next()) got.push_back(slot(p->first) + "|" + slot(p->second));
    EXPECT_EQ(got, c.expected) << c.name;
    // A finished merge must keep returning nullopt without touching its inputs, which StrictIter
    // would report.
    EXPECT_FALSE(merged.next()) << c.name;
  }
}

// Both streams hold the same indexes, so each pair uses up one record of each. One pull per stream
// and step shows that the merge doesn't read ahead.
TEST(Collate2ItersTest, PullsEachStreamOnlyAsFarAsConsumed) {
  int pulls_a = 0, pulls_b = 0;
  auto merged = collate2(stream({"1", "2", "3"}, "a", &pulls_a), stream({"1", "2", "3"}, "b", &pulls_b));
  ASSERT_TRUE(merged->next());
  EXPECT_EQ(pulls_a, 1);
  EXPECT_EQ(pulls_b, 1);
  ASSERT_TRUE(merged->next());
  EXPECT_EQ(pulls_a, 2);
  EXPECT_EQ(pulls_b, 2);
}

TEST(CollateIteratorsTest, MergesSeveralStreamsExhaustedAtDifferentTimes) {
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> streams;
    std::vector<std::string> expected;  // slots joined with "|"
  } cases[] = {
      {"three streams", {{"1", "4"}, {"2", "4", "5", "9"}, {"1"}}, {"a:1|-|c:1", "-|b:2|-", "a:4|b:4|-", "-|b:5|-", "-|b:9|-"}},
      {"one empty of three", {{}, {"x"}, {"x", "y"}}, {"-|b:x|c:x", "-|-|c:y"}},
      {"all empty", {{}, {}, {}}, {}},
      {"two streams as the pair merge", {{"1", "5", "7"}, {"2"}}, {"a:1|-", "-|b:2", "a:5|-", "a:7|-"}},
      {"four streams, same index", {{"k"}, {"k"}, {"k"}, {"k"}}, {"a:k|b:k|c:k|d:k"}},
  };
  for (const auto& c : cases) {
    std::vector<IterPtr<Rec>> streams;
    // Streams are tagged 'a', 'b', 'c' and so on by position, so a record in the wrong slot shows
    // in the text.
    for (std::size_t i = 0; i < c.streams.size(); ++i) streams.push_back(stream(c.streams[i], std::string(1, char('a' + i))));
    auto merged = collate_iterators(std::move(streams));
    std::vector<std::string> got;
    while (auto t = merged->next()) {
      // There is a slot for every stream, including those that have ended. The check also keeps
      // the slot loop meaningful.
      ASSERT_EQ(t->size(), c.streams.size());
      std::string line;
      for (std::size_t i = 0; i < t->size(); ++i) {
        if (i) line += "|";
        line += slot((*t)[i]);
        // Filled slots must carry the tuple's own index; empty ones have nothing to compare.
        if ((*t)[i]) {
          EXPECT_EQ((*t)[i]->index, t->index) << c.name;
        }
      }
      got.push_back(line);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Ordering looks at the index alone while equality looks at the slots too, so two tuples can be
// neither smaller nor equal. Code that takes "not less either way" as equal would be wrong here.
TEST(IndexedTupleTest, OrdersByIndexAndComparesElements) {
  using T = IndexedTuple<std::string>;
  const T a{{"a"}, {"x", std::nullopt}};
  const T a_other{{"a"}, {"y", std::nullopt}};
  const T b{{"b"}, {"x", std::nullopt}};
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b >= a);
  EXPECT_FALSE(a < a_other);  // same index: neither is smaller ...
  EXPECT_FALSE(a == a_other);  // ... but the elements differ
  EXPECT_FALSE(a == b);        // same elements, other index
  EXPECT_TRUE(a == T({"a"}, {"x", std::nullopt}));
  const std::vector<std::optional<std::string>> plain{"x", std::nullopt};
  EXPECT_TRUE(a == plain);  // a plain tuple: the elements only
  // Holds although b has another index than a, as a plain vector has no index to compare.
  EXPECT_TRUE(b == plain);

  const IndexedTuple<Rec> r{{"a", "b"}, {Rec{{"a", "b"}, "t"}, std::nullopt}};
  EXPECT_EQ(r.display(), "(a/b, None).(b'a', b'b')");
}

// Walks a cache of two over four records. The third next() makes three entries, so "1" is dropped
// and "2" becomes the oldest, which is the limit below which get() throws.
TEST(CacheIndexableTest, PassesRecordsAndLooksBackWithinItsSize) {
  CacheIndexable<Rec> cache(stream({"1", "2", "3", "4"}, "s"), 2);
  EXPECT_EQ(cache.get(ix("1")), nullptr);  // nothing cached yet
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(slot(cache.next()));
  EXPECT_EQ(seen, (std::vector<std::string>{"s:1", "s:2", "s:3"}));
  // Size 2: "1" was dropped, "2" and "3" are kept.
  ASSERT_NE(cache.get(ix("2")), nullptr);
  EXPECT_EQ(cache.get(ix("2"))->tag, "s");
  EXPECT_NE(cache.get(ix("3")), nullptr);
  // An index above the oldest that isn't held gives null; that includes ones still to come.
  EXPECT_EQ(cache.get(ix("4")), nullptr);       // not arrived yet
  EXPECT_EQ(cache.get(ix("2/x")), nullptr);     // never in the stream, not older than the oldest
  EXPECT_THROW(cache.get(ix("1")), InternalError);  // older than the oldest cached one
  EXPECT_TRUE(cache.next());
  // The end of the stream returns before the cache is changed, so "4" can still be found
  // afterwards.
  EXPECT_FALSE(cache.next());
  EXPECT_NE(cache.get(ix("4")), nullptr);
}

// With size 1, the second "1" pushes out the first and is marked as already erased. When "2"
// arrives that marked entry leaves in turn, and this logs the warning.
TEST(CacheIndexableTest, RepeatedIndexWarnsWhenItsSecondEntryLeaves) {
  LogCapture log;
  CacheIndexable<Rec> cache(stream({"1", "1", "2", "3"}, "s"), 1);
  while (cache.next()) {
  }
  EXPECT_NE(log.text().find("Index (b'1',) missing from iterator cache"), std::string::npos) << log.text();
  EXPECT_NE(cache.get(ix("3")), nullptr);
}

// ---- FillInIter over records of a small in-memory tree -----------------------------------

struct FakeRoot;

// Offers what the tests need from a path record: an index, a type and a way to become an empty
// directory. The tag separates records of the input from inserted ones.
struct Node {
  Index index;
  std::string type = "dir";
  int perms = 0755;
  std::string tag;

  bool isdir() const { return type == "dir"; }
  const std::string& lstat() const { return type; }
  // Defined further down, since it reads a member of FakeRoot, which is only declared at this
  // point.
  void make_zero_dir(const FakeRoot& root);
};

// The "file system" fillers are read from: index -> type; anything absent is a directory.
struct FakeRoot {
  // Shared, so copies of the root look at the same map.
  std::shared_ptr<std::map<Index, std::string>> types;
  // Builds the record for a missing ancestor. The tag "filler" is what fill_in() and its "+" marks
  // rely on.
  Node new_index(const Index& index) const {
    Node n{index, "dir", 0755, "filler"};
    if (auto it = types->find(index); it != types->end()) n.type = it->second;
    return n;
  }
  bool isdir() const { return true; }
  const std::string& lstat() const { return root_type; }
  std::string root_type = "dir";
};

// Sets 0700 rather than the default 0755, so a test can see that this function ran. Index and tag
// stay as they were.
void Node::make_zero_dir(const FakeRoot& root) {
  type = root.root_type;
  perms = 0700;
}

// Runs the paths through FillInIter and lists the result, with "+" before inserted directories.
// All inputs are made regular files, even those above others, as only their indexes matter to
// these cases.
std::vector<std::string> fill_in(const std::vector<std::string>& paths, FakeRoot root) {
  std::vector<Node> nodes;
  for (const auto& p : paths) nodes.push_back(Node{ix(p), "reg", 0644, "rec"});
  FillInIter<Node, FakeRoot> filled(iter_from_vector(std::move(nodes)), std::move(root));
  std::vector<std::string> out;
  while (auto n = filled.next()) out.push_back((n->tag == "filler" ? "+" : "") + index_path_text(n->index));
  return out;
}

// A directory is inserted once, before the first record below it. After "a/b/c", the record
// "a/d/e" needs just "a/d", because "a" has already passed. When the first record is deep even the
// root is inserted, and an empty stream yields nothing at all, not even the root.
TEST(FillInIterTest, InsertsMissingParentDirectories) {
  const struct {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> expected;  // "+" marks an inserted directory
  } cases[] = {
      {"spread over two directories", {"", "1/2", "2/5"}, {".", "+1", "1/2", "+2", "2/5"}},
      {"deep record after the root", {"", "1/2/3"}, {".", "+1", "+1/2", "1/2/3"}},
      {"first record deep", {"a/b/c", "a/b/d"}, {"+.", "+a", "+a/b", "a/b/c", "a/b/d"}},
      {"complete stream untouched", {"", "a", "a/x", "b"}, {".", "a", "a/x", "b"}},
      {"back up and down again", {"", "a", "a/b/c", "a/d/e"}, {".", "a", "+a/b", "a/b/c", "+a/d", "a/d/e"}},
      {"empty stream", {}, {}},
  };
  for (const auto& c : cases) {
    FakeRoot root{std::make_shared<std::map<Index, std::string>>()};
    EXPECT_EQ(fill_in(c.in, root), c.expected) << c.name;
  }
}

// The root says that "a" is a regular file, yet "a/b" lies below it. The filler must then be
// turned into a directory, with a warning.
TEST(FillInIterTest, FillerThatIsNotADirectoryBecomesOne) {
  LogCapture log;
  FakeRoot root{std::make_shared<std::map<Index, std::string>>(std::map<Index, std::string>{{ix("a"), "reg"}})};
  std::vector<Node> nodes{Node{{}, "dir", 0755, "rec"}, Node{ix("a/b"), "reg", 0644, "rec"}};
  FillInIter<Node, FakeRoot> filled(iter_from_vector(std::move(nodes)), root);
  // The first element is the root record from the input; the filler for "a" comes second, ahead of
  // "a/b".
  ASSERT_TRUE(filled.next());
  auto filler = filled.next();
  ASSERT_TRUE(filler);
  EXPECT_EQ(filler->index, ix("a"));
  EXPECT_TRUE(filler->isdir());
  // 0700 comes from make_zero_dir(); a filler passed through as it was would still have 0755.
  EXPECT_EQ(filler->perms, 0700);
  EXPECT_NE(log.text().find("Expected path a to be a directory but found type reg instead. This is probably "
                            "caused by a bug in versions 1.0.0 and earlier."),
            std::string::npos)
      << log.text();
}

}  // namespace
}  // namespace vantrel::engine
