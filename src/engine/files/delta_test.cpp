/*
 * Tests for the streams that turn a basis into a signature, a signature and a target into a delta,
 * and a basis and a delta back into the target. The first half drives SigFile, DeltaFile and
 * PatchedFile directly, in that order, with files in a temporary directory as the hand-over
 * between the steps. It also covers piecewise reads, the point at which inputs are read and
 * closed, damaged input, and exchange with librsync's whole-file functions. The second half works
 * one level up, on path records, through write_delta, get_delta_sigrp_hash and patch_local, and
 * also checks which files are left in the directory. Test content comes from seeded generators, so
 * a run can be repeated exactly.
 */
#include "engine/files/delta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <librsync.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "engine/core/remote_ops.h"
#include "engine/core/errors.h"
#include "engine/files/hash.h"
#include "engine/utils/error.h"
#include "engine/core/test_support.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using vantrel::testing::read_file;
using vantrel::testing::run_program;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// The same n and seed give the same bytes, and several tests rely on that by generating a basis
// twice instead of keeping it.
std::string pseudo_random(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = gen();
    // The last copy is cut to what is left: for n = 10 the second round has i = 8 and copies 2
    // bytes, not 8.
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// A copy of data with one in a hundred 4 KiB blocks overwritten (at least one when there is
// data), plus a few bytes inserted near the middle so that later blocks shift.
std::string changed_copy(const std::string& data, unsigned seed) {
  std::string out = data;
  // With no data, blocks would be 0 and the modulo below would divide by zero.
  if (out.empty()) return "new content";
  const std::size_t block = 4096;
  // Rounded up, so a partial last block counts: 10239 bytes make 3 blocks, and the third has only
  // 10239 - 8192 = 2047 bytes, which is why len is clamped below.
  std::size_t blocks = (out.size() + block - 1) / block;
  std::mt19937 gen(seed);
  // The big case of 3 MiB + 123 bytes has 769 blocks, so 7 are overwritten. The draws may hit the
  // same block twice, so 7 is an upper bound on the blocks that differ.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, blocks / 100); ++i) {
    std::size_t start = (gen() % blocks) * block;
    std::size_t len = std::min(block, out.size() - start);
    out.replace(start, len, pseudo_random(len, gen()));
  }
  // From here on the content sits 5 bytes later than in the basis, so a delta stays small only if
  // matches are found at offsets that are not multiples of the block length.
  out.insert(out.size() / 2, "shift");
  return out;
}

std::unique_ptr<File> open_read(const std::string& path) { return PosixFile::open(path, "rb"); }

// Reads all of stream, n bytes at a time, then closes it.
std::string read_in_pieces(File& stream, std::size_t n) {
  std::string out;
  std::string piece;
  while (!(piece = stream.read(n)).empty()) out += piece;
  stream.close();
  return out;
}

// One round trip: basis is the content the receiver already has, target the content to rebuild
// from it, and name labels failures.
struct Pair {
  const char* name;
  std::string basis;
  std::string target;
};

// The lengths 10239, 10240 and 16384 lie where find_blocksize changes its answer (64, 80 and 128),
// so the round trip runs with different block lengths as well as with empty and tiny content.
std::vector<Pair> round_trip_cases() {
  std::string big = pseudo_random(3 * 1024 * 1024 + 123, 7);
  return {
      {"both empty", "", ""},
      {"empty basis", "", pseudo_random(5000, 1)},
      {"empty target", pseudo_random(5000, 2), ""},
      {"one byte", "a", "b"},
      {"10239 bytes", pseudo_random(10239, 3), changed_copy(pseudo_random(10239, 3), 1)},
      {"10240 bytes", pseudo_random(10240, 4), changed_copy(pseudo_random(10240, 4), 2)},
      {"16384 bytes", pseudo_random(16384, 5), changed_copy(pseudo_random(16384, 5), 3)},
      {"3 MiB, 1% of blocks changed", big, changed_copy(big, 4)},
      {"unchanged 200 KiB", pseudo_random(200000, 6), pseudo_random(200000, 6)},
  };
}

