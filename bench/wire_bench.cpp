// Connection throughput between two real processes: round trips of a small operation, and
// large bytes values sent and received. The binary re-runs itself as the server
// (wire_bench --wire-server) on its standard input and output.
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "engine/wire/connection.h"
#include "engine/core/globals.h"

namespace {

using namespace vantrel::engine;

// Runs during static initialization, so both the measuring process and the one started with
// --wire-server have the three handlers before main begins. bench.size answers with a count and
// bench.make takes a count, so bulk data crosses in one direction per call.
const bool ops_registered = [] {
  register_operation("bench.noop", [](std::int64_t i) { return i; });
  register_operation("bench.size", [](const Bytes& b) { return static_cast<std::int64_t>(b.data.size()); });
  register_operation("bench.make", [](std::int64_t n) { return Bytes{std::string(static_cast<std::size_t>(n), 'x')}; });
  return true;
}();

// Set in main before the benchmarks run; they dereference it without a check.
std::shared_ptr<PipeConnection> server;

void BM_RoundTrip(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(server->call("bench.noop", {Value(++i)}));
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the server's share of the work is in another process, outside this
// one's CPU time.
BENCHMARK(BM_RoundTrip)->UseRealTime();

void BM_SendBytes(benchmark::State& state) {
  // Built once outside the timed loop, so filling the string is not measured.
  const Value data = Value::bytes(std::string(static_cast<std::size_t>(state.range(0)), 'y'));
  for (auto _ : state) benchmark::DoNotOptimize(server->call("bench.size", {data}));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendBytes)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

void BM_ReceiveBytes(benchmark::State& state) {
  // The server builds the string anew for each call, so that cost is part of the figure.
  for (auto _ : state) benchmark::DoNotOptimize(server->call("bench.make", {Value(state.range(0))}));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReceiveBytes)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

std::string self_path() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

}  // namespace

int main(int argc, char** argv) {
  // As the engine's entry does at start-up.
  register_wire_operations();
  keep_freed_buffers();
  if (!ops_registered) return 1;
  // Must come before anything prints, since the server's standard output carries the connection.
  if (argc > 1 && std::strcmp(argv[1], "--wire-server") == 0) return Server(stdio_connection());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  server = PipeConnection::start_program({self_path(), "--wire-server"}, 1, "wire_bench --wire-server");
  benchmark::RunSpecifiedBenchmarks();
  server->quit();
  server.reset();
  benchmark::Shutdown();
  return 0;
}
