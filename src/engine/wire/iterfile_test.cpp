// Iterator streams: the record layout, round trips in one process and between two real
// processes (the test binary re-runs itself as the server, IterStreamServerHelper.Serve with
// VANTREL_ITER_SERVER set), attached files, file read errors, buffer limits, bad input.
#include "engine/wire/iterfile.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/wire/connection.h"
#include "engine/core/error_value.h"
#include "engine/core/globals.h"
#include "engine/files/rpath.h"
#include "engine/core/test_support.h"
#include "engine/core/value_codec.h"

// Feeds iterators held in memory through MiscIterToFile and FileToMiscIter and compares what comes
// out. Layout tests read a writer's pieces directly and turn them into short texts; round-trip
// tests hand the writer to the reader as its file, so that each piece is made when the reader asks
// for it; bad-input tests replace the writer with fixed pieces built by hand. The two-process
// tests use the same item builders, but let registered operations make or consume the iterators in
// a second copy of this binary. File content is computed from a position and a seed, so either
// process can work out the expected bytes without the other.
extern char** environ;

namespace vantrel::engine {
namespace {

using testing::self_path;

// --- small parts -------------------------------------------------------------------------

class VectorItems : public ItemIterator {
 public:
  explicit VectorItems(std::vector<Item> items) : items_(std::move(items)) {}
  // Each item can be had once, since it is moved out of the vector. The end repeats: at_ stays at
  // the size, so later calls answer nothing again.
  std::optional<Item> next() override {
    if (at_ == items_.size()) return std::nullopt;
    // Moving hands over the item's reference to its file instead of leaving a second one in the
    // vector. The use_count() check on the closed writer depends on this.
    return std::move(items_[at_++]);
  }

