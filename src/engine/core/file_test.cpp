/*
 * Runs the plain and gzip streams, and the block copy between them, against real files in
 * temporary directories. Content comes from a seeded generator, goes in through one stream and is
 * compared through another route: a fresh reader, stat, or the system's gzip. Error cases check
 * the exception type and, where it matters, the error number and path. The last test changes
 * process-wide signal and file size settings, so it has to put them back before any other test
 * writes files.
 */
#include "engine/core/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "engine/core/errors.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using vantrel::testing::read_file;
using vantrel::testing::run_program;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// The same n and seed give the same bytes, so a failure can be repeated. Each byte is the low 8
// bits of one generator draw. Deflate can hardly shrink such data, which keeps the gzip files
// built from it large.
std::string pseudo_random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(PosixFile, OpenModes) {
  TempDir dir;
  write_file(dir / "existing", "old");
  // In order: no letter, an unknown letter, two main letters, a doubled plus, the b before the
  // main letter, and a doubled b. The file exists, so only the mode can be the cause of the error.
  for (const char* bad : {"", "q", "rr", "r++", "bw", "rbb"}) {
    EXPECT_THROW(PosixFile::open(dir / "existing", bad), ValueTypeError) << bad;
  }
  struct Failing {
    std::string path;
    const char* mode;
    int err;
  };
  // One case each for a missing file, an exclusive open of a name already taken, and a missing
  // parent directory. The exception must carry both the error number and the path exactly as it
  // was passed in.
  const Failing failing[] = {
      {dir / "missing", "rb", ENOENT},
      {dir / "existing", "xb", EEXIST},
      {dir / "missing/child", "wb", ENOENT},
  };
  for (const Failing& f : failing) {
    try {
      PosixFile::open(f.path, f.mode);
      ADD_FAILURE() << f.path << " " << f.mode;
    } catch (const OSError& e) {
      EXPECT_EQ(e.error_number(), f.err) << f.path;
      EXPECT_EQ(e.filename(), f.path);
    }
  }

  // A file made exclusively is not looked at after the open, and still answers what it is.
  auto x = PosixFile::open(dir / "made", "xb");
  EXPECT_TRUE(x->seekable());
  struct stat made {};
  ASSERT_EQ(::stat((dir / "made").c_str(), &made), 0);
  ASSERT_TRUE(x->identity());
  EXPECT_EQ(x->identity()->inode, static_cast<std::int64_t>(made.st_ino));
  x->close();
  ASSERT_EQ(::symlink("existing", (dir / "link").c_str()), 0);
  EXPECT_THROW(PosixFile::open(dir / "link", "xb"), OSError) << "a link in the name's place is not followed";
  EXPECT_EQ(read_file(dir / "existing"), "old");

  auto w = PosixFile::open(dir / "existing", "wb");  // truncates
  w->write("new");
  w->close();
  auto a = PosixFile::open(dir / "existing", "ab");
  EXPECT_FALSE(a->seekable()) << "appending files make no holes";
  a->write("+more");
  a->close();
  auto r = PosixFile::open(dir / "existing", "rb");
  EXPECT_TRUE(r->seekable());
  EXPECT_EQ(r->read_all(), "new+more");
  EXPECT_TRUE(r->close().is_none());
  // A closed stream must forget its descriptor: the system may give the same number to the next
  // file opened.
  EXPECT_FALSE(r->fileno());
}

// Whether this file system leaves holes where nothing was written.
bool holes_supported(const std::string& path) {
  auto f = PosixFile::open(path, "wb");
  f->seek(8 << 20, SEEK_SET);
  f->write("x");
  struct stat st;
  // st_blocks counts units of 512 bytes. The file is 8388609 bytes long but only its last byte was
  // written, so a file system with holes allocates far less than 8 MiB. If fstat fails the answer
  // is false, and the caller skips its check on holes.
  bool sparse = ::fstat(*f->fileno(), &st) == 0 && st.st_blocks * 512 < (8 << 20);
  f->close();
  ::unlink(path.c_str());
  return sparse;
}

