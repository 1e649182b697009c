// The regress and remove actions with the real binary: their messages and exit codes, a
// backup that regresses a failed one first (locally at both API levels and over sshd), and
// the choice of sessions to remove.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "sshd.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds short backup histories in a scratch folder by running the real binary, puts them into a
// broken or busy state, and checks exit status, messages and the resulting trees. The fixture
// makes sessions from a changing source and forges the marker files a killed session would leave;
// tests then run regress, backup, remove, list or verify on the result. Steps depend on the
// repository state the previous ones left, so their order matters. Where both API levels are
// looped over, destructive steps get a fresh copy, a repository of their own or a new session. The
// four times lie one day (86400 s) apart.
constexpr long T1 = 1600000000, T2 = 1600086400, T3 = 1600172800, T4 = 1600259200;

std::string ts(long t) { return utc_time_string(t); }

// Formats in UTC the way the messages print times: T1, 1600000000, gives "Sun Sep 13 12:26:40
// 2020".
std::string pretty(long t) {
  char buf[64];
  const time_t tt = t;
  struct tm tm{};
  ::gmtime_r(&tt, &tm);
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

// The child exits at once and is reaped here, because an unreaped zombie still counts as an
// existing process. Ask for the id just before it is used: the kernel may hand the number out
// again later.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Source, repositories, copies and restore targets all live under dir_. SetUp makes only the
// source folder, so the first session of a test also creates the repository.
class RegressRemoveTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "src/d"); }

  RunResult engine(std::vector<std::string> args, int api = 201) { return run_engine(dir_.path(), std::move(args), api); }
  // Session n of a changing tree at time t; answers the tree.
  std::map<std::string, std::string> session(int n, long t, const std::string& repo = "repo", int api = 201,
                                             std::vector<std::string> pre = {}) {
    // "session 1" and "session 2" have the same length, so the mtime has to differ along with the
    // content; n is added to it for that.
    write("d/every", "session " + std::to_string(n), 1500000000 + n);
    write("only-" + std::to_string(n), "only in session " + std::to_string(n), 1500000000);
    // Each only-n file lives in one session's source. When a test starts again at session 1, the
    // only-2 of the round before is still there; the answered tree includes it, so comparisons
    // still hold.
    if (n > 1) fs::remove(dir_ / ("src/only-" + std::to_string(n - 1)));
    // Creating and removing entries changed the folders' mtimes, so they are set back after the
    // last change and stay equal from session to session.
    set_mtime(dir_ / "src/d", 1400000000);
    set_mtime(dir_ / "src", 1400000000);
    // Options in pre, such as a remote schema, have to stand before the action, so the rest is
    // appended after them.
    pre.insert(pre.end(), {"--current-time", std::to_string(t), "backup", dir_ / "src", repo_path(repo)});
    RunResult r = engine(pre, api);
    // An EXPECT, since gtest's ASSERT macros return without a value and this method returns the
    // tree.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return tree_of(dir_ / "src");
  }
  // A name with "::" is a remote address and passes unchanged; a plain one such as "repo" becomes
  // a path under dir_.
  std::string repo_path(const std::string& repo) const {
    return repo.find("::") != std::string::npos ? repo : dir_ / repo;
  }
  void write(const std::string& rel, const std::string& content, time_t mtime) {
    write_file(dir_ / ("src/" + rel), content);
    set_mtime(dir_ / ("src/" + rel), mtime);
  }
  // The marker a session at t leaves when it is killed, written by process pid.
  // A session that has not finished has not written its statistics either.
  void fail_session(long t, pid_t pid, const std::string& repo = "repo") {
    // This marker is added beside those already there; two markers are what makes the repository
    // look unfinished.
    write_file(dir_ / (repo + "/tarnwick-data/current_mirror." + ts(t) + ".data"), "PID " + std::to_string(pid) + "\n");
    for (auto& e : fs::directory_iterator(dir_ / (repo + "/tarnwick-data"))) {
      const std::string name = e.path().filename();
      // Compares names as text, so it relies on time strings sorting in time order. The file of
      // time t itself also goes, as its name continues with ".data" and so sorts after the bare
      // prefix: fail_session(T1) after sessions at T1 and T2 removes the statistics of both.
      if (name.starts_with("session_statistics.") && name > "session_statistics." + ts(t)) fs::remove(e.path());
    }
  }
  // One marker means a finished repository, two an unfinished session. The name is a local folder
  // under dir_, not a remote address.
  int markers(const std::string& repo = "repo") const {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir_ / (repo + "/tarnwick-data")))
      n += e.path().filename().string().starts_with("current_mirror.");
    return n;
  }

  TempDir dir_;
};

