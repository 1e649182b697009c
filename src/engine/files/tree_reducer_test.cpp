/*
 * Drives the tree reducer with small handler branches and checks the order of start, file, end and
 * gather calls, the answer given per record and the index kept. Short path texts are turned into
 * records, fed one by one, and leave a trace in an event list shared by the open branches. A
 * second group walks a real directory that changes during the walk, so reading errors must stay
 * with their own file while results still travel up to the root branch. The remaining tests run
 * path records through the filling, collating and caching streams.
 */
#include "engine/files/tree_reducer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/test_support.h"
#include "engine/files/fill_in_iter.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/remote_ops.h"
#include "engine/files/robust.h"
#include "engine/files/rpath.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using testing::ix;
using testing::LogCapture;

// One record of a stream: "a/" is a directory, "a" a file.
struct Entry {
  Index index;
  bool dir;
};
// The empty text and "/" both give the root index with dir set. "a/" loses its slash and becomes a
// directory with index a, while "a" becomes a file with the same index.
Entry entry(const std::string& text) {
  const bool dir = text.empty() || text.back() == '/';
  return Entry{ix(dir && !text.empty() ? text.substr(0, text.size() - 1) : text), dir};
}

// Writes every handler call to a shared event list and counts the files of its subtree.
struct Recorder : ITRBranch {
  explicit Recorder(std::vector<std::string>* events) : events(events) {}

  bool can_fast_process(const Index&, const Entry& e) { return !e.dir; }
  void fast_process_file(const Index& i, const Entry&) {
    events->push_back("file " + index_path_text(i));
    ++files;
  }
  void start_process_directory(const Index& i, const Entry& e) {
    // Throws before the event is recorded, so a failed start leaves no "start" line in the list.
    if (e.index.size() == 1 && e.index[0] == "bad") throw std::runtime_error("cannot start bad");
    events->push_back("start " + index_path_text(i));
  }
  void end_process_directory() { events->push_back("end " + index_path_text(base_index)); }
  void gather_from_child(Recorder& child) {
    events->push_back("gather " + index_path_text(child.base_index) + " into " + index_path_text(base_index));
    // Counts move up one level per gather, which happens after the child has ended, so the child's
    // number is already final.
    files += child.files;
  }

  std::vector<std::string>* events;
  int files = 0;
};

class TreeReducerTest : public ::testing::Test {
 protected:
  // Declared before events, so it receives the address of a vector that is not constructed yet.
  // That works because building the root branch only stores the pointer; a Recorder constructor
  // that wrote to it would break this.
  IterTreeReducer<Recorder> reducer = IterTreeReducer<Recorder>::with_branch_args(&events);
  std::vector<std::string> events;

  // Feeds the records; answers the reducer's answers, "T" or "F" per record.
  std::string feed(const std::vector<std::string>& texts) {
    // When a handler or the reducer throws, the answers collected so far are lost, but the events
    // and the reducer's state remain for the test to look at.
    std::string answers;
    for (const auto& s : texts) {
      const Entry e = entry(s);
      answers += reducer(e.index, e) ? "T" : "F";
    }
    return answers;
  }
};

TEST_F(TreeReducerTest, DirectoriesEndAfterEverythingInsideThem) {
  EXPECT_EQ(feed({"/", "a/", "a/x", "a/y/", "a/y/z", "b", "c/"}), "TTTTTTT");
  reducer.finish_processing();
  // Record b lies outside a/y and a, so both are ended and gathered, innermost first, before b is
  // handled by the root. The files a/x, a/y/z and b make the count of 3.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "start .", "start a", "file a/x", "start a/y", "file a/y/z", "end a/y", "gather a/y into a",
                        "end a", "gather a into .", "file b", "start c", "end c", "gather c into .", "end ."}));
  EXPECT_EQ(reducer.root_branch().files, 3);
}

TEST_F(TreeReducerTest, SiblingDirectoryEndsTheFormerOne) {
  EXPECT_EQ(feed({"/", "a/", "a/x", "b/"}), "TTTT");
  // finish_processing is not called here: the arrival of b/ alone closes a, and b and the root are
  // still open.
  EXPECT_EQ(events, (std::vector<std::string>{"start .", "start a", "file a/x", "end a", "gather a into .",
                                              "start b"}));
}

TEST_F(TreeReducerTest, RootFileIsFastProcessedAndNotEnded) {
  reducer.finish_processing();  // nothing processed: nothing to do
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(feed({"f"}), "T");
  reducer.finish_processing();
  EXPECT_EQ(events, (std::vector<std::string>{"file f"}));
  EXPECT_TRUE(reducer.root_fast_processed());
}