TEST(CopyFileObj, ZeroBlocksBecomeHolesExceptInGzip) {
  TempDir dir;
  // Ten blocks: data, then three zero blocks in the middle, data, then three zero blocks.
  std::string data = pseudo_random(3 * FILE_BLOCKSIZE, 1) + std::string(3 * FILE_BLOCKSIZE, '\0') +
                     pseudo_random(FILE_BLOCKSIZE, 2) + std::string(3 * FILE_BLOCKSIZE, '\0');
  write_file(dir / "in", data);

  auto in = PosixFile::open(dir / "in", "rb");
  auto out = PosixFile::open(dir / "out", "wb");
  copyfileobj(*in, *out);
  out->close();
  EXPECT_TRUE(read_file(dir / "out") == data) << "full length and content";
  struct stat st;
  ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
  // The input ends in three zero blocks. A copy that only seeked over them would leave 7 blocks,
  // 917504 bytes, instead of the full 1310720.
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  if (holes_supported(dir / "probe")) {
    // Four of the ten blocks hold data. The bound of five leaves one block, 131072 bytes, for what
    // the file system allocates beyond the content.
    EXPECT_LE(st.st_blocks * 512, static_cast<blkcnt_t>(5 * FILE_BLOCKSIZE)) << "zero blocks left as holes";
  }

  in = PosixFile::open(dir / "in", "rb");
  auto gz = GzipFile::open(dir / "out.gz", "wb");
  copyfileobj(*in, *gz);
  gz->close();
  auto back = GzipFile::open(dir / "out.gz", "rb");
  EXPECT_TRUE(back->read_all() == data);
}

// Answers at most 1000 bytes a read, well before its end.
class TrickleFile : public File {
 public:
  explicit TrickleFile(std::string data) : data_(std::move(data)) {}
  std::size_t read_into(char* buf, std::size_t n) override {
    // The last term falls to 0 once everything was handed out, which is how a File signals its
    // end. short_read_is_end() keeps its default of false, so a copy has to read on after each
    // short answer.
    const std::size_t take = std::min({n, std::size_t{1000}, data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, take);
    at_ += take;
    return take;
  }
  CloseValue close() override { return {}; }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

TEST(CopyFileObj, CopiesEverySizeWhetherAShortReadEndsTheStreamOrNot) {
  TempDir dir;
  // The sizes sit around the block boundary. At exactly FILE_BLOCKSIZE no read is short before the
  // end, so only a following read of 0 shows it; the last size, 393223 bytes, ends with a partial
  // block of 7.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, FILE_BLOCKSIZE - 1, FILE_BLOCKSIZE,
                                 FILE_BLOCKSIZE + 1, 3 * FILE_BLOCKSIZE + 7}) {
    SCOPED_TRACE(size);
    const std::string data = pseudo_random(size, 5);
    write_file(dir / "in", data);
    auto in = PosixFile::open(dir / "in", "rb");
    EXPECT_TRUE(in->short_read_is_end());
    auto out = PosixFile::open(dir / "out", "wb");
    copyfileobj(*in, *out);
    out->close();
    EXPECT_TRUE(read_file(dir / "out") == data);

    TrickleFile trickle(data);
    auto out2 = PosixFile::open(dir / "out2", "wb");
    copyfileobj(trickle, *out2);
    out2->close();
    EXPECT_TRUE(read_file(dir / "out2") == data);
  }
}