 private:
  std::vector<Item> items_;
  std::size_t at_ = 0;
};

// Deterministic file content.
std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // The last term adds 1 for every 512 bytes, so that neighbouring 512-byte runs differ although i
  // * 131 repeats every 256 bytes. With seed 1, byte 0 is 7 and byte 512 is 8. Another seed shifts
  // all bytes by a multiple of 7, which tells the content of one file from that of the next.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

// A file in memory that closes with a given value, and may fail (with err) once fail_at
// bytes have been handed out.
class MemoryFile : public File {
 public:
  // Without fail_at the file never fails. The value 0 for err does not mean success: it selects an
  // InternalError in place of an OSError.
  explicit MemoryFile(std::string data, CloseValue close_value = {}, std::optional<std::size_t> fail_at = {},
                      int err = EACCES)
      : data_(std::move(data)), close_value_(std::move(close_value)), fail_at_(fail_at), err_(err) {}
  std::size_t read_into(char* buf, std::size_t n) override {
    // Tested before any data is copied, so fail_at 0 fails on the very first read, and each read
    // after a failure fails again because pos_ no longer moves.
    if (fail_at_ && pos_ >= *fail_at_) {
      // An InternalError is not a per-file error: the writer must let it pass to its caller, where
      // the OSError below becomes an 'e' record.
      if (err_ == 0) throw InternalError("reader broke");
      throw OSError(err_, "/src/secret");
    }
    std::size_t take = std::min(n, data_.size() - pos_);
    // Ends this read exactly at fail_at, so that the error comes with the next one. With fail_at
    // 131072 and a read of 131072 bytes, the first chunk is complete and the second read throws.
    // pos_ is below fail_at here, so the subtraction cannot wrap.
    if (fail_at_) take = std::min(take, *fail_at_ - pos_);
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }
  CloseValue close() override {
    // Closing again is allowed and answers the same value.
    ++closes;
    return close_value_;
  }
  int closes = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  CloseValue close_value_;
  std::optional<std::size_t> fail_at_;
  int err_;
};

// Gives both the value that is sent and the value expected on arrival, so the tests compare whole
// records.
Value path_value(const Index& index, const AttributeDict& data) { return RORPath(index, data).to_value(); }

// All attributes but the size are fixed, so two calls with the same size give equal records. The
// size is only an attribute: some tests attach a longer file to a record of size 0, because the
// stream marks the end of a file by its chunk of length 0.
AttributeDict reg_dict(std::int64_t size) {
  AttributeDict d;
  d.type = FileType::reg;
  d.size = size;
  d.perms = 0644;
  d.uid = 1000;
  d.gid = 1000;
  d.mtime = 1700000000;
  return d;
}

// Without a file the item becomes a lone 'r' record with count 0; with one, even an empty one, the
// count is 1 and file records follow.
Item path_item(const Index& index, std::shared_ptr<File> file = nullptr, std::int64_t size = 0) {
  return Item(path_value(index, reg_dict(size)), std::move(file));
}

// A writer's pieces handed out one by one; reading past them is a connection failure (a
// live writer never runs out, it answers 'z' again).
class PieceFile : public File {
 public:
  explicit PieceFile(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // The reader has to fetch whole pieces with read_all(); a read with a length would break the
  // protocol, so it fails the test at once.
  std::size_t read_into(char*, std::size_t) override { throw InternalError("not used"); }
  std::string read_all() override {
    // Throwing, instead of answering an empty piece, is what ends a test whose stream has no 'z':
    // the reader takes an empty piece as "ask again" and would loop for ever.
    if (at_ == pieces_.size()) throw ConnectionReadError("no more pieces");
    return pieces_[at_++];
  }
  CloseValue close() override { return {}; }

 private:
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
};

// Records one piece as text: "r:1 f:131072 c:0 h o z" (file counts of 'r', lengths of 'f'
// and 'c').
std::string describe(const std::string& piece) {
  std::string out;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    EXPECT_GE(piece.size() - pos, ITER_RECORD_HEADER_SIZE) << "piece ends inside a header";
    std::uint64_t length = 0;
    // Seven bytes, highest first. The cast keeps bytes from 0x80 up from being sign-extended into
    // the higher bits. For a chunk of 131072 bytes the last three length bytes are 2, 0, 0, and
    // the value grows from 2 to 512 to 131072.
    for (std::size_t i = 1; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(piece[pos + i]);
    const char type = piece[pos];
    const std::string_view payload(piece.data() + pos + 8, length);
    // The separator goes before every record but the first, so n records "r:0" take 4 * n - 1
    // characters; the limit test counts on that.
    if (!out.empty()) out += ' ';
    out += type;
    if (type == 'f' || type == 'c') out += ":" + std::to_string(length);
    // Element 2 of the tuple is the number of attached files, after the index and the attributes.
    if (type == 'r') out += ":" + std::to_string(decode_value(payload).get<Tuple>().items.at(2).get<std::int64_t>());
    pos += 8 + length;
  }
  return out;
}

std::vector<std::string> pieces_of(MiscIterToFile& writer, int max_pieces = 100) {
  std::vector<std::string> pieces;
  // A piece without 'z' at its end is not the last: a limit or a flush marker ended it. The cap
  // keeps a writer that never ends from hanging the test; callers with many small pieces raise it.
  for (int i = 0; i < max_pieces; ++i) {
    pieces.push_back(writer.read_all());
    // The size test comes first because size() - 8 would wrap for an empty piece, which a flush
    // marker can produce. The explicit length 8 is needed since the literal contains zero bytes.
    if (pieces.back().size() >= 8 && pieces.back().compare(pieces.back().size() - 8, 8, std::string("z\0\0\0\0\0\0\0", 8)) == 0)
      break;
  }
  return pieces;
}

// One record's bytes.
std::string rec(char type, std::string_view payload) {
  std::string out(1, type);
  std::uint64_t n = payload.size();
  // Writes the 7 length bytes from the highest to the lowest, the reverse of the loop in
  // describe(). A payload of 258 bytes ends its header with 1 and 2. The type is not checked, so
  // this also builds records with unknown types.
  for (int i = 6; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  return out.append(payload);
}

class IterStreamTest : public ::testing::Test {
 protected:
  engine::testing::ScopedGlobals globals_;
};

// --- layout ------------------------------------------------------------------------------

TEST_F(IterStreamTest, RecordLayoutOfEachKindOfItem) {
  struct Case {
    const char* name;
    // A function and not a list, because reading uses up a MemoryFile: the items are built when
    // the case runs.
    std::function<std::vector<Item>()> items;
    std::vector<std::string> pieces;
  };
  // Each inner string is one piece. 300000 bytes at a blocksize of 131072 give two full chunks and
  // 300000 - 262144 = 37856, then the chunk of length 0 and 'h'. A flush marker as the first item
  // ends the read before any record, hence the empty piece; the flush-and-repeat marker shows up
  // as the second 'o' of its piece.
  const std::vector<Case> cases = {
      {"empty iterator", [] { return std::vector<Item>{}; }, {"z"}},
      {"record without file", [] { return std::vector<Item>{path_item({"a"})}; }, {"r:0 z"}},
      {"empty attached file",
       [] { return std::vector<Item>{path_item({"a"}, std::make_shared<MemoryFile>(""))}; },
       {"r:1 f:0 h z"}},
      {"300000-byte attached file",
       [] { return std::vector<Item>{path_item({"a"}, std::make_shared<MemoryFile>(pattern(300000)), 300000)}; },
       {"r:1 f:131072 c:131072 c:37856 c:0 h z"}},
      {"plain values", [] { return std::vector<Item>{Item(Value(1)), Item(Value("x"))}; }, {"o o z"}},
      {"flush marker first",
       [] { return std::vector<Item>{Item(misc_iter_flush()), Item(Value(1))}; },
       {"", "o z"}},
      {"flush-and-repeat ends the piece",
       [] { return std::vector<Item>{Item(Value(1)), Item(misc_iter_flush_repeat()), Item(Value(2))}; },
       {"o o", "o z"}},
      {"bare file", [] { return std::vector<Item>{Item(std::shared_ptr<File>(std::make_shared<MemoryFile>("abc")))}; },
       {"f:3 c:0 h z"}},
      {"error after the first chunk",
       [] {
         // The first chunk has already been written when the second read fails, so 'e' comes after
         // 'f' and takes the place of the remaining chunks and of 'h'.
         return std::vector<Item>{path_item({"a"}, std::make_shared<MemoryFile>(pattern(200000), CloseValue(), 131072))};
       },
       {"r:1 f:131072 e z"}},
      {"error at once",
       [] { return std::vector<Item>{path_item({"a"}, std::make_shared<MemoryFile>("abc", CloseValue(), 0))}; },
       {"r:1 e z"}},
  };
  for (const auto& c : cases) {
    // No limits are passed, so the settings apply; they are large enough here that only the flush
    // markers split a stream.
    MiscIterToFile writer(std::make_shared<VectorItems>(c.items()));
    std::vector<std::string> got;
    for (const auto& p : pieces_of(writer)) got.push_back(describe(p));
    EXPECT_EQ(got, c.pieces) << c.name;
    EXPECT_EQ(describe(writer.read_all()), "z") << c.name << ": every later read answers 'z' again";
  }
  MiscIterToFile empty(std::make_shared<VectorItems>(std::vector<Item>{}));
  // Checks the raw bytes of the end record, independent of the parser in describe(): the type and
  // seven zero bytes of length.
  EXPECT_EQ(empty.read_all(), std::string("z\0\0\0\0\0\0\0", 8));
}

TEST_F(IterStreamTest, ClosedWriterRefusesReadsAndReleasesItsFile) {
  auto file = std::make_shared<MemoryFile>(pattern(300000));
  // With a limit of 1000 bytes the 'r' record leaves room, so the first chunk is still added and
  // takes the piece far over the limit. The writer then stops in the middle of the file, which is
  // the state close() has to deal with.
  MiscIterToFile writer(std::make_shared<VectorItems>(std::vector<Item>{path_item({"a"}, file)}), 1000);
  EXPECT_EQ(describe(writer.read_all()), "r:1 f:131072");
  writer.close();
  try {
    writer.read_all();
    FAIL() << "no error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "Can't read from a closed file.");
  }
  // Only the test's own pointer may remain, although the writer itself still exists at this point.
  EXPECT_EQ(file.use_count(), 1) << "the file in transit is let go";
}

// --- buffer limits -----------------------------------------------------------------------

TEST_F(IterStreamTest, PiecesRespectTheRecordAndByteLimits) {
  {  // 600 path records arrive as 500 and 100 (the second with 'z').
    std::vector<Item> items;
    for (int i = 0; i < 600; ++i) items.push_back(path_item({"f" + std::to_string(i)}));
    MiscIterToFile writer(std::make_shared<VectorItems>(std::move(items)));
    const auto pieces = pieces_of(writer);
    ASSERT_EQ(pieces.size(), 2u);
    // Compares only the length of the text: 500 times "r:0 " less the last space is 1999
    // characters.
    EXPECT_EQ(describe(pieces[0]).size(), std::string("r:0 ").size() * 500 - 1);
    EXPECT_EQ(describe(pieces[1]), [] {
      std::string s;
      for (int i = 0; i < 100; ++i) s += "r:0 ";
      return s + "z";
    }());
  }
  {  // The settings give the defaults; a file's records count once, when the file ends.
    // The limit of 3 is reached when the third file ends, so the first piece closes right after
    // that file's 'h' and never between a path record and its data.
    globals().pipeline_max_length = 3;
    std::vector<Item> items;
    for (int i = 0; i < 4; ++i) items.push_back(path_item({"f" + std::to_string(i)}, std::make_shared<MemoryFile>("x"), 1));
    MiscIterToFile writer(std::make_shared<VectorItems>(std::move(items)));
    const auto pieces = pieces_of(writer);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(describe(pieces[0]), "r:1 f:1 c:0 h r:1 f:1 c:0 h r:1 f:1 c:0 h");
    EXPECT_EQ(describe(pieces[1]), "r:1 f:1 c:0 h z");
  }
  {  // Bytes: each piece stops at the first record that reaches conn_bufsize.
    // The block before left this at 3; it is set back so that only the byte limit can end a piece
    // here.
    globals().pipeline_max_length = 500;
    globals().conn_bufsize = 1000;
    std::vector<Item> items;
    // Plain values do not count as path records, so however many there are, only their bytes fill
    // a piece.
    for (int i = 0; i < 40; ++i) items.push_back(Item(Value::bytes(std::string(150, 'v'))));
    items.push_back(path_item({"big"}, std::make_shared<MemoryFile>(pattern(1000000)), 1000000));
    MiscIterToFile writer(std::make_shared<VectorItems>(std::move(items)));
    const auto pieces = pieces_of(writer, 1000);
    std::size_t total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::string& p = pieces[i];
      total += p.size();
      ASSERT_FALSE(p.empty());
      // Without its last record the piece is below the limit.
      std::size_t pos = 0, last = 0;
      while (pos < p.size()) {
        // After the loop, last is the offset where the final record starts, which is also the size
        // the piece had before that record was added.
        last = pos;
        std::uint64_t length = 0;
        for (std::size_t k = 1; k < 8; ++k) length = (length << 8) | static_cast<unsigned char>(p[pos + k]);
        pos += 8 + length;
      }
      // The writer adds a record only while the piece is below the limit, so the final record must
      // start below 1000, wherever it ends.
      EXPECT_LT(last, 1000u) << "piece " << i;
      // The worst case is a piece just under the limit that takes one full chunk: 1000, a header
      // of 8 and 131072 bytes, with 64 bytes to spare.
      EXPECT_LE(p.size(), 1000u + 8 + 131072 + 64) << "piece " << i;
    }
    EXPECT_GT(total, 1000000u);
    // 1000000 bytes make seven full chunks and one of 82496. Each of these alone is over the limit
    // and so ends its piece, which gives at least 8 pieces.
    EXPECT_GE(pieces.size(), 8u);
  }
}

// --- round trips in one process ----------------------------------------------------------

std::vector<Item> read_items(ItemIterator& it) {
  // Asking for the next item skips the unread data of the previous file, so the items returned
  // here are good for their values and their number, not for file content.
  std::vector<Item> out;
  while (auto item = it.next()) out.push_back(std::move(*item));
  return out;
}

TEST_F(IterStreamTest, RecordsAndValuesRoundTrip) {
  // The values that must arrive, in this order. The path records cover each file type used here,
  // the root with its empty index, and a record with no attributes set.
  std::vector<Value> sent;
  auto add = [&](const Index& index, AttributeDict d) { sent.push_back(path_value(index, d)); };
  add({}, [] { AttributeDict d; d.type = FileType::dir; d.perms = 0755; return d; }());
  add({"reg"}, reg_dict(12));
  add({"sym"}, [] { AttributeDict d; d.type = FileType::sym; d.linkname = NullableText(std::string(4000, 'l')); return d; }());
  add({"dev"}, [] { AttributeDict d; d.type = FileType::dev; d.devnums = DevNums{'b', 8, 1}; return d; }());
  // A null name here and an empty name in the next record: the two are different values and must
  // not become one on the way.
  add({"fifo"}, [] { AttributeDict d; d.type = FileType::fifo; d.uname = NullableText(); return d; }());
  add({"sock"}, [] { AttributeDict d; d.type = FileType::sock; d.gname = NullableText(""); return d; }());
  add({"gone"}, AttributeDict{});
  // Index parts are bytes, not text: this one holds a zero byte, a byte that is not valid UTF-8
  // and a newline, and is followed by an empty part. The length 7 keeps the zero byte from ending
  // the string.
  add({std::string("\0\xff\n odd", 7), "", "z"}, [] {
    AttributeDict d = reg_dict(0);
    // Makes one record far larger than the piece limit of 2000 bytes used below. It must still
    // travel whole, since a record is never split over pieces.
    d.resourcefork = std::make_shared<const std::string>(std::string(300000, '\x01'));
    d.sha1 = std::string(40, 'a');
    d.linked = Index{"x", "y"};
    return d;
  }());
  sent.push_back(Value());
  sent.push_back(Value::bytes(""));
  sent.push_back(Value::dict({{"k", Value::list({1, 2.5, "t"})}}));
  // Placed last so that it ends a read with nothing but 'z' left to send, and must still come out
  // as an ordinary value.
  sent.push_back(misc_iter_flush_repeat());

  std::vector<Item> items;
  for (const auto& v : sent) items.emplace_back(v);
  // Its place matters: the first two records fill a piece by count, the third fills one by its
  // 4000-byte link name, so the marker comes first in the next read and gives an empty piece that
  // the reader has to pass over.
  items.insert(items.begin() + 3, Item(misc_iter_flush()));  // not data: never arrives
  // The reader holds the writer directly in place of a connection's proxy. Limits of 2000 bytes
  // and 2 path records force many pieces out of a few items.
  FileToMiscIter reader(std::make_shared<MiscIterToFile>(std::make_shared<VectorItems>(std::move(items)), 2000, 2));
  const auto got = read_items(reader);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_FALSE(got[i].file) << i;
    EXPECT_EQ(got[i].value, sent[i]) << i << ": " << sent[i].display().substr(0, 200);
  }
  EXPECT_TRUE(is_misc_iter_flush_repeat(got.back().value));
  EXPECT_FALSE(reader.next()) << "stays ended";
}

TEST_F(IterStreamTest, AttachedFilesCarryDataAndCloseValues) {
  const std::string big = pattern(300000, 3);
  // Exactly one blocksize: the data fits the first chunk, and the end still needs a chunk of
  // length 0.
  const std::string mid = pattern(131072, 4);
  std::vector<Item> items = {
      path_item({"big"}, std::make_shared<MemoryFile>(big, CloseValue(Report(std::string(40, 'd')))), 300000),
      path_item({"empty"}, std::make_shared<MemoryFile>("", CloseValue::return_code(3))),
      path_item({"skipped"}, std::make_shared<MemoryFile>(pattern(500000, 5)), 500000),
      path_item({"partly"}, std::make_shared<MemoryFile>(mid), 131072),
      path_item({"all"}, std::make_shared<MemoryFile>(mid), 131072),
      Item(Value("after")),
  };
  FileToMiscIter reader(std::make_shared<MiscIterToFile>(std::make_shared<VectorItems>(std::move(items))));

  auto item = reader.next();  // read in odd sizes, through the File interface
  ASSERT_TRUE(item && item->file);
  EXPECT_EQ(RORPath::from_value(item->value).index, Index{"big"});
  std::string data;
  // The lengths add up to 462156, more than the 300000 bytes there are, so the last reads run into
  // the end. The third one starts at offset 8 and asks for bytes beyond the chunk border at
  // 131072.
  for (std::size_t n : {1ul, 7ul, 131071ul, 131072ul, 200000ul, 5ul}) data += item->file->read(n);
  EXPECT_EQ(data, big);
  // At the end of the data a read answers nothing; only after close() does it become an error, as
  // checked below.
  EXPECT_EQ(item->file->read(10), "");
  EXPECT_EQ(item->file->close(), CloseValue(Report(std::string(40, 'd'))));
  try {
    item->file->read(1);
    FAIL() << "read after close";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "You can't read from an already closed file.");
  }

