// `vantrel link`, `schedule` and `unlink` as the built binary runs them against the two
// stand-ins of a server: the web application (HTTP and HTTPS) and the sshd of the account
// `vantrel`. The user's crontab is a fake `crontab` command first on PATH that keeps the
// table in a file, except in the test of the real one, which runs as an unprivileged user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "server_standin.h"
#include "sshd.h"
#include "web_standin.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* PASSWORD = "correct horse";

// Reads a key=value file into a map. A missing file gives an empty map because the loop never
// runs, so a lookup such as settings()["configured"] then yields "" instead of failing. If a key
// occurs twice, the later line wins.
std::map<std::string, std::string> properties_of(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Values here need only the escapes of ":", "=" and "\\" undone.
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) value += line[i] == '\\' && i + 1 < line.size() ? line[++i] : line[i];
    values[line.substr(0, eq)] = value;
  }
  return values;
}

// Looks at the entry itself without following links, so a dangling symbolic link counts as
// present. The error_code overload keeps a failed lookup from throwing in the middle of a test.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

int repository_counter = 0;

class LinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ServerStandIn::unavailable_reason().empty()) ssh_ = new ServerStandIn();
  }
  static void TearDownTestSuite() {
    delete ssh_;
    ssh_ = nullptr;
  }

  void SetUp() override {
    if (std::string reason = ServerStandIn::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    for (const std::string& d : {home(), config(), data(), bin()}) fs::create_directories(d);
    // Gives a name such as `pc4711-1`. Letters, digits and a dash are within what the client
    // accepts for a repository, unlike the underscore in the "invalid name" case below.
    repository_ = "pc" + std::to_string(getpid()) + "-" + std::to_string(++repository_counter);
    // The user's crontab, kept in a file; FAKE_CRONTAB_FAIL makes every call fail.
    write_file(bin() + "/crontab",
               "#!/bin/sh\n"
               "[ -n \"$FAKE_CRONTAB_FAIL\" ] && { echo \"crontab: $FAKE_CRONTAB_FAIL\" >&2; exit 1; }\n"
               "table='" + crontab_file() + "'\n"
               "case \"$1\" in\n"
               "  -l) [ -f \"$table\" ] || { echo \"no crontab for $(id -un)\" >&2; exit 1; }; cat \"$table\" ;;\n"
               "  -) cat > \"$table\" ;;\n"
               "  *) echo \"crontab: unexpected $*\" >&2; exit 2 ;;\n"
               "esac\n");
    // The script needs its execute bit: a search along PATH passes over a file that cannot be run
    // and would go on to the system folders behind it.
    fs::permissions(bin() + "/crontab", fs::perms::owner_all);
  }

  // The settings of a server that accepts the link. Tests change the returned copy before they
  // construct the WebStandIn from it.
  WebStandInOptions web_options(bool https = false) const {
    WebStandInOptions options;
    options.https = https;
    // Far above the client's own version, so that a backup which asks for the latest version has
    // an update to announce.
    options.latest_version = "99.1\n";
    options.password = PASSWORD;
    options.ssh = ssh_;
    return options;
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", home()},
            {"VANTREL_CONFIG_HOME", config()},
            {"VANTREL_DATA_HOME", data()},
            {"PATH", bin() + ":/usr/bin:/bin"},
            {"LANGUAGE", std::nullopt},
            {"LC_ALL", std::nullopt},
            {"LANG", "C"},
            {"VANTREL_SSH", std::nullopt},
            {"VANTREL_ACCEPT_HOST_KEY", std::nullopt},
            {"SSL_CERT_FILE", std::nullopt},
            {"SSL_CERT_DIR", std::nullopt}};
  }

  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
    // emplace leaves a key alone that is already there, so what a test put into options.env wins
    // over these defaults. The https round relies on this: its SSL_CERT_FILE is not replaced by
    // the empty entry from environment().
    for (const auto& [key, value] : environment()) options.env.emplace(key, value);
    if (options.cwd.empty()) options.cwd = home();
    return run_program(vantrel_binary(), args, options);
  }

  // `vantrel link` with every value but the password on the command line.
  RunResult link(const std::string& url, const std::string& answers, RunOptions options = {},
                 std::vector<std::string> extra = {}) {
    // The password is not among the arguments, so the program has to ask for it. `answers` holds
    // one line per prompt in the order they come, for example the password and then "no" to the
    // question about replacing a repository.
    std::vector<std::string> args = {"link", "-r", url, "-u", "alice", "-n", repository_};
    args.insert(args.end(), extra.begin(), extra.end());
    options.input = answers;
    return run(args, options);
  }

  // Reads the file anew on each call, so the result shows what the last run of the program left
  // behind.
  std::map<std::string, std::string> settings() const { return properties_of(config() + "/vantrel.properties"); }
  // A table that was never written and one that was emptied both give "", so a test for no jobs
  // need not tell them apart.
  std::string crontab() const { return exists(crontab_file()) ? read_file(crontab_file()) : ""; }
  // The job's line as the crontab holds it, for the binary under test.
  std::string job_command() const { return vantrel_binary() + " backup"; }

  std::string home() const { return dir_ / "home"; }
  std::string config() const { return dir_ / "config"; }
  std::string data() const { return dir_ / "data"; }
  std::string bin() const { return dir_ / "bin"; }
  std::string crontab_file() const { return dir_ / "crontab.table"; }

  static ServerStandIn* ssh_;
  TempDir dir_;
  std::string repository_;
};

