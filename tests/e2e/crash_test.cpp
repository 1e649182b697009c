// The crash test: real backup processes of a changing tree are killed (SIGKILL) at random
// moments, then the repository is brought back either by the regress action or by the next
// backup, which regresses by itself. After every step the mirror must equal the tree of the
// last complete session, nothing of the killed session may be left in the repository, and
// earlier sessions must restore bit-identical.
//
// The moments come from a seeded generator; the seed is printed and
// VANTREL_CRASH_SEED=<seed> replays a run. VANTREL_CRASH_KILLS sets the number of kills
// (default 25); scripts/crash-test runs the long form.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "durable_image.h"
#include "process.h"
#include "sshd.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Tree = std::map<std::string, std::string>;

constexpr long T0 = 1600000000;
constexpr long STEP = 1000;

std::string ts(long t) { return utc_time_string(t); }

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// The shared tree of root (tarnwick-data left out) with the root's own mode and mtime too.
Tree tree_and_root(const std::string& root) {
  Tree out = tree_of(root);
  struct stat st{};
  ::lstat(root.c_str(), &st);
  out["."] = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime);
  return out;
}

// The first difference between two trees, for messages.
std::string first_difference(const Tree& want, const Tree& got) {
  for (const auto& [path, desc] : want) {
    auto it = got.find(path);
    if (it == got.end()) return "missing: " + path;
    if (it->second != desc) return "differs: " + path + " (" + desc.substr(0, 40) + " vs " + it->second.substr(0, 40) + ")";
  }
  for (const auto& [path, desc] : got)
    if (!want.count(path)) return "extra: " + path;
  return "";
}