TEST_F(TreeReducerTest, IndexOutsideTheRootTreeEndsIt) {
  // The first record makes a the root. Index b does not start with a, so the root is ended and the
  // answer is F; c then meets an empty stack and is refused at once.
  EXPECT_EQ(feed({"a/", "a/x", "b", "c"}), "TTFF");
  // Must add no second "end a", since the stack is already empty.
  reducer.finish_processing();
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "file a/x", "end a"}));
  EXPECT_EQ(reducer.root_branch().base_index, ix("a"));
}

TEST_F(TreeReducerTest, RepeatedIndexIsOnlyWarnedAboutAndLowerIndexIsRefused) {
  LogCapture log;
  // The repeated a/ is still answered with T, but no handler runs for it, so the events below show
  // a single start.
  EXPECT_EQ(feed({"/", "a/", "a/"}), "TTT");
  EXPECT_NE(log.text().find("Repeated index (b'a',), bad filesystem?"), std::string::npos) << log.text();
  EXPECT_EQ(events, (std::vector<std::string>{"start .", "start a"}));
  try {
    feed({"/"});
    FAIL() << "a lower index was accepted";
  } catch (const ValueTypeError& e) {
    EXPECT_STREQ(e.what(), "Bad index order: (b'a',) should be lower than ().");
  }
  EXPECT_EQ(reducer.index(), ix("a"));
}

TEST_F(TreeReducerTest, HandlerErrorPassesThroughAndKeepsTheIndex) {
  EXPECT_EQ(feed({"/", "a/"}), "TT");
  // Reaching "bad" has already ended a, yet the index stays at a because it is only advanced after
  // the handler returns. The later c is compared with a and accepted.
  EXPECT_THROW(feed({"bad/"}), std::runtime_error);
  EXPECT_EQ(reducer.index(), ix("a"));  // the last record fully started
  EXPECT_EQ(feed({"c"}), "T");           // the reducer goes on
  EXPECT_EQ(reducer.index(), ix("c"));
}

// ---- a real tree walked while files change under it ----------------------------------------

// Pre-order walk of a directory tree as path records, children sorted bytewise: a stream
// in index order. A directory is listed when its own record is handed out.
class TreeWalk final : public Iter<RPath> {
 public:
  explicit TreeWalk(RPath root) { todo_.push_back(std::move(root)); }
  std::optional<RPath> next() override {
    if (todo_.empty()) return std::nullopt;
    RPath rp = std::move(todo_.back());
    todo_.pop_back();
    if (rp.isdir()) {
      const std::vector<std::string> names = listrp(rp);
      // The last element is taken next, so children are pushed in reverse: for names 1, 2, 3 the
      // pushes are 3, 2, 1 and 1 comes out first. The reducer refuses a stream that is out of
      // index order.
      for (auto it = names.rbegin(); it != names.rend(); ++it) todo_.push_back(rp.append(*it));
    }
    return rp;
  }

 private:
  std::vector<RPath> todo_;
};

// Reads every file; a failure spoils only that file.
struct Reader : ITRBranch {
  bool can_fast_process(const Index&, const RPath& rp) { return !rp.isdir(); }
  void fast_process_file(const Index&, const RPath& rp) {
    // On a handled failure there is no content, so nothing is inserted for that file and the walk
    // goes on with its sibling.
    auto content = check_common_error(
        get_error_handler(ERROR_LOG_UPDATE_ERROR),
        [](const RPath& r) { return r.open("rb")->read_all(); }, rp);
    if (content) read.insert(index_path_text(rp.index) + "=" + *content);
  }
  void start_process_directory(const Index& i, const RPath&) { order.push_back("start " + index_path_text(i)); }
  void end_process_directory() { order.push_back("end " + index_path_text(base_index)); }
  void gather_from_child(Reader& child) {
    read.insert(child.read.begin(), child.read.end());
    // The child's lines are added behind the parent's own "start", and the parent's "end" comes
    // after the gathers, so the merged list reads in tree order.
    order.insert(order.end(), child.order.begin(), child.order.end());
  }
  std::set<std::string> read;
  std::vector<std::string> order;
};

// Reset at the start of the test that uses it, because it outlives a single test.
int g_counted_errors = 0;

