/*
 * Checks the SHA-1 taken while a stream is read, the report handed out on close, and the digest of
 * files on disk. The wrapper tests feed FileWrapper from a StringFile, read it, then call
 * digest_of(), which closes the wrapper and takes the digest from its close value, so reading has
 * to come first. The Report test covers which inner close values are accepted. The compute_sha1
 * tests use real files in a temporary directory and a connection that throws when it is asked for
 * anything.
 */
#include "engine/files/hash.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/core/remote_ops.h"
#include "engine/core/errors.h"
#include "engine/core/test_support.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// A stream over a string with a chosen close value.
class StringFile : public File {
 public:
  explicit StringFile(std::string data, CloseValue on_close = {})
      : data_(std::move(data)), on_close_(std::move(on_close)) {}
  // Hands out min(n, bytes left) and returns 0 at the end. pos_ can reach data_.size() but not
  // pass it, so the subtraction can't wrap and copy() gets a valid position.
  std::size_t read_into(char* buf, std::size_t n) override {
    std::size_t take = std::min(n, data_.size() - pos_);
    data_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  CloseValue close() override {
    closed = true;
    return on_close_;
  }
  // Public so that a test can look at it through a raw pointer after the stream has moved into a
  // wrapper.
  bool closed = false;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  CloseValue on_close_;
};

// Closes the wrapper, so it works once per wrapper: a second close gives no report. A missing
// report is recorded as a failure and returned as "", which lets the caller's comparison fail too
// instead of dereferencing null.
std::string digest_of(FileWrapper& wrapper) {
  CloseValue value = wrapper.close();
  EXPECT_NE(value.report(), nullptr);
  return value.report() ? value.report()->sha1_digest : "";
}

TEST(FileWrapper, DigestOfWhatWasRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [data, expected] : cases) {
    FileWrapper whole(std::make_unique<StringFile>(data));
    EXPECT_EQ(whole.read_all(), data);
    EXPECT_EQ(digest_of(whole), expected) << data.size() << " bytes, read at once";

    // A second wrapper over the same data, because the first one is used up by its close. Reads of
    // 997 bytes (15 * 64 + 37) end inside SHA-1's 64-byte blocks, so the running hash has to carry
    // partial blocks. The million bytes come as 1003 full pieces and one of 9, and the empty read
    // after that ends the loop.
    FileWrapper pieces(std::make_unique<StringFile>(data));
    std::string back;
    std::string piece;
    while (!(piece = pieces.read(997)).empty()) back += piece;
    EXPECT_EQ(back, data);
    EXPECT_EQ(digest_of(pieces), expected) << data.size() << " bytes, read in pieces";
  }
}

TEST(FileWrapper, ClosesWrappedStreamAndRefusesReadsAfterwards) {
  auto inner = std::make_unique<StringFile>("data");
  // Taken before the move, as inner is null afterwards. The check below relies on the wrapper
  // keeping the stream alive after close().
  StringFile* raw = inner.get();
  FileWrapper wrapper(std::move(inner));
  wrapper.read(2);
  wrapper.close();
  EXPECT_TRUE(raw->closed);
  try {
    wrapper.read(1);
    // FAIL() returns from the test, so the second close is tried only if the read was refused.
    FAIL() << "read after close";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "You can't read from an already closed file.");
  }
  EXPECT_TRUE(wrapper.close().is_none()) << "a second close hands out nothing";
}