  item = reader.next();
  ASSERT_TRUE(item && item->file);
  EXPECT_EQ(item->file->read_all(), "");
  // An empty file has its own 'h' record, so its close value arrives as well.
  EXPECT_EQ(item->file->close(), CloseValue::return_code(3));

  item = reader.next();  // never read: moving on skips its data
  ASSERT_TRUE(item && item->file);
  auto partly = reader.next();
  ASSERT_TRUE(partly && partly->file);
  EXPECT_EQ(RORPath::from_value(partly->value).index, Index{"partly"});
  EXPECT_EQ(partly->file->read(10), mid.substr(0, 10));

  auto all = reader.next();  // skips the rest of "partly"
  ASSERT_TRUE(all && all->file);
  EXPECT_EQ(all->file->read(100), mid.substr(0, 100));
  // The bytes read before are not repeated: read_all() continues at offset 100.
  EXPECT_EQ(all->file->read_all(), mid.substr(100)) << "no length after the end: all remaining bytes";
  EXPECT_EQ(all->file->read_all(), "");

  // The file of "all" was read to its end but not closed; that is no obstacle to moving on.
  item = reader.next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, Value("after"));
  EXPECT_FALSE(reader.next());
}

TEST_F(IterStreamTest, FileReadErrorReachesTheReaderOfThatFile) {
  const std::string data = pattern(300000, 6);
  // Fails exactly on the chunk border, so the stream holds one full 'f' and then 'e'.
  auto failing = std::make_shared<MemoryFile>(data, CloseValue(), 131072, EACCES);
  std::vector<Item> items = {
      path_item({"fails"}, failing, 300000),
      path_item({"at_once"}, std::make_shared<MemoryFile>("abc", CloseValue(), 0, ENOENT), 3),
      path_item({"fine"}, std::make_shared<MemoryFile>("ok"), 2),
  };
  FileToMiscIter reader(std::make_shared<MiscIterToFile>(std::make_shared<VectorItems>(std::move(items))));

  auto item = reader.next();
  ASSERT_TRUE(item && item->file);
  EXPECT_EQ(item->file->read(1000), data.substr(0, 1000)) << "served from the first chunk";
  auto expect_eacces = [&](File& f) {
    try {
      // After the first 1000 bytes only 130072 are left of the chunk, so a read of 200000 has to
      // go on to the next record and meets the 'e' there.
      f.read(200000);
      FAIL() << "no error";
    } catch (const OSError& e) {
      // Error number and file name both come from the encoded error value, so the receiver sees
      // the error as it was raised at the source.
      EXPECT_EQ(e.error_number(), EACCES);
      EXPECT_EQ(e.filename(), "/src/secret");
    }
  };
  expect_eacces(*item->file);
  expect_eacces(*item->file);  // the data is incomplete: it never looks like an end of file
  // No 'h' follows an 'e' record, so there is no close value to answer.
  EXPECT_TRUE(item->file->close().is_none());

  item = reader.next();
  ASSERT_TRUE(item && item->file);
  // When 'e' is the first record after 'r' there is no data at all, and the reader attaches an
  // ErrorFile in place of an IterVirtualFile. The raw pointer stays valid as long as item->file
  // does.
  auto* error_file = dynamic_cast<ErrorFile*>(item->file.get());
  ASSERT_NE(error_file, nullptr);
  EXPECT_THROW(item->file->read(1), OSError);
  EXPECT_TRUE(item->file->close().is_none());

  item = reader.next();
  ASSERT_TRUE(item && item->file);
  // Both failures before it leave the stream at a record border, so the next file is read in full.
  EXPECT_EQ(item->file->read_all(), "ok");
  EXPECT_FALSE(reader.next());

  // Errors that are not per-file errors end the stream on the sending side.
  MiscIterToFile broken(std::make_shared<VectorItems>(
      std::vector<Item>{path_item({"x"}, std::make_shared<MemoryFile>("abc", CloseValue(), 0, 0))}));
  // Error number 0 makes the file throw InternalError, which reaches the caller of read_all() and
  // does not become an 'e' record.
  EXPECT_THROW(broken.read_all(), InternalError);
}

