// The client's backup, restore, status and stop, run as the built binary against the server
// stand-in (a real sshd letting the account `vantrel` in by key).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "server_standin.h"
#include "sshd.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Wall-clock time in milliseconds since 1970, the unit of the times in the status and settings
// files. Waiting loops use the steady `Clock` instead, which a change of the system time can't
// move.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "key=value" lines of a properties file (comments left out).
std::map<std::string, std::string> properties_of(const std::string& path) {
  // The split is at the first `=`, so a value may contain more of them. Lines without one are
  // skipped, a repeated key keeps its last value, and escapes stay as written. A missing file
  // yields an empty map, because the first `getline` fails; polling loops rely on that before the
  // client has written anything.
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// A process that lives until the test ends it; SIGTERM ignored when asked.
class Sleeper {
 public:
  explicit Sleeper(bool ignore_term = false) {
    pid_ = fork();
    if (pid_ == 0) {
      // An ignored signal stays ignored across `exec`, so the `sleep` program inherits this
      // setting although it never asks for it.
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      // Reached only when `execl` fails. `_exit` ends the child at once, without running the exit
      // handlers or flushing the buffers it copied from the test process.
      _exit(127);
    }
  }
  ~Sleeper() {
    // SIGKILL can't be ignored, so it also ends a process that was started with SIGTERM ignored.
    // The guard matters when `fork` failed: `kill(-1, ...)` would signal every process the user
    // may reach. The wait afterwards collects the child, so no zombie keeps its number in use.
    if (pid_ > 0) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Together with the process number it gives each test a repository of its own on the shared
// server, so a session from one test is never the history of another.
int repository_counter = 0;

RunOptions input(const std::string& text) {
  RunOptions options;
  options.input = text;
  return options;
}

// One server serves a whole suite, since starting it for each test would be slow, while folders,
// key and repository are new for each test. The suites derived from this class inherit the static
// set-up and tear-down, so each starts its own server, and the reset to null keeps a deleted one
// from being used.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ServerStandIn::unavailable_reason().empty()) return;
    server_ = new ServerStandIn();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // When the server can't run here, `server_` is still null. The skip has to come before
    // `link(*server_)`, which would dereference it.
    if (std::string reason = ServerStandIn::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    for (const std::string& d : {home(), config(), data(), source()}) fs::create_directories(d);
    repository_ = "repo" + std::to_string(getpid()) + "-" + std::to_string(++repository_counter);
    // The folders must exist before the key is written, and the key before `link` reads its public
    // half. The empty passphrase lets the client connect without a prompt. The file is named
    // `id_rsa` although it holds an Ed25519 key.
    RunResult key = run_program("/usr/bin/ssh-keygen", {"-q", "-N", "", "-t", "ed25519", "-f", config() + "/id_rsa"});
    ASSERT_EQ(key.status, 0) << key.err;
    link(*server_);
    write_file(config() + "/patterns", "+" + source() + "\n");
  }

  // What `vantrel link` leaves: the key registered, the server's identity and address.
  void link(ServerStandIn& server) {
    // The server is a parameter so that a test can connect to another one than the shared server.
    // Calling it again rewrites the known hosts and the settings, which is how a test returns to
    // the working set-up after spoiling them.
    server.register_key(repository_, read_file(config() + "/id_rsa.pub"));
    write_file(config() + "/known_hosts", server.known_hosts());
    write_settings({{"remotehost", server.remotehost()}, {"repositoryname", repository_}, {"configured", "True"}});
  }

  // The latest-version check of every backup asks a closed local port, never the internet.
  void write_settings(std::map<std::string, std::string> values) {
    // `emplace` adds the address only if the caller gave none. Port 9 on the loopback address is
    // expected to refuse at once, so the check neither delays a backup nor depends on a network.
    values.emplace("latest_version_url", "http://127.0.0.1:9/vantrel/latest_version");
    std::string text = "#written by the test\n";
    for (const auto& [k, v] : values) text += k + "=" + v + "\n";
    write_file(config() + "/vantrel.properties", text);
  }
  void write_status(const std::map<std::string, std::string>& values) {
    // The comment line is written even for an empty map, so `write_status({})` leaves a file that
    // exists but has no keys, which differs from having no file.
    std::string text = "#written by the test\n";
    for (const auto& [k, v] : values) text += k + "=" + v + "\n";
    write_file(status_file(), text);
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", home()},          {"VANTREL_CONFIG_HOME", config()}, {"VANTREL_DATA_HOME", data()},
            {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt},          {"LANG", "C"},
            {"VANTREL_SSH", std::nullopt}, {"VANTREL_ACCEPT_HOST_KEY", std::nullopt}};
  }

  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
    // As `emplace` keeps existing keys, a test can replace a variable through `options.env`, for
    // example to point the client at a renamed configuration folder.
    for (const auto& [key, value] : environment()) options.env.emplace(key, value);
    if (options.cwd.empty()) options.cwd = home();
    return run_program(vantrel_binary(), args, options);
  }

  std::map<std::string, std::string> status() const { return properties_of(status_file()); }
  std::string status_line(const std::string& out, const std::string& label) const {
    std::smatch m;
    // The label is matched at the start of a line only, and the blanks that pad the column are
    // skipped. Without a match the result names the missing label, so a failed comparison explains
    // itself.
    std::regex line("(^|\n)" + label + ": *([^\n]*)");
    return std::regex_search(out, m, line) ? m[2].str() : "<no " + label + " line>";
  }

  std::string home() const { return dir_ / "home"; }
  std::string config() const { return dir_ / "config"; }
  std::string data() const { return dir_ / "data"; }
  std::string source() const { return dir_ / "src"; }
  std::string status_file() const { return data() + "/status.properties"; }
  std::string mirror(const std::string& name) const {
    // The repository stores a source under its absolute path, so the full source path is appended
    // to the repository's folder. This always refers to the shared server and doesn't fit a test
    // linked to another one.
    return server_->repository_path(repository_) + source() + "/" + name;
  }

  static ServerStandIn* server_;
  TempDir dir_;
  std::string repository_;
};