// The files basis, target and delta are overwritten by the next round_trip in the same test; until
// then a test can read the delta file to measure it.
class DeltaRoundTrip : public ::testing::Test {
 protected:
  // Signature of basis, delta to target, patch of basis: returns the patched content and
  // checks the block length and delta file along the way.
  std::string round_trip(const Pair& c) {
    write_file(dir / "basis", c.basis);
    write_file(dir / "target", c.target);
    // The block length follows the basis, not the target, because the signature describes the
    // blocks of the basis.
    std::size_t bs = find_blocksize(static_cast<std::int64_t>(c.basis.size()));
    SigFile sig(open_read(dir / "basis"), bs);
    std::string signature = sig.read_all();
    sig.close();
    DeltaFile delta(signature, open_read(dir / "target"));
    write_file(dir / "delta", delta.read_all());
    delta.close();
    PatchedFile patched(open_read(dir / "basis"), open_read(dir / "delta"));
    std::string result = patched.read_all();
    patched.close();
    return result;
  }

  TempDir dir;
};

TEST_F(DeltaRoundTrip, PatchedContentEqualsTarget) {
  for (const Pair& c : round_trip_cases()) {
    std::string result = round_trip(c);
    EXPECT_EQ(result.size(), c.target.size()) << c.name;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on
    // failure; the size check above gives the readable hint.
    EXPECT_TRUE(result == c.target) << c.name;
    std::size_t delta_size = read_file(dir / "delta").size();
    // The pair of two empty strings is left out here and meets the next check instead, where its
    // delta only has to be at least 0 bytes long.
    if (c.basis == c.target && !c.basis.empty()) {
      EXPECT_LT(delta_size, 64u) << c.name << ": an unchanged file needs only copy commands";
    }
    if (c.basis.empty()) {
      EXPECT_GE(delta_size, c.target.size()) << c.name << ": against nothing, all is literal";
    }
  }
}

TEST_F(DeltaRoundTrip, SmallDeltaForSmallChange) {
  // 3 MiB is 768 blocks, so changed_copy overwrites at most 7 of them, 28 KiB, while the limit
  // below is 3145728 / 20 = 157286 bytes.
  std::string basis = pseudo_random(3 * 1024 * 1024, 11);
  Pair c{"3 MiB", basis, changed_copy(basis, 5)};
  ASSERT_TRUE(round_trip(c) == c.target);
  // 1% of the blocks changed: the delta carries a few percent of the file, not all of it.
  EXPECT_LT(read_file(dir / "delta").size(), basis.size() / 20);
}

TEST_F(DeltaRoundTrip, ReadingInPiecesEqualsReadingAtOnce) {
  std::string basis = pseudo_random(20000, 21);
  std::string target = changed_copy(basis, 6);
  write_file(dir / "basis", basis);
  write_file(dir / "target", target);
  std::string signature = SigFile(open_read(dir / "basis"), 64).read_all();
  std::string delta = DeltaFile(signature, open_read(dir / "target")).read_all();
  write_file(dir / "delta", delta);

  // Pieces of 1 byte make the streams carry their state across calls in the middle of headers and
  // commands; pieces of 1 MiB exceed the whole target of 20005 bytes, so one call can take
  // everything.
  for (std::size_t piece : {1, 7, 4096, 1 << 20}) {
    // The block length must be the 64 used for the reference signature above, or the bytes would
    // differ whatever the piece size.
    SigFile sig(open_read(dir / "basis"), 64);
    EXPECT_TRUE(read_in_pieces(sig, piece) == signature) << "signature, pieces of " << piece;
    DeltaFile d(signature, open_read(dir / "target"));
    EXPECT_TRUE(read_in_pieces(d, piece) == delta) << "delta, pieces of " << piece;
    PatchedFile p(open_read(dir / "basis"), open_read(dir / "delta"));
    EXPECT_TRUE(read_in_pieces(p, piece) == target) << "patch, pieces of " << piece;
  }
}