TEST_F(IterStreamTest, ErrorCrossingTheStreamWhileSkippingIsDropped) {
  std::vector<Item> items = {
      path_item({"fails"}, std::make_shared<MemoryFile>(pattern(300000), CloseValue(), 131072), 300000),
      Item(Value(7)),
  };
  FileToMiscIter reader(std::make_shared<MiscIterToFile>(std::make_shared<VectorItems>(std::move(items))));
  // The file of this item is never read, so its error record is met by the reader itself while it
  // looks for the next item. There it must be dropped, since nobody asked for that data.
  ASSERT_TRUE(reader.next());
  auto item = reader.next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, Value(7));
}

// --- bad input ---------------------------------------------------------------------------

TEST_F(IterStreamTest, TruncationAtEveryLengthFailsCleanly) {
  // Chosen so that the stream holds the record types 'r', 'f', 'c', 'h', 'o' and 'z', and each of
  // them gets cut at every byte.
  std::vector<Item> items = {
      path_item({"a"}, std::make_shared<MemoryFile>("hello", CloseValue::return_code(0)), 5),
      Item(Value("v")),
      path_item({"b"}),
  };
  MiscIterToFile writer(std::make_shared<VectorItems>(std::move(items)));
  const std::string whole = writer.read_all();
  ASSERT_EQ(describe(whole), "r:1 f:5 c:0 h o r:0 z");
  // A cut inside a record gives InternalError. A cut on a border, 0 included, leaves a valid but
  // unfinished piece: the reader asks for another and gets the ConnectionReadError of PieceFile.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    FileToMiscIter reader(std::make_shared<PieceFile>(std::vector<std::string>{whole.substr(0, cut)}));
    try {
      while (auto item = reader.next()) {
        // Cuts inside a file's records may be noticed only when the data is read, so the file is
        // read here.
        if (item->file) item->file->read_all();
      }
      ADD_FAILURE() << "cut at " << cut << " ended without error";
    } catch (const Error& e) {
      const std::string kind = e.kind();
      EXPECT_TRUE(kind == "InternalError" || kind == "ConnectionReadError") << cut << ": " << kind << " " << e.what();
    }
  }
  FileToMiscIter reader(std::make_shared<PieceFile>(std::vector<std::string>{whole}));
  // The control: the uncut stream gives its three items without an error.
  EXPECT_EQ(read_items(reader).size(), 3u);
}