TEST_F(RegressRemoveTest, RegressActionMessagesAndExitCodes) {
  const auto tree1 = session(1, T1);
  RunResult r = engine({"regress", dir_ / "repo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("Given repository doesn't need to be regressed"));

  // With the T1 marker put back beside T2's and the statistics gone, session 2 looks as if it had
  // died before finishing, so a regress has to lead back to tree1.
  session(2, T2);
  fail_session(T1, dead_pid());
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    // A regress changes the repository, so each API level gets its own copy; the original stays
    // broken for the steps further down.
    fs::remove_all(dir_ / "copy");
    run_program("/bin/cp", {"-a", dir_ / "repo", dir_ / "copy"});
    r = engine({"regress", dir_ / "copy"}, api);
    // Status 2 reports a regress that was needed and done; the repository that needed none gave 0
    // above.
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("Previous backup seems to have failed, regressing destination now"));
    EXPECT_THAT(r.out + r.err, HasSubstr("Regressing to date/time " + pretty(T1)));
    EXPECT_EQ(tree_of(dir_ / "copy"), tree1);
    EXPECT_EQ(markers("copy"), 1);
  }

  // A marker of a process that still runs: refused, the user told about --force.
  const pid_t live = ::fork();
  // The child only sleeps, so its id stays that of a running process until it is killed below.
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  fs::remove_all(dir_ / "repo/tarnwick-data/" + ("current_mirror." + ts(T1) + ".data"));
  // The same broken state as before, but the marker now names the live child.
  fail_session(T1, live);
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    r = engine({"regress", dir_ / "repo"}, api);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The two API levels lay the message out differently: at 201 its second line is indented by
    // four spaces.
    EXPECT_THAT(r.out + r.err, HasSubstr(std::string("It appears that a previous tarnwick session with process\n") +
                                         (api == 201 ? "    " : "") + "id " + std::to_string(live) +
                                         " is still running."));
    EXPECT_THAT(r.out + r.err, HasSubstr("--force option"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Traceback")));
    // The refusal must leave both markers, or the repository would wrongly pass as finished.
    EXPECT_EQ(markers(), 2);
  }
  // --force overrides the check for a running process. The child is killed only after this call,
  // since otherwise the option would not be put to the test.
  r = engine({"--force", "regress", dir_ / "repo"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(tree_of(dir_ / "repo"), tree1);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);

  // Forcing a consistent repository: refused with one session, drops the latest otherwise.
  r = engine({"--force", "regress", dir_ / "repo"});
  // Only the session at T1 is left now, so there is no earlier state to go back to, even by force.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("Repository with only a mirror can't be forced to regress"));
  EXPECT_THAT(r.out + r.err, HasSubstr("Given repository doesn't need and can't be regressed even if forced"));
  // At both API levels (a session made with a clock in the future can only be undone so).
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    // Each round undoes the session it made. Adding the API level gives the rounds different
    // session times, T2 + 200 and T2 + 201.
    session(2, T2 + api);
    r = engine({"--force", "regress", dir_ / "repo"}, api);
    // Status 0, unlike the forced regress above: the repository was consistent and nothing had
    // failed.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("Given repository doesn't need to be regressed, but enforcing regression"));
    EXPECT_EQ(tree_of(dir_ / "repo"), tree1);
    EXPECT_EQ(markers(), 1);
    EXPECT_EQ(engine({"verify", dir_ / "repo"}, api).status, 0);
  }
}

TEST_F(RegressRemoveTest, BackupAfterFailedOneRegressesFirstAndWarns) {
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    const std::string repo = "repo" + std::to_string(api);
    session(1, T1, repo, api);
    session(2, T2, repo, api);
    // No statistics are newer than T2 + 10, so this only adds a second marker; the mirror still
    // holds session 2.
    fail_session(T2 + 10, dead_pid(), repo);  // a third session that died at once
    write("d/every", "session 3", 1500000003);
    RunResult r = engine({"--current-time", std::to_string(T3), "backup", dir_ / "src", dir_ / repo}, api);
    // The backup itself succeeds, but the regress before it turns the status into 2.
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("Previous backup seems to have failed, regressing destination now"));
    EXPECT_EQ(tree_of(dir_ / repo), tree_of(dir_ / "src"));
    EXPECT_EQ(markers(repo), 1);
    // The one marker left must be the new session's, not one of the two that were there before.
    EXPECT_TRUE(fs::exists(dir_ / (repo + "/tarnwick-data/current_mirror." + ts(T3) + ".data")));
  }
}