// Passes a stream through and notes when it is closed; movable: it may be read on another
// thread, as a plain file (by default it stands for a connection's stream).
class CloseProbe : public File {
 public:
  // closed is not owned and is written through by close(), so the caller's bool has to outlive the
  // probe.
  CloseProbe(std::unique_ptr<File> file, bool* closed, bool movable = false)
      : file_(std::move(file)), closed_(closed), movable_(movable) {}
  std::size_t read_into(char* buf, std::size_t n) override { return file_->read_into(buf, n); }
  // The flag goes up before the call is passed on, so it reads true even if the inner close
  // throws.
  CloseValue close() override {
    *closed_ = true;
    return file_->close();
  }
  // This answer decides when DeltaFile reads its signature: with false it does so in its
  // constructor, with true at its first read, as the next two tests check.
  bool thread_movable() const override { return movable_; }

 private:
  std::unique_ptr<File> file_;
  bool* closed_;
  bool movable_;
};

TEST_F(DeltaRoundTrip, SignatureStreamIsReadWholeAndClosed) {
  write_file(dir / "basis", pseudo_random(30000, 31));
  write_file(dir / "target", pseudo_random(30000, 31) + "tail");
  std::string signature = SigFile(open_read(dir / "basis"), 128).read_all();
  write_file(dir / "sig", signature);
  bool sig_closed = false;
  DeltaFile from_stream(std::make_unique<CloseProbe>(open_read(dir / "sig"), &sig_closed),
                        open_read(dir / "target"));
  // Nothing has been read from the delta yet, so the constructor alone must have read the
  // signature to its end and closed it.
  EXPECT_TRUE(sig_closed) << "signature stream must be closed at once";
  EXPECT_TRUE(from_stream.read_all() == DeltaFile(signature, open_read(dir / "target")).read_all());
}

// A signature made from a file is read where the delta is: a delta built on one thread and
// read on another gives the same bytes, and it is not touched before that.
TEST_F(DeltaRoundTrip, SignatureFromAFileIsReadWithTheDeltaOnTheThreadThatReadsIt) {
  write_file(dir / "basis", pseudo_random(50000, 41));
  write_file(dir / "target", changed_copy(pseudo_random(50000, 41), 42));
  const std::string expected = DeltaFile(SigFile(open_read(dir / "basis"), 128).read_all(), open_read(dir / "target")).read_all();
  bool sig_closed = false;
  // The probe sits under the SigFile, around the basis, so the flag shows when the signature is
  // really computed and not just when its stream is handed over.
  auto probe = std::make_unique<CloseProbe>(open_read(dir / "basis"), &sig_closed, true);
  DeltaFile delta(std::make_unique<SigFile>(std::move(probe), 128), open_read(dir / "target"));
  EXPECT_FALSE(sig_closed) << "a signature from a file waits for the first read";
  // An assertion that ends the test, since a delta that is not movable must not be read on the
  // thread started below.
  ASSERT_TRUE(delta.thread_movable());
  std::string got;
  // The join comes before got and sig_closed are looked at, so the two threads do not touch them
  // at the same time.
  std::thread([&] { got = delta.read_all(); }).join();
  EXPECT_TRUE(sig_closed);
  EXPECT_TRUE(got == expected);
}

// A signature that cannot be read fails the delta's read with the reason, and the read after
// that fails too (it does not run a delta job that was never made).
TEST_F(DeltaRoundTrip, UnreadableSignatureFailsEveryReadOfTheDelta) {
  class FailingFile : public File {
   public:
    std::size_t read_into(char*, std::size_t) override { throw utils::OSError(EIO, "basis"); }
    CloseValue close() override { return {}; }
    // Saying true puts the signature's reading off to the first read; otherwise the constructor
    // would already throw, outside the EXPECT_THROW below.
    bool thread_movable() const override { return true; }
  };
  write_file(dir / "target", "new content");
  DeltaFile delta(std::make_unique<SigFile>(std::make_unique<FailingFile>(), 64), open_read(dir / "target"));
  char buf[64];
  EXPECT_THROW(delta.read_into(buf, sizeof buf), utils::OSError);
  // A different type from the first read: the cause is reported once as the OSError, and later
  // reads report that there is no usable delta job.
  EXPECT_THROW(delta.read_into(buf, sizeof buf), librsyncError);
  EXPECT_NO_THROW(delta.close());
}