TEST_F(IterStreamTest, MalformedStreamsGiveTheirErrors) {
  const std::string z = rec('z', "");
  // Only the payload of an 'r' record: the index ("a"), the attributes and one attached file. The
  // cases wrap it with rec() and then break the promise of a file in different ways.
  const std::string one_file = encode_value(Value::tuple({Value::tuple({Value::bytes("a")}), reg_dict(0).to_value(), 1}));
  const std::string h = rec('h', encode_value(Value()));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string kind;
    std::string message;  // empty: any text
  };
  // The length in "impossible length" is the largest the field can hold, with 3 bytes behind it,
  // so it has to be compared with what the piece still holds. After a record that promises a file,
  // only 'f' or 'e' may come; after 'f', only 'c' or 'e' until the data ends, and then 'h'. Bare
  // values there are errors, though the same bytes would be fine between items.
  const std::vector<Case> cases = {
      {"unknown type", {rec('x', "") + z}, "IterFileException", "Bad file type x"},
      {"chunk outside a file", {rec('c', "ab") + z}, "IterFileException", "Bad file type c"},
      {"unprintable type", {rec('\x01', "") + z}, "IterFileException", "Bad file type \\x01"},
      {"impossible length", {std::string("o\xff\xff\xff\xff\xff\xff\xff", 8) + "abc"}, "InternalError",
       "Unexpected end of MiscIter file"},
      {"short header", {std::string("o\0\0", 3)}, "InternalError", "Unexpected end of MiscIter file"},
      {"two files", {rec('r', encode_value(Value::tuple({Value::tuple({}), reg_dict(0).to_value(), 2}))) + z},
       "InternalError", "Only one file accepted right now"},
      {"record then value", {rec('r', one_file) + rec('o', encode_value(Value(1)))}, "InternalError",
       "File type is 'o', should be one of [fe], or data isn't an _e_xception but a bytes."},
      {"error record without error", {rec('r', one_file) + rec('e', encode_value(Value(5)))}, "InternalError",
       "File type is 'e', should be one of [fe], or data isn't an _e_xception but a int."},
      {"file cut by a value", {rec('r', one_file) + rec('f', "ab") + rec('o', encode_value(Value(1)))},
       "InternalError", "Type 'o' must be one of [ce]."},
      {"no close value", {rec('r', one_file) + rec('f', "ab") + rec('c', "") + z}, "InternalError",
       "Type 'z' must be equal to 'h'."},
      {"empty file without close value", {rec('r', one_file) + rec('f', "") + z}, "InternalError",
       "Type 'z' must be equal to 'h'."},
      {"bad value", {rec('o', "\x7f") + z}, "ConnectionReadError", ""},
      {"bad path record", {rec('r', encode_value(Value(1))) + z}, "ConnectionReadError", ""},
      {"bad close value", {rec('r', one_file) + rec('f', "") + rec('h', encode_value(Value("x")))}, "ValueTypeError", ""},
      {"stream ends without z", {rec('o', encode_value(Value(1)))}, "ConnectionReadError", "no more pieces"},
  };
  for (const auto& c : cases) {
    FileToMiscIter reader(std::make_shared<PieceFile>(c.pieces));
    try {
      while (auto item = reader.next()) {
        // Some cases fail only here: in "file cut by a value" next() succeeds with the chunk "ab",
        // and the wrong record is met when more data is wanted.
        if (item->file) item->file->read_all();
      }
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      }
    }
  }
  // A record after the end is never read.
  FileToMiscIter reader(std::make_shared<PieceFile>(std::vector<std::string>{z + rec('x', "")}));
  // The unknown record lies in the same piece right behind 'z'. Looking at it would raise "Bad
  // file type x", on the first call or on the second.
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.next());
}

