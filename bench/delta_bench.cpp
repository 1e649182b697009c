// Signature, delta, patch and SHA-1 through the engine's streams, against the same work done
// by calling librsync and libcrypto directly in a tight loop over the same files.
//
// Test files live in a fresh folder under $TMPDIR (or /tmp) and are removed at exit: for each
// size a basis and a new version with 1 % of its 4 KiB blocks replaced, and the signature
// and delta between them. Sizes: 1 MiB and 100 MiB; 1 GiB too with --large.
//
// After the runs a summary gives each stream's overhead over the direct loop, from the CPU
// time of the fastest repetition of each.
// Our headers first: librsync.h defines RS_DEFAULT_BLOCK_LEN as a macro.
#include "engine/files/delta.h"
#include "engine/core/file.h"
#include "engine/files/hash.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <librsync.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vantrel::engine;

// A multiple of 8, so files_for can fill one block with whole 64-bit words: 4096 / 8 = 512 words.
constexpr std::size_t CHANGE_BLOCK = 4096;
// Both buffer sizes follow the engine's own job block size, so a change there also changes the
// direct loop.
constexpr std::size_t IN_CHUNK = librsync::RSM_JOB_BLOCKSIZE;
constexpr std::size_t OUT_CHUNK = librsync::RSM_JOB_BLOCKSIZE;

// ---- test files ----

struct Files {
  std::string basis, target, signature, delta;
  // Signature block length, used by both signature runs so that they cut the basis into the same
  // blocks.
  std::size_t blocksize = 0;
};

// The first call creates the folder and later calls return the same name, so the test files and
// the removal in main agree on it. An empty TMPDIR counts as unset. mkdtemp overwrites the X
// characters in place, which is why the pattern is a mutable string.
std::string bench_dir() {
  static std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }();
  return dir;
}

// write may take fewer bytes than asked, so the loop moves on by what was taken until nothing is
// left.
void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    data += put;
    n -= static_cast<std::size_t>(put);
  }
}

// Reading the stream is what produces the signature or delta; an empty block marks its end. The
// output is closed before returning, so the caller can open the finished file at once.
void copy_stream(File& in, const std::string& path) {
  auto out = PosixFile::open(path, "wb");
  std::string block;
  while (!(block = in.read(FILE_BLOCKSIZE)).empty()) out->write(block);
  out->close();
  in.close();
}