TEST(TreeReducerWalkTest, VanishingAndUnreadableFilesAreSkippedAndCounted) {
  LogCapture log(5);
  vantrel::testing::TempDir tmp;
  const std::string top = tmp / "tree";
  ::mkdir(top.c_str(), 0755);
  for (const char* d : {"a", "b", "c"}) ::mkdir((top + "/" + d).c_str(), 0755);
  for (const char* f : {"a/1", "a/2", "a/3", "b/1", "c/1"}) vantrel::testing::write_file(top + "/" + f, f);

  g_counted_errors = 0;
  set_error_counter([] { ++g_counted_errors; });
  globals().isbackup_writer = true;  // this process counts the errors

  TreeWalk walk(RPath(nullptr, top));
  IterTreeReducer<Reader> reducer;
  int expected_errors = 0;
  while (auto rp = walk.next()) {
    if (rp->index == ix("a")) {
      // a's entries were read when a was listed; now a/2 vanishes, and a/3 becomes unreadable.
      ASSERT_EQ(::unlink((top + "/a/2").c_str()), 0);
      ++expected_errors;
      // Root can read a file of mode 0, so a/3 only counts as an error for other users: three
      // errors are expected for them, two for root.
      if (::geteuid() != 0) {
        ASSERT_EQ(::chmod((top + "/a/3").c_str(), 0), 0);
        ++expected_errors;
      }
      // b goes away before it is listed.
      ASSERT_EQ(::unlink((top + "/b/1").c_str()), 0);
      ASSERT_EQ(::rmdir((top + "/b").c_str()), 0);
      ++expected_errors;
    }
    ASSERT_TRUE(reducer(rp->index, *rp));
  }
  reducer.finish_processing();
  ::chmod((top + "/a/3").c_str(), 0644);

  std::set<std::string> expected_read{"a/1=a/1", "c/1=c/1"};
  if (::geteuid() == 0) expected_read.insert("a/3=a/3");
  EXPECT_EQ(reducer.root_branch().read, expected_read);
  // b was recorded as a directory when the root was listed, so it is still started and ended
  // although it is gone by the time its own listing is tried.
  EXPECT_EQ(reducer.root_branch().order,
            (std::vector<std::string>{"start .", "start a", "end a", "start b", "end b", "start c", "end c", "end ."}));
  EXPECT_EQ(g_counted_errors, expected_errors);
  set_error_counter(nullptr);
  const std::string text = log.text();
  EXPECT_NE(text.find("UpdateError: 'a/2' [Errno 2]"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed listing directory " + top + "/b"), std::string::npos) << text;
  EXPECT_NE(text.find("Exception '[Errno 2]"), std::string::npos) << text;  // the trace line at INFO
}

TEST(FillInIterRPathTest, FillersAreReadFromTheRootTree) {
  LogCapture log;
  vantrel::testing::TempDir tmp;
  ::mkdir((tmp / "d").c_str(), 0755);
  ::mkdir((tmp / "d/e").c_str(), 0755);
  vantrel::testing::write_file(tmp / "d/e/f", "x");
  vantrel::testing::write_file(tmp / "g", "y");
  const RPath root(nullptr, tmp.path());

  // A stream lacking directories, and one whose filler is a regular file on disk.
  std::vector<RPath> records{root.new_index(ix("d/e/f")), root.new_index(ix("g/h"))};
  FillInIter<RPath, RPath> filled(iter_from_vector(std::move(records)), root);
  std::vector<std::string> got;
  while (auto rp = filled.next()) got.push_back(rp->get_indexpath() + (rp->isdir() ? "/" : ""));
  // d/e/f needs the root, d and d/e in front of it. For g/h the filler g is a regular file on
  // disk, yet it is handed out as a directory, with the warning checked below.
  EXPECT_EQ(got, (std::vector<std::string>{"./", "d/", "d/e/", "d/e/f", "g/", "g/h"}));
  EXPECT_NE(log.text().find("Expected path " + tmp.path() + "/g to be a directory but found type reg instead."),
            std::string::npos)
      << log.text();
}

TEST(PathRecordStreamsTest, CollationAndCacheCarryPathRecords) {
  std::vector<RORPath> a{RORPath(ix("a")), RORPath(ix("b"))};
  std::vector<std::shared_ptr<RORPath>> b{std::make_shared<RORPath>(ix("b")), std::make_shared<RORPath>(ix("c"))};
  Collate2Iters<RORPath, std::shared_ptr<RORPath>> merged(iter_from_vector(a), iter_from_vector(b));
  std::string got;
  while (auto p = merged.next()) got += std::string(p->first ? "a" : "-") + (p->second ? "b" : "-") + " ";
  // One group per index: a only on the left, b on both sides, c only on the right.
  EXPECT_EQ(got, "a- ab -b ");

  CacheIndexable<std::shared_ptr<RORPath>> cache(iter_from_vector(b), 10);
  // Reads the stream to its end; the cache size of 10 exceeds the two records, so c can still be
  // looked up afterwards.
  while (cache.next()) {
  }
  ASSERT_NE(cache.get(ix("c")), nullptr);
  EXPECT_EQ((*cache.get(ix("c")))->index, ix("c"));
}

}  // namespace
}  // namespace vantrel::engine