TEST_F(IterStreamTest, EmptyPiecesMeanNotYet) {
  const std::string o = rec('o', encode_value(Value(1)));
  // A writer answers an empty piece when a flush marker comes first. The reader must ask again,
  // before the first item as well as between items; taking it for the end would lose the rest.
  FileToMiscIter reader(std::make_shared<PieceFile>(std::vector<std::string>{"", "", o, "", rec('z', "")}));
  auto item = reader.next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value, Value(1));
  EXPECT_FALSE(reader.next());
}

TEST_F(IterStreamTest, IterFileExceptionKeepsItsKindAcrossAConnection) {
  try {
    // Encodes and raises in one process, with no connection involved. An error of another type
    // would pass the catch below and fail the test.
    raise_error_value(error_to_value(IterFileException("Bad file type q")));
  } catch (const IterFileException& e) {
    EXPECT_STREQ(e.what(), "Bad file type q");
    return;
  }
  FAIL() << "not rebuilt as IterFileException";
}

// --- two processes -----------------------------------------------------------------------

std::shared_ptr<Connection> iter_peer;

// Path records "f{i}" with files of size bytes (pattern seeded by i), values between them.
std::shared_ptr<ItemIterator> make_records(std::int64_t count, std::int64_t size) {
  // All files are made in memory up front, so the count and size given decide how much the making
  // process holds at once.
  std::vector<Item> items;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto seed = static_cast<unsigned>(i);
    // The index i goes into the name, the seed and the close value, so a lost, repeated or swapped
    // record shows up in any of the three.
    items.push_back(path_item({"f" + std::to_string(i)},
                              std::make_shared<MemoryFile>(pattern(static_cast<std::size_t>(size), seed),
                                                           CloseValue::return_code(i)),
                              size));
    items.push_back(Item(Value(i)));
  }
  return std::make_shared<VectorItems>(std::move(items));
}

// What the receiving side makes of an iterator: per item its index path or value, and for
// files the length and whether the data was right, or the error.
Value digest(ItemIterator& it) {
  List out;
  while (auto item = it.next()) {
    if (!item->file) {
      // Path records without a file and flush-and-repeat markers also come through here,
      // unchanged.
      out.items.push_back(item->value);
      continue;
    }
    const RORPath rp = RORPath::from_value(item->value);
    try {
      // The order matters: close() skips what is unread and refuses later reads, so the data has
      // to be taken first.
      const std::string data = item->file->read_all();
      const CloseValue cv = item->file->close();
      // Keeps the full length but only the first 16 bytes, so a digest of many megabytes is still
      // a small value to send back and compare.
      out.items.push_back(Value::tuple({Value::bytes(rp.get_indexpath()), Value(static_cast<std::int64_t>(data.size())),
                                        Value::bytes(data.substr(0, 16)), close_value_to_value(cv)}));
    } catch (const OSError& e) {
      // A file's error takes its place in the list and the loop goes on with the next item. Errors
      // of other kinds end the digest.
      out.items.push_back(Value::tuple({Value::bytes(rp.get_indexpath()), Value("error"), Value(e.error_number())}));
    }
  }
  return Value(std::move(out));
}

// Runs while the program starts, so the operations exist in both processes: the server is this
// same binary.
const bool iter_ops_registered = [] {
  register_operation("iterfile_test.records", make_records);
  register_operation("iterfile_test.digest", [](std::shared_ptr<ItemIterator> it) { return digest(*it); });
  // Sends the iterator it was given back as a stream of its own.
  register_operation("iterfile_test.pass", [](std::shared_ptr<ItemIterator> it) { return it; });
  return true;
}();

TEST(IterStreamServerHelper, Serve) {
  // In a normal run of the tests this one has nothing to do. Only the child processes started
  // below have the variable set.
  if (!std::getenv("VANTREL_ITER_SERVER")) GTEST_SKIP() << "the server side of the two-process tests";
  ASSERT_TRUE(iter_ops_registered);
  // The descriptors 3 and 4 are a contract with both ways of starting the server below, which
  // place the pipes there. The server knows the starting side as connection 0, while that side
  // keeps the server as connection 1.
  auto conn = std::make_shared<PipeConnection>(3, 4, 0);
  globals().connection_dict[0] = conn;
  iter_peer = conn;
  // Serves requests until the other side quits. A result other than RET_CODE_OK fails this test
  // and with it the exit status that the starting side checks.
  EXPECT_EQ(Server(conn), RET_CODE_OK);
}

class IterStreamTwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VANTREL_ITER_SERVER", "1", 1);
    // The variable is set only around the start: the child inherits it, and this process loses it
    // again so that its own Serve test is skipped.
    conn_ = PipeConnection::start_program({self_path(), "--gtest_filter=IterStreamServerHelper.Serve", "--gtest_brief=1"},
                                          1, "iterator stream test server", 3, 4);
    ::unsetenv("VANTREL_ITER_SERVER");
    globals().connection_dict[1] = conn_;
  }
  void TearDown() override {
    // Quitting comes first, since the server goes on serving until then. Status 0 means that the
    // test in the child passed.
    conn_->quit();
    EXPECT_EQ(conn_->child_status(), 0);
  }

  engine::testing::ScopedGlobals saved_;
  std::shared_ptr<PipeConnection> conn_;
};

TEST_F(IterStreamTwoProcessTest, IteratorsWithFilesCrossBothWays) {
  // From the server: 3 records with 300000-byte files.
  Item got = conn_->reval("iterfile_test.records", {Item(Value(3)), Item(Value(300000))});
  ASSERT_TRUE(got.iterator);
  // The data is fetched from the server only now, as digest() moves through the iterator.
  const Value here = digest(*got.iterator);
  const auto& list = here.get<List>().items;
  // Each record is followed by its plain value, so 3 records give 6 entries: files at even
  // positions, values at odd ones.
  ASSERT_EQ(list.size(), 6u);
  for (std::int64_t i = 0; i < 3; ++i) {
    const auto seed = static_cast<unsigned>(i);
    EXPECT_EQ(list[2 * i], Value::tuple({Value::bytes("f" + std::to_string(i)), Value(300000),
                                         Value::bytes(pattern(16, seed)), Value(i)}));
    EXPECT_EQ(list[2 * i + 1], Value(i));
  }

  // To the server: a big file, a file failing after its first chunk, records and markers.
  std::vector<Item> items = {
      path_item({"big"}, std::make_shared<MemoryFile>(pattern(300000, 9)), 300000),
      Item(misc_iter_flush()),
      path_item({"fails"}, std::make_shared<MemoryFile>(pattern(300000), CloseValue(), 131072, EACCES), 300000),
      Item(misc_iter_flush_repeat()),
      path_item({"plain"}),
  };
  Item result = conn_->reval("iterfile_test.digest", {Item(std::shared_ptr<ItemIterator>(
                                                         std::make_shared<VectorItems>(std::move(items))))});
  // Five items were sent and four entries come back: the plain flush marker is used up by the
  // writer, the flush-and-repeat marker arrives. The failing file leaves an entry with its error
  // number and does not disturb the record after it.
  EXPECT_EQ(result.value,
            Value::list({Value::tuple({Value::bytes("big"), Value(300000), Value::bytes(pattern(16, 9)), Value()}),
                         Value::tuple({Value::bytes("fails"), Value("error"), Value(EACCES)}), misc_iter_flush_repeat(),
                         path_value({"plain"}, reg_dict(0))}));
}

TEST_F(IterStreamTwoProcessTest, ManyRecordsWithEmptyFiles) {
  // More path records than fit one piece under pipeline_max_length, so the iterator takes several
  // pieces though it carries no file data.
  Item got = conn_->reval("iterfile_test.records", {Item(Value(1500)), Item(Value(0))});
  ASSERT_TRUE(got.iterator);
  std::int64_t records = 0;
  while (auto item = got.iterator->next()) {
    if (item->file) {
      EXPECT_EQ(item->file->read_all(), "");
      ++records;
    }
  }
  EXPECT_EQ(records, 1500);
}

TEST_F(IterStreamTwoProcessTest, LargeStreamsArriveWholeWhileTheSenderWorksAhead) {
  // Full pieces make the reader ask for the next one at once; the data must come whole and
  // in order, with other requests and abandoned streams in between.
  constexpr std::int64_t files = 6, size = 1 << 20;
  Item got = conn_->reval("iterfile_test.records", {Item(Value(files)), Item(Value(size))});
  ASSERT_TRUE(got.iterator);
  std::vector<char> buf(1000);
  std::int64_t seen = 0;
  while (auto item = got.iterator->next()) {
    if (!item->file) continue;
    std::string data;
    while (std::size_t n = item->file->read_into(buf.data(), buf.size())) {
      data.append(buf.data(), n);
      // A request of this side between two reads, while an answer may be on its way.
      if (data.size() % 200000 < 1000) {
        EXPECT_EQ(conn_->call("Globals.get", {Value("server")}), Value(true));
      }
    }
    // The server gave file i the return code i, so this also checks that the files come in order.
    EXPECT_EQ(item->file->close(), CloseValue::return_code(seen));
    EXPECT_EQ(data, pattern(static_cast<std::size_t>(size), static_cast<unsigned>(seen))) << "file " << seen;
    ++seen;
  }
  EXPECT_EQ(seen, files);

  // A stream left after its first piece, then a fresh one: the connection goes on.
  for (int round = 0; round < 2; ++round) {
    // The iterator is dropped at the end of the round with five of its six files unread. What is
    // left of it must not be mistaken for an answer to a later request.
    Item left = conn_->reval("iterfile_test.records", {Item(Value(files)), Item(Value(size))});
    auto first = left.iterator->next();
    ASSERT_TRUE(first && first->file);
    EXPECT_EQ(first->file->read_all().size(), static_cast<std::size_t>(size));
  }
  EXPECT_EQ(conn_->call("Globals.get", {Value("server")}), Value(true));
  Item whole = conn_->reval("iterfile_test.records", {Item(Value(2)), Item(Value(size))});
  const Value digested = digest(*whole.iterator);
  ASSERT_EQ(digested.get<List>().items.size(), 4u);
  // Entry 2 is the second file, after the first file and its value; element 1 of the tuple is the
  // length that arrived.
  EXPECT_EQ(digested.get<List>().items[2].get<Tuple>().items[1], Value(size));
}