// The inner wrapper closes with a report instead of none, so the outer one meets a stream that
// already brings its own digest of the same bytes.
TEST(FileWrapper, NestedWrappersAgree) {
  FileWrapper outer(std::make_unique<FileWrapper>(std::make_unique<StringFile>("abc")));
  outer.read_all();
  EXPECT_EQ(digest_of(outer), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Report, ChecksTheWrappedCloseValue) {
  const std::string d = "a9993e364706816aba3e25717850c26c9cd0d89d";
  // Two inner close values are accepted: none, and a report whose digest equals the given one.
  EXPECT_EQ(Report(CloseValue(), d).sha1_digest, d);
  EXPECT_EQ(Report(CloseValue(Report(d)), d).sha1_digest, d);

  struct Bad {
    CloseValue value;
    std::string message;
  };
  const Bad bad[] = {
      {CloseValue(Report("0123")), "Hashes from return code 0123 and given " + d + " don't match"},
      {CloseValue::return_code(1), "Return code 1 of type int isn't null"},
  };
  // ADD_FAILURE() doesn't leave the loop, so the second case still runs when the first is wrongly
  // accepted.
  for (const Bad& b : bad) {
    try {
      Report r(b.value, d);
      ADD_FAILURE() << "accepted " << b.value.repr();
    } catch (const InternalError& e) {
      EXPECT_EQ(e.what(), b.message);
    }
  }
  // A wrapper over a stream that closes with a return code fails on close.
  FileWrapper wrapper(std::make_unique<StringFile>("", CloseValue::return_code(3)));
  EXPECT_THROW(wrapper.close(), InternalError);
}

TEST(ComputeSha1, ReadsWholeFileInBlocksAndClosesIt) {
  TempDir dir;
  std::mt19937 gen(3);
  // Three full blocks and 17 bytes more, so the last read is a short one. The fixed seed gives the
  // same bytes on every run, and varied content makes a lost or swapped block change the digest.
  std::string data(3 * FILE_BLOCKSIZE + 17, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  write_file(dir / "f", data);
  auto file = PosixFile::open(dir / "f", "rb");
  std::string digest = compute_sha1_fp(*file);
  EXPECT_FALSE(file->fileno()) << "stream closed";
  // The expected digest comes from the same bytes read in memory, independent of the file and of
  // the block size.
  FileWrapper again(std::make_unique<StringFile>(data));
  again.read_all();
  EXPECT_EQ(digest, digest_of(again));
}

TEST(ComputeSha1, DigestOfAPathIsStoredInItsRecord) {
  testing::ScopedGlobals saved_globals;
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    Compression compression;
    const char* sha1;
  };
  const Case cases[] = {
      {"empty", "", Compression::none, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"plain", "abc", Compression::none, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"gzip, empty", "", Compression::gzip, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"gzip", "The quick brown fox jumps over the lazy dog", Compression::gzip, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool compressed = c.compression == Compression::gzip;
    const std::string path = dir / (std::string(c.name) + (compressed ? ".gz" : ""));
    if (compressed) {
      auto out = GzipFile::open(path, "wb");
      out->write(c.content);
      // A gzip stream ends with a checksum and length that can be written only when all data is
      // known, so the file must be closed before it is hashed.
      out->close();
    } else {
      write_file(path, c.content);
    }
    RPath rp(nullptr, path);
    EXPECT_EQ(compute_sha1(rp, c.compression), c.sha1);
    // The stored digest is read only once it is known to exist; a failure here ends the whole
    // test, not just this case.
    ASSERT_TRUE(rp.has_sha1());
    EXPECT_EQ(rp.get_sha1(), c.sha1);
    if (compressed) {
      // Read as it is stored, the file is the compressed bytes.
      RPath raw(nullptr, path);
      // A fresh record, so no digest from the call above can be picked up. The check holds for
      // empty content too, since a gzip file of nothing still has header and trailer bytes.
      EXPECT_NE(compute_sha1(raw), c.sha1);
    }
  }
}

// A connection to some other engine process; nothing may actually be sent over it.
class FarConnection : public Connection {
 public:
  // Turns any request into an error whose text differs from the one expected below, so a test can
  // tell a refusal up front from an attempt to use the connection.
  Item reval(const std::string& name, std::vector<Item>) override {
    throw InternalError("nothing may be sent over this connection: " + name);
  }
};

TEST(ComputeSha1, OnlyForLocalFiles) {
  FarConnection far;
  AttributeDict reg;
  reg.type = FileType::reg;
  RPath rp(&far, "/somewhere/file", {}, reg);
  try {
    compute_sha1(rp);
    ADD_FAILURE() << "hashed a remote file";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "It's inefficient to calculate hash remotely.");
  }
  // The refused call must leave no digest behind in the record.
  EXPECT_FALSE(rp.has_sha1());
}

}  // namespace
}  // namespace vantrel::engine
