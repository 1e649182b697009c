// Reading the attributes of a 100,000-file tree through RPath (one lstat per file, owner
// names from the cache, the record built with its index and path) against a plain lstat loop
// over the same prepared paths.
//
// The tree (100 directories of 1,000 empty files) lives in a fresh folder under $TMPDIR (or
// /tmp) and is removed at exit. After the runs a summary gives RPath's overhead over the
// plain loop, from the fastest repetition of each (wall time: most of the work is in the
// kernel).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/files/rpath.h"

namespace {

using namespace vantrel::engine;

constexpr int DIRS = 100;
constexpr int FILES_PER_DIR = 1000;

struct Tree {
  std::string root;
  std::vector<std::string> dir_names;
  std::vector<std::string> file_names;  // the same names in every directory
  std::vector<std::string> full_paths;
};

const Tree& tree() {
  static Tree t = [] {
    Tree t;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    t.root = pattern;
    for (int f = 0; f < FILES_PER_DIR; ++f) t.file_names.push_back("file-" + std::to_string(f) + ".txt");
    for (int d = 0; d < DIRS; ++d) {
      t.dir_names.push_back("directory-" + std::to_string(d));
      const std::string dir = t.root + "/" + t.dir_names.back();
      if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed");
      for (const auto& name : t.file_names) {
        t.full_paths.push_back(dir + "/" + name);
        const int fd = ::open(t.full_paths.back().c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) throw std::runtime_error("create failed");
        ::close(fd);
      }
    }
    return t;
  }();
  return t;
}

void plain_lstat(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    std::int64_t total = 0;
    struct stat st;
    for (const auto& path : t.full_paths) {
      if (::lstat(path.c_str(), &st) == 0) total += st.st_size + st.st_mode;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.full_paths.size()));
}

// What a tree walk does: one record per directory, then append() for each entry.
void rpath_append(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    std::int64_t total = 0;
    for (const auto& dir_name : t.dir_names) {
      const RPath dir(nullptr, t.root, {dir_name});
      for (const auto& name : t.file_names) {
        const RPath rp = dir.append(name);
        total += *rp.data.size + rp.data.perms.value_or(0);
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.full_paths.size()));
}

double fastest(const std::vector<double>& v) {
  double best = v.empty() ? 0 : v.front();
  for (double x : v) best = x < best ? x : best;
  return best;
}

BENCHMARK(plain_lstat)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(rpath_append)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime()->ComputeStatistics("min", fastest);

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min" && !run.error_occurred)
        best_[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (best_.count("plain_lstat") && best_.count("rpath_append")) {
      const double plain = best_["plain_lstat"], rp = best_["rpath_append"];
      std::printf("\nRPath over plain lstat, %d files (fastest repetition): %.1f ms vs %.1f ms, %+.1f %% "
                  "(goal: at most +25 %%)\n",
                  DIRS * FILES_PER_DIR, rp, plain, (rp / plain - 1.0) * 100.0);
    }
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Arguments meant for other benchmark binaries of bench/run are ignored here.
  (void)tree();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(tree().root);
  return 0;
}