// Makes (once per size) the basis, the new version, the signature and the delta.
const Files& files_for(std::size_t size) {
  // Inserting into a std::map leaves references to its other elements valid, so a result handed
  // out for one size survives the making of the next.
  static std::map<std::size_t, Files> made;
  auto found = made.find(size);
  if (found != made.end()) return found->second;
  Files f;
  std::string prefix = bench_dir() + "/" + std::to_string(size);
  f.basis = prefix + ".basis";
  f.target = prefix + ".new";
  f.signature = prefix + ".sig";
  f.delta = prefix + ".delta";
  f.blocksize = find_blocksize(static_cast<std::int64_t>(size));
  // Seeding with the size gives the same bytes on every run, so figures from different runs
  // compare equal work.
  std::mt19937_64 gen(size);
  int b = ::open(f.basis.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int t = ::open(f.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::uint64_t> block(CHANGE_BLOCK / 8);
  for (std::size_t done = 0; done < size; done += CHANGE_BLOCK) {
    std::size_t n = std::min(CHANGE_BLOCK, size - done);
    for (auto& w : block) w = gen();
    write_all(b, reinterpret_cast<const char*>(block.data()), n);
    // Hits about one block in 100: 1 MiB has 256 blocks, so two or three are expected to differ.
    // The basis already has its copy of the block, so refilling the buffer changes only the new
    // version.
    if (gen() % 100 == 0) {
      for (auto& w : block) w = gen();
    }
    write_all(t, reinterpret_cast<const char*>(block.data()), n);
  }
  ::close(b);
  ::close(t);
  // The order matters: the delta below reads the signature file, which must be complete by then.
  SigFile sig(PosixFile::open(f.basis, "rb"), f.blocksize);
  copy_stream(sig, f.signature);
  DeltaFile delta(std::unique_ptr<File>(PosixFile::open(f.signature, "rb")),
                  PosixFile::open(f.target, "rb"));
  copy_stream(delta, f.delta);
  return made.emplace(size, f).first->second;
}

std::string slurp(const std::string& path) { return PosixFile::open(path, "rb")->read_all(); }

// ---- through the streams ----

// Reads a stream to its end in FILE_BLOCKSIZE blocks, as the engine's consumers do.
std::size_t drain(File& stream) {
  // Allocated once and shared by all calls, which keeps the allocation out of nearly every
  // measured iteration. Calls must not overlap, since each overwrites the contents.
  static std::unique_ptr<char[]> buf(new char[FILE_BLOCKSIZE]);
  std::size_t total = 0;
  for (std::size_t got; (got = stream.read_into(buf.get(), FILE_BLOCKSIZE)) > 0;) total += got;
  stream.close();
  return total;
}

void signature_stream(const Files& f) {
  SigFile sig(PosixFile::open(f.basis, "rb"), f.blocksize);
  benchmark::DoNotOptimize(drain(sig));
}

void delta_stream(const Files& f) {
  DeltaFile delta(std::unique_ptr<File>(PosixFile::open(f.signature, "rb")),
                  PosixFile::open(f.target, "rb"));
  benchmark::DoNotOptimize(drain(delta));
}

void patch_stream(const Files& f) {
  PatchedFile patched(PosixFile::open(f.basis, "rb"), PosixFile::open(f.delta, "rb"));
  benchmark::DoNotOptimize(drain(patched));
}

void sha1_stream(const Files& f) {
  FileWrapper wrapper(PosixFile::open(f.target, "rb"));
  drain(wrapper);
}

// ---- direct ----

// Runs job over the file at path read in IN_CHUNK pieces, discarding the output.
std::size_t run_direct(rs_job_t* job, const std::string& path) {
  // Like drain's buffer, these two are reused between calls. The job is freed here after RS_DONE,
  // so callers must not touch it again.
  static std::unique_ptr<char[]> in(new char[IN_CHUNK]);
  static std::unique_ptr<char[]> out(new char[OUT_CHUNK]);
  int fd = ::open(path.c_str(), O_RDONLY);
  rs_buffers_t buf{};
  std::size_t produced = 0;
  std::size_t have = 0;
  bool eof = false;
  for (;;) {
    // New input is read only when librsync has used up the last piece. Otherwise next_in already
    // points at the unused rest and have holds its length, so both must stay as they are.
    if (!eof && have == 0) {
      ssize_t got = ::read(fd, in.get(), IN_CHUNK);
      if (got <= 0) eof = true;
      have = got > 0 ? static_cast<std::size_t>(got) : 0;
      buf.next_in = in.get();
    }
    buf.avail_in = have;
    // The end is known only after a read that brings nothing, so the job gets at least one call
    // with no input and eof_in set, in which it can finish its output.
    buf.eof_in = eof;
    // The output buffer is offered afresh each time because its contents are dropped; only the
    // number of bytes filled is added to produced.
    buf.next_out = out.get();
    buf.avail_out = OUT_CHUNK;
    rs_result rc = rs_job_iter(job, &buf);
    have = buf.avail_in;
    produced += OUT_CHUNK - buf.avail_out;
    if (rc == RS_DONE) break;
    // RS_BLOCKED only means that the job wants more input or more output space, so the loop goes
    // on.
    if (rc != RS_BLOCKED) throw std::runtime_error(rs_strerror(rc));
  }
  ::close(fd);
  rs_job_free(job);
  return produced;
}

void signature_direct(const Files& f) {
  // A strong sum length of 0 asks librsync for the full, untruncated sum.
  benchmark::DoNotOptimize(run_direct(rs_sig_begin(f.blocksize, 0, RS_BLAKE2_SIG_MAGIC), f.basis));
}

// Loading the signature is part of the measured work, as delta_stream also starts from the
// signature file each time.
void delta_direct(const Files& f) {
  std::string sigbytes = slurp(f.signature);
  rs_signature_t* sig = nullptr;
  rs_job_t* load = rs_loadsig_begin(&sig);
  rs_buffers_t buf{};
  buf.next_in = sigbytes.data();
  buf.avail_in = sigbytes.size();
  buf.eof_in = 1;
  // The whole signature is in memory and eof_in is set, so a single call must finish the load;
  // anything but RS_DONE is an error.
  if (rs_job_iter(load, &buf) != RS_DONE) throw std::runtime_error("loadsig");
  rs_job_free(load);
  // Must come after the load and before rs_delta_begin, which looks up blocks through this table.
  rs_build_hash_table(sig);
  benchmark::DoNotOptimize(run_direct(rs_delta_begin(sig), f.target));
  // The delta job refers to the signature while it runs, so it is released only after run_direct
  // has returned.
  rs_free_sumset(sig);
}

// librsync calls this for each piece of the basis that the delta copies. opaque is the address of
// patch_direct's descriptor, and pread takes the position directly, so no seek is needed. A short
// read is reported through len.
rs_result pread_cb(void* opaque, rs_long_t pos, size_t* len, void** buf) {
  ssize_t got = ::pread(*static_cast<int*>(opaque), *buf, *len, pos);
  if (got <= 0) return RS_INPUT_ENDED;
  *len = static_cast<std::size_t>(got);
  return RS_DONE;
}

void patch_direct(const Files& f) {
  int basis = ::open(f.basis.c_str(), O_RDONLY);
  benchmark::DoNotOptimize(run_direct(rs_patch_begin(pread_cb, &basis), f.delta));
  ::close(basis);
}

// Reads in the same block size as drain, so both sides hash pieces of equal size.
void sha1_direct(const Files& f) {
  static std::unique_ptr<char[]> buf(new char[FILE_BLOCKSIZE]);
  int fd = ::open(f.target.c_str(), O_RDONLY);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (ssize_t got; (got = ::read(fd, buf.get(), FILE_BLOCKSIZE)) > 0;) {
    EVP_DigestUpdate(ctx, buf.get(), static_cast<std::size_t>(got));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  benchmark::DoNotOptimize(md);
}

// ---- registration and summary ----

struct Op {
  // First part of the registered benchmark names; Finalize finds the results again by it.
  const char* name;
  void (*stream)(const Files&);
  void (*direct)(const Files&);
  double goal_percent;
};

const Op OPS[] = {
    {"signature", signature_stream, signature_direct, 10},
    {"delta", delta_stream, delta_direct, 10},
    {"patch", patch_stream, patch_direct, 10},
    {"sha1", sha1_stream, sha1_direct, 5},
};

// Shifts drop any fraction: 100 << 20 gives "100MiB", and 1 << 30 gives "1GiB".
std::string size_name(std::size_t size) {
  if (size >= (1u << 30)) return std::to_string(size >> 30) + "GiB";
  return std::to_string(size >> 20) + "MiB";
}

// Prints the usual table, and at the end each stream's overhead over the direct loop.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // The library also reports other aggregates, such as mean and median; only the "min"
      // statistic registered in main is kept.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min" && !run.error_occurred) {
        best_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nOverhead of the engine's streams over direct calls (CPU time of the fastest\n"
                "repetition, which other load on the machine disturbs least):\n");
    for (const Op& op : OPS) {
      for (const auto& [name, t] : best_) {
        std::string prefix = std::string(op.name) + "/stream/";
        // rfind with position 0 tests whether the name starts with the prefix.
        if (name.rfind(prefix, 0) != 0) continue;
        std::string size = name.substr(prefix.size());
        auto direct = best_.find(std::string(op.name) + "/direct/" + size);
        // A benchmark filter may have left out the direct half; without it there is nothing to
        // compare.
        if (direct == best_.end()) continue;
        // With 12 ms for the stream and 10 ms direct this gives +20.0 %, which is marked MISSED
        // for every operation.
        double percent = (t / direct->second - 1.0) * 100.0;
        std::printf("  %-10s %-7s %+6.1f %%  (goal: at most %.0f %%)%s\n", op.name, size.c_str(),
                    percent, op.goal_percent, percent > op.goal_percent ? "  MISSED" : "");
      }
    }
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  bool large = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // Taken out here so that the benchmark library sees only its own arguments.
    if (std::string(argv[i]) == "--large") {
      large = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  std::vector<std::size_t> sizes = {1u << 20, 100u << 20};
  if (large) sizes.push_back(std::size_t{1} << 30);
  for (std::size_t size : sizes) {
    for (const Op& op : OPS) {
      for (bool stream : {true, false}) {
        std::string name = std::string(op.name) + (stream ? "/stream/" : "/direct/") + size_name(size);
        auto fn = stream ? op.stream : op.direct;
        // fn and size are captured by value because the lambda runs later, when these loops have
        // ended.
        benchmark::RegisterBenchmark(name.c_str(), [fn, size](benchmark::State& state) {
          // Called before the timed loop, so making the files does not count.
          const Files& f = files_for(size);
          for (auto _ : state) fn(f);
          state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
        })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(3)
            ->ComputeStatistics("min",
                                [](const std::vector<double>& v) {
                                  return *std::min_element(v.begin(), v.end());
                                })
            ->DisplayAggregatesOnly(true)
            ->UseRealTime();
      }
    }
  }

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(bench_dir());
  return 0;
}
