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

  // An earlier session (chosen at random) and the latest restore bit-identical.
  void check_restores() {
    if (!restore_works_) return;
    std::vector<std::size_t> which = {sessions_.size() - 1, static_cast<std::size_t>(rng_() % sessions_.size())};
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
    // A kill after the old marker went leaves a complete session.
    const bool completed = has_marker(t) && markers().size() == 1;
    if (completed) record_session(t);
    const bool by_regress = rng_() % 2 == 0;
    if (by_regress) {
      RunResult r = engine({"regress", repo_});
      EXPECT_TRUE(r.status == 0 || r.status == 2) << "step " << step << ": " << r.out << r.err;
    } else {
      // The next backup regresses by itself.
      complete_backup(t + STEP / 2);
    }
    extra_ = saved;
    check_repository(std::string(by_regress ? "regress" : "backup") + " after kill " + std::to_string(step) + " at " +
                     std::to_string(delay.count()) + " us" + (killed ? "" : " (finished first)"));
    return killed && !completed;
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
  ChangingTree tree(dir_ / "src", rng_);
  tree.create();
  long t = T0;
  for (int i = 0; i < 3; ++i, t += STEP) {
    if (i) tree.change();
    complete_backup(t);
  }
  check_repository("after the first sessions");
  long mid_session = 0, step = 0;
  for (; step < kills && !HasFailure(); ++step, t += STEP) mid_session += kill_one(t, static_cast<int>(step));
  std::cout << (HasFailure() ? "failed after " : "survived ") << step << " kills, " << mid_session << " of them inside a session; " << sessions_.size()
            << " complete sessions" << std::endl;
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
  ChangingTree tree(dir_ / "src", rng_);
  tree.create();
  long t = T0;
  for (int i = 0; i < 2; ++i, t += STEP) {
    if (i) tree.change();
    complete_backup(t);
  }
  check_repository("after the first sessions");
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
