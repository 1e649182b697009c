// File-system probing of one backup session: the source directory read-only and the
// repository's data directory read-write, as a backup's set-up does, on the file system of
// the temporary folder. The source holds N files in its top directory (the read-only
// trailing-period test looks at every one of them when none ends in a period).
//
//   fs_bench [N ...]      default: 1000 10000; 30 sessions each
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/fs/fs_abilities.h"

using namespace vantrel::engine;
namespace stdfs = std::filesystem;

namespace {

constexpr int SESSIONS = 30;
constexpr double GOAL_MS = 50.0;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000};

  Log.verbosity = Log.term_verbosity = 1;  // the probes' notes are not what is measured
  Globals& g = globals();
  g.eas_active = g.acls_active = g.win_acls_active = true;

  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/fs_bench.XXXXXX";
  if (!::mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  bool ok = true;
  std::printf("%-10s %12s %12s %12s %12s\n", "files", "source ms", "repo ms", "session ms", "worst ms");
  for (const long n : sizes) {
    const std::string source = base + "/source" + std::to_string(n), repo = base + "/repo" + std::to_string(n);
    stdfs::create_directories(source);
    stdfs::create_directories(repo + "/tarnwick-data");
    for (long i = 0; i < n; ++i) {
      const std::string p = source + "/" + std::to_string(i) + ".dat";  // no letters before the last dot
      if (FILE* f = std::fopen(p.c_str(), "w")) std::fclose(f);
    }
    std::vector<double> src_ms, repo_ms, session_ms;
    for (int s = 0; s < SESSIONS; ++s) {
      const auto t0 = std::chrono::steady_clock::now();
      const fs::FSAbilities src = fs::FSAbilities::probe(source, fs::ProbeMode::read_only);
      const double a = ms_since(t0);
      const auto t1 = std::chrono::steady_clock::now();
      const fs::FSAbilities dst = fs::FSAbilities::probe(repo + "/tarnwick-data", fs::ProbeMode::read_write);
      const double b = ms_since(t1);
      src_ms.push_back(a);
      repo_ms.push_back(b);
      session_ms.push_back(a + b);
      if (!src.case_sensitive || !dst.writable) ok = false;
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double worst = *std::max_element(session_ms.begin(), session_ms.end());
    std::printf("%-10ld %12.2f %12.2f %12.2f %12.2f\n", n, median(src_ms), median(repo_ms), median(session_ms),
                worst);
    if (median(session_ms) > GOAL_MS) {
      std::printf("  median session above the goal of %.0f ms\n", GOAL_MS);
      ok = false;
    }
  }
  stdfs::remove_all(base);
  std::printf("goal: probing both file systems of a session adds less than %.0f ms (median): %s\n", GOAL_MS,
              ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