TEST(FindBlocksize, GrowsWithSquareRootOfLength) {
  // Even powers of two give their exact root: 2^20 gives 1024 and 2^30 gives 32768, and the extra
  // 5 on 2^40 still gives 2^20. The pairs 10239 and 10240, 16383 and 16384 stand on both sides of
  // a step.
  const std::pair<std::int64_t, std::size_t> cases[] = {
      {0, 64},          {1, 64},          {10239, 64},         {10240, 80},
      {16383, 112},     {16384, 128},     {1 << 20, 1024},     {std::int64_t{1} << 30, 32768},
      {(std::int64_t{1} << 40) + 5, 1048576},
  };
  for (auto [length, expected] : cases) EXPECT_EQ(find_blocksize(length), expected) << length;
}

// Close values travel through the streams: a hashing reader as input hands its report to
// whoever closes the stream, whether the input ended (kept value) or not (closed now).
TEST(DeltaCloseValue, InputCloseValueIsReturned) {
  TempDir dir;
  std::string basis = pseudo_random(40000, 41);
  std::string target = changed_copy(basis, 7);
  write_file(dir / "basis", basis);
  write_file(dir / "target", target);
  std::string signature = SigFile(open_read(dir / "basis")).read_all();

  DeltaFile delta(signature, std::make_unique<FileWrapper>(open_read(dir / "target")));
  std::string delta_bytes = delta.read_all();
  CloseValue value = delta.close();
  // An assertion, because the report is dereferenced next.
  ASSERT_NE(value.report(), nullptr);
  auto expected = open_read(dir / "target");
  EXPECT_EQ(value.report()->sha1_digest, compute_sha1_fp(*expected));
  EXPECT_EQ(delta.close(), value) << "closing again keeps the value";

  write_file(dir / "delta", delta_bytes);
  auto basis_wrapper = std::make_unique<FileWrapper>(open_read(dir / "basis"));
  // Kept for the read after close() at the end; it stays usable only while patched still holds the
  // wrapper.
  File* basis_raw = basis_wrapper.get();
  PatchedFile patched(std::move(basis_wrapper),
                      std::make_unique<FileWrapper>(open_read(dir / "delta")));
  std::string head = patched.read(10);  // stop early: the delta is closed by close()
  EXPECT_EQ(head, target.substr(0, 10));
  CloseValue patch_value = patched.close();
  ASSERT_NE(patch_value.report(), nullptr);
  // Only the length of the hexadecimal SHA-1 is checked: the delta was not read to its end, so its
  // digest need not be that of the whole file.
  EXPECT_EQ(patch_value.report()->sha1_digest.size(), 40u);
  EXPECT_THROW(basis_raw->read(1), InternalError) << "the basis is closed with the stream";
}

