// Benchmarks of the Tk toolkit (run under a virtual X server by bench/run):
// - building a loop of 1,000 rows, and how many bindings one row's change re-applies;
// - notifying 100 watchers of one key (no Tk work in the callbacks).
#include <chrono>
#include <cstdio>
#include <string>

#include "ui/morvish/component.h"
#include "ui/morvish/widgets.h"

using namespace vantrel::morvish;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock cannot be set back, so a span is never negative.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Rows : public Component {
 public:
  // The template's loop takes its rows from the "rows" key set here.
  explicit Rows(Value rows) { data = Context::make({{"rows", std::move(rows)}}); }
  std::string template_text() const override {
    return "<toplevel><Frame><Label for=\"row in rows\" text=\"{{ row.label }}\"/></Frame></toplevel>";
  }
};

void loop_bench() {
  const int n = 1000;
  List rows;
  for (int i = 0; i < n; ++i) rows.push_back(Context::make({{"label", "row " + std::to_string(i)}}));
  auto start = Clock::now();
  auto window = create_component<Rows>(nullptr, Value(rows));
  double build_ms = ms_since(start);
  // Tk's update command handles pending events and redraws, so the second time includes drawing,
  // while build_ms was taken before it.
  window->root.call({"update"});
  std::printf("loop of %d rows: built in %.1f ms, built and drawn in %.1f ms\n", n, build_ms, ms_since(start));

  auto before = build_stats().applies;
  start = Clock::now();
  // Changes one row through its own Context; the "rows" key itself is not set again.
  rows[500].as_context()->set("label", "changed");
  double change_ms = ms_since(start);
  std::printf("one row's key changed: %lu binding(s) re-applied in %.3f ms\n", build_stats().applies - before,
              change_ms);

  before = build_stats().applies;
  List plain;
  for (int i = 0; i < n; ++i) plain.push_back(Record{{"label", "row " + std::to_string(i)}});
  // Sets up the plain list without being measured; the timer and the counter are restarted below.
  window->data->set("rows", plain);
  start = Clock::now();
  // The timer is already running, so the reported time includes copying the 1,000 records.
  List changed = plain;
  changed[500] = Record{{"label", "changed"}};
  before = build_stats().applies;
  window->data->set("rows", changed);
  std::printf("a new list of plain records: %lu binding(s) re-applied in %.1f ms\n",
              build_stats().applies - before, ms_since(start));
  window->root.destroy();
  process_pending_events();
}

void watcher_bench() {
  auto ctx = Context::make({{"k", 0}, {"other", "x"}});
  long calls = 0;
  std::vector<WatchCallback> callbacks;
  for (int i = 0; i < 100; ++i) {
    callbacks.push_back(make_callback([&calls](const Value&) { ++calls; }));
    // Half the watchers name the key itself, the other half an expression that reads it.
    ctx->watch(i % 2 ? "k" : "k == 1 or other", callbacks.back());
  }
  const int writes = 2000;
  auto start = Clock::now();
  // k starts at 0 and counts from 1, so each write brings a new value.
  for (int i = 1; i <= writes; ++i) ctx->set("k", i);
  // If 2,000 writes take 50 ms, this gives 25 us per write, with all its callbacks included.
  double per_write_us = ms_since(start) * 1000.0 / writes;
  std::printf("100 watchers of one key: %.1f us per write (%ld callbacks)\n", per_write_us, calls);
}

}  // namespace

// watcher_bench opens no window, so its figure is printed even if loop_bench then throws, for
// example for want of a display.
int main() {
  try {
    watcher_bench();
    loop_bench();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvish_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