TEST_F(RegressRemoveTest, BackupOverSshRegressesAFailedOne) {
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
    GTEST_SKIP() << "no sshd on this machine: " << reason;
  SshServer server;
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    // The sshd runs on this machine, so one folder has two names: local for the test's own look at
    // the files, repo for the binary's way through SSH.
    const std::string local = "remote" + std::to_string(api);
    const std::string repo = std::string(HOST_ALIAS) + "::" + dir_ / local;
    // The server side is started with the same API level as the client, so each round uses one
    // level at both ends.
    const std::vector<std::string> schema = {
        "--remote-schema",
        server.remote_schema(SchemaPlaceholder::percent_s, "--api-version " + std::to_string(api) + " server")};
    const auto tree1 = session(1, T1, repo, api, schema);
    session(2, T2, repo, api, schema);
    // Takes the local name, because the marker is written straight into the folder and not through
    // SSH.
    fail_session(T1, dead_pid(), local);
    std::vector<std::string> args = schema;
    args.insert(args.end(), {"regress", repo});
    RunResult r = engine(args, api);
    EXPECT_EQ(r.status, 2) << r.out << r.err << server.log();
    EXPECT_EQ(tree_of(dir_ / local), tree1);
    EXPECT_EQ(markers(local), 1);
  }
}