// A truncated or corrupt delta or signature must end in librsyncError, never in a crash,
// a hang or output that is silently wrong.
TEST(DeltaCorruption, BadInputIsLibrsyncError) {
  TempDir dir;
  std::string basis = pseudo_random(100000, 51);
  std::string target = changed_copy(basis, 8);
  write_file(dir / "basis", basis);
  write_file(dir / "target", target);
  std::string signature = SigFile(open_read(dir / "basis"), 256).read_all();
  std::string delta = DeltaFile(signature, open_read(dir / "target")).read_all();
  // Makes sure that the cuts of up to 50 bytes below really shorten the delta; substr on a shorter
  // one would return it whole, and the patch would rightly succeed.
  ASSERT_GT(delta.size(), 100u);

  // Works on a copy, so damage does not add up between cases. XOR with a non-zero value changes
  // the byte whatever it was.
  auto flipped = [&](std::size_t pos) {
    std::string d = delta;
    d[pos] = static_cast<char>(d[pos] ^ 0x5a);
    return d;
  };
  struct Case {
    std::string name;
    std::string delta;
  };
  // Cases that keep the first 4 bytes, the delta's magic number, get past the header, so there it
  // is the commands that must be refused.
  std::vector<Case> cases = {
      {"empty", ""},
      {"garbage", pseudo_random(5000, 52)},
      {"magic then garbage", delta.substr(0, 4) + std::string(300, '\xff')},
      {"magic byte 0 flipped", flipped(0)},
      {"magic byte 3 flipped", flipped(3)},
      {"first command flipped to a reserved one", delta.substr(0, 4) + std::string(1, '\x55')},
  };
  // 1 and 3 cut inside the magic number, 4 directly after it, and the larger values somewhere in
  // the commands.
  for (std::size_t cut : {1, 3, 4, 5, 9, 50}) {
    cases.push_back({"truncated to " + std::to_string(cut), delta.substr(0, cut)});
  }
  cases.push_back({"truncated by half", delta.substr(0, delta.size() / 2)});
  // The last byte is the end command. Without it all content may already have been rebuilt, yet
  // the patch must still fail rather than take the end of input for the end of the delta.
  cases.push_back({"last byte missing", delta.substr(0, delta.size() - 1)});

  for (const Case& c : cases) {
    write_file(dir / "delta", c.delta);
    PatchedFile patched(open_read(dir / "basis"), open_read(dir / "delta"));
    // Only librsyncError is caught, so an exception of another type also fails the test.
    try {
      std::string out = patched.read_all();
      ADD_FAILURE() << c.name << ": gave " << out.size() << " bytes instead of an error";
    } catch (const librsyncError& e) {
      EXPECT_NE(std::string(e.what()).find("patch"), std::string::npos) << c.name << ": " << e.what();
    }
  }

  // A delta applied to a basis too short for its copy commands.
  write_file(dir / "delta", delta);
  write_file(dir / "short", basis.substr(0, 1000));
  PatchedFile wrong_basis(open_read(dir / "short"), open_read(dir / "delta"));
  EXPECT_THROW(wrong_basis.read_all(), librsyncError);

  // Signatures cut short or replaced.
  for (const std::string& bad : {signature.substr(0, signature.size() / 2),
                                 signature.substr(0, 10), pseudo_random(400, 53)}) {
    // A signature given as a string is loaded by the constructor, so the error is expected there
    // and not at the first read.
    EXPECT_THROW(DeltaFile(bad, open_read(dir / "target")), librsyncError) << bad.size();
  }
}

TEST(PatchedFileBasis, MustBeSeekableRealFile) {
  TempDir dir;
  // The delta's content does not matter, as the constructor is expected to refuse the basis before
  // anything is read.
  write_file(dir / "delta", "");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto check = [&](std::unique_ptr<File> basis, const char* what) {
    try {
      PatchedFile patched(std::move(basis), open_read(dir / "delta"));
      ADD_FAILURE() << what << " accepted as basis";
    } catch (const ValueTypeError& e) {
      EXPECT_STREQ(e.what(), "basis_file must be a (true) file") << what;
    }
  };
  // A pipe has a descriptor but cannot seek, while the SigFile below has no descriptor at all.
  // Copy commands may name any offset in the basis, so both are refused with the same message.
  check(std::make_unique<PosixFile>(fds[0], "pipe"), "a pipe");
  write_file(dir / "basis", "content");
  check(std::make_unique<SigFile>(open_read(dir / "basis")), "a stream without descriptor");
}

// Runs one of librsync's whole-file operations (independent of our streaming binding) on
// files named by path.
template <typename Op>
void whole_file(Op op, const std::string& in, const std::string& out) {
  FILE* fin = std::fopen(in.c_str(), "rb");
  FILE* fout = std::fopen(out.c_str(), "wb");
  // A failed ASSERT returns from this helper only; the calling test goes on and then fails on the
  // content it compares.
  ASSERT_TRUE(fin && fout) << in << " -> " << out;
  rs_result result = op(fin, fout);
  // Both files are closed before the result is checked, so the output is flushed for the reader
  // that follows and nothing stays open if the check returns early.
  std::fclose(fin);
  std::fclose(fout);
  ASSERT_EQ(result, RS_DONE) << rs_strerror(result);
}