ServerStandIn* LinkTest::ssh_ = nullptr;

// Every file below `folder` whose content holds `text`.
std::vector<std::string> files_holding(const std::string& folder, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders and special files have no content to search, so they are passed over before
    // read_file is called.
    if (!entry.is_regular_file()) continue;
    if (read_file(entry.path()).find(text) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// Each round is one life of a link: link, check the settings and the job, back up, be refused a
// second link, unlink. The steps build on each other, so a failed link ends the test at once.
TEST_F(LinkTest, LinksOverHttpAndHttpsSchedulesTheJobAndUnlinks) {
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    // Without this the second round would start with the key, known hosts and patterns of the
    // first, and the checks below could pass on those leftovers.
    fs::remove_all(config());
    fs::remove_all(data());
    fs::remove(crontab_file());
    WebStandIn web(web_options(https));
    RunOptions options;
    if (https) options.env["SSL_CERT_FILE"] = web.ca_file();

    RunResult linked = link(web.url(), std::string(PASSWORD) + "\n", options);
    ASSERT_EQ(linked.status, 0) << linked.out << linked.err;
    EXPECT_THAT(linked.out, HasSubstr("password or access token: "));
    EXPECT_THAT(linked.out, HasSubstr("Linked successfully"));
    // Plain http sends the password readable by anyone on the way: one warning line.
    if (https)
      EXPECT_THAT(linked.err, Not(HasSubstr("http://")));
    else
      EXPECT_THAT(linked.err, HasSubstr("unencrypted"));

    auto values = settings();
    EXPECT_EQ(values["configured"], "True");
    EXPECT_EQ(values["username"], "alice");
    EXPECT_EQ(values["repositoryname"], repository_);
    EXPECT_EQ(values["remotehost"], ssh_->remotehost());
    EXPECT_EQ(values["remoteurl"], web.url());
    // The interval stored by default; `schedule --hourly` stores 1 under the same key in a later
    // test. It is separate from the crontab line, which starts the program every 15 minutes.
    EXPECT_EQ(values["schedule"], "24");
    EXPECT_EQ(read_file(config() + "/known_hosts"), ssh_->known_hosts());
    // Has to stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(web.keys().size(), 1u);
    EXPECT_EQ(web.keys()[0], read_file(config() + "/id_rsa.pub"));
    EXPECT_FALSE(read_file(config() + "/patterns").empty());  // the defaults
    // Holds for a missing file as well as for one without entries: linking alone records no backup
    // status.
    EXPECT_EQ(properties_of(data() + "/status.properties").size(), 0u);
    for (const WebRequest& request : web.requests()) {
      EXPECT_THAT(request.user_agent, ::testing::StartsWith("vantrel/")) << request.path;
      // Only a GET of `/api/` may arrive without credentials. Each other request, including any
      // other method on that path, must carry them.
      if (request.path != "/api/" || request.method != "GET") {
        EXPECT_TRUE(request.authorized) << request.path;
      }
    }
    // The password is in no file of the client, the log included.
    EXPECT_THAT(files_holding(dir_.path(), PASSWORD), ::testing::IsEmpty());
    // The search above ends at the test's own folder, so a log outside it has to be read
    // separately.
    if (geteuid() == 0 && exists("/var/log/vantrel.log")) {  // an administrator's log
      EXPECT_THAT(read_file("/var/log/vantrel.log"), Not(HasSubstr(PASSWORD)));
    }

    // The job: every 15 minutes, once.
    std::smatch m;
    // The match results keep iterators into the searched string, so the table needs a variable
    // that lives as long as `m`.
    const std::string table = crontab();
    ASSERT_TRUE(std::regex_search(table, m, std::regex("^(\\d+),(\\d+),(\\d+),(\\d+) \\* \\* \\* \\* (.*)\n")))
        << table;
    EXPECT_EQ(m[5].str(), job_command());
    // With minutes 7,22,37,52 this compares 22 with 7 + 15. The first minute therefore has to lie
    // in the first quarter of the hour: a list starting at 50 would wrap round to 5 and fail.
    EXPECT_EQ(std::stoi(m[2].str()), std::stoi(m[1].str()) + 15);

    // The new key and identity really log in: a backup goes through. It also says that a
    // newer version is out (the stand-in announces one).
    write_file(config() + "/patterns", "+" + home() + "\n");
    write_file(home() + "/a.txt", "a\n");
    // The old content is read while the arguments are evaluated, before write_file replaces the
    // file, so the settings made by link stay and one line is added.
    write_file(config() + "/vantrel.properties", read_file(config() + "/vantrel.properties") +
                                                     "latest_version_url=" + web.url() + "/latest\n");
    RunResult backup = run({"-d", "backup", "--force"}, options);
    EXPECT_EQ(backup.status, 0) << backup.out << backup.err;
    EXPECT_THAT(backup.out, HasSubstr("new version 99.1 available"));
    // The repository holds the file under its full absolute path, so home() is appended as it is,
    // with its leading slash.
    EXPECT_EQ(read_file(ssh_->repository_path(repository_) + home() + "/a.txt"), "a\n");

    // Linked already: refused without --force.
    RunResult again = link(web.url(), std::string(PASSWORD) + "\n", options);
    EXPECT_EQ(again.status, 2);
    EXPECT_THAT(again.out, HasSubstr("vantrel is already linked, execute `vantrel unlink`"));

    // The https round's certificate file is not passed here, so unlink has to succeed without a
    // verified connection to the web application.
    RunResult unlinked = run({"unlink"});
    EXPECT_EQ(unlinked.status, 0) << unlinked.err;
    EXPECT_EQ(settings()["configured"], "False");
    EXPECT_EQ(crontab(), "");
    // Unlinking turns the configuration off and removes the job, but the key pair stays on the
    // computer.
    EXPECT_TRUE(exists(config() + "/id_rsa"));
    repository_ += "s";  // the next round links a repository of its own
  }
}

TEST_F(LinkTest, AnUntrustedCertificateStopsTheLinkBeforeAnyCredentialLeaves) {
  WebStandIn web(web_options(true));
  // No SSL_CERT_FILE is given, so the certificate's issuer is unknown and the TLS handshake fails.
  // No HTTP request can follow, which is what the empty request list below shows.
  RunResult linked = link(web.url(), std::string(PASSWORD) + "\n");
  EXPECT_EQ(linked.status, 6) << linked.out << linked.err;
  EXPECT_THAT(linked.out, HasSubstr("cannot establish connection to `" + web.url() + "`"));
  EXPECT_THAT(web.requests(), ::testing::IsEmpty());
  EXPECT_FALSE(exists(config() + "/id_rsa"));
  EXPECT_NE(settings()["configured"], "True");
}

// Failures before the key is pushed change nothing; later ones leave the computer unlinked.
TEST_F(LinkTest, BadAddressesAnswersAndNamesAreClearErrors) {
  // One way for a link to fail. `shape` changes the server's settings before it starts, while
  // `url` is called afterwards because the address comes from the running server. `key_made` tells
  // whether the failure comes after the key pair was written.
  struct Case {
    const char* name;
    std::function<void(WebStandInOptions&)> shape;
    std::function<std::string(const WebStandIn&)> url;
    std::string password;
    std::string repository;  // empty: the fixture's
    int status;
    std::string message;
    bool key_made;
  };
  auto plain = [](const WebStandIn& w) { return w.url(); };
  const std::vector<Case> cases = {
      {"wrong password", [](WebStandInOptions&) {}, plain, "wrong", "", 6,
       "authentication refused, verify your username and password", false},
      {"no scheme", [](WebStandInOptions&) {}, [](const WebStandIn& w) { return w.url().substr(7); }, PASSWORD, "", 6,
       "is not properly formated", false},
      {"other scheme", [](WebStandInOptions&) {},
       [](const WebStandIn& w) { return "ftp" + w.url().substr(4); }, PASSWORD, "", 6, "is not properly formated",
       false},
      {"login page", [](WebStandInOptions& o) { o.login_redirect = true; }, plain, PASSWORD, "", 6,
       "cannot establish connection to", false},
      {"nobody listening", [](WebStandInOptions&) {},
       [](const WebStandIn&) { return std::string("http://127.0.0.1:9"); }, PASSWORD, "", 6,
       "cannot establish connection to `http://127.0.0.1:9`", false},
      {"repos not a list", [](WebStandInOptions& o) { o.currentuser_body = "{\"repos\": \"laptop\"}"; }, plain,
       PASSWORD, "", 1, "`repos` is not a list", false},
      {"answer not JSON", [](WebStandInOptions& o) { o.vantrel_body = "<html>"; }, plain, PASSWORD, "", 1,
       "is not a JSON object", true},
      {"key refused twice", [](WebStandInOptions& o) { o.refuse_keys = 2; }, plain, PASSWORD, "", 6,
       "remote server return an error", true},
      {"invalid name", [](WebStandInOptions&) {}, plain, PASSWORD, "lap_top", 1,
       "repository must only contains letters, numbers, dash (-) and dot (.)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key left by an earlier case would make the check of `key_made` see a file that this case
    // did not write.
    fs::remove_all(config());
    WebStandInOptions options = web_options();
    c.shape(options);
    WebStandIn web(options);
    const std::string saved = repository_;
    // link() takes the name from the member, so the case's name is swapped in for this one call
    // and the fixture's is put back before the checks.
    if (!c.repository.empty()) repository_ = c.repository;
    RunResult linked = link(c.url(web), c.password + "\n");
    repository_ = saved;
    EXPECT_EQ(linked.status, c.status) << linked.out << linked.err;
    EXPECT_THAT(linked.out + linked.err, HasSubstr(c.message));
    EXPECT_THAT(linked.err, Not(HasSubstr("Traceback")));
    EXPECT_EQ(exists(config() + "/id_rsa"), c.key_made);
    EXPECT_NE(settings()["configured"], "True");
    EXPECT_EQ(crontab(), "");
  }
}

// The refusal comes first and must leave no configuration behind; otherwise the second link would
// be turned away as already linked before it could ask its question.
TEST_F(LinkTest, AnExistingNameIsReplacedOnlyWhenTheUserSaysSo) {
  WebStandInOptions options = web_options();
  // The list has no entry equal to the name itself. An entry below it, such as `pc4711-1/C`, is
  // enough for the name to count as taken.
  options.repos = {"other", repository_ + "/C"};  // a per-drive repository of the name
  WebStandIn web(options);

  RunResult declined = link(web.url(), std::string(PASSWORD) + "\nno\n");
  EXPECT_EQ(declined.status, 4) << declined.out << declined.err;
  EXPECT_THAT(declined.out, HasSubstr("Fail to link because repository with name `" + repository_ +
                                      "` already exists on remote server."));
  EXPECT_THAT(web.keys(), ::testing::IsEmpty());
  EXPECT_FALSE(exists(config() + "/vantrel.properties"));

  RunResult replaced = link(web.url(), std::string(PASSWORD) + "\nyes\n");
  EXPECT_EQ(replaced.status, 0) << replaced.out << replaced.err;
  EXPECT_THAT(replaced.out, HasSubstr("Do you want to replace the existing repository ?"));
  EXPECT_EQ(settings()["configured"], "True");
  EXPECT_EQ(web.keys().size(), 1u);
}

TEST_F(LinkTest, ARefusedKeyIsMadeAgainOnceAndAPrefixedServerIsFollowed) {
  WebStandInOptions options = web_options();
  // The first key sent is refused and the second accepted. The server thus sees two POST requests
  // but records one key, and that key must be the one now in id_rsa.pub.
  options.refuse_keys = 1;
  options.prefix = "/backup";
  WebStandIn web(options);
  // A path in the address is dropped: the probe asks the server's root.
  RunResult linked = link(web.url() + "/some/path", std::string(PASSWORD) + "\n");
  ASSERT_EQ(linked.status, 0) << linked.out << linked.err;
  ASSERT_EQ(web.keys().size(), 1u);
  EXPECT_EQ(web.keys()[0], read_file(config() + "/id_rsa.pub"));
  // The address is stored as the user typed it, with its path, although the requests did not use
  // that path.
  EXPECT_EQ(settings()["remoteurl"], web.url() + "/some/path");
  int posts = 0;
  for (const WebRequest& request : web.requests()) {
    if (request.method == "POST") ++posts;
    // The probe goes to the root, before the client can know of the prefix. What follows must stay
    // below `/backup/api/`.
    if (request.path != "/api/") {
      EXPECT_THAT(request.path, ::testing::StartsWith("/backup/api/"));
    }
  }
  EXPECT_EQ(posts, 2);
}

// A failing crontab is only a warning for `link`, which still ends with status 0 and a linked
// computer. For `schedule`, whose whole task it is, the same failure gives status 7.
TEST_F(LinkTest, ASchedulerThatFailsIsReported) {
  WebStandIn web(web_options());
  RunOptions failing;
  failing.env["FAKE_CRONTAB_FAIL"] = "cannot write the table";
  RunResult linked = link(web.url(), std::string(PASSWORD) + "\n", failing);
  EXPECT_EQ(linked.status, 0) << linked.out << linked.err;
  EXPECT_THAT(linked.out, HasSubstr("A problem prevent the automatic scheduling of backup jobs."));
  EXPECT_EQ(settings()["configured"], "True");

  failing.input = "";
  RunResult scheduled = run({"schedule", "--weekly"}, failing);
  EXPECT_EQ(scheduled.status, 7);
  EXPECT_THAT(scheduled.out, HasSubstr("cannot write the table"));

  // Runs without the failing environment, so the fake crontab works again. Of two intervals on the
  // command line the later one counts: the stored value is 1.
  RunResult hourly = run({"schedule", "--weekly", "--hourly"});
  EXPECT_EQ(hourly.status, 0) << hourly.out << hourly.err;
  EXPECT_EQ(settings()["schedule"], "1");
  EXPECT_THAT(crontab(), HasSubstr(job_command() + "\n"));
}

TEST_F(LinkTest, PromptsAskForWhatIsMissingAndAnEmptyAnswerAborts) {
  WebStandIn web(web_options());
  // The options are built in place by a lambda that is called at once. The input answers three
  // prompts: the address, the user name, and an empty line for the password. The repository is
  // already given by `-n`.
  RunResult aborted = run({"link", "-n", repository_}, [&] {
    RunOptions o;
    o.input = web.url() + "\nalice\n\n";
    return o;
  }());
  EXPECT_EQ(aborted.status, 1);
  EXPECT_THAT(aborted.out, HasSubstr("remote url (e.g.: "));
  EXPECT_THAT(aborted.out, HasSubstr("username: "));
  EXPECT_THAT(aborted.out, HasSubstr("Operation aborted by the user."));
  // Even with a valid address and user name, nothing is sent until the last prompt has been
  // answered.
  EXPECT_THAT(web.requests(), ::testing::IsEmpty());
}

// A configuration folder that refuses the key: one line naming the file, nothing registered.
TEST_F(LinkTest, AnUnwritableConfigurationFolderIsAClearError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  WebStandIn web(web_options());
  // Mode 0755 lets user 65534 pass through the test's folder. The folders below still belong to
  // root, so that user cannot write to the configuration.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(lchown(data().c_str(), 65534, 65534), 0);  // the log may be written, the configuration not
  // setpriv changes the user and group and then starts the client. Clearing the supplementary
  // groups matters too, because root's groups would otherwise stay with the process and could
  // grant access.
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", vantrel_binary(),
                                   "link", "-r", web.url(), "-u", "alice", "-n", repository_};
  RunOptions options;
  // run() starts the client directly, so a run through setpriv has to fill in the fixture's
  // environment itself.
  for (const auto& [key, value] : environment()) options.env.emplace(key, value);
  options.cwd = "/";
  options.input = std::string(PASSWORD) + "\n";
  RunResult linked = run_program("/usr/bin/setpriv", args, options);
  EXPECT_EQ(linked.status, 1) << linked.out << linked.err;
  EXPECT_THAT(linked.err, HasSubstr("cannot write the key '" + config() + "/id_rsa': Permission denied"));
  EXPECT_THAT(linked.err, Not(HasSubstr("Traceback")));
  EXPECT_THAT(web.keys(), ::testing::IsEmpty());
  EXPECT_FALSE(exists(config() + "/vantrel.properties"));
}

// The real `crontab` of the cron package, as an unprivileged user (root's table is left alone):
// the user's own lines stay as they were, and a line that merely names the same command is
// not the job.
TEST_F(LinkTest, TheRealCrontabKeepsEveryOtherLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!exists("/usr/bin/crontab")) GTEST_SKIP() << "no crontab command";
  fs::remove(bin() + "/crontab");
  const std::string exe = vantrel_binary();
  // `<exe> backup` is the beginning of both job lines here, so looking for the command as a mere
  // substring would take the user's lines for the client's job. The comment, the variable and the
  // blank line must survive as well.
  const std::string own =
      "# my jobs\nMAILTO=\"\"\n\n*/5 * * * * " + exe + " backup --force >/dev/null\n0 1 * * * " + exe + " backupx\n";
  auto as_nobody = [&](const std::vector<std::string>& program, const std::string& input = "") {
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), program.begin(), program.end());
    RunOptions options;
    for (const auto& [key, value] : environment()) options.env.emplace(key, value);
    // A plain assignment after the loop, because it has to replace the PATH that environment() has
    // just put in.
    options.env["PATH"] = "/usr/bin:/bin";
    options.cwd = "/";
    options.input = input;
    return run_program("/usr/bin/setpriv", args, options);
  };
  // SetUp made these folders as root, and the client now has to write to them as another user. The
  // iterator lists what is below the folder but not the folder itself, which is changed separately
  // afterwards.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(dir_.path().c_str(), 65534, 65534), 0);
  // This one setting makes the client regard itself as linked, so `schedule` and `unlink` can run
  // without any server. The file is new and still root's, hence the change of owner on the next
  // line.
  write_file(config() + "/vantrel.properties", "configured=True\n");
  ASSERT_EQ(lchown((config() + "/vantrel.properties").c_str(), 65534, 65534), 0);

  // The unprivileged user's table is shared with the scheduler's own tests: one at a time.
  int lock = ::open((fs::temp_directory_path() / "vantrel-crontab-test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                    0600);
  ASSERT_GE(lock, 0);
  // Waits until another holder lets go. The lock belongs to the open descriptor, which O_CLOEXEC
  // keeps out of the programs started below, so closing it here is enough to release it.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // The existing table is kept for the cleanup. A status other than 0 means that there was none to
  // give back.
  RunResult saved = as_nobody({"crontab", "-l"});
  as_nobody({"crontab", "-r"});
  RunResult put = as_nobody({"crontab", "-"}, own);
  ASSERT_EQ(put.status, 0) << put.err;
  // The destructor runs on every way out of the test from here on, including the early return of a
  // failed ASSERT.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    // The table is put back before the lock is closed, so the next process waiting for the lock
    // does not meet this test's lines.
    as_nobody({"crontab", "-r"});
    if (saved.status == 0) as_nobody({"crontab", "-"}, saved.out);
    ::close(lock);
  }};

  // The second round finds the job already there and must replace it; the match below accepts just
  // one added line.
  for (int round = 0; round < 2; ++round) {
    RunResult scheduled = as_nobody({exe, "schedule"});
    ASSERT_EQ(scheduled.status, 0) << scheduled.out << scheduled.err;
  }
  RunResult listed = as_nobody({"crontab", "-l"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Compares the user's part byte for byte. It has to stop the test on a difference, since taking
  // the rest with substr would throw if the listing were shorter than that part.
  ASSERT_EQ(listed.out.substr(0, own.size()), own);
  const std::string added = listed.out.substr(own.size());
  EXPECT_TRUE(std::regex_match(added, std::regex("\\d+,\\d+,\\d+,\\d+ \\* \\* \\* \\* " + exe + " backup\n")))
      << added;

  RunResult unlinked = as_nobody({exe, "unlink"});
  EXPECT_EQ(unlinked.status, 0) << unlinked.out << unlinked.err;
  // The whole table must equal the text put in at the start, so a leftover blank line or marker
  // from the removed job would fail here too.
  EXPECT_EQ(as_nobody({"crontab", "-l"}).out, own);
}

}  // namespace
}  // namespace vantrel::testing