TEST(GzipFile, WritesStandardGzipAndReadsItBack) {
  TempDir dir;
  std::string data = pseudo_random(300000, 3) + std::string(200000, 'z');
  auto gz = GzipFile::open(dir / "f.gz", "wb");
  gz->write(data.substr(0, 1000));
  gz->write(data.substr(1000));
  gz->close();
  std::string raw = read_file(dir / "f.gz");
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(raw.substr(0, 2), "\x1f\x8b");
  std::string gzip = ::access("/usr/bin/gzip", X_OK) == 0 ? "/usr/bin/gzip" : "/bin/gzip";
  auto r = run_program(gzip, {"-dc", dir / "f.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == data) << "the system's gzip reads our output";

  auto back = GzipFile::open(dir / "f.gz", "rb");
  // Reading one byte first proves that read_all() goes on from the current position and does not
  // start over.
  std::string got = back->read(1);
  got += back->read_all();
  EXPECT_TRUE(got == data);
}

TEST(GzipFile, BadDataIsZlibError) {
  TempDir dir;
  auto gz = GzipFile::open(dir / "good.gz", "wb");
  gz->write(pseudo_random(100000, 4));
  gz->close();
  std::string good = read_file(dir / "good.gz");
  std::string corrupt = good;
  // The flipped bytes lie well inside the compressed body, past the gzip header. Even if they
  // still decode, the result no longer matches the checksum in the trailer.
  for (std::size_t i = 100; i < 200; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0xff);

  // A gzip trailer has 8 bytes, so dropping 3 leaves the body complete and only the check values
  // cut short.
  const std::pair<const char*, std::string> cases[] = {
      {"plain text", "just some text, not compressed\n"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"truncated in the trailer", good.substr(0, good.size() - 3)},
      {"corrupt body", corrupt},
  };
  for (const auto& [name, content] : cases) {
    write_file(dir / "bad.gz", content);
    EXPECT_THROW(GzipFile::open(dir / "bad.gz", "rb")->read_all(), ZlibError) << name;
  }
  write_file(dir / "plain", "text");
  try {
    GzipFile::open(dir / "plain", "rb");
    FAIL() << "plain file read as gzip";
  } catch (const ZlibError& e) {
    EXPECT_NE(std::string(e.what()).find("Not a gzipped file"), std::string::npos) << e.what();
  }
  write_file(dir / "empty.gz", "");
  EXPECT_EQ(GzipFile::open(dir / "empty.gz", "rb")->read_all(), "");
  EXPECT_THROW(GzipFile::open(dir / "good.gz", "r+b"), ValueTypeError);
}


// Files of several chunks go through the worker thread: data in any piece sizes comes back
// whole, a reader closed half-way stops cleanly, and a write error reaches the caller.
TEST(GzipFile, LargeFilesThroughTheWorker) {
  TempDir dir;
  std::string data;
  for (int i = 0; i < 12; ++i) data += pseudo_random(300000, 10 + i) + std::string(100000, static_cast<char>('a' + i));
  auto gz = GzipFile::open(dir / "big.gz", "wb");
  // Piece sizes run 1, 8, 57, 400, 2801 and so on, between 1 and 90001 and never 0. The step
  // advances by the old piece before it computes the next; substr shortens the last one.
  for (std::size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 7 % 90001 + 1)
    gz->write(std::string_view(data).substr(at, piece));
  gz->close();
  write_file(dir / "want", data);
  // The status of a pipeline is that of its last command, so it tells whether cmp found the two
  // contents equal.
  auto r = run_program("/bin/sh", {"-c", "gzip -dc " + (dir / "big.gz") + " | cmp - " + (dir / "want")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  auto back = GzipFile::open(dir / "big.gz", "rb");
  std::string got;
  // The limit is one byte past the data, so that a further read is made after the last byte: it
  // must come back empty, and surplus bytes would show in the comparison.
  for (std::size_t piece = 1; got.size() < data.size() + 1; piece = piece * 5 % 70001 + 1) {
    std::string part = back->read(piece);
    if (part.empty()) break;
    got += part;
  }
  EXPECT_TRUE(got == data);
  back->close();

  auto early = GzipFile::open(dir / "big.gz", "rb");
  EXPECT_EQ(early->read(10), data.substr(0, 10));
  early->close();
  { auto dropped = GzipFile::open(dir / "big.gz", "rb"); dropped->read(5); }

  // A write the system refuses (past the file size limit) comes back as the worker's error.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG instead. Only
  // the soft limit is lowered, so it can be raised again afterwards.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto full = GzipFile::open(dir / "limited.gz", "wb");
  try {
    // Both calls stand inside the try because the worker's error may surface at either one.
    full->write(data);
    full->close();
    ADD_FAILURE() << "writing past the file size limit succeeded";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EFBIG) << e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
}

}  // namespace
}  // namespace vantrel::engine