// Stored deltas are librsync's standard format: librsync's own whole-file functions apply
// ours, and our patch applies theirs.
TEST(DeltaFormat, InterchangeableWithLibrsyncWholeFileApi) {
  TempDir dir;
  std::string basis = pseudo_random(500000, 61);
  std::string target = changed_copy(basis, 9);
  write_file(dir / "basis", basis);
  write_file(dir / "target", target);

  std::string signature = SigFile(open_read(dir / "basis"), find_blocksize(500000)).read_all();
  write_file(dir / "delta", DeltaFile(signature, open_read(dir / "target")).read_all());
  FILE* basis_file = std::fopen((dir / "basis").c_str(), "rb");
  ASSERT_TRUE(basis_file);
  whole_file([&](FILE* delta, FILE* out) { return rs_patch_file(basis_file, delta, out, nullptr); },
             dir / "delta", dir / "by-librsync");
  std::fclose(basis_file);
  EXPECT_TRUE(read_file(dir / "by-librsync") == target);

  whole_file([](FILE* in, FILE* out) {
    // 2048 is a block length of its own choice. The signature's header carries it, so the delta
    // steps further down are not told about it.
    return rs_sig_file(in, out, 2048, 0, RS_BLAKE2_SIG_MAGIC, nullptr);
  }, dir / "basis", dir / "whole.sig");
  FILE* sig_file = std::fopen((dir / "whole.sig").c_str(), "rb");
  ASSERT_TRUE(sig_file);
  rs_signature_t* sumset = nullptr;
  ASSERT_EQ(rs_loadsig_file(sig_file, &sumset, nullptr), RS_DONE);
  std::fclose(sig_file);
  // Has to come after loading and before rs_delta_file, which finds matching blocks through this
  // table.
  ASSERT_EQ(rs_build_hash_table(sumset), RS_DONE);
  whole_file([&](FILE* in, FILE* out) { return rs_delta_file(sumset, in, out, nullptr); },
             dir / "target", dir / "whole.delta");
  rs_free_sumset(sumset);
  PatchedFile patched(open_read(dir / "basis"), open_read(dir / "whole.delta"));
  EXPECT_TRUE(patched.read_all() == target);
  // The mixed case: our delta made from their signature, which also shows that DeltaFile accepts a
  // signature it did not produce.
  DeltaFile ours_from_their_sig(read_file(dir / "whole.sig"), open_read(dir / "target"));
  write_file(dir / "delta2", ours_from_their_sig.read_all());
  PatchedFile patched2(open_read(dir / "basis"), open_read(dir / "delta2"));
  EXPECT_TRUE(patched2.read_all() == target);
}

// ---- deltas of path records ----

