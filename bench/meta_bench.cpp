// Metadata files at scale: writing and reading back N standard attribute records through the
// engine's writer and reader, against gzip -c and zcat on the same bytes; peak memory of each
// phase (each runs in a child process, so the figures do not mix); and reading an old session
// (a snapshot plus 10 diffs) against reading those 11 files once each; and one record of
// nearly the largest size a record may have.
//
//   meta_bench [N ...]      default: 100000 1000000
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/globals.h"
#include "engine/core/time.h"
#include "engine/files/rpath.h"
#include "engine/meta/flatfile.h"
#include "engine/meta/manager.h"
#include "engine/meta/stdattr.h"

using namespace vantrel::engine;

namespace {

constexpr std::int64_t T0 = 1700000000;

RORPath make_record(std::int64_t i, std::int64_t version) {
  char a[32], b[32];
  std::snprintf(a, sizeof a, "dir%05lld", static_cast<long long>(i / 1000));
  std::snprintf(b, sizeof b, "file-%07lld.dat", static_cast<long long>(i));
  AttributeDict d;
  d.type = FileType::reg;
  d.size = i * 7 + version;
  d.mtime = T0 + i;
  d.uid = d.gid = 1000;
  d.uname = NullableText("user");
  d.gname = NullableText("group");
  d.perms = 0644;
  return RORPath(Index{a, b}, d);
}

// Runs f in a child; answers (wall seconds, peak RSS in MiB of the child).
std::pair<double, double> in_child(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    f();
    std::_Exit(0);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child failed\n");
    std::exit(1);
  }
  return {secs, ru.ru_maxrss / 1024.0};
}

double shell_seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_snapshot(const std::string& path, std::int64_t n, std::int64_t version, bool compress) {
  meta::FlatFile f(meta::main_kind(), RPath(nullptr, path), "wb", false, compress);
  for (std::int64_t i = 0; i < n; ++i) f.write_object(make_record(i, version));
  f.close();
}

void read_file(const std::string& path) {
  meta::FlatFile f(meta::main_kind(), RPath(nullptr, path), "rb");
  auto it = f.get_objects();
  std::int64_t count = 0;
  while (it->next()) ++count;
  if (count < 0) std::abort();
}

void run(std::int64_t n, const std::string& dir) {
  globals().do_fsync = false;
  const std::string gz = dir + "/mirror_metadata." + timetostring(T0) + ".snapshot.gz", plain = dir + "/plain";
  auto w = in_child([&] { write_snapshot(gz, n, 0, true); });
  auto r = in_child([&] { read_file(gz); });
  in_child([&] { write_snapshot(plain, n, 0, false); });
  const double gzip_s = shell_seconds("gzip -c " + plain + " > " + dir + "/ref.gz");
  const double zcat_s = shell_seconds("zcat " + gz + " > /dev/null");
  std::printf("%9lld records: write %.2f s (%.2fx gzip -c %.2f s), peak %.1f MiB; read %.2f s (%.2fx zcat %.2f s), "
              "peak %.1f MiB\n",
              static_cast<long long>(n), w.first, w.first / gzip_s, gzip_s, w.second, r.first, r.first / zcat_s, zcat_s,
              r.second);
  std::remove(gz.c_str());
  std::remove(plain.c_str());
  std::remove((dir + "/ref.gz").c_str());

  // An old session: the newest snapshot and 10 diffs down to the wanted time, each diff
  // holding 1 % of the records.
  const std::string data = dir + "/data";
  std::system(("mkdir -p " + data).c_str());
  in_child([&] {
    write_snapshot(data + "/mirror_metadata." + timetostring(T0 + 10) + ".snapshot.gz", n, 10, true);
    for (int s = 0; s < 10; ++s) {
      meta::FlatFile f(meta::main_kind(), RPath(nullptr, data + "/mirror_metadata." + timetostring(T0 + s) + ".diff.gz"),
                       "wb", false, true);
      for (std::int64_t i = s; i < n; i += 100) f.write_object(make_record(i, s));
      f.close();
    }
  });
  auto each = in_child([&] {
    for (const auto& rp : meta::Manager(RPath(nullptr, data)).sorted_prefix_inclist("mirror_metadata"))
      read_file(rp.path);
  });
  auto old = in_child([&] {
    auto it = meta::Manager(RPath(nullptr, data)).get_metas_at_time(T0);
    std::int64_t count = 0;
    while (it->next()) ++count;
    if (count != n) std::abort();
  });
  std::printf("%9lld records: old session (snapshot + 10 diffs) %.2f s, peak %.1f MiB; the 11 files once each %.2f s "
              "(%.2fx)\n",
              static_cast<long long>(n), old.first, old.second, each.first, old.first / each.first);
  std::system(("rm -rf " + data).c_str());
}

// One record near the cap (a link whose target fills it) between two ordinary ones: its bytes
// are looked at once, and the reader holds little more than the record.
void run_large_record(const std::string& dir) {
  const std::string path = dir + "/large";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const std::string first = meta::record_of(make_record(0, 0));
    std::fwrite(first.data(), 1, first.size(), f);
    const std::string head = "File dir00000/file-0000000.dau\n  Type sym\n  SymData ";
    std::fwrite(head.data(), 1, head.size(), f);
    const std::string chunk(1 << 20, 'x');
    for (std::size_t i = 0; i + 1 < meta::MAX_RECORD_SIZE >> 20; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    const std::string last = "\n" + meta::record_of(make_record(1, 0));
    std::fwrite(last.data(), 1, last.size(), f);
    std::fclose(f);
  }
  auto r = in_child([&] {
    meta::FlatExtractor reader(PosixFile::open(path, "rb"), path);
    int count = 0;
    while (reader.next()) ++count;
    if (count != 3) std::abort();
  });
  std::printf("a record of %zu MiB between two others: read %.2f s, peak %.1f MiB\n",
              (meta::MAX_RECORD_SIZE >> 20) - 1, r.first, r.second);
  std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base ? base : "/tmp") + "/meta-bench-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* dir = ::mkdtemp(buf.data());
  if (!dir) return 1;
  for (auto n : sizes) run(n, dir);
  run_large_record(dir);
  ::rmdir(dir);
  return 0;
}
