/*
 * Tests the crontab back end against two kinds of crontab program. One fixture drives the system's
 * own command for another account through a wrapper script, which needs root; the other puts small
 * shell scripts in its place to get failures and odd texts on demand. Both hand the scheduler a
 * fixed clock, so the line that create() adds is known beforehand. The text checks compare the
 * whole crontab, so that a changed byte in another job's line fails as well.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "client/platform/process.h"
#include "client/platform/scheduler.h"
#include "client/platform/test_util.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

const char EXE[] = "/opt/vantrel/bin/vantrel";
const char JOB[] = "/opt/vantrel/bin/vantrel backup";

// mktime() reads the fields as local time and create_job() turns the result back with
// localtime_r(), so the minute survives whatever the zone. tm_isdst = -1 leaves daylight saving to
// mktime().
Clock at(int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  return [when] { return when; };
}

void make_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// The system's crontab command, run for the account `nobody`, so that no test touches the
// crontab of the account running the tests. That crontab is saved first and restored after,
// and a lock file keeps test processes that run side by side from sharing it.
class CrontabSchedulerTest : public ::testing::Test {
 protected:
  // The lock comes before the first read, so that the text saved is the account's own crontab and
  // not one that another test process has just set. The final `-r` fails when there is no crontab,
  // so its status is ignored.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run crontab as nobody (never on the caller's own crontab)";
    // The lock file lies in the common temporary folder, where other test processes find it too.
    // O_CLOEXEC keeps the commands started below from inheriting the descriptor and with it the
    // lock.
    lock_fd_ =
        ::open((fs::temp_directory_path() / "vantrel-crontab-test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    // crontab works on the crontab of the account that calls it, hence the change of user. "$@"
    // hands on `-l`, `-` or `-r` unchanged, and exec lets crontab's own exit status through.
    make_script(crontab, "exec setpriv --reuid=nobody --regid=nogroup --clear-groups crontab \"$@\"\n");
    auto saved = run_command({crontab, "-l"}, {}, ErrorStream::separate);
    if (saved.status == 0) saved_ = saved.output;
    run_command({crontab, "-r"});
  }
  // Runs after a skipped SetUp() too, when no descriptor was opened and nothing needs restoring.
  // The close comes last because it releases the lock.
  void TearDown() override {
    if (lock_fd_ < 0) return;
    if (saved_)
      run_command({crontab, "-"}, *saved_);
    else
      run_command({crontab, "-r"});
    ::close(lock_fd_);
  }

  void set_crontab(const std::string& text) {
    auto result = run_command({crontab, "-"}, text);
    ASSERT_EQ(result.status, 0) << result.output;
  }
  // A missing crontab gives a text of its own, so a test that expects "" demands a crontab that
  // exists and is empty.
  std::string crontab_text() {
    auto result = run_command({crontab, "-l"}, {}, ErrorStream::separate);
    return result.status == 0 ? result.output : "(no crontab: " + result.errors + ")";
  }
  CrontabScheduler scheduler(Clock clock = at(10, 37)) { return CrontabScheduler(EXE, crontab, std::move(clock)); }

  TempDir tmp;
  const std::string crontab = tmp / "crontab";

 private:
  int lock_fd_ = -1;
  std::optional<std::string> saved_;
};

TEST_F(CrontabSchedulerTest, JobRunsEveryQuarterFromTheMinuteOfCreation) {
  const struct {
    int hour, minute;
    const char* minutes;
  } cases[] = {
      {10, 37, "7,22,37,52"},
      {0, 0, "0,15,30,45"},
      {23, 59, "14,29,44,59"},
  };
  for (const auto& c : cases) {
    // Each case needs a clean start: a job line is known by its command alone, so the previous
    // case's line would count as this one's job despite its other minutes.
    run_command({crontab, "-r"});
    auto s = scheduler(at(c.hour, c.minute));
    EXPECT_FALSE(s.exists());
    s.create();
    EXPECT_EQ(crontab_text(), std::string(c.minutes) + " * * * * " + JOB + "\n") << c.hour << ":" << c.minute;
    EXPECT_TRUE(s.exists());
    s.create();
    EXPECT_EQ(crontab_text(), std::string(c.minutes) + " * * * * " + JOB + "\n") << "a second create adds nothing";
  }
}

TEST_F(CrontabSchedulerTest, OtherLinesStayByteForByte) {
  // Comments, assignments with and without blanks, blank lines, odd spacing, other jobs.
  const std::string users =
      "# m h dom mon dow command\n"
      "MAILTO=me@example.org\n"
      "PATH = /usr/local/bin:/usr/bin:/bin\n"
      "\n"
      "   \t\n"
      "  */5 *\t* * *   /usr/bin/true   # keep\n"
      "@reboot /usr/local/bin/warm-cache\n"
      "30 4 * * 1 /opt/vantrel/bin/vantrel backup --force\n";
  set_crontab(users);
  auto s = scheduler();
  s.create();
  EXPECT_EQ(crontab_text(), users + "7,22,37,52 * * * * " + JOB + "\n");
  s.remove();
  EXPECT_EQ(crontab_text(), users);
}