// A stream over a string that records whether it was closed.
class TrackedFile : public File {
 public:
  explicit TrackedFile(std::string data) : data_(std::move(data)) {}
  std::size_t read_into(char* buf, std::size_t n) override {
    // At the end of the data take is 0, which readers understand as the end of the stream.
    std::size_t take = std::min(n, data_.size() - pos_);
    data_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  // Leaves the data and the position alone, so remaining() still tells after closing how much was
  // left unread.
  CloseValue close() override {
    closed = true;
    return {};
  }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool closed = false;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A connection to some other engine process; nothing may actually be sent over it.
class FarConnection : public Connection {
 public:
  Item reval(const std::string& name, std::vector<Item>) override {
    throw InternalError("nothing may be sent over this connection: " + name);
  }
};

class RecordDeltas : public ::testing::Test {
 protected:
  // A null connection stands for a local path. Each call makes a new record, so what one record
  // has learned about a file is not shared with the next.
  RPath rp(const std::string& name) const { return RPath(nullptr, dir / name); }
  // The directory's entries, sorted: shows leftover temporary files.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // A directory iterator gives entries in no fixed order, and the tests compare the list as a
    // whole.
    std::sort(names.begin(), names.end());
    return names;
  }
  void remove_all_entries() const {
    // entries() has finished its walk and returns a list of names, so files are not removed while
    // the directory is being iterated.
    for (const auto& name : entries()) std::filesystem::remove(dir / name);
  }

  testing::ScopedGlobals saved_globals;
  TempDir dir;
};

TEST_F(RecordDeltas, ReverseIncrementRebuildsThePreviousVersion) {
  const std::string big = pseudo_random(300000, 11);
  struct Case {
    const char* name;
    std::string previous;
    std::string current;
  };
  const std::vector<Case> cases = {
      {"small change", big, changed_copy(big, 12)},
      {"file emptied since", pseudo_random(5000, 13), ""},
      {"file was empty", "", pseudo_random(20000, 14)},
  };
  for (Compression compression : {Compression::none, Compression::gzip}) {
    const bool compress = compression == Compression::gzip;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (compress ? ", compressed" : ""));
      write_file(dir / "mirror", c.previous);
      write_file(dir / "new", c.current);
      RPath mirror = rp("mirror");
      RPath new_mirror = rp("new");
      RPath inc = rp("inc");
      // The direction is reversed: the new content is the basis and the previous content the
      // target, so patching the new file with inc leads back in time.
      write_delta(new_mirror, mirror, inc, compression);
      ASSERT_TRUE(inc.isreg());
      const std::string inc_bytes = read_file(dir / "inc");
      // Compressed increments begin with the two magic bytes of gzip, plain ones must not.
      EXPECT_EQ(inc_bytes.substr(0, 2) == "\x1f\x8b", compress);
      // c refers into cases, so comparing addresses picks out the small change. Its 300000 bytes
      // are 74 blocks, of which one is overwritten, well under the limit of 30000 bytes.
      if (&c == &cases[0] && !compress) {
        EXPECT_LT(inc_bytes.size(), big.size() / 10);
      }

      // Into an output record: the new mirror stays as it is.
      RPath out = rp("restored");
      // This has to run before the patch in place, which replaces the content that inc is based
      // on. The close value is none because a delta read from a plain file brings no hash report.
      EXPECT_TRUE(patch_local(new_mirror, inc, &out, compression).is_none());
      EXPECT_TRUE(read_file(dir / "restored") == c.previous);
      EXPECT_EQ(out.getsize(), static_cast<std::int64_t>(c.previous.size()));
      EXPECT_TRUE(read_file(dir / "new") == c.current);

      // In place: the new mirror becomes the previous version.
      EXPECT_TRUE(patch_local(new_mirror, inc, nullptr, compression).is_none());
      EXPECT_TRUE(read_file(dir / "new") == c.previous);
      EXPECT_EQ(new_mirror.getsize(), static_cast<std::int64_t>(c.previous.size()));
      // Exactly the four known names: neither way of patching may leave a temporary file behind.
      EXPECT_EQ(entries(), (std::vector<std::string>{"inc", "mirror", "new", "restored"}));
      remove_all_entries();
    }
  }
}