ServerStandIn* ClientTest::server_ = nullptr;

TEST_F(ClientTest, BackupStatusChangeAndRestore) {
  write_file(source() + "/a.txt", "first a\n");
  write_file(source() + "/b.txt", "first b\n");
  // Names holding the texts of captured errors are ordinary files.
  write_file(source() + "/Host key verification failed.", "x");
  write_file(source() + "/OSError: [Errno 28] No space left on device", "y");
  write_file(source() + "/Permission denied (publickey)", "z");

  RunResult first = run({"backup", "--force"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "");  // standard output is not a terminal: errors only
  auto after_first = status();
  EXPECT_EQ(after_first["lastresult"], "SUCCESS");
  EXPECT_EQ(after_first["action"], "backup");
  EXPECT_FALSE(after_first["lastsuccess"].empty());
  EXPECT_EQ(after_first.count("details"), 0u);
  EXPECT_EQ(read_file(mirror("a.txt")), "first a\n");
  EXPECT_EQ(read_file(mirror("Host key verification failed.")), "x");

  RunResult shown = run({"-d", "status"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(status_line(shown.out, "Remote server"), server_->remotehost());
  EXPECT_EQ(status_line(shown.out, "Connectivity status"), "Connected") << shown.out;
  EXPECT_EQ(status_line(shown.out, "Last backup status"), "SUCCESS");
  EXPECT_THAT(shown.out, HasSubstr("\nLast successful backup: "));  // labels padded to 24 characters
  EXPECT_THAT(shown.out, Not(HasSubstr("Paused until")));

  // Not due again so soon: a scheduled run refuses and leaves the status as it was.
  std::string status_before = read_file(status_file());
  RunResult not_due = run({"-d", "backup"});
  EXPECT_EQ(not_due.status, 1);
  EXPECT_THAT(not_due.out, HasSubstr("backup not yet scheduled to run"));
  EXPECT_EQ(read_file(status_file()), status_before);

  // Session times have a resolution of one second. Waiting a little longer than that gives the
  // second backup a time of its own, distinct from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  write_file(source() + "/a.txt", "second a\n");
  fs::remove(source() + "/b.txt");
  RunResult second = run({"backup", "--force"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(read_file(mirror("a.txt")), "second a\n");
  EXPECT_FALSE(fs::exists(mirror("b.txt")));

  // Every version of one file, read on the server; a path never backed up is an error.
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})";
  RunResult versions = run({"versions", source() + "/a.txt"});
  ASSERT_EQ(versions.status, 0) << versions.out << versions.err;
  // The numbers are sizes in bytes: `first a` with its newline has 8 and `second a` has 9. A
  // deleted version, as for `b.txt` below, has no size.
  EXPECT_THAT(versions.out, ::testing::MatchesRegex(stamp + " new 8\n" + stamp + " changed 9\n"));
  versions = run({"versions", source() + "/b.txt"});
  ASSERT_EQ(versions.status, 0) << versions.out << versions.err;
  EXPECT_THAT(versions.out, ::testing::MatchesRegex(stamp + " new 8\n" + stamp + " deleted\n"));
  RunResult never = run({"versions", source() + "/never.txt"});
  EXPECT_EQ(never.status, 1) << never.out << never.err;
  EXPECT_EQ(never.out, "This path was never backed up on the server.\n");

  // The deleted file comes back as it was at the first backup; the rest as at the last one.
  for (const auto& e : fs::directory_iterator(source())) fs::remove(e.path());
  // The status file holds milliseconds and the option takes seconds, hence the division. At that
  // moment `b.txt` still existed, while the newest session has it as deleted. Only that path is
  // named, so `a.txt` must stay absent until the next restore.
  long long first_time = std::stoll(after_first["lastsuccess"]) / 1000;
  RunResult restored =
      run({"-d", "restore", "--force", "--restore-time", std::to_string(first_time), source() + "/b.txt"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(read_file(source() + "/b.txt"), "first b\n");
  EXPECT_FALSE(fs::exists(source() + "/a.txt"));
  // Without arguments the configured includes are offered one by one.
  RunResult latest = run({"restore"}, input("yes\nyes\n"));
  ASSERT_EQ(latest.status, 0) << latest.out << latest.err;
  EXPECT_THAT(latest.out, HasSubstr("Do you want to restore " + source() + " (Yes/No): "));
  EXPECT_EQ(read_file(source() + "/a.txt"), "second a\n");
  EXPECT_EQ(status()["action"], "restore");
  EXPECT_EQ(status()["lastresult"], "SUCCESS");
}

TEST_F(ClientTest, StartRunsTheBackupDetached) {
  write_file(source() + "/f", "started");
  RunResult started = run({"-d", "start", "--force"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.out, m, std::regex("subprocess ([0-9]+) started"))) << started.out;
  const std::string pid = m[1].str();
  auto deadline = Clock::now() + std::chrono::seconds(60);
  // `start` returns before the backup is done, so the test polls the status file. Both conditions
  // are needed: the process number proves that the result comes from the detached run announced on
  // the output.
  while (Clock::now() < deadline && !(status()["pid"] == pid && status()["lastresult"] == "SUCCESS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(status()["pid"], pid);
  EXPECT_EQ(status()["lastresult"], "SUCCESS");
  EXPECT_EQ(read_file(mirror("f")), "started");
}

TEST_F(ClientTest, FoldersWithBlanksReachTheServer) {
  // The key and the known hosts are quoted into the remote schema.
  const std::string spaced = dir_ / "my config";
  // Renaming moves the key, the known hosts and the settings together. From here on `config()`
  // names a folder that no longer exists, so the variable has to be overridden for the run.
  fs::rename(config(), spaced);
  write_file(source() + "/f", "blank");
  RunOptions options;
  options.env["VANTREL_CONFIG_HOME"] = spaced;
  RunResult r = run({"-d", "backup", "--force"}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("-oUserKnownHostsFile='" + dir_.path() + "/my\\ config/known_hosts'"));
  EXPECT_EQ(read_file(mirror("f")), "blank");
}

TEST_F(ClientTest, CapturedErrorsEndTheRunWithTheirMessage) {
  write_file(source() + "/f", "data");
  // A successful first backup creates the repository, so the cases below fail for the reason they
  // set up. It also leaves the marker file that is looked for next and that shows how such markers
  // are named.
  ASSERT_EQ(run({"backup", "--force"}).status, 0);

  // A live process named in a newer session marker: another session is writing.
  Sleeper other_session;
  const std::string rbdir = server_->repository_path(repository_) + "/tarnwick-data";
  std::string marker;
  for (const auto& e : fs::directory_iterator(rbdir))
    if (e.path().filename().string().rfind("current_mirror.", 0) == 0) marker = e.path().filename().string();
  ASSERT_FALSE(marker.empty());

  // The temporary server is destroyed when the lambda returns, after its port was read. The number
  // is therefore one that was free to use a moment ago and now refuses connections.
  const int closed_port = [] {
    // A port nothing listens on: the stand-in's port of a server that is gone.
    ServerStandIn gone;
    return gone.port();
  }();
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"connection refused", [&] { write_settings({{"remotehost", "127.0.0.1:" + std::to_string(closed_port)},
                                                    {"repositoryname", repository_}, {"configured", "True"}}); },
       {"backup", "--force"}, "Unable to connect to the remote server."},
      {"host unknown", [&] { write_settings({{"remotehost", "no-such-host.invalid"}, {"repositoryname", repository_}}); },
       {"backup", "--force"}, "Backup failed due unresolvable hostname."},
      {"host key changed", [&] {
         std::string line = server_->known_hosts();
         // The base64 text of an SSH public key starts with `AAAA`. Four characters well inside it
         // are replaced by four others, so the line keeps its length and form but describes a
         // different key from the one the server presents.
         line.replace(line.find("AAAA") + 20, 4, "Zm9v");
         write_file(config() + "/known_hosts", line);
       },
       {"backup", "--force"}, "Backup failed due to unknown remote server identity."},
      {"key refused", [&] {
         ASSERT_EQ(run_program("/usr/bin/ssh-keygen", {"-q", "-N", "", "-t", "ed25519", "-f", config() + "/other"}).status, 0);
         // The new private key takes the place of the registered one, and its public half is never
         // given to the server. `id_rsa.pub` stays the old one, which lets `link` register the
         // right key again for the next case.
         fs::rename(config() + "/other", config() + "/id_rsa");
       },
       {"backup", "--force"}, "Backup failed due to our identity being refused by remote server."},
      {"repository locked", [&] {
         // The year 2099 makes this marker newer than the real one, and the process number in it
         // belongs to a live `sleep`. With a dead process the marker could pass for the remains of
         // a crashed run instead of a session at work.
         std::string newer = "current_mirror.2099-01-01T00:00:00Z.data";
         write_file(rbdir + "/" + newer, "PID " + std::to_string(other_session.pid()) + "\n");
       },
       {"backup", "--force"}, "Another backup session is currently in progress on the remote server."},
      {"restore before any backup", [&] {
         // A key of its own for a repository that was never written.
         std::string fresh = repository_ + "-new";
         server_->register_key(fresh, read_file(config() + "/id_rsa.pub"));
         write_settings({{"remotehost", server_->remotehost()}, {"repositoryname", fresh}, {"configured", "True"}});
       },
       {"restore", "--force", source() + "/f"},
       "The path you are trying to restore from backup does not exists."},
  };
  fs::copy_file(config() + "/id_rsa", config() + "/id_rsa.orig");
  for (const auto& c : cases) {
    // Each case starts from the working set-up.
    fs::copy_file(config() + "/id_rsa.orig", config() + "/id_rsa", fs::copy_options::overwrite_existing);
    // Together with the key copied back above and the marker removed below, this undoes what the
    // earlier case changed. The removal does nothing when the marker isn't there, so it fits the
    // first pass too.
    link(*server_);
    fs::remove(rbdir + "/current_mirror.2099-01-01T00:00:00Z.data");
    c.arrange();
    // `-d` goes in front of the case's arguments because the run has no terminal, and without it
    // the messages looked for on standard output would not be shown there.
    RunResult r = run([&] {
      std::vector<std::string> args = {"-d"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      return args;
    }());
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Traceback"))) << c.name;
    auto s = status();
    EXPECT_EQ(s["lastresult"], "FAILURE") << c.name;
    EXPECT_THAT(s["details"], HasSubstr(c.message)) << c.name;
  }

  // The repository heals: the next run with the working set-up succeeds.
  fs::copy_file(config() + "/id_rsa.orig", config() + "/id_rsa", fs::copy_options::overwrite_existing);
  link(*server_);
  fs::remove(rbdir + "/current_mirror.2099-01-01T00:00:00Z.data");
  RunResult healed = run({"backup", "--force"});
  EXPECT_EQ(healed.status, 0) << healed.out << healed.err;
  EXPECT_EQ(status()["lastresult"], "SUCCESS");
}

// A session that stands but could not store some files is a success that says so: the
// schedule goes on, and the status tells how many files are missing.
TEST_F(ClientTest, FilesLeftOutAreCountedInTheStatus) {
  write_file(source() + "/plain", "stored");
  // A file whose path is beyond the system's limit.
  int fd = ::open(source().c_str(), O_RDONLY | O_DIRECTORY);
  const std::string name(200, 'd');
  // Each level adds 200 characters and a slash, so 22 levels give 22 × 201 = 4422 characters,
  // beyond Linux's limit of 4096 for a path. Every folder is made relative to the descriptor of
  // its parent, because a call with the full path would fail for the test as well.
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  const int file = ::openat(fd, "deep", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);

  RunResult r = run({"backup", "--force"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(mirror("plain")), "stored");
  auto s = status();
  EXPECT_EQ(s["lastresult"], "SUCCESS");
  EXPECT_FALSE(s["lastsuccess"].empty());
  EXPECT_EQ(s["details"], "1 file(s) could not be backed up, check logs for more details");
  RunResult shown = run({"status"});
  EXPECT_EQ(status_line(shown.out, "Details"), "1 file(s) could not be backed up, check logs for more details");
}

TEST_F(ClientTest, FullServerDiskIsReported) {
  TempDir mount_point;
  // Mounting needs privileges, so an ordinary user sees this test skipped rather than failed.
  if (mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    // The object is declared after `mount_point` and so is destroyed before it: the file system is
    // gone by the time the folder is removed. `MNT_DETACH` takes it out of the tree even while
    // something still uses it.
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point.path()};
  {
    // The inner block ends this server before the file system under its repositories is unmounted.
    // The client is then linked to it instead of the shared one, with the same key and repository
    // name.
    ServerStandIn small(mount_point.path() + "/repositories");
    link(small);
    // The file of 3 MiB can't fit on a file system of 2 MiB, so the server runs out of space
    // during the transfer.
    std::string big(3 * 1024 * 1024, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i * 7919);
    write_file(source() + "/big", big);
    RunResult r = run({"-d", "backup", "--force"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Backup failed due disk is full."));
    EXPECT_THAT(status()["details"], HasSubstr("Backup failed due disk is full."));
    // Room again: the next backup finishes what the failed one left.
    fs::remove(source() + "/big");
    write_file(source() + "/small", "ok");
    RunResult next = run({"backup", "--force"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
  }
}

// A backup that lasts while the test looks at it: a 3 GiB sparse file beside a small one.
class LongBackupTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // A skip in the base class only returns from that function, so control comes back here.
    // Without this check the big file would be made for a test that won't run.
    if (IsSkipped()) return;
    std::ofstream big(source() + "/big");
    // Writing one byte at offset 3 GiB - 1 gives the file its full size while the gap before it
    // takes almost no disk space. The `LL` is needed, since 3 shifted by 30 bits doesn't fit a
    // 32-bit `int`.
    big.seekp((3LL << 30) - 1);
    big.put('x');
    big.close();
    write_file(source() + "/small", "small");
  }
  void TearDown() override {
    // A positive number means that the child hasn't been collected, for instance because an
    // assertion ended the test early. Killing it here keeps a backup from running on into the next
    // test.
    if (backup_ > 0) {
      kill(backup_, SIGKILL);
      waitpid(backup_, nullptr, 0);
    }
  }

  // Starts `vantrel backup --force` and returns once its heartbeat has renewed the status.
  void start_backup() {
    backup_ = fork();
    if (backup_ == 0) {
      // The child's input and output go to the null device, so it has no terminal and its messages
      // don't mix with those of the test.
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      for (const auto& [key, value] : environment()) {
        if (value)
          setenv(key.c_str(), value->c_str(), 1);
        else
          unsetenv(key.c_str());
      }
      std::string bin = vantrel_binary();
      execl(bin.c_str(), "vantrel", "backup", "--force", static_cast<char*>(nullptr));
      _exit(127);
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string first_date;
    // The first date seen with RUNNING is remembered, and the loop ends when a later reading
    // differs, which means that the running backup wrote the file again. At the deadline it ends
    // as well, and the assertions below tell which of the two steps never came.
    while (Clock::now() < deadline) {
      auto s = status();
      if (s["lastresult"] == "RUNNING" && first_date.empty()) first_date = s["lastdate"];
      if (!first_date.empty() && s["lastdate"] != first_date) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(status()["lastresult"], "RUNNING");
    ASSERT_NE(status()["lastdate"], first_date) << "no heartbeat";
    // `execl` keeps the process number, so the number from `fork` is the one the client must
    // record for itself.
    EXPECT_EQ(status()["pid"], std::to_string(backup_));
  }

  // Waits for the backup process; its exit status.
  int wait_backup() {
    int wstatus = 0;
    EXPECT_EQ(waitpid(backup_, &wstatus, 0), backup_);
    // The child is collected now and its number may be given to another process, so `TearDown`
    // must no longer signal it.
    backup_ = -1;
    // A process ended by a signal is reported as 128 plus the signal number, as shells do:
    // SIGKILL, 9, gives 137. This keeps it apart from an ordinary exit status of 1.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  // Processes still working for this test's repository or source: none may be left.
  void expect_nothing_left() {
    auto leftovers = [&] {
      std::vector<std::string> found;
      // Many entries of /proc aren't processes, and a process can end between listing and reading.
      // Both cases throw and are skipped. The arguments in `cmdline` are separated by null bytes,
      // which become blanks so that a reported command can be read.
      for (const auto& e : fs::directory_iterator("/proc")) {
        std::string cmdline;
        try {
          cmdline = read_file(e.path().string() + "/cmdline");
        } catch (...) {
          continue;
        }
        for (char& c : cmdline)
          if (c == '\0') c = ' ';
        if (cmdline.find(repository_) != std::string::npos || cmdline.find(source()) != std::string::npos)
          found.push_back(cmdline);
      }
      return found;
    };
    // Helper processes may need a moment to notice that the client is gone, so the check allows
    // ten seconds. The list is then taken once more, so a failure prints the commands that remain.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!leftovers().empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }

  // The unfinished session is rolled back and the next backup succeeds.
  void expect_next_backup_heals() {
    // Without the big file the next backup is short. It also makes the last check meaningful:
    // neither the partial copy from the broken session nor a new one may be in the mirror.
    fs::remove(source() + "/big");
    RunResult next = run({"backup", "--force"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(read_file(mirror("small")), "small");
    EXPECT_FALSE(fs::exists(mirror("big")));
  }

  pid_t backup_ = -1;
};

TEST_F(LongBackupTest, StopEndsTheRunAndTheNextOneHeals) {
  start_backup();
  EXPECT_EQ(status_line(run({"status"}).out, "Last backup status"), "RUNNING");
  RunResult stopped = run({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  wait_backup();
  EXPECT_EQ(status()["lastresult"], "INTERRUPT");
  expect_nothing_left();
  expect_next_backup_heals();
}

TEST_F(LongBackupTest, CtrlCRecordsTheRunAsFailed) {
  start_backup();
  // The signal goes to the client alone, not to a process group as a terminal would send it, so
  // the client itself has to end its helpers. The exit status 1 shows that it handled the signal
  // instead of dying from it, which would give 130.
  kill(backup_, SIGINT);
  EXPECT_EQ(wait_backup(), 1);
  auto s = status();
  EXPECT_EQ(s["lastresult"], "FAILURE");
  EXPECT_EQ(s["details"], "interrupted by the user");
  expect_nothing_left();
  expect_next_backup_heals();
}

// On a terminal the run shows the engine's progress as one line redrawn in place, and the
// status file holds the latest count for the window while the run lasts.
TEST_F(LongBackupTest, ProgressOnTheTerminalAndInTheStatusFile) {
  RunResult shown;
  // `run` returns only when the client has ended, so it needs a thread of its own while the test
  // watches the status file. `shown` is written by that thread and may be read only after the
  // join.
  std::thread client([&] {
    RunOptions options;
    options.terminal = true;
    shown = run({"backup", "--force"}, options);
  });
  std::string progress;
  for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline && progress.empty();) {
    progress = status()["progress"];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(progress, ::testing::MatchesRegex(R"(examined [0-9]+ files \(.*\), sent [0-9]+ files \(.*\))"));
  EXPECT_EQ(status()["lastresult"], "RUNNING");
  // The backup has to be stopped before the join, or the test would wait for the whole 3 GiB file.
  RunResult stopped = run({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  client.join();
  EXPECT_THAT(shown.out, HasSubstr("\rProgress: examined "));
  EXPECT_THAT(shown.out, HasSubstr("\033[K"));
  EXPECT_EQ(status().count("progress"), 0u) << "a run that ended leaves no progress behind";
  expect_nothing_left();
}

TEST_F(ClientTest, ProgressOfAShortRunEndsWithItsTotals) {
  write_file(source() + "/a", std::string(5000, 'a'));
  RunOptions options;
  options.terminal = true;
  RunResult r = run({"backup", "--force"}, options);
  ASSERT_EQ(r.status, 0) << r.out;
  // 5000 bytes divided by 1024 are 4.88 KB. The escape sequence clears the rest of the line, so a
  // shorter text leaves nothing of a longer one, and the terminal turns the final newline into a
  // carriage return and a newline.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\rProgress: examined [0-9]+ files \\([^)]*\\), sent 1 files \\(4.88 KB\\), "
                                               "done\033\\[K\r\n"));
  EXPECT_EQ(status()["lastresult"], "SUCCESS");
  EXPECT_EQ(status().count("progress"), 0u);
  // Not on a terminal: no progress on the client's own output.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next session needs its own second
  RunResult piped = run({"backup", "--force"});
  ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
  EXPECT_THAT(piped.out + piped.err, Not(HasSubstr("Progress:")));
}

// Status and due tests that need no server.
class ClientStatusTest : public ClientTest {
 protected:
  void SetUp() override {
    // The base class's set-up is deliberately not called, so these tests run even where no server
    // can. There is no key, no settings file and no source folder, and `mirror()` must not be
    // used, as `repository_` stays empty.
    for (const std::string& d : {home(), config(), data()}) fs::create_directories(d);
    write_file(config() + "/patterns", "+" + source() + "\n");
  }
};

TEST_F(ClientStatusTest, StatusFileIsInterpretedForReaders) {
  Sleeper alive;
  const long long now = now_ms();
  // A recorded RUNNING is believed only if its process lives and its last date is recent: 11
  // seconds is already too old, though the process is alive. The number 999999999 lies above the
  // highest process number of Linux, so it can't belong to anyone by chance.
  const struct {
    const char* name;
    std::map<std::string, std::string> file;
    const char* shown;
  } cases[] = {
      {"never run", {}, "UNKNOWN"},
      {"process gone", {{"lastresult", "RUNNING"}, {"pid", "999999999"}, {"lastdate", std::to_string(now)}}, "INTERRUPT"},
      {"pid not a number", {{"lastresult", "RUNNING"}, {"pid", "abc"}, {"lastdate", std::to_string(now)}}, "INTERRUPT"},
      {"heartbeat fresh", {{"lastresult", "RUNNING"}, {"pid", std::to_string(alive.pid())}, {"lastdate", std::to_string(now)}},
       "RUNNING"},
      {"heartbeat 11 s old", {{"lastresult", "RUNNING"}, {"pid", std::to_string(alive.pid())},
                               {"lastdate", std::to_string(now - 11000)}}, "STALE"},
      {"garbage", {{"lastresult", "\\u12zz"}, {"\\u00", "x"}}, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    write_status(c.file);
    RunResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(status_line(r.out, "Last backup status"), c.shown) << c.name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Traceback"))) << c.name;
    EXPECT_EQ(status_line(r.out, "Connectivity status"), "Not connected") << c.name;
  }
  // Before any run and any link.
  fs::remove(status_file());
  RunResult fresh = run({"status"});
  EXPECT_EQ(status_line(fresh.out, "Last successful backup"), "Never");
  EXPECT_EQ(status_line(fresh.out, "Last backup date"), "Never");
  EXPECT_THAT(fresh.out, Not(HasSubstr("Paused until")));
  ASSERT_EQ(run({"pause", "-d", "2"}).status, 0);
  // The label and its colon take 13 characters, and 11 blanks fill the column up to 24.
  EXPECT_THAT(run({"status"}).out, ::testing::ContainsRegex("\nPaused until: {11}[A-Z][a-z][a-z], [0-9]{2} "));

  // A run that is still alive and fresh blocks another; a gone one does not.
  write_status({{"lastresult", "RUNNING"}, {"pid", std::to_string(alive.pid())}, {"lastdate", std::to_string(now_ms())}});
  // `--force` overrides the schedule, but not a run that is still going on.
  RunResult blocked = run({"-d", "backup", "--force"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_THAT(blocked.out, HasSubstr("cannot start process when it's already running"));
  write_status({{"lastresult", "RUNNING"}, {"pid", "999999999"}});
  RunResult after_crash = run({"-d", "backup", "--force"});
  EXPECT_EQ(after_crash.status, 1);
  EXPECT_THAT(after_crash.out, HasSubstr("not configured, use `vantrel link`"));  // it ran, unlinked
  EXPECT_EQ(status()["lastresult"], "FAILURE");
}

TEST_F(ClientStatusTest, BackupIsDueAfterTheScheduleUnlessPaused) {
  const long long hour = 3600 * 1000LL;
  // With the daily default the limit lies between 23.5 and 23.6 hours, and with an hourly schedule
  // between 50 and 59 minutes. A run may thus come slightly early, so a timer that fires a little
  // before the full interval doesn't lose its turn. A success dated in the future counts as due,
  // or a clock set back would hold up backups.
  const struct {
    const char* name;
    std::map<std::string, std::string> settings;
    std::optional<long long> lastsuccess_ago;  // ms before now
    bool forced;
    bool runs;
  } cases[] = {
      {"never succeeded", {}, std::nullopt, false, true},
      {"23.5 hours ago", {}, 235 * hour / 10, false, false},
      {"23.6 hours ago", {}, 236 * hour / 10, false, true},
      {"hourly, 50 minutes ago", {{"schedule", "1"}}, 50 * 60 * 1000, false, false},
      {"hourly, 59 minutes ago", {{"schedule", "1"}}, 59 * 60 * 1000, false, true},
      {"weekly, two days ago", {{"schedule", "168"}}, 48 * hour, false, false},
      {"in the future (clock set back)", {}, -5 * hour, false, true},
      {"paused", {{"pause_until", std::to_string(now_ms() + hour)}}, std::nullopt, false, false},
      {"paused but forced", {{"pause_until", std::to_string(now_ms() + hour)}}, 1000, true, true},
      {"pause over", {{"pause_until", std::to_string(now_ms() - hour)}}, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    write_settings(c.settings);
    if (c.lastsuccess_ago)
      write_status({{"lastresult", "SUCCESS"}, {"lastsuccess", std::to_string(now_ms() - *c.lastsuccess_ago)}});
    else
      write_status({});
    std::string before = read_file(status_file());
    std::vector<std::string> args = {"-d", "backup"};
    if (c.forced) args.push_back("--force");
    RunResult r = run(args);
    // The exit status is 1 whether the run was refused or started and then failed for want of a
    // link. The output and the status file tell the two apart: a refused run leaves the file
    // exactly as it was.
    EXPECT_EQ(r.status, 1) << c.name;
    if (c.runs) {
      // Not linked: the run starts, then fails for want of a server, and says so.
      EXPECT_THAT(r.out, HasSubstr("not configured")) << c.name;
      if (!fs::exists("/run/dbus/system_bus_socket")) {
        EXPECT_THAT(r.out, HasSubstr("keep awake not supported on this system")) << c.name;
      }
      EXPECT_EQ(status()["lastresult"], "FAILURE") << c.name;
      // A run that starts removes the pause from the settings, whether the pause had expired or
      // was overridden by `--force`.
      EXPECT_EQ(properties_of(config() + "/vantrel.properties").count("pause_until"), 0u) << c.name;
    } else {
      EXPECT_THAT(r.out, HasSubstr("backup not yet scheduled to run")) << c.name;
      EXPECT_EQ(read_file(status_file()), before) << c.name;
    }
  }
}

// Overdue backups in the status (a line, and the JSON field), and status --json as one JSON
// object with ISO times and nulls for what is absent or unreadable.
TEST_F(ClientStatusTest, OverdueAndMachineReadableStatus) {
  const long long hour = 3600 * 1000LL;
  const long long now = now_ms();
  // A daily schedule becomes overdue somewhere between 47 and 49 hours after the last success, so
  // one missed day isn't enough. Without any success the time of linking counts instead, and if
  // that is unknown too, nothing is reported. A pause suppresses the report even after 72 hours.
  const struct {
    const char* name;
    std::map<std::string, std::string> settings;
    std::optional<long long> lastsuccess_ago;
    bool overdue;
  } cases[] = {
      {"daily, 47 hours ago", {}, 47 * hour, false},
      {"daily, 49 hours ago", {}, 49 * hour, true},
      {"hourly, 3 hours ago", {{"schedule", "1"}}, 3 * hour, true},
      {"weekly, 3 days ago", {{"schedule", "168"}}, 72 * hour, false},
      {"never, linked an hour ago", {{"linked_at", std::to_string(now - hour)}}, std::nullopt, false},
      {"never, linked 25 hours ago", {{"linked_at", std::to_string(now - 25 * hour)}}, std::nullopt, true},
      {"never, link time unknown", {}, std::nullopt, false},
      {"overdue but paused", {{"pause_until", std::to_string(now + hour)}}, 72 * hour, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings(c.settings);
    if (c.lastsuccess_ago)
      write_status({{"lastresult", "SUCCESS"}, {"lastsuccess", std::to_string(now - *c.lastsuccess_ago)},
                    {"lastdate", std::to_string(now - *c.lastsuccess_ago)}});
    else
      write_status({});
    RunResult text = run({"status"});
    EXPECT_EQ(text.status, 0) << text.err;
    // Comparing the search result with the flag checks both directions: the line must be there
    // when a backup is overdue and must be missing otherwise.
    EXPECT_EQ(text.out.find("\nOverdue:                since ") != std::string::npos, c.overdue) << text.out;
    RunResult r = run({"status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // `parse` throws if anything but white space follows the first value, so a stray message on
    // standard output would fail the test.
    const nlohmann::json json = nlohmann::json::parse(r.out);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.at("overdue"), c.overdue);
    EXPECT_EQ(json.at("connected"), false);
    if (c.lastsuccess_ago) {
      EXPECT_EQ(json.at("lastresult"), "SUCCESS");
      EXPECT_THAT(json.at("lastsuccess").get<std::string>(),
                  ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}"));
    } else {
      EXPECT_TRUE(json.at("lastsuccess").is_null());
    }
    EXPECT_EQ(json.at("pause_until").is_null(), !c.settings.count("pause_until"));
    for (const char* key : {"remotehost", "lastdate", "details", "action"}) EXPECT_TRUE(json.contains(key)) << key;
  }
  // The scheduled run says that backups are overdue before it starts.
  write_settings({});
  // 72 hours are beyond the daily limit, so this scheduled run is due as well as overdue. It can't
  // complete without a link, and only its announcement is checked.
  write_status({{"lastresult", "FAILURE"}, {"lastsuccess", std::to_string(now - 72 * hour)}});
  RunResult scheduled = run({"-d", "backup"});
  EXPECT_THAT(scheduled.out, HasSubstr("backup is overdue since"));

  // A status file with garbage: still one valid object, its fields null.
  write_status({{"lastresult", "\\u12zz"}, {"\\u00", "x"}});
  RunResult garbage = run({"status", "--json"});
  ASSERT_EQ(garbage.status, 0) << garbage.err;
  const nlohmann::json json = nlohmann::json::parse(garbage.out);
  for (const char* key : {"lastresult", "lastdate", "lastsuccess", "details", "action"})
    EXPECT_TRUE(json.at(key).is_null()) << key;
}

TEST_F(ClientStatusTest, StopAndRestorePromptsWithoutARun) {
  // With nothing to stop, the plain command ends with status 5, which a script can tell from a
  // failure. With `--force` the same message comes with status 0.
  RunResult not_running = run({"stop"});
  EXPECT_EQ(not_running.status, 5);
  EXPECT_EQ(not_running.out, "backup not running\n");
  RunResult forced = run({"stop", "--force"});
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.out, "backup not running\n");

  // A run whose process ignores termination still reads as interrupted after the wait.
  Sleeper stubborn(/*ignore_term=*/true);
  write_status({{"lastresult", "RUNNING"}, {"pid", std::to_string(stubborn.pid())}, {"lastdate", std::to_string(now_ms())}});
  auto started = Clock::now();
  RunResult stopped = run({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // The process ignores SIGTERM, so `stop` has to wait in vain before it gives up. The lower bound
  // proves that it did wait, and the status then reads INTERRUPT although the process is still
  // alive.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_EQ(status()["lastresult"], "INTERRUPT");

  // Only the two includes with a plain path are offered for restore. The exclude and the wildcard
  // `*.doc` are passed over, so two answers are enough to decline everything below.
  write_file(config() + "/patterns", "+/data/one\n-/data/one/tmp\n+*.doc\n+/data/two\n");
  // `--force` leaves out the first, general question, so the answers in the second case go to the
  // two includes. Input that ends without an answer counts as a refusal.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } aborted[] = {
      {"not confirmed", {"restore"}, "no\n"},
      {"every include declined", {"restore", "--force"}, "n\nno\n"},
      {"no answer at all", {"restore"}, ""},
  };
  for (const auto& c : aborted) {
    RunResult r = run(c.args, input(c.input));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.out, HasSubstr("Operation aborted by the user.")) << c.name;
  }
  RunResult asked = run({"restore", "--force"}, input("n\nn\n"));
  EXPECT_THAT(asked.out, HasSubstr("Do you want to restore /data/one (Yes/No): Do you want to restore /data/two (Yes/No): "));

  // Unlink keeps everything but the link.
  write_settings({{"remotehost", "h"}, {"repositoryname", "r"}, {"configured", "True"}});
  EXPECT_EQ(run({"unlink"}).status, 0);
  // Unlinking only turns the `configured` flag off. The server's address stays in the settings.
  auto settings = properties_of(config() + "/vantrel.properties");
  EXPECT_EQ(settings["configured"], "False");
  EXPECT_EQ(settings["remotehost"], "h");
}

}  // namespace
}  // namespace vantrel::testing