void set_mtime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A tree that changes from session to session: files of many sizes (some large enough that
// a backup spends time on them), nested directories, links (symbolic and hard), entries that
// change type, permissions that change.
class ChangingTree {
 public:
  ChangingTree(std::string root, std::mt19937_64& rng) : root_(std::move(root)), rng_(rng) {}

  void create() {
    for (const char* d : {"a", "a/b", "a/b/c", "d", "e"}) fs::create_directories(root_ + "/" + d);
    for (int i = 0; i < 40; ++i) new_file();
    // Two names of one file, in different directories; changing one changes both.
    write(root_ + "/a/linked", random_bytes(70000));
    fs::create_hard_link(root_ + "/a/linked", root_ + "/e/linked");
    ::symlink("a/b", (root_ + "/link-dir").c_str());
    ::symlink("missing-target", (root_ + "/link-dangling").c_str());
    settle();
  }

  void change() {
    std::vector<std::string> files = regular_files();
    std::shuffle(files.begin(), files.end(), rng_);
    const std::size_t n = files.size();
    for (std::size_t i = 0; i < n / 4; ++i) modify(files[i]);
    for (std::size_t i = n / 4; i < n / 4 + 3 && i < n; ++i) fs::remove(files[i]);
    for (int i = 0; i < 4; ++i) new_file();
    if (n > 10) ::chmod(files[n - 1].c_str(), pick({0600, 0640, 0644, 0700, 0444}));
    // A type change each session: a file becomes a directory or a directory a file.
    const std::string swap = root_ + "/swap";
    if (fs::is_directory(swap)) {
      fs::remove_all(swap);
      write(swap, random_bytes(pick({10, 5000})));
    } else {
      fs::remove(swap);
      fs::create_directories(swap + "/in");
      write(swap + "/in/x", random_bytes(3000));
    }
    // A link that points elsewhere.
    fs::remove(root_ + "/link-dangling");
    ::symlink(("target-" + std::to_string(rng_() % 1000)).c_str(), (root_ + "/link-dangling").c_str());
    settle();
  }

 private:
  template <class T>
  T pick(std::initializer_list<T> options) {
    std::vector<T> v(options);
    return v[rng_() % v.size()];
  }
  std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng_() % 26);
    return s;
  }
  void write(const std::string& path, const std::string& content) {
    write_file(path, content);
    set_mtime(path, 1500000000 + static_cast<time_t>(rng_() % 1000000));
  }
  void new_file() {
    static const char* dirs[] = {"", "a/", "a/b/", "a/b/c/", "d/", "e/"};
    const std::string path = root_ + "/" + dirs[rng_() % 6] + "f" + std::to_string(counter_++);
    const std::size_t size = pick<std::size_t>({0, 100, 4000, 70000, 400000, 1500000});
    write(path, random_bytes(size));
  }
  // Changes a part of the file so that the increment is a real delta.
  void modify(const std::string& path) {
    std::string content = read_file(path);
    if (content.empty()) content = random_bytes(1000);
    const std::size_t at = rng_() % content.size();
    const std::size_t len = std::min<std::size_t>(content.size() - at, 1 + rng_() % 5000);
    content.replace(at, len, random_bytes(len));
    if (rng_() % 3 == 0) content += random_bytes(rng_() % 20000);
    write(path, content);
  }
  std::vector<std::string> regular_files() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file() && !e.is_symlink() && e.path().string().find("/swap") == std::string::npos)
        out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Directory times last, since writing inside a directory changes its time.
  void settle() {
    for (const char* d : {"a/b/c", "a/b", "a", "d", "e", ""})
      set_mtime(root_ + "/" + d, 1400000000 + static_cast<time_t>(rng_() % 1000));
  }

  std::string root_;
  std::mt19937_64& rng_;
  int counter_ = 0;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = static_cast<std::uint64_t>(env_long("VANTREL_CRASH_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
    std::cout << "crash test seed: " << seed_ << " (replay with VANTREL_CRASH_SEED=" << seed_ << ")" << std::endl;
    rng_.seed(seed_);
    fs::create_directories(dir_ / "src");
  }

  std::vector<std::string> engine_args(std::vector<std::string> args) const {
    std::vector<std::string> out = {"tarnwick"};
    out.insert(out.end(), extra_.begin(), extra_.end());
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  RunResult engine(const std::vector<std::string>& args) {
    RunOptions options;
    options.cwd = dir_.path();
    options.env.emplace("TARNWICK_VERBOSITY", std::nullopt);
    options.env.emplace("TZ", "UTC");
    return run_program(vantrel_binary(), engine_args(args), options);
  }
  // Starts the engine with args, its output going to a file; answers the process id.
  pid_t start(const std::vector<std::string>& args) {
    const std::string bin = vantrel_binary();
    std::vector<std::string> full = engine_args(args);
    full.insert(full.begin(), bin);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open((dir_ / "killed.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("TZ", "UTC", 1);
      ::unsetenv("TARNWICK_VERBOSITY");
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
      std::vector<char*> argv;
      for (auto& a : full) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }
  std::vector<std::string> backup_args(long t) const {
    return {"--current-time", std::to_string(t), "backup", dir_ / "src", repo_};
  }

  // The session markers' times.
  std::vector<std::string> markers() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(local_repo_ + "/tarnwick-data")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("current_mirror.")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  bool has_marker(long t) const {
    return fs::exists(local_repo_ + "/tarnwick-data/current_mirror." + ts(t) + ".data");
  }

  // A complete backup at t, which must succeed (exit 0, or 2 after a regress).
  void complete_backup(long t) {
    const auto started = Clock::now();
    RunResult r = engine(backup_args(t));
    ASSERT_TRUE(r.status == 0 || r.status == 2) << r.out << r.err;
    record_session(t);
    last_duration_ = Clock::now() - started;
  }
  void record_session(long t) {
    sessions_.emplace_back(t, tree_and_root(dir_ / "src"));
  }

  // The repository is whole again: the mirror is the last complete session's tree, no
  // temporary file is left anywhere, and every file of the data directory and every
  // increment belongs to a complete session.
  void check_repository(const std::string& when) {
    SCOPED_TRACE(when + ", seed " + std::to_string(seed_));
    const auto& [last_time, last_tree] = sessions_.back();
    ASSERT_EQ(markers(), std::vector<std::string>{"current_mirror." + ts(last_time) + ".data"});
    const Tree mirror = tree_and_root(local_repo_);
    ASSERT_EQ(first_difference(last_tree, mirror), "");
    std::set<std::string> complete, older;
    for (const auto& [t, tree] : sessions_) {
      complete.insert(ts(t));
      if (t != last_time) older.insert(ts(t));
    }
    const auto time_of = [](const std::string& name) -> std::string {
      // <base>.<time>.<type>[.gz]: the time is the part that parses as one.
      for (std::size_t at = name.find('.'); at != std::string::npos; at = name.find('.', at + 1)) {
        const std::size_t end = name.find('.', at + 1);
        const std::string part = name.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (part.size() == 20 && part[4] == '-' && part[10] == 'T') return part;
      }
      return "";
    };
    for (auto& e : fs::recursive_directory_iterator(local_repo_)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with("tarnwick.tmp.")) << e.path();
    }
    static const std::set<std::string> fixed = {"backup.log", "regress.log", "restore.log", "verify.log",
                                                "chars_to_quote", "special_escapes", "lock.yml", "increments"};
    for (auto& e : fs::directory_iterator(local_repo_ + "/tarnwick-data")) {
      const std::string name = e.path().filename().string();
      if (fixed.count(name)) continue;
      EXPECT_TRUE(complete.count(time_of(name))) << "left in the data directory: " << name;
    }
    for (auto& e : fs::recursive_directory_iterator(local_repo_ + "/tarnwick-data/increments")) {
      if (e.is_directory() && !e.is_symlink()) continue;
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(older.count(time_of(name))) << "increment of no complete earlier session: " << e.path();
    }
    if (check_restores_) check_restores();
  }

  // An earlier session (chosen at random) and the latest restore bit-identical (with every:
  // each session does).
  void check_restores(bool every = false) {
    if (!restore_works_) return;
    std::vector<std::size_t> which = {sessions_.size() - 1, static_cast<std::size_t>(rng_() % sessions_.size())};
    if (every) {
      which.clear();
      for (std::size_t i = 0; i < sessions_.size(); ++i) which.push_back(i);
    }
    for (std::size_t i : which) {
      const auto& [t, tree] = sessions_[i];
      fs::remove_all(dir_ / "target");
      RunResult r = engine({"restore", "--at", std::to_string(t), repo_, dir_ / "target"});
      if (r.status != 0 && (r.out + r.err).find("not available yet") != std::string::npos) {
        std::cout << "restore action not available: restores not checked" << std::endl;
        restore_works_ = false;
        return;
      }
      ASSERT_EQ(r.status, 0) << "restore at " << ts(t) << ": " << r.out << r.err;
      Tree want = tree, got = tree_and_root(dir_ / "target");
      want.erase(".");
      got.erase(".");
      EXPECT_EQ(first_difference(want, got), "") << "restore at " << ts(t);
    }
    if (verify_works_) {
      RunResult r = engine({"verify", repo_});
      if (r.status != 0 && (r.out + r.err).find("not available yet") != std::string::npos) {
        verify_works_ = false;
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
      }
    }
  }

  // Kills one backup at a random moment and brings the repository back; answers whether
  // the kill came before the session was complete.
  bool kill_one(long t, int step) {
    ChangingTree(dir_ / "src", rng_).change();
    // Locally both API levels of the engine, chosen per kill, for the backup and the
    // recovery.
    const std::vector<std::string> saved = extra_;
    if (vary_api_) extra_.insert(extra_.end(), {"--api-version", rng_() % 2 ? "201" : "200"});
    const auto window = std::chrono::duration_cast<std::chrono::microseconds>(last_duration_ * 1.2);
    const auto delay = std::chrono::microseconds(rng_() % static_cast<std::uint64_t>(std::max<long>(window.count(), 1000)));
    t_killed_ = t;
    const pid_t pid = start(backup_args(t));
    const bool killed = kill_side_ == Side::server ? kill_server(pid, t, delay) : kill_client(pid, delay);
    const Recovery how = recover(t, step);
    extra_ = saved;
    check_repository(how.action + " after kill " + std::to_string(step) + " at " + std::to_string(delay.count()) +
                     " us" + (killed ? "" : " (finished first)"));
    return killed && !how.completed;
  }

  struct Recovery {
    bool completed;      // the cut session was complete (its old marker was gone)
    std::string action;  // what brought the repository back
  };
  // After the session at t was cut short: records it when it is complete, then brings the
  // repository back by the regress action or by the next backup, which regresses by itself.
  Recovery recover(long t, int step) {
    const bool completed = has_marker(t) && markers().size() == 1;
    if (completed) record_session(t);
    const bool by_regress = rng_() % 2 == 0;
    if (by_regress) {
      RunResult r = engine({"regress", repo_});
      EXPECT_TRUE(r.status == 0 || r.status == 2) << "step " << step << ": " << r.out << r.err;
    } else {
      complete_backup(t + STEP / 2);
    }
    return {completed, by_regress ? "regress" : "backup"};
  }

  // One backup under the power-loss model: the power goes at sync event `at` (0: after the
  // session has ended), the repository is put back to what the disk then holds, and the
  // regress or the next backup brings it back. Answers the number of sync events of a
  // session that ran to its end (0 when the power went before).
  long power_loss_one(long t, int step, long at) {
    ChangingTree(dir_ / "src", rng_).change();
    const std::vector<std::string> saved = extra_;
    extra_.insert(extra_.end(), {"--api-version", rng_() % 2 ? "201" : "200"});
    const bool journal = rng_() % 2;
    const std::string state = dir_ / "durable";
    fs::remove_all(state);
    fs::create_directories(state);
    DurableImage before(state);
    before.sync_all(local_repo_);
    before.save();
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"TZ", "UTC"},
                   {"TARNWICK_VERBOSITY", std::nullopt},
                   {"LD_PRELOAD", VANTREL_SYNC_SHIM},
                   {"VANTREL_POWER_LOSS_ROOT", local_repo_},
                   {"VANTREL_POWER_LOSS_STATE", state},
                   {"VANTREL_POWER_LOSS_AT", std::to_string(at)},
                   {"VANTREL_POWER_LOSS_MODEL", journal ? "journal" : "syncs"},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    RunResult r = run_program(vantrel_binary(), engine_args(backup_args(t)), options);
    const bool killed = r.status == 128 + SIGKILL;
    if (!killed) {
      EXPECT_TRUE(r.status == 0 || r.status == 2) << "step " << step << ": " << r.out << r.err;
    }
    const DurableImage after(state);
    after.materialize(local_repo_);
    const Recovery how = recover(t, step);
    extra_ = saved;
    check_repository(how.action + " after power loss " + std::to_string(step) + (journal ? " (journal model)" : "") +
                     (killed ? " at sync " + std::to_string(at) + " of " + std::to_string(after.events + 1)
                             : " after the session (" + std::to_string(after.events) + " syncs)") +
                     (how.completed ? ", session complete" : ""));
    return killed ? 0 : after.events;
  }

  // Kills the backup process after delay; answers whether it was killed (not finished).
  bool kill_client(pid_t pid, std::chrono::microseconds delay) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(dir_ / "killed.log");
      return false;
    }
    // The other side of a remote backup notices the closed pipe and ends; a regress while
    // it still ran would rightly be refused.
    if (const auto server = marker_pid(t_killed_)) wait_gone(*server);
    return true;
  }

  // Kills the repository's process (the one that wrote the session's marker) after delay,
  // then waits for the client to end.
  bool kill_server(pid_t client, long t, std::chrono::microseconds delay) {
    std::optional<pid_t> server;
    int status = 0;
    while (!(server = marker_pid(t))) {
      if (::waitpid(client, &status, WNOHANG) == client) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(delay);
    const bool hit = ::kill(*server, SIGKILL) == 0;
    ::waitpid(client, &status, 0);
    wait_gone(*server);
    return hit && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // The process id in the marker of the session at t, once it is there.
  std::optional<pid_t> marker_pid(long t) const {
    const std::string path = local_repo_ + "/tarnwick-data/current_mirror." + ts(t) + ".data";
    if (!fs::exists(path)) return std::nullopt;
    const std::string content = read_file(path);
    if (!content.starts_with("PID ")) return std::nullopt;
    const long pid = std::strtol(content.c_str() + 4, nullptr, 10);
    if (pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  static void wait_gone(pid_t pid) {
    for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Creates the tree and makes n complete sessions of it; answers the next session's time.
  long first_sessions(int n) {
    ChangingTree tree(dir_ / "src", rng_);
    tree.create();
    long t = T0;
    for (int i = 0; i < n; ++i, t += STEP) {
      if (i) tree.change();
      complete_backup(t);
    }
    check_repository("after the first sessions");
    return t;
  }

  TempDir dir_;
  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::vector<std::string> extra_;  // engine options before the action
  std::string repo_ = dir_ / "repo";
  std::string local_repo_ = dir_ / "repo";
  std::vector<std::pair<long, Tree>> sessions_;
  Clock::duration last_duration_{};
  bool check_restores_ = true;
  bool vary_api_ = true;
  enum class Side { client, server };
  Side kill_side_ = Side::client;
  long t_killed_ = 0;
  bool restore_works_ = true;
  bool verify_works_ = true;
};

TEST_F(CrashTest, KilledBackupsLeaveARepositoryThatComesBack) {
  const long kills = env_long("VANTREL_CRASH_KILLS", 25);
  long t = first_sessions(3);
  long mid_session = 0, step = 0;
  for (; step < kills && !HasFailure(); ++step, t += STEP) mid_session += kill_one(t, static_cast<int>(step));
  std::cout << (HasFailure() ? "failed after " : "survived ") << step << " kills, " << mid_session << " of them inside a session; " << sessions_.size()
            << " complete sessions" << std::endl;
}

// A power loss during a backup: only what the engine synced is on the disk afterwards (see
// durable_image.h, both models in turn), and from that the regress or the next backup must
// bring back a whole repository whose every session restores. The moment is a sync event
// chosen at random among those of the last whole session; VANTREL_POWER_LOSSES sets how many
// (default 12), scripts/power-loss-test runs the long form.
TEST_F(CrashTest, PowerLossKeepsOnlyWhatWasSyncedAndTheRepositoryComesBack) {
  const long losses = env_long("VANTREL_POWER_LOSSES", 12);
  long t = first_sessions(2);
  long events = 0, step = 0, inside = 0;
  for (; step < losses && !HasFailure(); ++step, t += STEP) {
    // The first session runs to its end to count its syncs; after that, one in six does.
    const long at = events == 0 || rng_() % 6 == 0 ? 0 : 1 + static_cast<long>(rng_() % events);
    const long counted = power_loss_one(t, static_cast<int>(step), at);
    if (counted) events = counted;
    inside += at != 0 && !counted;
  }
  if (!HasFailure()) check_restores(true);
  std::cout << (HasFailure() ? "failed after " : "survived ") << step << " power losses, " << inside
            << " of them inside a session of about " << events << " syncs" << std::endl;
}

// The changed files of a session become durable together: a session that changes, deletes
// and adds a hundred files in twenty folders flushes the disk a handful of times, not several
// times per file, at both API levels. Every session still restores whole.
TEST_F(CrashTest, ChangedFilesOfASessionAreSyncedTogether) {
  const std::string src = dir_ / "src";
  for (int d = 0; d < 20; ++d) {
    fs::create_directories(src + "/d" + std::to_string(d));
    for (int f = 0; f < 10; ++f) write_file(src + "/d" + std::to_string(d) + "/f" + std::to_string(f), "v1 " + std::to_string(f));
  }
  long t = T0;
  complete_backup(t);
  for (const char* api : {"201", "200"}) {
    t += STEP;
    for (int d = 0; d < 20; ++d) {
      const std::string folder = src + "/d" + std::to_string(d);
      for (int f = 0; f < 4; ++f) write_file(folder + "/f" + std::to_string(f), std::string(api) + " changed " + std::to_string(f));
      fs::remove(folder + "/f9");
      write_file(folder + "/new" + std::string(api), "new");
      fs::remove(folder + "/new" + std::string(std::string(api) == "201" ? "200" : "201"));
    }
    const std::string state = dir_ / "durable";
    fs::remove_all(state);
    fs::create_directories(state);
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"TZ", "UTC"},
                   {"TARNWICK_VERBOSITY", std::nullopt},
                   {"LD_PRELOAD", VANTREL_SYNC_SHIM},
                   {"VANTREL_POWER_LOSS_ROOT", local_repo_},
                   {"VANTREL_POWER_LOSS_STATE", state},
                   {"VANTREL_POWER_LOSS_AT", "0"},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    std::vector<std::string> args = {"--api-version", api};
    for (const std::string& a : backup_args(t)) args.push_back(a);
    RunResult r = run_program(vantrel_binary(), engine_args(args), options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const long events = DurableImage(state).events;
    EXPECT_GT(events, 0) << api;
    EXPECT_LE(events, 20) << "API " << api << ": 120 files changed, deleted or added";
    record_session(t);
    check_repository(std::string("after the session at API ") + api);
  }
  check_restores(true);
}

// The same over a real sshd: the client's process and the repository's server process are
// killed in turn (VANTREL_CRASH_REMOTE_KILLS, default 6).
TEST_F(CrashTest, KilledRemoteBackupsOnEitherSideLeaveARepositoryThatComesBack) {
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
    GTEST_SKIP() << "no sshd on this machine: " << reason;
  SshServer server;
  const long kills = env_long("VANTREL_CRASH_REMOTE_KILLS", 6);
  extra_ = {"--remote-schema", server.remote_schema(SchemaPlaceholder::percent_s, "server")};
  repo_ = std::string(HOST_ALIAS) + "::" + local_repo_;
  vary_api_ = false;
  check_restores_ = false;  // restores of earlier sessions are checked by the local test
  long t = first_sessions(2);
  long mid_session = 0, step = 0;
  for (; step < kills && !HasFailure(); ++step, t += STEP) {
    kill_side_ = step % 2 ? Side::server : Side::client;
    mid_session += kill_one(t, static_cast<int>(step));
  }
  std::cout << (HasFailure() ? "failed after " : "survived ") << step << " remote kills, " << mid_session
            << " of them inside a session" << std::endl;
}

}  // namespace
}  // namespace vantrel::testing