// The server, started on pipes of the given size (set, not merely asked for).
std::shared_ptr<PipeConnection> start_server_over_pipes(int pipe_size) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the child from inheriting this side's ends. If it held a copy of the write
  // end of its own input, it would never see the end of that pipe.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw OSError(errno);
  for (int* fd : {&to_child[0], &to_child[1], &from_child[0], &from_child[1]}) {
    // Moves each end to 10 or above, out of the way of 3 and 4. An end already at 4, for example,
    // could be overwritten by the dup2 actions below before its own turn, and a dup2 onto the same
    // number may leave close-on-exec set.
    const int high = ::fcntl(*fd, F_DUPFD_CLOEXEC, 10);
    ::close(*fd);
    *fd = high;
    // The kernel may round a size up or refuse it, so the result is read back: a pipe of another
    // size would not test what the case names.
    if (::fcntl(*fd, F_SETPIPE_SZ, pipe_size) < 0 || ::fcntl(*fd, F_GETPIPE_SZ) != pipe_size)
      throw OSError(errno, "pipe of " + std::to_string(pipe_size) + " bytes");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not have close-on-exec set, so 3 and 4 are what stays open in the
  // new program: 3 to read, 4 to write, as Serve expects.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 3);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 4);
  const std::string self = self_path();
  std::vector<std::string> argv = {self, "--gtest_filter=IterStreamServerHelper.Serve", "--gtest_brief=1"};
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must not change or go away before the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::setenv("VANTREL_ITER_SERVER", "1", 1);
  pid_t pid = -1;
  // posix_spawn answers the error number and does not report through errno, so rc is what the
  // error below is built from.
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
  ::unsetenv("VANTREL_ITER_SERVER");
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // Tested only after the environment is restored and the child's ends are closed, so a failed
  // start leaves neither of them behind.
  if (rc != 0) throw OSError(rc, self);
  // This side reads what the child writes and writes what it reads. The pid lets the connection
  // report the child's status, and gives the watchdog its target.
  return std::make_shared<PipeConnection>(from_child[0], to_child[1], 1, pid, "iterator stream test server");
}

// Kills the server if the test has not finished in time, so that a deadlock fails the test
// (the blocked writes end with a lost connection) instead of hanging the run.
class Watchdog {
 public:
  Watchdog(pid_t pid, std::chrono::seconds limit)
      : thread_([this, pid, limit] {
          std::unique_lock lock(mutex_);
          // The condition is checked before the wait and after each wake-up, so a stop() that
          // comes before the thread waits is not missed, and a spurious wake-up does not end the
          // wait. It is false only when the limit has passed and done_ is still unset.
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            ::kill(pid, SIGKILL);
          }
        }) {}
  // Also covers a case that leaves early through a failed assertion: destroying a thread that was
  // not joined would end the whole program.
  ~Watchdog() { stop(); }
  // Answers whether it had to kill the server.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so it cannot fall between the thread's check of done_ and its going to
      // sleep, where the notification would be lost.
      done_ = true;
    }
    done_cv_.notify_all();
    // The destructor calls stop() again after the test has done so, hence the check. Once joined,
    // the thread no longer writes fired_, so it can be read without the lock.
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  // Must stay the last member: the thread starts while the object is being built and uses all the
  // others at once.
  std::thread thread_;
};

// The backup pipeline's chain of streams between two processes: this side's stream goes to
// the server, which sends it back as a stream of its own; this side sends that on as a
// third stream, which the server reads. Each reader works ahead on its stream, so both
// processes write full pieces to each other at once; that must neither block for good on
// small pipes (what a pipe keeps when enlarging it is refused) nor with pieces larger than
// the pipes. Pieces are full by their bytes, or by their number of records (many small
// files: a reader asks ahead for those too).
TEST(IterStreamChainTest, FourStreamsBetweenTwoProcessesOverSmallPipes) {
  // 393216 bytes are three chunks of 131072 and six times a 64 KiB pipe; 4 MiB is more than even
  // the 1 MiB pipe holds. So in the first three cases a full piece cannot fit into a pipe, and its
  // writer depends on the other side reading. The last two reach the limit on path records with
  // files of 0 and 300 bytes.
  const struct {
    int pipe_size;
    std::int64_t conn_bufsize;
    std::int64_t files, size;
  } cases[] = {{64 * 1024, 393216, 12, 1 << 20},
               {64 * 1024, 4 << 20, 12, 1 << 20},
               {1 << 20, 4 << 20, 12, 1 << 20},
               {64 * 1024, 393216, 3000, 0},
               {64 * 1024, 393216, 3000, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE("pipes of " + std::to_string(c.pipe_size) + " bytes, conn_bufsize " + std::to_string(c.conn_bufsize) +
                 ", " + std::to_string(c.files) + " files of " + std::to_string(c.size));
    const std::int64_t files = c.files, size = c.size;
    // Computed straight from the items without any stream, so it serves as the reference for what
    // the chain delivers.
    const Value expected = digest(*make_records(files, size));
    engine::testing::ScopedGlobals saved;
    auto conn = start_server_over_pipes(c.pipe_size);
    globals().connection_dict[1] = conn;
    Watchdog watchdog(conn->child_pid(), std::chrono::seconds(120));
    try {
      globals().conn_bufsize = c.conn_bufsize;
      // Set in both processes, because each writer takes the limit from the settings of its own
      // process. Changing one side only would leave its partner with pieces of the default size.
      conn->call("Globals.set_local", {Value("conn_bufsize"), Value(c.conn_bufsize)});
      // Answers before the files have crossed: what comes back is an iterator that draws on the
      // server, which in turn draws on the records here.
      Item back = conn->reval("iterfile_test.pass", {Item(make_records(files, size))});
      ASSERT_TRUE(back.iterator);
      // This starts the flow. The server's digest asks this side for items, this side asks the
      // server for them through back.iterator, and the server asks this side for the original
      // records, so requests are nested in both directions.
      Item result = conn->reval("iterfile_test.digest", {Item(back.iterator)});
      EXPECT_EQ(result.value, expected);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    // Stopped before quit(), so that the watchdog cannot signal a process that has already ended
    // and whose pid may belong to another one.
    EXPECT_FALSE(watchdog.stop()) << "the processes blocked each other; the server was killed";
    conn->quit();
    EXPECT_EQ(conn->child_status(), 0);
  }
}

}  // namespace
}  // namespace vantrel::engine
