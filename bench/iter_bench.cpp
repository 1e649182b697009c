// Iterator streams between two real processes: file data carried by path records compared
// with a plain pipe copy of the same bytes, and path records without data per second. The
// binary re-runs itself as the server (iter_bench --iter-server) on its standard input and
// output.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/wire/connection.h"
#include "engine/core/globals.h"
#include "engine/wire/iterfile.h"
#include "engine/files/rpath.h"

namespace {

using namespace vantrel::engine;

constexpr std::size_t BLOCK = FILE_BLOCKSIZE;

// size bytes of generated data, handed out block by block.
class GeneratedFile : public File {
 public:
  explicit GeneratedFile(std::size_t size) : left_(size) {}
  std::size_t read_into(char* buf, std::size_t n) override {
    static const std::string block(BLOCK, 'q');
    const std::size_t take = std::min({n, left_, BLOCK});
    std::memcpy(buf, block.data(), take);
    left_ -= take;
    return take;
  }
  CloseValue close() override { return {}; }

 private:
  std::size_t left_;
};

// count path records, each with a file of size bytes when size >= 0, else without a file.
class Records : public ItemIterator {
 public:
  Records(std::int64_t count, std::int64_t size) : count_(count), size_(size) {
    AttributeDict d;
    d.type = FileType::reg;
    d.size = std::max<std::int64_t>(size, 0);
    d.perms = 0644;
    d.uid = d.gid = 1000;
    d.mtime = 1700000000;
    d.uname = d.gname = NullableText(std::string("user"));
    dict_ = d.to_value();
  }
  std::optional<Item> next() override {
    if (i_ == count_) return std::nullopt;
    Value v(Record{RORPATH_TAG, {{"index", Value::tuple({Value::bytes("dir"), Value::bytes("file" + std::to_string(i_))})},
                                 {"data", dict_}}});
    ++i_;
    if (size_ < 0) return Item(std::move(v));
    return Item(std::move(v), std::make_shared<GeneratedFile>(static_cast<std::size_t>(size_)));
  }

 private:
  std::int64_t count_, size_, i_ = 0;
  Value dict_;
};

// Highest resident set of this process so far, in MiB.
double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

const bool ops_registered = [] {
  register_operation("bench.records", [](std::int64_t count, std::int64_t size) {
    return std::shared_ptr<ItemIterator>(std::make_shared<Records>(count, size));
  });
  register_operation("bench.peak_rss_mib", [] { return peak_rss_mib(); });
  return true;
}();

std::shared_ptr<PipeConnection> server;

void BM_FileDataThroughIterStream(benchmark::State& state) {
  const std::int64_t files = 16, size = state.range(0);
  std::vector<char> buf(BLOCK);
  for (auto _ : state) {
    Item it = server->reval("bench.records", {Item(Value(files)), Item(Value(size))});
    std::int64_t total = 0;
    while (auto item = it.iterator->next()) {
      while (std::size_t n = item->file->read_into(buf.data(), BLOCK)) total += static_cast<std::int64_t>(n);
      item->file->close();
    }
    if (total != files * size) state.SkipWithError("short data");
  }
  state.SetBytesProcessed(state.iterations() * files * size);
}
BENCHMARK(BM_FileDataThroughIterStream)->Arg(4 << 20)->UseRealTime();

// The same bytes written by a child process into a plain pipe in blocks.
void BM_PlainPipeCopy(benchmark::State& state) {
  const std::int64_t total = 16 * state.range(0);
  std::vector<char> buf(BLOCK);
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) state.SkipWithError("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const std::string block(BLOCK, 'q');
      for (std::int64_t left = total; left > 0;) {
        const ssize_t w = ::write(fds[1], block.data(), std::min<std::int64_t>(left, BLOCK));
        if (w <= 0) ::_exit(1);
        left -= w;
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::int64_t got = 0;
    while (ssize_t r = ::read(fds[0], buf.data(), BLOCK)) {
      if (r < 0) break;
      got += r;
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (got != total) state.SkipWithError("short data");
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_PlainPipeCopy)->Arg(4 << 20)->UseRealTime();

void BM_PathRecordsWithoutData(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  for (auto _ : state) {
    Item it = server->reval("bench.records", {Item(Value(count)), Item(Value(-1))});
    std::int64_t n = 0;
    while (auto item = it.iterator->next()) ++n;
    if (n != count) state.SkipWithError("records missing");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PathRecordsWithoutData)->Arg(100000)->UseRealTime();

// Memory over iterators of different lengths: the peaks of both processes must not grow
// with the length (the buffers are bounded by conn_bufsize and pipeline_max_length).
void BM_PeakMemoryOverLongStreams(benchmark::State& state) {
  const std::int64_t files = state.range(0), size = 1 << 20;
  std::vector<char> buf(BLOCK);
  for (auto _ : state) {
    Item it = server->reval("bench.records", {Item(Value(files)), Item(Value(size))});
    while (auto item = it.iterator->next()) {
      while (item->file->read_into(buf.data(), BLOCK)) {
      }
      item->file->close();
    }
  }
  state.SetBytesProcessed(state.iterations() * files * size);
  state.counters["client_peak_MiB"] = peak_rss_mib();
  state.counters["server_peak_MiB"] = server->call("bench.peak_rss_mib", {}).get<double>();
}
BENCHMARK(BM_PeakMemoryOverLongStreams)->Arg(16)->Arg(1024)->Iterations(1)->UseRealTime();

std::string self_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

}  // namespace

int main(int argc, char** argv) {
  // As the engine's entry does at start-up.
  register_wire_operations();
  keep_freed_buffers();
  if (!ops_registered) return 1;
  install_iterator_streams();
  if (argc > 1 && std::strcmp(argv[1], "--iter-server") == 0) return Server(stdio_connection());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  server = PipeConnection::start_program({self_path(), "--iter-server"}, 1, "iter_bench --iter-server");
  benchmark::RunSpecifiedBenchmarks();
  server->quit();
  server.reset();
  benchmark::Shutdown();
  return 0;
}