TEST_F(RecordDeltas, DeltaFromAnAttachedSignatureCarriesTheNewContentsHash) {
  const std::string basis = pseudo_random(150000, 21);
  const std::string target = changed_copy(basis, 22);
  write_file(dir / "basis", basis);
  write_file(dir / "new", target);
  const std::string target_sha1 = compute_sha1_fp(*open_read(dir / "new"));
  RPath new_rp = rp("new");

  // The way a backup moves a changed file: the signature travels attached to a record, the
  // delta comes back attached to another one and is patched next to the basis.
  auto delta_record = [&] {
    // Both records are built anew on each call, because an attached stream can be read only once
    // and the test patches twice.
    RORPath sig_record(Index{"f"});
    sig_record.setfile(get_signature(rp("basis")));
    RORPath delta(Index{"f"});
    delta.setfile(get_delta_sigrp_hash(sig_record, new_rp));
    return delta;
  };
  RPath basis_rp = rp("basis");
  RPath out = rp("out");
  RORPath delta = delta_record();
  CloseValue value = patch_local(basis_rp, delta, &out);
  ASSERT_NE(value.report(), nullptr);
  // The hash was taken from the new file while the delta was being made and reaches the patching
  // side as the delta's close value.
  EXPECT_EQ(value.report()->sha1_digest, target_sha1);
  EXPECT_TRUE(read_file(dir / "out") == target);
  EXPECT_TRUE(read_file(dir / "basis") == basis);

  RORPath delta2 = delta_record();
  value = patch_local(basis_rp, delta2);
  ASSERT_NE(value.report(), nullptr);
  EXPECT_EQ(value.report()->sha1_digest, target_sha1);
  EXPECT_TRUE(read_file(dir / "basis") == target);
  EXPECT_EQ(entries(), (std::vector<std::string>{"basis", "new", "out"}));
}

TEST_F(RecordDeltas, UnopenableNewFileDrainsAndClosesTheSignatureFirst) {
  auto signature = std::make_unique<TrackedFile>(pseudo_random(300000, 31));
  // Looked at after the exception; sig_record, which took the stream over, is declared outside the
  // try block and so is still there.
  TrackedFile* raw = signature.get();
  RORPath sig_record(Index{"gone"});
  sig_record.setfile(std::move(signature));
  try {
    get_delta_sigrp_hash(sig_record, rp("gone"));
    ADD_FAILURE() << "a missing file gave a delta";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_TRUE(raw->closed);
  // Closing alone is not enough: all 300000 bytes must have been read before the error leaves the
  // function.
  EXPECT_EQ(raw->remaining(), 0u);
}

TEST_F(RecordDeltas, CorruptDeltaLeavesTheBasisUntouched) {
  const std::string basis = pseudo_random(100000, 41);
  write_file(dir / "basis", basis);
  write_file(dir / "new", changed_copy(basis, 42));
  RPath good = rp("good");
  write_delta(rp("basis"), rp("new"), good);
  const std::string delta = read_file(dir / "good");
  // Both files are removed so that the listing at the end of each case can expect just basis and
  // delta.
  std::filesystem::remove(dir / "good");
  std::filesystem::remove(dir / "new");

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"garbage", pseudo_random(5000, 43)},
      {"truncated by half", delta.substr(0, delta.size() / 2)},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    write_file(dir / "delta", bad);
    RPath basis_rp = rp("basis");
    RPath delta_rp = rp("delta");
    EXPECT_THROW(patch_local(basis_rp, delta_rp), librsyncError);
    RPath out = rp("out");
    EXPECT_THROW(patch_local(basis_rp, delta_rp, &out), librsyncError);
    // The failed patch must not leave a partial file under the output name.
    EXPECT_FALSE(out.lstat());
    EXPECT_TRUE(read_file(dir / "basis") == basis);
    EXPECT_EQ(entries(), (std::vector<std::string>{"basis", "delta"}));
  }
}

TEST_F(RecordDeltas, PatchingRunsWhereTheBasisIs) {
  FarConnection far;
  AttributeDict reg;
  // The attributes are supplied by hand, so the record counts as a regular file without a question
  // to the connection, which would throw.
  reg.type = FileType::reg;
  RPath basis(&far, "/somewhere/basis", {}, reg);
  write_file(dir / "delta", "");
  RPath delta = rp("delta");
  try {
    patch_local(basis, delta);
    ADD_FAILURE() << "patched a remote basis";
  } catch (const InternalError& e) {
    // The text matters, because FarConnection throws InternalError too: another message would mean
    // that something was sent over the connection before the check.
    EXPECT_STREQ(e.what(), "This function must run locally and not over 'Connection'.");
  }
}

}  // namespace
}  // namespace vantrel::engine
