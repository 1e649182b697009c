/*
 * Runs real librsync jobs through the binding, feeding each job's output to the next: a signature
 * of the basis goes into the delta job, and the delta into the patch job, which must rebuild the
 * target. Further tests cover a one-byte output window, signatures that do not load and a basis
 * without a descriptor. The data comes from seeded generators, so a failure repeats with the same
 * bytes.
 */
#include "engine/files/librsync.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/core/errors.h"
#include "engine/core/file.h"
#include "process.h"

namespace vantrel::engine::librsync {
namespace {

using vantrel::testing::TempDir;
using vantrel::testing::write_file;

std::string pseudo_random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Runs a job over all of input in one go.
std::string run_job(Job& job, std::string_view input) {
  Job::Output out = job.cycle(input, true);
  std::string result = std::move(out.output);
  // A cycle may return before the job is done, so only the input it did not take is offered again,
  // still marked as ended.
  while (!out.finished) {
    input.remove_prefix(out.consumed);
    out = job.cycle(input, true);
    result += out.output;
  }
  return result;
}

TEST(LibrsyncJob, SignatureDeltaPatchRoundTrip) {
  TempDir dir;
  std::string basis = pseudo_random(50000, 1);
  // The 13 inserted bytes push the rest of the basis off the 512-byte grid, so the delta job has
  // to find blocks at unaligned offsets.
  std::string target = basis.substr(0, 20000) + "inserted text" + basis.substr(20000);
  write_file(dir / "basis", basis);

  Job sigmaker = new_sigmaker(512);
  std::string signature = run_job(sigmaker, basis);
  // BLAKE2 signature magic, then block length 512 and strong sum length 32, big-endian.
  EXPECT_EQ(signature.substr(0, 12), std::string("rs\x01\x37\0\0\x02\0\0\0\0\x20", 12));

  Job deltamaker = new_deltamaker(signature);
  std::string delta = run_job(deltamaker, target);
  EXPECT_EQ(delta.substr(0, 4), "rs\x02\x36");
  // Only the block cut by the insertion (bytes 19968 to 20479) must travel as literal data, about
  // 512 + 13 = 525 bytes; random data would not shrink below the limit any other way.
  EXPECT_LT(delta.size(), 2000u) << "the delta should mostly copy from the basis";

  // Declared before patcher so that it outlives the job, which keeps only the descriptor number.
  auto basis_file = PosixFile::open(dir / "basis", "rb");
  Job patcher = new_patchmaker(*basis_file);
  EXPECT_EQ(run_job(patcher, delta), target);
  EXPECT_TRUE(patcher.finished());
}

TEST(LibrsyncJob, WindowedCycleHandsOutOutputInPieces) {
  std::string basis = pseudo_random(3000, 2);
  Job whole = new_sigmaker(64);
  std::string expected = run_job(whole, basis);

  Job job = new_sigmaker(64);
  std::string got;
  std::string_view input = basis;
  char byte;
  // The bound turns a job that stops making progress into a failed comparison instead of a hang.
  // 3000 bytes in 64-byte blocks make 47 blocks, so the signature is 12 + 47 * 36 = 1704 bytes,
  // far fewer than the rounds allowed.
  for (int guard = 0; guard < 1000000; ++guard) {
    CycleResult step = job.cycle(input, true, &byte, 1);
    input.remove_prefix(step.consumed);
    got.append(&byte, step.produced);
    if (step.finished) break;
  }
  EXPECT_EQ(got, expected);
  CycleResult after = job.cycle({}, true, &byte, 1);
  EXPECT_TRUE(after.finished);
  EXPECT_EQ(after.produced, 0u);
}

TEST(LibrsyncJob, BadSignatureIsLibrsyncError) {
  const std::string cases[] = {
      "",                                      // nothing at all
      "rs\x01",                                // cut inside the magic
      "garbage, not a signature at all....",   // wrong magic
      std::string("rs\x01\x37\0\0", 6),        // cut inside the header
  };
  for (const std::string& signature : cases) {
    try {
      new_deltamaker(signature);
      ADD_FAILURE() << "accepted signature of " << signature.size() << " bytes";
    } catch (const librsyncError& e) {
      // The signature is loaded inside new_deltamaker, so the error comes before there is a job to
      // cycle and names the loading step, not the delta.
      EXPECT_NE(std::string(e.what()).find("signature loading"), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), "librsyncError");
    }
  }
}

TEST(LibrsyncJob, PatchBasisMustHaveDescriptor) {
  class NoDescriptor : public File {
   public:
    std::size_t read_into(char*, std::size_t) override { return 0; }
    CloseValue close() override { return {}; }
  } basis;
  try {
    new_patchmaker(basis);
    FAIL() << "accepted a basis without descriptor";
  } catch (const ValueTypeError& e) {
    EXPECT_STREQ(e.what(), "basis_file must be a (true) file");
  }
}

}  // namespace
}  // namespace vantrel::engine::librsync
