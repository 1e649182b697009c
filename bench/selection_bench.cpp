// Selecting files from a 100,000-file tree with 20 include and exclude globs, walked in index
// order, against the plain attribute walk of the same tree (sorted listings, one RPath per
// entry: what the selecting walk does without rules).
//
// The tree (100 directories of 1,000 empty files) lives in a fresh folder under $TMPDIR (or
// /tmp) and is removed at exit. The summary compares the fastest of five repetitions of each
// (wall time), then the peak resident memory of a walk over 10,000 and over 100,000 files, each
// in a child process of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/files/rpath.h"
#include "engine/selection/selection.h"

namespace {

using namespace vantrel::engine;

struct Tree {
  std::string root;
  int files = 0;
};

Tree make_tree(int dirs, int files_per_dir) {
  Tree t;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  t.root = pattern;
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = t.root + "/directory-" + std::to_string(d);
    if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed");
    for (int f = 0; f < files_per_dir; ++f) {
      const std::string path = dir + "/file-" + std::to_string(f) + ".txt";
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) throw std::runtime_error("create failed");
      ::close(fd);
      ++t.files;
    }
  }
  return t;
}

const Tree& big_tree() {
  static Tree t = make_tree(100, 1000);
  return t;
}

// Twenty rules of the kinds a client writes: absolute folders and patterns, a few name
// patterns at any depth, and the final exclusion of everything else.
std::vector<SelectionOption> rules(const std::string& r) {
  return {
      {"--exclude", r + "/directory-9*/file-9*.txt"},
      {"--exclude", "**/*.tmp"},
      {"--exclude", "**/cache"},
      {"--include", r + "/directory-1*"},
      {"--exclude", "ignorecase:" + r + "/directory-2*/FILE-2*"},
      {"--include", r + "/directory-2*/file-2??.txt"},
      {"--include", r + "/directory-3*/**"},
      {"--exclude", r + "/directory-4/file-4*"},
      {"--include", r + "/directory-4*"},
      {"--include", r + "/directory-5*/file-*[0-4].txt"},
      {"--exclude", r + "/directory-6*/file-6*"},
      {"--include", r + "/directory-6*"},
      {"--include", r + "/directory-7"},
      {"--exclude", "**/.git"},
      {"--include", r + "/directory-8*/file-8*"},
      {"--exclude", r + "/directory-5*/*"},
      {"--include", r + "/directory-5*"},
      {"--include", r + "/directory-9*"},
      {"--include", r + "/*/file-1.txt"},
      {"--exclude", r + "/**"},
  };
}

// The plain attribute walk: sorted listings, one record per entry, depth first.
std::int64_t plain_walk(const std::string& root) {
  std::int64_t n = 0;
  struct Frame {
    RPath dir;
    std::vector<std::string> names;
    std::size_t pos = 0;
  };
  std::vector<Frame> stack;
  auto push = [&](RPath dir) {
    std::vector<std::string> names = dir.listdir();
    std::sort(names.begin(), names.end());
    stack.push_back(Frame{std::move(dir), std::move(names), 0});
  };
  push(RPath(nullptr, root));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.pos == top.names.size()) {
      stack.pop_back();
      continue;
    }
    RPath rp = top.dir.append(top.names[top.pos++]);
    n += rp.data.perms.value_or(0) != 0;
    if (rp.isdir()) push(std::move(rp));
  }
  return n;
}

std::int64_t selected_walk(const std::string& root) {
  Select select{RPath(nullptr, root)};
  select.parse_selection_args(rules(root), {});
  IterPtr<RPath> it = select.get_select_iter();
  std::int64_t n = 0;
  while (auto rp = it->next()) ++n;
  return n;
}

void plain_attribute_walk(benchmark::State& state) {
  const Tree& t = big_tree();
  for (auto _ : state) benchmark::DoNotOptimize(plain_walk(t.root));
  state.SetItemsProcessed(state.iterations() * t.files);
}

void select_with_20_globs(benchmark::State& state) {
  const Tree& t = big_tree();
  std::int64_t selected = 0;
  for (auto _ : state) benchmark::DoNotOptimize(selected = selected_walk(t.root));
  state.SetItemsProcessed(state.iterations() * t.files);
  state.counters["selected"] = static_cast<double>(selected);
}

double fastest(const std::vector<double>& v) {
  double best = v.empty() ? 0 : v.front();
  for (double x : v) best = x < best ? x : best;
  return best;
}

BENCHMARK(plain_attribute_walk)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime()->ComputeStatistics("min", fastest);
BENCHMARK(select_with_20_globs)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime()->ComputeStatistics("min", fastest);

// Peak resident memory (KiB) of a child process that selects from the tree at root.
long peak_memory_of_walk(const std::string& root) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    selected_walk(root);
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const long kib = ru.ru_maxrss;
    if (::write(fds[1], &kib, sizeof kib) != sizeof kib) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  long kib = -1;
  if (::read(fds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return kib;
}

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
    if (best_.count("plain_attribute_walk") && best_.count("select_with_20_globs")) {
      const double plain = best_["plain_attribute_walk"], sel = best_["select_with_20_globs"];
      std::printf("\nSelecting with 20 globs over the plain attribute walk, %d files (fastest repetition): "
                  "%.1f ms vs %.1f ms, %.2fx (goal: at most 1.3x)\n",
                  big_tree().files, sel, plain, sel / plain);
    }
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Arguments meant for other benchmark binaries of bench/run are ignored here.
  (void)big_tree();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const Tree small = make_tree(10, 1000);
  const long small_kib = peak_memory_of_walk(small.root);
  const long big_kib = peak_memory_of_walk(big_tree().root);
  std::printf("Peak resident memory of a selecting walk: %ld KiB over %d files, %ld KiB over %d files "
              "(goal: the same)\n",
              small_kib, small.files, big_kib, big_tree().files);
  std::filesystem::remove_all(small.root);
  std::filesystem::remove_all(big_tree().root);
  return 0;
}
