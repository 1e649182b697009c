// Statistics of a backup: the per-file counting of the session counter, and the per-file
// statistics lines written through gzip and plain, for a session of one million files.
//
// The records are 1,000 regular files with three-component indexes, used over and over. The
// peak resident size of the process is reported after each case (counter "max_rss_MiB"); as
// the cases run from 100,000 to 1,000,000 lines it must stay where it is, since the lines go
// out in batches of 100.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/stats/statistics.h"

namespace {

using namespace vantrel::engine;

const std::vector<RORPath>& records() {
  static const std::vector<RORPath> out = [] {
    std::vector<RORPath> v;
    for (int i = 0; i < 1000; ++i) {
      AttributeDict d;
      d.type = FileType::reg;
      d.size = 4096 + i;
      v.emplace_back(Index{"home", "user-" + std::to_string(i % 10), "document-" + std::to_string(i) + ".txt"}, d);
    }
    return v;
  }();
  return out;
}

std::string temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

double max_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CountFiles(benchmark::State& state) {
  const auto& recs = records();
  for (auto _ : state) {
    StatFileObj stats(1700000000.0);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      const RORPath& r = recs[static_cast<std::size_t>(i) % recs.size()];
      stats.add_source_file(&r);
      stats.add_dest_file(&r);
      if (i % 10 == 0) stats.add_changed(&r, &r);
    }
    benchmark::DoNotOptimize(stats.get_stat(Stat::SourceFileSize));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CountFiles)->Arg(1000000)->Unit(benchmark::kMillisecond);

void file_stats_lines(benchmark::State& state, Compression compression) {
  const auto& recs = records();
  const std::string dir = temp_dir();
  const RPath dir_rp(nullptr, dir);
  int session = 0;
  for (auto _ : state) {
    auto stats = FileStats::open(dir_rp, "2023-11-14T22-13-" + std::to_string(session++) + "Z",
                                 {.compression = compression, .separator = LineSeparator::newline});
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      const RORPath& r = recs[static_cast<std::size_t>(i) % recs.size()];
      stats->update(&r, &r, i % 10 == 0, nullptr);
    }
    stats->close();
    state.PauseTiming();
    std::filesystem::remove(stats->path());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["max_rss_MiB"] = max_rss_mib();
  std::filesystem::remove_all(dir);
}

void BM_FileStatsGzip(benchmark::State& state) { file_stats_lines(state, Compression::gzip); }
void BM_FileStatsPlain(benchmark::State& state) { file_stats_lines(state, Compression::none); }
BENCHMARK(BM_FileStatsPlain)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileStatsGzip)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

// bench/run hands every benchmark its arguments; --large means nothing here.
int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i)
    if (std::string(argv[i]) != "--large") args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