TEST_F(RegressRemoveTest, LostMarkerKeepsTheHistoryAndSaysHowToRecover) {
  session(1, T1);
  const auto tree2 = session(2, T2);
  const std::string marker = dir_ / ("repo/tarnwick-data/current_mirror." + ts(T2) + ".data");
  // The history is complete but no marker says which session is current, so a new backup must
  // neither guess nor start over.
  fs::remove(marker);
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    RunResult r = engine({"--current-time", std::to_string(T3), "backup", dir_ / "src", dir_ / "repo"}, api);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("history of 2 session(s), the latest at " + ts(T2)));
    // The doubled backslash reaches the user as \n inside the quotes, for the shell's printf to
    // turn into a line end.
    EXPECT_THAT(r.err, HasSubstr("printf 'PID NA\\n' > " + marker));
    EXPECT_THAT(r.err, Not(HasSubstr("safe to delete")));
  }
  // The advice works: the marker back, the repository verifies and restores as before.
  write_file(marker, "PID NA\n");
  // The restored marker holds "NA" in place of a process id, and both verify and restore must
  // accept that.
  RunResult verified = engine({"verify", dir_ / "repo"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  RunResult restored = engine({"restore", dir_ / "repo", dir_ / "out"});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(tree_of(dir_ / "out"), tree2);
}

TEST_F(RegressRemoveTest, RemoveActionChoosesSessionsAndNeedsForceForSeveral) {
  session(1, T1);
  session(2, T2);
  session(3, T3);
  const auto tree4 = session(4, T4);

  // With sessions at T1 to T4, "1B" points one session back from the latest, to T3. Only what is
  // strictly older counts, which leaves T1 and T2.
  RunResult r = engine({"remove", "increments", "--older-than", "1B", dir_ / "repo"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("Found 2 relevant increments, dates/times:\n"));
  EXPECT_THAT(r.out + r.err, HasSubstr(pretty(T1)));
  EXPECT_THAT(r.out + r.err, HasSubstr(pretty(T2)));
  EXPECT_THAT(r.out + r.err, HasSubstr("If you want to delete multiple increments in this way, use the --force option."));
  // The refusal comes before any deletion, so the oldest session's metadata is still there.
  EXPECT_TRUE(fs::exists(dir_ / ("repo/tarnwick-data/mirror_metadata." + ts(T1) + ".diff.gz")));

  // The limit is exclusive: T2 selects T1 alone, and a single session needs no --force.
  r = engine({"remove", "increments", "--older-than", std::to_string(T2), dir_ / "repo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("Deleting increment at date/time: " + pretty(T1)));
  EXPECT_FALSE(fs::exists(dir_ / ("repo/tarnwick-data/mirror_metadata." + ts(T1) + ".diff.gz")));
  EXPECT_TRUE(fs::exists(dir_ / ("repo/tarnwick-data/mirror_metadata." + ts(T2) + ".diff.gz")));

  // The same command again finds nothing left to remove, which is status 2 and not an error of
  // status 1.
  r = engine({"remove", "increments", "--older-than", std::to_string(T2), dir_ / "repo"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("No increments older than " + pretty(T2) + " found, exiting."));
  EXPECT_THAT(r.out + r.err, HasSubstr("No increment is older than '" + std::to_string(T2) + "'"));

  r = engine({"remove", "increments", "--older-than", "now", dir_ / "repo/d"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("Increments for sub-directory '" + dir_ / "repo/d" +
                                       "' cannot be removed separately. Instead run on entire directory '" +
                                       dir_ / "repo" + "'."));

  // T2 and T3 are still there, so this removes two sessions at once and needs --force.
  r = engine({"--force", "remove", "increments", "--older-than", "now", "--size", dir_ / "repo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("Deleting increments at dates/times:\n"));
  // The increments folder itself must remain, as the iterator throws if it is missing, but any
  // entry in it is a failure.
  for (auto& e : fs::recursive_directory_iterator(dir_ / "repo/tarnwick-data/increments"))
    ADD_FAILURE() << "left: " << e.path();
  r = engine({"list", "increments", dir_ / "repo"});
  EXPECT_THAT(r.out, HasSubstr("Found 0 increments:"));
  EXPECT_EQ(tree_of(dir_ / "repo"), tree4);
}

// The dry run of a removal changes nothing and lists what would go; the real removal then
// frees exactly the bytes it announced.
TEST_F(RegressRemoveTest, DryRunOfARemovalListsWhatGoesAndItsExactSize) {
  session(1, T1);
  session(2, T2);
  session(3, T3);
  session(4, T4);
  const std::string repo = dir_ / "repo";
  // path → size of every file of the repository
  const auto files_in = [&] {
    // Keyed by path, so that files gone after the removal can be found and their earlier sizes
    // added up.
    std::map<std::string, std::uintmax_t> files;
    for (auto& e : fs::recursive_directory_iterator(repo))
      if (e.is_regular_file() && !e.is_symlink()) files[e.path()] = e.file_size();
    return files;
  };
  const auto before = tree_of(repo);
  const auto files_before = files_in();

  // Two sessions match, yet no --force is given: a dry run deletes nothing and so does not ask for
  // it.
  RunResult dry = engine({"remove", "increments", "--older-than", std::to_string(T3), "--dry-run", repo});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(tree_of(repo), before);
  EXPECT_THAT(dry.out, ::testing::ContainsRegex("(^|\n)" + ts(T1) + " [0-9]+ files [0-9]+ bytes\n"));
  EXPECT_THAT(dry.out, ::testing::ContainsRegex("(^|\n)" + ts(T2) + " [0-9]+ files [0-9]+ bytes\n"));
  EXPECT_THAT(dry.out, Not(HasSubstr(ts(T3))));
  // only-1 and only-2 were in the removed sessions alone; only-3 is kept in T3's.
  EXPECT_THAT(dry.out, HasSubstr("in no kept session: only-1\n"));
  EXPECT_THAT(dry.out, HasSubstr("in no kept session: only-2\n"));
  EXPECT_THAT(dry.out, Not(HasSubstr("only-3")));
  std::smatch total;
  // Anchored at the end of the output, so the total has to be the last line.
  ASSERT_TRUE(std::regex_search(dry.out, total, std::regex("\ntotal: ([0-9]+) bytes\n$"))) << dry.out;

  RunResult real = engine({"--force", "remove", "increments", "--older-than", std::to_string(T3), repo});
  ASSERT_EQ(real.status, 0) << real.out << real.err;
  // The bytes of the files the removal deleted (its log grows beside them).
  const auto files_after = files_in();
  std::uintmax_t freed = 0;
  // Counts only files that existed before and are gone now; one that merely grew or was added does
  // not change the sum.
  for (const auto& [path, size] : files_before)
    if (!files_after.count(path)) freed += size;
  // Without this check, a removal that deleted nothing and announced 0 bytes would pass the
  // comparison below.
  EXPECT_GT(freed, 0u);
  EXPECT_EQ(freed, std::stoull(total[1].str()));

  // Nothing older: the dry run says so, as the removal does.
  dry = engine({"remove", "increments", "--older-than", std::to_string(T1), "--dry-run", repo});
  EXPECT_EQ(dry.status, 2) << dry.out << dry.err;
  EXPECT_THAT(dry.out + dry.err, HasSubstr("No increments older than"));
  EXPECT_THAT(dry.out, HasSubstr("total: 0 bytes\n"));
}

// A marker of an older session left where it does not belong (a stray file, a copy put back)
// looks like an unfinished session; a regress to it would throw finished sessions away.
TEST_F(RegressRemoveTest, StrayOlderMarkerIsRefusedWithoutDamage) {
  session(1, T1);
  const auto tree2 = session(2, T2);
  const auto tree3 = session(3, T3);
  for (const long stray : {T1, T2}) {
    for (int api : {200, 201}) {
      SCOPED_TRACE(std::to_string(stray) + " at " + std::to_string(api));
      fs::remove_all(dir_ / "copy");
      run_program("/bin/cp", {"-a", dir_ / "repo", dir_ / "copy"});
      // Written directly and not with fail_session, which would delete the statistics. They stay
      // here, and so the later sessions still count as finished.
      write_file(dir_ / ("copy/tarnwick-data/current_mirror." + ts(stray) + ".data"),
                 "PID " + std::to_string(dead_pid()) + "\n");
      // The sessions' files, without the action logs, the lock file and the refused session's
      // (empty) error log.
      const auto sessions_files = [&] {
        auto tree = tree_of(dir_ / "copy/tarnwick-data");
        // Even a refused run may write to these files, so they are left out of the comparison
        // before and after.
        std::erase_if(tree, [](const auto& e) {
          return e.first.ends_with(".log") || e.first == "lock.yml" || e.first == "error_log." + ts(T4) + ".data";
        });
        return tree;
      };
      const auto before = sessions_files();
      // A backup would regress first on its own, so both ways into a regress have to be refused.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"--current-time", std::to_string(T4), "backup", dir_ / "src", dir_ / "copy"},
            std::vector<std::string>{"regress", dir_ / "copy"}}) {
        RunResult r = engine(args, api);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.err, HasSubstr("disagree with its sessions"));
        // A stray T1 marker has the whole session at T2 between it and T3's marker; a stray T2
        // marker is directly before T3, so there the message points to T3 having finished.
        EXPECT_THAT(r.err, HasSubstr(stray == T1 ? "the session(s) at " + ts(T2) + " lie between them"
                                                 : "the session at " + ts(T3) + " finished"));
        EXPECT_EQ(sessions_files(), before);
        EXPECT_EQ(tree_of(dir_ / "copy"), tree3);
      }
    }
  }
  // Asked for on purpose, the roll-back of the finished session is still possible.
  RunResult r = engine({"--force", "regress", dir_ / "copy"});
  // Works on the copy the last round left, with the stray marker at T2, so the forced regress
  // drops T3 and arrives at tree2.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(tree_of(dir_ / "copy"), tree2);
  EXPECT_EQ(markers("copy"), 1);
}

// After a killed session the newest complete session is the older marker's; removing "old"
// sessions then would take it and leave the half-written one current.
TEST_F(RegressRemoveTest, RemoveAfterAKilledSessionIsRefused) {
  session(1, T1);
  session(2, T2);
  // T3 is later than both sessions, so their statistics stay and only the marker of a session that
  // died early is added.
  fail_session(T3, dead_pid());
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    // --force lifts the limit on several sessions but not this refusal.
    RunResult r = engine({"--force", "remove", "increments", "--older-than", std::to_string(T3), dir_ / "repo"}, api);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("seems to have failed. Use tarnwick to 'regress' first the failed backup, then try "
                                 "again to remove increments"));
    EXPECT_EQ(markers(), 2);
    EXPECT_TRUE(fs::exists(dir_ / ("repo/tarnwick-data/mirror_metadata." + ts(T1) + ".diff.gz")));
  }
  write("d/every", "session 3", 1500000003);
  RunResult r = engine({"--current-time", std::to_string(T4), "backup", dir_ / "src", dir_ / "repo"});
  // The backup clears the failed session first, hence status 2; after that the removal of T1 below
  // is allowed.
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  const auto tree3 = tree_of(dir_ / "src");
  r = engine({"remove", "increments", "--older-than", std::to_string(T2), dir_ / "repo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(dir_ / "repo"), tree3);
}

// A session is held stopped while it owns the repository (a first backup: nothing marks the
// repository yet); every other session, at either API level, is refused with the holder's
// process id and changes nothing, and the held session then finishes a sound repository.
TEST_F(RegressRemoveTest, SessionsExcludeEachOtherAtEveryApiLevel) {
  {
    // Seeking to the last byte and writing one makes a file of 1 GiB that takes little disk space
    // where sparse files are supported. Reading it keeps the first backup busy long enough to be
    // caught. The block closes the stream, so the byte is written before the backup starts.
    std::ofstream big(dir_ / "src/big");
    big.seekp((1LL << 30) - 1);
    big.put('x');
  }
  write_file(dir_ / "src/small", "small");
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    const std::string repo = dir_ / ("repo" + std::to_string(api));
    const std::string bin = vantrel_binary();
    std::vector<std::string> full = {bin,       "tarnwick", "--api-version", std::to_string(api), "--current-time",
                                     std::to_string(T1), "backup", dir_ / "src", repo};
    // Started by hand, because engine returns only once the program has ended, and this one must
    // be stopped midway.
    const pid_t first = ::fork();
    if (first == 0) {
      const int fd = ::open((dir_ / "first.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::unsetenv("TARNWICK_VERBOSITY");
      // execv needs a null-terminated array of pointers; they point into full, which the child has
      // its own copy of. If execv fails, _exit keeps the child from running on through the test.
      std::vector<char*> argv;
      for (auto& a : full) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ASSERT_GT(first, 0);
    bool held = false;
    // Looks for the child's id in the lock file about once per millisecond, for at least a minute.
    // While the file does not exist yet, the text is empty and the loop goes on.
    for (int i = 0; i < 60000 && !held; ++i) {
      std::ifstream in(repo + "/tarnwick-data/lock.yml");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("pid: " + std::to_string(first)) != std::string::npos) {
        ::kill(first, SIGSTOP);
        held = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    int status = 0;
    // With WNOHANG, 0 means the child has not ended; a stop is not reported without WUNTRACED. Any
    // other result means the backup finished or died before it was held, and the rest would prove
    // nothing.
    if (!held || ::waitpid(first, &status, WNOHANG) != 0) {
      ::kill(first, SIGKILL);
      ::waitpid(first, nullptr, 0);
      FAIL() << "the first backup was not caught holding the repository: " << read_file(dir_ / "first.log");
    }
    const std::string holder = "in use by process " + std::to_string(first);
    RunResult r = engine({"--current-time", std::to_string(T2), "backup", dir_ / "src", repo}, api);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("The repository is " + holder));
    r = engine({"remove", "increments", "--older-than", "now", repo}, api);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(holder));
    // Even reading is refused: the half-written first backup has no list of sessions to show.
    r = engine({"list", "increments", repo}, api);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("A backup or another session writing the repository is running: the repository is " +
                                 holder));
    // The holder is alive and will finish, so the user must not be told to regress.
    EXPECT_THAT(r.err, Not(HasSubstr("regress")));

    ::kill(first, SIGCONT);
    // Waits without WNOHANG this time, so the checks below see the finished repository.
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_file(dir_ / "first.log");
    EXPECT_EQ(read_file(repo + "/small"), "small");
    EXPECT_EQ(fs::file_size(repo + "/big"), 1ULL << 30);
    r = engine({"verify", repo}, api);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = engine({"list", "files", repo}, api);
    EXPECT_THAT(r.out, Not(HasSubstr("tarnwick.tmp")));
    EXPECT_EQ(markers("repo" + std::to_string(api)), 1);
  }
}

// The flush before a session's marker is written (first backup) or the old one removed fails
// with an I/O error: the session must not end as a success, and nothing may claim that its
// writes are on the disk; the next session starts over or rolls it back.
TEST_F(RegressRemoveTest, FailingFlushStopsTheSessionBeforeItsMarkerChanges) {
  const auto with_failing_flush = [&](long t) {
    RunOptions options;
    options.cwd = dir_.path();
    // ASan stops a program at start when another library is preloaded ahead of its runtime;
    // verify_asan_link_order=0 turns that check off.
    options.env = {{"TZ", "UTC"},
                   {"TARNWICK_VERBOSITY", std::nullopt},
                   {"LD_PRELOAD", VANTREL_SYNC_SHIM},
                   {"VANTREL_TEST_SYNCFS_ERRNO", std::to_string(EIO)},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    return run_program(vantrel_binary(),
                       {"tarnwick", "--current-time", std::to_string(t), "backup", dir_ / "src", dir_ / "repo"},
                       options);
  };
  write("d/every", "session 1", 1500000001);
  RunResult r = with_failing_flush(T1);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Input/output error"));
  // Counting also needs the data folder to exist, so the session must have got as far as creating
  // it.
  EXPECT_EQ(markers(), 0) << "a first backup whose mirror may not be on the disk has no marker";
  // The next backup starts over on top of the leftovers and must end with status 0, which session
  // checks.
  const auto tree1 = session(1, T2);

  write("d/every", "session 2", 1500000002);
  r = with_failing_flush(T3);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The markers are those of T2 and T3; with both there, the next backup can tell that T3 did not
  // finish.
  EXPECT_EQ(markers(), 2) << "the previous session's marker stays until the flush succeeds";
  write("d/every", "session 3", 1500000003);
  r = engine({"--current-time", std::to_string(T4), "backup", dir_ / "src", dir_ / "repo"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Previous backup seems to have failed, regressing destination now"));
  EXPECT_EQ(tree_of(dir_ / "repo"), tree_of(dir_ / "src"));
  // The roll-back of T3 and the new session at T4 must leave the state of T2 restorable from the
  // history.
  r = engine({"restore", "--at", std::to_string(T2), dir_ / "repo", dir_ / "at-t2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(dir_ / "at-t2"), tree1);
}

}  // namespace
}  // namespace vantrel::testing