TEST_F(CrontabSchedulerTest, RemoveTakesEveryCopyOfTheJobAndNothingElse) {
  const std::string head = "# backups\nMAILTO=\"\"\n";
  const std::string middle = "0 3 * * * /usr/bin/updatedb\n\n";
  const std::string tail = "# end\n";
  set_crontab(head + "7,22,37,52 * * * * " + JOB + "\n" + middle + "@hourly " + JOB + "\n" + tail);
  auto s = scheduler();
  EXPECT_TRUE(s.exists());
  s.remove();
  EXPECT_EQ(crontab_text(), head + middle + tail);
  EXPECT_FALSE(s.exists());
  s.remove();
  EXPECT_EQ(crontab_text(), head + middle + tail);
}

// The schedule may differ, but the command must match in full once the blanks around it are
// trimmed. `JOB=/opt/...` is ruled out by the '=' in its first field and `JOB = 1 2 3 4 ...` by
// the one in its second, before any command is compared.
TEST_F(CrontabSchedulerTest, OnlyTheWholeCommandIsTheJob) {
  const struct {
    std::string line;
    bool is_job;
  } cases[] = {
      {"7,22,37,52 * * * * /opt/vantrel/bin/vantrel backup", true},
      {"0 */2 * * *\t/opt/vantrel/bin/vantrel backup  \t", true},
      {"@hourly   /opt/vantrel/bin/vantrel backup", true},
      {"*/5 * * * * /opt/vantrel/bin/vantrel backup --force && echo done", false},
      {"0 * * * * /opt/vantrel/bin/vantrel backupfoo", false},
      {"0 * * * * /usr/opt/vantrel/bin/vantrel backup", false},
      {"0 * * * * sudo /opt/vantrel/bin/vantrel backup", false},
      {"#7,22,37,52 * * * * /opt/vantrel/bin/vantrel backup", false},
      {"JOB=/opt/vantrel/bin/vantrel backup", false},
      {"JOB = 1 2 3 4 /opt/vantrel/bin/vantrel backup", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string users = "# mine\n" + c.line + "\n";
    set_crontab(users);
    auto s = scheduler();
    EXPECT_EQ(s.exists(), c.is_job);
    s.create();
    EXPECT_EQ(crontab_text(), c.is_job ? users : users + "7,22,37,52 * * * * " + JOB + "\n");
    // create() has added a line wherever the case is not the job, so the text is set again to give
    // remove() the same start.
    set_crontab(users);
    s.remove();
    EXPECT_EQ(crontab_text(), c.is_job ? "# mine\n" : users);
  }
}

// The command as cron hands it to the shell: an unescaped '%' ends it, "\%" is a '%'.
std::string as_cron_reads(const std::string& command) {
  std::string text;
  for (size_t i = 0; i < command.size(); ++i) {
    // Only a backslash before '%' is dropped: `100\%` becomes `100%`, while the backslash in the
    // shell's `'\''` stays for the shell to read.
    if (command[i] == '\\' && i + 1 < command.size() && command[i + 1] == '%')
      text += command[++i];
    else if (command[i] == '%')
      break;
    else
      text += command[i];
  }
  return text;
}

// The folder's name forces single quotes, the `'\''` form and the escaped '%' all at once. The
// script writes its arguments to `ran` beside itself, so the file proves both that the shell found
// the executable and that it passed just "backup".
TEST_F(CrontabSchedulerTest, ExecutableInAFolderWithShellCharactersStillRuns) {
  const std::string folder = tmp / "My 'Apps' 100% $HOME & \"more\"";
  fs::create_directories(folder);
  const std::string exe = folder + "/vantrel";
  make_script(exe, "printf '%s' \"$*\" > \"$(dirname \"$0\")/ran\"\n");
  CrontabScheduler s(exe, crontab, at(10, 37));
  s.create();
  EXPECT_TRUE(s.exists());

  const std::string line = crontab_text();
  const std::string prefix = "7,22,37,52 * * * * ";
  ASSERT_EQ(line.rfind(prefix, 0), 0U) << line;
  // The last 1 taken off is the line end; the check above makes sure that the prefix is there to
  // cut.
  const std::string command = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  EXPECT_EQ(command, s.command());
  auto ran = run_command({"/bin/sh", "-c", as_cron_reads(command)});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(read_file(folder + "/ran"), "backup");

  s.remove();
  EXPECT_EQ(crontab_text(), "");
}

// What the system's crontab cannot be made to do on demand, through stand-ins for it: fail,
// or hand back a crontab whose last line lacks its line end (a crontab file edited by hand).
class CrontabStandInTest : public ::testing::Test {
 protected:
  // A crontab whose -l prints `listed` (status 0) and whose "-" keeps its input in `written`.
  CrontabScheduler listing(const std::string& listed) {
    write_file(tmp / "listed", listed);
    // With `-l` the exec replaces the shell, so the second line runs only when a crontab is being
    // written.
    make_script(program, "[ \"$1\" = -l ] && exec cat '" + tmp / "listed" + "'\ncat > '" + written + "'\n");
    return CrontabScheduler(EXE, program, at(10, 37));
  }

  TempDir tmp;
  const std::string program = tmp / "crontab";
  const std::string written = tmp / "written";
};

// create() reads before it writes, so the script for a failing write must first answer `-l` with
// success and no text, which counts as an empty crontab. The missing program is expected as exit
// status 127, and each status must arrive in `code` too.
TEST_F(CrontabStandInTest, FailingCrontabRaisesWhatItSaid) {
  const struct {
    const char* name;
    std::string script;  // the crontab stand-in; none: a program that is not there
    std::string error;
    int code;
  } cases[] = {
      {"reading fails", "echo 'crontab: cannot open spool' >&2; exit 2\n",
       "crontab -l exited with status 2: crontab: cannot open spool", 2},
      {"writing fails", "[ \"$1\" = -l ] && exit 0\ncat > /dev/null; echo 'crontab: installing failed'; exit 1\n",
       "crontab - exited with status 1: crontab: installing failed", 1},
      {"no crontab command", "", "crontab -l exited with status 127: cannot execute " + tmp / "missing", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string crontab = tmp / "missing";
    if (!c.script.empty()) make_script(crontab = program, c.script);
    CrontabScheduler s(EXE, crontab, at(10, 37));
    try {
      s.create();
      ADD_FAILURE() << "no error";
    } catch (const SchedulerError& e) {
      EXPECT_EQ(e.what(), c.error);
      EXPECT_EQ(e.code, c.code);
    }
  }
}

// read_crontab() tells this case from a real failure by the words "no crontab for" on the error
// stream, not by the status 1. remove() then finds no job line and returns before writing.
TEST_F(CrontabStandInTest, NoCrontabYetIsAnEmptyOne) {
  make_script(program,
              "[ \"$1\" = -l ] && { echo \"no crontab for $(id -un)\" >&2; exit 1; }\ncat > '" + written + "'\n");
  CrontabScheduler s(EXE, program, at(10, 37));
  EXPECT_FALSE(s.exists());
  s.remove();
  EXPECT_FALSE(fs::exists(written)) << "nothing to remove writes nothing";
  s.create();
  EXPECT_EQ(read_file(written), std::string("7,22,37,52 * * * * ") + JOB + "\n");
}

// Without the added line end, create() would join the job to the command `/usr/bin/true`. For
// remove() the open line may be one that is kept, which then gets a line end, or the job itself,
// which must be recognised without one.
TEST_F(CrontabStandInTest, LastLineWithoutLineEndKeepsItsOwnLine) {
  const std::string job_line = std::string("7,22,37,52 * * * * ") + JOB;
  listing("# mine\n0 * * * * /usr/bin/true").create();
  EXPECT_EQ(read_file(written), "# mine\n0 * * * * /usr/bin/true\n" + job_line + "\n");

  listing("# mine\n" + job_line + "\n0 * * * * /usr/bin/true").remove();
  EXPECT_EQ(read_file(written), "# mine\n0 * * * * /usr/bin/true\n");

  listing("0 * * * * /usr/bin/true\n" + job_line).remove();
  EXPECT_EQ(read_file(written), "0 * * * * /usr/bin/true\n");
}

}  // namespace
}  // namespace vantrel::platform
