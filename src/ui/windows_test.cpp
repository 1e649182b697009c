// The windows on real Tk (the test binary's own Xvfb), driven through Tk: typing into
// entries, invoking buttons, key events, and answering the message boxes and dialogs as
// they appear. The controller works against the server stand-ins (sshd for the account
// `vantrel`, the web application) and a fake crontab; detached runs are the built binary.
// Every window and view leaves a screenshot in the build's screenshots folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "client/core/errors.h"
#include "process.h"
#include "server_standin.h"
#include "ui/app.h"
#include "ui/morvish/loop.h"
#include "ui/morvish/screenshot.h"
#include "ui/morvish/widgets.h"
#include "ui/windows.h"
#include "web_standin.h"

namespace vantrel::ui {
namespace {

namespace fs = std::filesystem;
using morvish::Widget;
using testing::ServerStandIn;
using testing::WebStandIn;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* PASSWORD = "correct horse";

// Reads a key=value file into a map. Blank lines, lines starting with # and lines without an
// equals sign are skipped, and a repeated key keeps its last value. A file that cannot be opened
// gives an empty map, so looking up a key then yields an empty string instead of an error.
std::map<std::string, std::string> properties_of(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first equals sign divides key from value, so a value may hold further ones.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) value += line[i] == '\\' && i + 1 < line.size() ? line[++i] : line[i];
    values[line.substr(0, eq)] = value;
  }
  return values;
}

// Gives the component behind a widget. The state entry is cast without a check to Component, so it
// must really hold one; the dynamic cast that follows gives null when the component is of another
// type than T.
template <typename T>
std::shared_ptr<T> component_of(const Widget& w) {
  return std::dynamic_pointer_cast<T>(std::static_pointer_cast<morvish::Component>(w.state("component")));
}

// A message box as it was shown.
struct Box {
  // `detail` stays empty for a box that was shown without a detail text.
  std::string title, message, detail;
};

// Plays the user's part in modal boxes and dialogs: every 20 ms (also inside the nested
// event loops of modal windows) the next queued step gets a chance to act. A message box
// that no step expects is recorded in `unexpected` and closed.
class Robot {
 public:
  using Step = std::function<bool(const Widget& any)>;

  // Defines two Tcl helpers and starts the polling. `robot_find` walks the widget tree breadth
  // first from the root and returns the first viewable toplevel whose path and title both match,
  // or an empty string. `robot_all` lists the descendants of one widget class, depth first, in the
  // order that `winfo children` gives. Steps pick entries and buttons from that list by index, so
  // a changed order in a dialog changes what they press.
  void attach(const Widget& window) {
    window.call({"eval", R"tcl(
      proc ::robot_find {pattern {title *}} {
        set todo [list .]
        while {[llength $todo]} {
          set w [lindex $todo 0]
          set todo [lrange $todo 1 end]
          if {[string match $pattern $w] && [winfo viewable $w] && [winfo toplevel $w] eq $w
              && [string match $title [wm title $w]]} { return $w }
          lappend todo {*}[winfo children $w]
        }
        return ""
      }
      proc ::robot_all {w class} {
        set found {}
        foreach c [winfo children $w] {
          if {[winfo class $c] eq $class} { lappend found $c }
          lappend found {*}[::robot_all $c $class]
        }
        return $found
      })tcl"});
    // Started last, because every tick calls `robot_find`.
    poll(window);
  }

  // Answers the next message box with `answer` ("ok", "yes", "no"), keeping what it said.
  void answer(const std::string& answer, const std::string& screenshot = {}) {
    // The `true` marks a step that deals with a message box. `poll` runs such a step while a box
    // is open; a step marked `false` has to wait until no box is showing.
    steps_.push_back({true, [this, answer, screenshot](const Widget& w) {
      std::string box = w.call({"::robot_find", "*__tk__messagebox"});
      // Answering false keeps the step at the front of the queue, so it is tried again at the next
      // tick until the box appears.
      if (box.empty()) return false;
      // The box is read and photographed before its button is invoked, because invoking the button
      // closes it.
      boxes.push_back(read(w, box));
      if (!screenshot.empty()) shoot(w, screenshot);
      w.call({box + "." + answer, "invoke"});
      return true;
    }});
  }

  // Types `text` into the first entry of the dialog titled `title` and presses its OK button.
  void fill_in(const std::string& title, const std::string& text) {
    // Marked `false`: a message box that comes up before the dialog is taken as unexpected and
    // closed, and this step stays queued.
    steps_.push_back({false, [title, text](const Widget& w) {
      std::string dialog = w.call({"::robot_find", "*", title});
      if (dialog.empty()) return false;
      // The text is added after whatever the entry already holds, since nothing is deleted first.
      std::string entry = w.call({"eval", "lindex [::robot_all " + dialog + " TEntry] 0"});
      w.call({entry, "insert", "end", text});
      // The OK button: key events need the input focus, which a display without a
      // window manager does not always give.
      w.call({w.call({"lindex", w.call({"::robot_all", dialog, "TButton"}), 0}), "invoke"});
      return true;
    }});
  }

  // Any other step: `act` answers true once it has done its part.
  void then(Step act) { steps_.push_back({false, std::move(act)}); }

  // True once each queued step has done its part. It says nothing about work that the last answer
  // set off, so tests that depend on such work wait for a second condition as well.
  bool idle() const { return steps_.empty(); }

  // Boxes answered by steps, in the order they were answered, so `back()` is the latest one.
  std::vector<Box> boxes;
  std::vector<Box> unexpected;

  static void shoot(const Widget& w, const std::string& name, const std::string& window = ".") {
    // The first update draws what is pending, the pause gives the display time to show it, and the
    // second update handles the events that arrived meanwhile.
    w.call({"update"});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    w.call({"update"});
    // The main window, with whatever shows over it.
    auto number = [&](const char* what) { return std::stoi(w.call({"winfo", what, window})); };
    morvish::Area area{number("rootx"), number("rooty"), number("width"), number("height")};
    // The number of colours tells a drawn window from an empty area: with 8 or fewer the picture
    // counts as blank. That is a non-fatal failure, so a robot step that takes a picture still
    // goes on to press its button.
    size_t colours = morvish::take_screenshot(morvish::screenshot_dir() / (name + ".png"), area);
    EXPECT_GT(colours, 8u) << name << " looks blank";
  }

 private:
  static Box read(const Widget& w, const std::string& box) {
    Box b;
    b.title = w.call({"wm", "title", box});
    b.message = w.call({box + ".msg", "cget", "-text"});
    // The detail label is looked up first, because asking a widget that does not exist for its
    // text is a Tcl error.
    if (w.call({"winfo", "exists", box + ".dtl"}) == "1") b.detail = w.call({box + ".dtl", "cget", "-text"});
    std::fprintf(stderr, "message box: %s / %s / %s\n", b.title.c_str(), b.message.c_str(), b.detail.c_str());
    return b;
  }

  // Schedules one tick, which schedules the next when it has finished. The callback holds a plain
  // pointer to the robot, so the robot must outlive the ticks; `TearDown` sees to that by
  // destroying the windows and pumping events first.
  void poll(const Widget& window) {
    window.after(20, [this, window] {
      try {
        // A step runs when it answers boxes or when no box is open. If the front step waits for a
        // dialog while a message box is showing, the other branch records and closes that box, and
        // the step gets its chance at a later tick. An empty queue leads to the same branch.
        bool boxes_expected = !steps_.empty() && steps_.front().first;
        if (!steps_.empty() && (boxes_expected || window.call({"::robot_find", "*__tk__messagebox"}).empty())) {
          // Removed only after it has returned true. The running function lives in the queue, so
          // taking it out first would destroy it while it runs.
          if (steps_.front().second(window)) steps_.pop_front();
        } else if (std::string box = window.call({"::robot_find", "*__tk__messagebox"}); !box.empty()) {
          unexpected.push_back(read(window, box));
          // A box with a No button is declined, so that an unforeseen question sets nothing in
          // motion; other boxes get OK.
          bool yesno = window.call({"winfo", "exists", box + ".no"}) == "1";
          window.call({box + (yesno ? ".no" : ".ok"), "invoke"});
        }
      } catch (const std::exception& e) {
        // A Tcl error inside a step fails the test but does not stop the polling. The step has not
        // been removed, so it is tried again at the next tick.
        ADD_FAILURE() << "robot: " << e.what();
      }
      // The next tick is set up only now, after the step has returned. An `update` inside a step
      // therefore cannot run the same step twice, but it also means that a step must not wait for
      // a modal box it opened itself: no tick would come to answer it. The polling ends with its
      // window.
      if (window.exists()) poll(window);
    });
  }

  std::deque<std::pair<bool, Step>> steps_;  // (answers a message box, the step)
};

// Kept outside the fixture, because a new fixture object is made for each test. Together with the
// process id it gives every test its own repository on the shared SSH server: process 4242 gets
// ui4242-1, then ui4242-2.
int repository_counter = 0;

// Gives each test its own folders, crontab table, controller and robot, while the SSH server is
// shared by the whole suite. A test usually links with `link`, shows a window with `open`, queues
// the robot's answers, invokes a button and uses `wait_for` to let events and background tasks
// run. It then compares the widgets with what was written to disk.
class UiTest : public ::testing::Test {
 protected:
  // The server is started once for all tests. When it cannot run here the pointer stays null, and
  // `SetUp` skips each test with the reason.
  static void SetUpTestSuite() {
    if (ServerStandIn::unavailable_reason().empty()) ssh_ = new ServerStandIn();
  }
  static void TearDownTestSuite() {
    delete ssh_;
    ssh_ = nullptr;
  }

  void SetUp() override {
    // Skipping returns from `SetUp` at once, but `TearDown` still runs, so it has to cope with a
    // fixture that has no windows and no saved environment.
    if (std::string reason = ServerStandIn::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    for (const std::string& d : {home(), config(), data(), bin(), source()}) fs::create_directories(d);
    repository_ = "ui" + std::to_string(getpid()) + "-" + std::to_string(++repository_counter);
    // The fake crontab keeps its table in a plain file. `-l` prints it, or fails with a "no
    // crontab" message when there is no file yet; `-` replaces it from standard input; any other
    // argument exits with 2, so that an unforeseen call does not pass for a success.
    testing::write_file(bin() + "/crontab",
                        "#!/bin/sh\n"
                        "table='" + crontab_file() + "'\n"
                        "case \"$1\" in\n"
                        "  -l) [ -f \"$table\" ] || { echo \"no crontab for $(id -un)\" >&2; exit 1; }; cat \"$table\" ;;\n"
                        "  -) cat > \"$table\" ;;\n"
                        "  *) echo \"crontab: unexpected $*\" >&2; exit 2 ;;\n"
                        "esac\n");
    // Without the execute permission the search through PATH would pass over this script and go on
    // to a crontab in the system folders.
    fs::permissions(bin() + "/crontab", fs::perms::owner_all);
    // Detached runs are the built binary, with this test's folders.
    std::string built = fs::path(testing::vantrel_binary()).parent_path();
    // Saved before they are changed, for `TearDown` to put back. The test binary needs its own
    // HOME and PATH again after each test.
    saved_env_ = {{"HOME", getenv_or_null("HOME")}, {"PATH", getenv_or_null("PATH")}};
    setenv("HOME", home().c_str(), 1);
    setenv("VANTREL_CONFIG_HOME", config().c_str(), 1);
    setenv("VANTREL_DATA_HOME", data().c_str(), 1);
    // The order matters: the fake crontab must be found before a real one, and the built binary
    // before an installed one. The system folders stay for `sh`, `ssh`, `sleep` and the like.
    setenv("PATH", (bin() + ":" + built + ":/usr/bin:/bin").c_str(), 1);
    setenv("LANG", "C", 1);
    // LC_ALL takes precedence over LANG, and LANGUAGE can choose the language of messages. With
    // both gone, the English texts the tests compare do not depend on the settings of whoever runs
    // them.
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    backup_ = std::make_unique<core::Backup>(config(), data());
    start_interface(*backup_, std::string(VANTREL_SOURCE_TREE) + "/ui");
    // Addresses the windows want to open are collected here, and no browser is started.
    set_url_opener([this](const std::string& url) { opened_.push_back(url); });
  }

  void TearDown() override {
    // Windows that a test has already closed are passed over; those left open by a failed
    // assertion are destroyed here.
    for (auto& w : windows_)
      if (w.valid() && w.exists()) w.destroy();
    // Longer than the robot's 20 ms tick, so a tick still pending can run while the robot exists,
    // find its window gone and schedule no other.
    pump(50);
    // The opener captures this fixture, which is about to be destroyed.
    set_url_opener({});
    for (auto& [k, v] : saved_env_)
      if (v) setenv(k.c_str(), v->c_str(), 1);
    for (const char* k : {"VANTREL_CONFIG_HOME", "VANTREL_DATA_HOME", "SSL_CERT_FILE", "VANTREL_SSH"}) unsetenv(k);
  }

  static std::optional<std::string> getenv_or_null(const char* name) {
    const char* v = std::getenv(name);
    // Copied into a string, because the pointer from `getenv` may become invalid once the variable
    // is changed. An unset variable stays distinct from an empty one.
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  // Builds a window without a parent and draws it. Its root is noted at once, so `TearDown` can
  // destroy it even if the test stops early, and the robot is attached before the first update, so
  // a box that comes up while drawing finds it polling.
  template <typename T>
  std::shared_ptr<T> open() {
    auto view = make_view<T>(nullptr);
    windows_.push_back(view->root);
    robot_.attach(view->root);
    view->root.call({"update"});
    return view;
  }

  // Handles events and tasks until `done` holds (or `limit_ms` passes).
  bool wait_for(const std::function<bool()>& done, int limit_ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
      // With 0 ms this is one pass without a pause. The condition is checked after it, so it sees
      // the effect of the events just handled.
      pump(0);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Each pass empties the Tk event queue, running the ready tasks after every event, and then runs
  // the ready tasks once more for the case that there was no event. The loop tests the time at its
  // end, so even 0 ms gives one full pass.
  void pump(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      while (morvish::process_one_event()) morvish::EventLoop::current().run_ready();
      morvish::EventLoop::current().run_ready();
      if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
  }

  // Replaces the whole content through the entry's own commands. No key events are involved, so
  // the input focus does not matter.
  static void type(const Widget& entry, const std::string& text) {
    entry.call({entry.path(), "delete", "0", "end"});
    entry.call({entry.path(), "insert", "end", text});
  }
  // Waits for the detached restore started from the window to end; true for a success.
  bool restore_succeeds() {
    auto ended = [&] {
      // The action is checked too: right after the start the status may still hold the SUCCESS of
      // an earlier backup, which must not be taken for the end of the restore.
      auto s = backup_->get_status();
      return s.action() == "restore" && (s.lastresult() == "SUCCESS" || s.lastresult() == "FAILURE");
    };
    // Running out of time counts as a failure, just like a FAILURE in the status.
    return wait_for(ended, 120000) && backup_->get_status().lastresult() == "SUCCESS";
  }
  // Returns only when the button's command has finished. A command that opens a modal box finishes
  // after the box is closed, so the robot's answers must be queued before this call.
  static void invoke(const Widget& button) { button.call({button.path(), "invoke"}); }
  // A key pressed in `w`: Tk gives key events to the window with the input focus.
  static void press(const Widget& w, const std::string& key) {
    // The window must be on the display before it can take the focus, and the focus change has to
    // be processed before the key is sent, hence an update on either side.
    w.call({"update"});
    w.call({"focus", "-force", w.path()});
    w.call({"update"});
    // Without the focus the key would go elsewhere and the test would fail later for no visible
    // reason. The assertion leaves only this function; the test itself goes on.
    ASSERT_EQ(w.call({"focus"}), w.path()) << "no input focus for " << key;
    w.call({"event", "generate", w.path(), key});
  }
  static std::string text(const Widget& w) { return w.cget("text"); }

  testing::WebStandInOptions web_options(bool https = false) const {
    testing::WebStandInOptions options;
    options.https = https;
    options.password = PASSWORD;
    options.ssh = ssh_;
    options.latest_version = "99.1\n";
    return options;
  }

  // Links through the controller, with `patterns` to back up.
  void link(const WebStandIn& web, const std::vector<core::Pattern>& patterns) {
    backup_->link(web.url(), "alice", PASSWORD, repository_, false);
    backup_->schedule_job();
    backup_->set_patterns(patterns);
    // Taken after the link, because a copy from before it would lack what linking has stored.
    auto settings = backup_->get_settings();
    settings.set("latest_version_url", web.url() + "/vantrel/latest_version");
    settings.set_check_latest_version(false);  // no update box at a random moment of a test
    settings.save();
  }

  // Read from disk at each call, so a test sees what was really saved and not what a window holds
  // in memory.
  std::map<std::string, std::string> settings() const { return properties_of(config() + "/vantrel.properties"); }
  // No table file counts as an empty crontab.
  std::string crontab() const { return fs::exists(crontab_file()) ? testing::read_file(crontab_file()) : ""; }

  std::string home() const { return dir_.path() + "/home"; }
  std::string config() const { return dir_.path() + "/config"; }
  std::string data() const { return dir_.path() + "/data"; }
  std::string bin() const { return dir_.path() + "/bin"; }
  std::string source() const { return dir_.path() + "/source"; }
  std::string crontab_file() const { return dir_.path() + "/crontab.table"; }

  static ServerStandIn* ssh_;
  // Declared before the controller and therefore destroyed after it, so the controller's folders
  // outlast it.
  testing::TempDir dir_;
  std::string repository_;
  std::unique_ptr<core::Backup> backup_;
  std::vector<Widget> windows_;
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  Robot robot_;
};

ServerStandIn* UiTest::ssh_ = nullptr;

// Three attempts in the same window: a refused password, a taken name that is not to be replaced,
// and the same name replaced. The first two must leave the window open with its entries, as the
// later attempts build on them.
TEST_F(UiTest, SetupWindowLinksAfterAWrongPasswordAndAnExistingNameAnsweredNo) {
  auto options = web_options();
  options.repos = {repository_};  // the name is taken: the window asks before replacing it
  WebStandIn web(options);
  auto setup = open<SetupDialog>();
  Widget link_button = setup->widget("link_button");
  type(setup->widget("remoteurl"), web.url());
  type(setup->widget("username"), "alice");
  // The password is left for last: with the other three entries filled the button must still be
  // disabled, and any password text, even a wrong one, enables it.
  type(setup->widget("repository_name"), repository_);
  EXPECT_EQ(link_button.cget("state"), "disabled") << "no password yet";
  type(setup->widget("password"), "wrong");
  EXPECT_EQ(link_button.cget("state"), "normal");
  Robot::shoot(setup->root, "setup_window");

  robot_.answer("ok", "setup_wrong_password_box");
  invoke(link_button);
  // Both conditions are needed. The robot is idle as soon as it has pressed OK, while the linking
  // task may still be finishing and would get in the way of the next attempt.
  ASSERT_TRUE(wait_for([&] { return robot_.idle() && !morvish::truthy(setup->data->get("linking")); }));
  // An assertion that ends the test, because the next lines index into the list.
  ASSERT_EQ(robot_.boxes.size(), 1u);
  EXPECT_EQ(robot_.boxes[0].title, "Invalid username or password");
  EXPECT_THAT(robot_.boxes[0].detail, StartsWith("The username or password you entered"));
  EXPECT_TRUE(setup->root.exists());

  // The right password, by the Return key; replacing the existing repository declined.
  type(setup->widget("password"), PASSWORD);
  robot_.answer("no");
  press(setup->widget("password"), "<Return>");
  ASSERT_TRUE(wait_for([&] { return robot_.idle() && !morvish::truthy(setup->data->get("linking")); }));
  ASSERT_EQ(robot_.boxes.size(), 2u);
  EXPECT_EQ(robot_.boxes[1].title, "Repository name already exists");
  EXPECT_EQ(robot_.boxes[1].message, "Do you want to replace the existing repository ?");
  EXPECT_TRUE(setup->root.exists());
  EXPECT_NE(settings()["configured"], "True");

  // Accepted: linked, the job scheduled, the window closed.
  robot_.answer("yes");
  invoke(link_button);
  ASSERT_TRUE(wait_for([&] { return !setup->root.exists(); }, 60000)) << "the window stays open";
  EXPECT_EQ(settings()["configured"], "True");
  EXPECT_EQ(settings()["remoteurl"], web.url());
  EXPECT_EQ(settings()["repositoryname"], repository_);
  // The space before and the newline after pin the match to the command at the end of a crontab
  // line, so a folder name containing "backup" does not count.
  EXPECT_THAT(crontab(), HasSubstr(" backup\n"));
  // The message after `<<` is evaluated only when the check fails, that is, when the list has a
  // first element to name.
  EXPECT_TRUE(robot_.unexpected.empty()) << robot_.unexpected[0].title;
}

TEST_F(UiTest, AnAddressTypedWithoutSchemeIsLinkedOverHttps) {
  WebStandIn web(web_options(true));
  setenv("SSL_CERT_FILE", web.ca_file().c_str(), 1);
  auto setup = open<SetupDialog>();
  type(setup->widget("remoteurl"), "127.0.0.1:" + std::to_string(web.port()));
  type(setup->widget("username"), "alice");
  type(setup->widget("password"), PASSWORD);
  type(setup->widget("repository_name"), repository_);
  invoke(setup->widget("link_button"));
  ASSERT_TRUE(wait_for([&] { return !setup->root.exists(); }, 60000));
  EXPECT_EQ(settings()["remoteurl"], "https://127.0.0.1:" + std::to_string(web.port()));
  EXPECT_TRUE(robot_.unexpected.empty()) << robot_.unexpected[0].title;
}

TEST_F(UiTest, StatusFollowsABackupStartedFromTheWindowAndAStoppedRun) {
  WebStandIn web(web_options());
  testing::write_file(source() + "/notes.txt", "first words\n");
  link(web, {core::Pattern(true, source())});
  auto home = open<HomeDialog>();
  auto status = component_of<StatusView>(home->widget("status"));
  ASSERT_TRUE(status);
  Widget label = status->widget("status_label");
  EXPECT_EQ(text(label), "No backup yet") << "a linked computer without a backup";
  EXPECT_EQ(label.cget("style"), "warning");

  // The run's connection waits 2 s first, so that the run is seen running however fast
  // the backup itself is.
  testing::write_file(bin() + "/slow-ssh", "#!/bin/sh\nsleep 2\nexec ssh \"$@\"\n");
  fs::permissions(bin() + "/slow-ssh", fs::perms::owner_all);
  // Set before the button is invoked, because the run takes its environment over when it is
  // started.
  setenv("VANTREL_SSH", (bin() + "/slow-ssh").c_str(), 1);
  invoke(status->widget("backup_button"));
  // The running state must be seen first. The wait after it, for any other text, would otherwise
  // be satisfied at once by the old "No backup yet".
  ASSERT_TRUE(wait_for([&] { return text(label) == "Backup in progress"; }, 10000)) << text(label);
  EXPECT_EQ(status->widget("stop_button").call({"winfo", "ismapped", status->widget("stop_button").path()}), "1");
  ASSERT_TRUE(wait_for([&] { return text(label) != "Backup in progress"; }, 120000));
  EXPECT_EQ(text(label), "Backup is healthy") << text(status->widget("detail_label"));
  EXPECT_EQ(label.cget("style"), "success");
  EXPECT_EQ(text(status->widget("last_success")), "Just now");
  EXPECT_THAT(text(status->widget("next_run")), StartsWith("In "));
  Robot::shoot(home->root, "main_status");

  // A run that the user stops: the status names a live process, Stop ends it.
  pid_t run = fork();
  // The child becomes a `sleep`. If that fails it must leave through `_exit`: returning would run
  // the rest of the test a second time, on the same display connection.
  if (run == 0) {
    execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  // A status file as a backup in progress would leave it, with the live `sleep` as its process.
  // The view rewrites the progress line for the reader: "examined 1204 files (69.9 MB)" becomes
  // "1204 files (69.9 MB) examined".
  testing::write_file(data() + "/status.properties",
                      "action=backup\nlastresult=RUNNING\npid=" + std::to_string(run) +
                          "\nlastdate=" + std::to_string(core::Datetime().milliseconds()) +
                          "\nprogress=examined 1204 files (69.9 MB), sent 12 files (1.20 MB), about 3 min left\n");
  ASSERT_TRUE(wait_for([&] { return text(label) == "Backup in progress"; }, 5000));
  // What the run has done so far, and the time it expects to take still.
  EXPECT_EQ(text(status->widget("detail_label")),
            "Running in background and using system resources.\n"
            "1204 files (69.9 MB) examined, 12 files (1.20 MB) sent\nAbout 3 min left");
  Robot::shoot(home->root, "main_status_running");
  invoke(status->widget("stop_button"));
  int wstatus = 0;
  // Reaps the child before the status is checked, since a killed child that nobody has waited for
  // still counts as an existing process. If Stop had no effect, `sleep` would end by itself after
  // 300 s, and the missing signal would show in the next check.
  EXPECT_EQ(waitpid(run, &wstatus, 0), run);
  EXPECT_TRUE(WIFSIGNALED(wstatus)) << "the run was not stopped";
  ASSERT_TRUE(wait_for([&] { return text(label) == "Backup was interrupted"; }, 5000)) << text(label);
  EXPECT_EQ(label.cget("style"), "danger");
  EXPECT_TRUE(robot_.unexpected.empty()) << robot_.unexpected[0].title;
}

TEST_F(UiTest, AComputerThatHasNotBackedUpForDaysIsOverdueNotHealthy) {
  WebStandIn web(web_options());
  link(web, {core::Pattern(true, source())});
  // Three days are 259,200,000 ms before now.
  std::string days_ago = std::to_string(core::Datetime().milliseconds() - 3LL * 24 * 3600 * 1000);
  // Written before the window is opened, so the first drawing already shows it and nothing has to
  // be waited for.
  testing::write_file(data() + "/status.properties",
                      "action=backup\nlastresult=SUCCESS\nlastdate=" + days_ago + "\nlastsuccess=" + days_ago + "\n");
  auto home = open<HomeDialog>();
  auto status = component_of<StatusView>(home->widget("status"));
  EXPECT_EQ(text(status->widget("status_label")), "Backup is overdue");
  EXPECT_EQ(status->widget("status_label").cget("style"), "danger");
  EXPECT_EQ(text(status->widget("last_success")), "3 days ago");
  Robot::shoot(home->root, "main_status_overdue");

  // No backup at all within a day of the link is overdue as well.
  auto settings = backup_->get_settings();
  // 25 hours, one hour past the day that a newly linked computer has for its first backup.
  settings.set_linked_at(core::Datetime(core::Datetime().milliseconds() - 25LL * 3600 * 1000));
  settings.save();
  testing::write_file(data() + "/status.properties", "action=backup\nlastresult=UNKNOWN\n");
  // Waits for "Never" and not for the label, because the label already reads "Backup is overdue"
  // from the first half of the test.
  ASSERT_TRUE(wait_for([&] { return text(status->widget("last_success")) == "Never"; }, 5000));
  EXPECT_EQ(text(status->widget("status_label")), "Backup is overdue");
  EXPECT_EQ(status->widget("status_label").cget("style"), "danger");
}

TEST_F(UiTest, PatternsAreAddedToggledAndRemovedFromTheirRows) {
  WebStandIn web(web_options());
  link(web, {core::Pattern(true, source()), core::Pattern(false, source() + "/cache", "caches")});
  auto home = open<HomeDialog>();
  invoke(home->widget("nav_patterns"));
  auto view = component_of<PatternsView>(home->widget("patterns"));
  Widget interior = morvish::ScrolledFrame::of(view->widget("rows")).interior;
  // Asks Tk for the rows at each call, so it follows rows that are added or removed; a path kept
  // from before a change may no longer exist.
  auto rows = [&] {
    std::vector<std::string> paths;
    std::string list = interior.call({"winfo", "children", interior.path()});
    int n = std::stoi(interior.call({"llength", list}));
    for (int i = 0; i < n; ++i) paths.push_back(interior.call({"lindex", list, i}));
    return paths;
  };
  auto part = [&](const std::string& row, int i) {
    return interior.at(interior.call({"lindex", interior.call({"winfo", "children", row}), i}));
  };
  // The values 0 to 3 are the indexes `part` uses, so their order must be the order in which a
  // row's widgets are its children.
  enum { REMOVE, CHECK, PATTERN, COMMENT };  // a row's widgets
  auto texts = [&] {
    std::vector<std::string> t;
    for (const auto& p : backup_->get_patterns()) t.push_back((p.include() ? "+" : "-") + p.pattern());
    return t;
  };
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(text(part(rows()[0], CHECK)), " Included");
  EXPECT_EQ(text(part(rows()[1], CHECK)), " Excluded");
  EXPECT_EQ(text(part(rows()[1], COMMENT)), "caches");

  // A custom pattern through the input box; the same text again changes nothing.
  for (int round = 0; round < 2; ++round) {
    robot_.fill_in("Add custom pattern", "**/*.tmp");
    invoke(view->widget("add_custom"));
    ASSERT_TRUE(wait_for([&] { return robot_.idle(); }));
  }
  // Lets the redraws left over from the dialog happen before the rows are counted.
  pump(50);
  EXPECT_EQ(texts(), (std::vector<std::string>{"+" + source(), "-" + source() + "/cache", "+**/*.tmp"}));
  ASSERT_EQ(rows().size(), 3u);
  Robot::shoot(home->root, "main_patterns");

  // Toggling twice gives the include back; the row's Remove button removes it.
  invoke(part(rows()[2], CHECK));
  pump(20);
  EXPECT_EQ(texts()[2], "-**/*.tmp");
  EXPECT_EQ(text(part(rows()[2], CHECK)), " Excluded");
  invoke(part(rows()[2], CHECK));
  pump(20);
  EXPECT_EQ(texts()[2], "+**/*.tmp");
  invoke(part(rows()[1], REMOVE));
  pump(50);
  EXPECT_EQ(texts(), (std::vector<std::string>{"+" + source(), "+**/*.tmp"}));
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(text(part(rows()[1], PATTERN)), "**/*.tmp") << "the rows follow the list";

  // Restoring the defaults asks first; no keeps the list.
  robot_.answer("no");
  invoke(view->widget("reset"));
  ASSERT_TRUE(wait_for([&] { return robot_.idle(); }));
  EXPECT_EQ(robot_.boxes.back().title, "Confirm Restore Default");
  EXPECT_EQ(texts().size(), 2u);
  EXPECT_TRUE(robot_.unexpected.empty()) << robot_.unexpected[0].title;
}

TEST_F(UiTest, ScheduleAndPauseAreSavedAndShown) {
  WebStandIn web(web_options());
  link(web, {core::Pattern(true, source())});
  // Kept for comparison: the new interval must change the settings only and leave this line as it
  // is.
  const std::string job = crontab();
  auto home = open<HomeDialog>();
  invoke(home->widget("nav_schedule"));
  auto view = component_of<ScheduleView>(home->widget("schedule"));
  invoke(view->widget("every_6_hours"));
  EXPECT_EQ(settings()["schedule"], "6");
  EXPECT_EQ(crontab(), job) << "the job checks the schedule itself";
  Robot::shoot(home->root, "main_schedule");

  // Pausing asks and pauses for 12 hours; the status view follows.
  robot_.answer("yes", "pause_question_box");
  invoke(view->widget("pause_button"));
  ASSERT_TRUE(wait_for([&] { return robot_.idle(); }));
  EXPECT_EQ(robot_.boxes.back().title, "Pause Backup Job Confirmation");
  auto until = backup_->get_settings().pause_until();
  ASSERT_TRUE(until);
  // Twelve hours are 43,200,000 ms. The tolerance of one minute covers the time between the answer
  // and this line.
  EXPECT_NEAR(double((*until - core::Datetime()).count()), 12 * 3600e3, 60e3);
  EXPECT_EQ(text(view->widget("pause_button")), "Resume backups");
  auto status = component_of<StatusView>(home->widget("status"));
  ASSERT_TRUE(wait_for([&] { return text(status->widget("status_label")) == "Backup paused until " + until->text(); }, 3000))
      << text(status->widget("status_label"));
  EXPECT_EQ(status->widget("status_label").cget("style"), "warning");

  // Resuming asks nothing.
  invoke(view->widget("pause_button"));
  // No step is queued, so a question asked here would end up in `unexpected` and fail the last
  // check.
  pump(100);
  EXPECT_FALSE(backup_->get_settings().pause_until());
  EXPECT_TRUE(robot_.unexpected.empty()) << robot_.unexpected[0].title;
}

TEST_F(UiTest, SettingsCheckForUpdatesAndUnlink) {
  WebStandIn web(web_options());
  link(web, {core::Pattern(true, source())});
  auto home = open<HomeDialog>();
  invoke(home->widget("nav_settings"));
  auto view = component_of<SettingsView>(home->widget("settings"));
  EXPECT_THAT(text(view->widget("version")), StartsWith("v"));

  // The stand-in announces 99.1: the user is asked, and "no" opens nothing.
  robot_.answer("no", "new_version_box");
  invoke(view->widget("check_now"));
  ASSERT_TRUE(wait_for([&] { return robot_.idle(); }, 10000));
  EXPECT_EQ(robot_.boxes.back().title, "New version available");
  EXPECT_THAT(robot_.boxes.back().message, HasSubstr("(99.1)"));
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(text(view->widget("update_text")), "A new version is available.");
  Robot::shoot(home->root, "main_settings");

  // `link` has switched the check off, so one click must turn it on.
  invoke(view->widget("check_latest_version"));
  EXPECT_EQ(settings()["check_latest_version"], "True");
  invoke(view->widget("notification"));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_THAT(opened_[0], HasSubstr(repository_));

  robot_.answer("yes");
  invoke(view->widget("unlink"));
  ASSERT_TRUE(wait_for([&] { return !home->root.exists(); }, 5000)) << "unlinking closes the window";
  EXPECT_EQ(robot_.boxes.back().title, "Are you sure ?");
  EXPECT_EQ(settings()["configured"], "False");
  EXPECT_THAT(crontab(), Not(HasSubstr(" backup\n")));
}

TEST_F(UiTest, FullRestoreOffersTheBackedUpSelectionAndRestoresIt) {
  WebStandIn web(web_options());
  testing::write_file(source() + "/notes.txt", "first words\n");
  // The last pattern is a wildcard and must be missing from the offer, which leaves the two
  // folders.
  link(web, {core::Pattern(true, source()), core::Pattern(true, config()), core::Pattern(true, "/nowhere/*.doc")});
  auto home = open<HomeDialog>();
  invoke(home->widget("nav_restore"));
  auto view = component_of<RestoreView>(home->widget("restore"));
  Robot::shoot(home->root, "main_restore");
  const std::string local_patterns = testing::read_file(backup_->patterns_file());

  // No backup yet: the selection cannot be retrieved; continuing offers the local
  // includes that are not wildcards, and the local file stays as it was.
  std::vector<std::string> offered;
  robot_.answer("yes");
  robot_.then([&](const Widget& w) {
    std::string dialog = w.call({"::robot_find", "*", "Full restore"});
    if (dialog.empty()) return false;
    std::string rows = w.call({"::robot_all", dialog, "TCheckbutton"});
    // The dialog can be on the display before its rows are there; with none yet, the step waits
    // for another tick.
    if (std::stoi(w.call({"llength", rows})) == 0) return false;
    for (int i = 0; i < std::stoi(w.call({"llength", rows})); ++i) {
      // The check button leads to its row, and the row's second child, index 1, is the label with
      // the path.
      std::string row = w.call({"winfo", "parent", w.call({"lindex", rows, i})});
      offered.push_back(w.call({"eval", "[lindex [winfo children " + row + "] 1] cget -text"}));
    }
    w.call({w.call({"lindex", w.call({"::robot_all", dialog, "TButton"}), 1}), "invoke"});  // Cancel
    return true;
  });
  invoke(view->widget("full_restore"));
  ASSERT_TRUE(wait_for([&] { return robot_.idle(); }, 60000));
  EXPECT_EQ(robot_.boxes.back().title, "Vantrel Configuration Retrieval");
  EXPECT_EQ(offered, (std::vector<std::string>{source(), config()}));
  EXPECT_EQ(testing::read_file(backup_->patterns_file()), local_patterns);

  // After a backup: the selection comes from it, and accepting restores the latest files.
  backup_->backup(true);
  testing::write_file(source() + "/notes.txt", "changed since\n");
  // Differs from what was backed up, so the two folders offered next can only come from the
  // backup. The size check at the end shows that the restore did not replace it.
  backup_->set_patterns({core::Pattern(true, UiTest::home())});  // a new computer's selection
  robot_.then([&](const Widget& w) {
    std::string dialog = w.call({"::robot_find", "*", "Full restore"});
    if (dialog.empty()) return false;
    std::string rows = w.call({"::robot_all", dialog, "TCheckbutton"});
    if (std::stoi(w.call({"llength", rows})) == 0) return false;
    Robot::shoot(w, "restore_selection_dialog");
    // The configuration folder is not wanted back: its row set to Ignore.
    w.call({w.call({"lindex", rows, 1}), "invoke"});
    w.call({w.call({"lindex", w.call({"::robot_all", dialog, "TButton"}), 0}), "invoke"});  // Restore
    return true;
  });
  invoke(view->widget("full_restore"));
  ASSERT_TRUE(wait_for([&] { return robot_.idle(); }, 60000));
  // The robot is idle once Restore is pressed; the restore itself runs detached and is followed
  // through its status.
  EXPECT_TRUE(restore_succeeds()) << backup_->get_status().details();
  EXPECT_EQ(testing::read_file(source() + "/notes.txt"), "first words\n");
  EXPECT_EQ(backup_->get_patterns().size(), 1u) << "the local selection is kept";
  EXPECT_TRUE(robot_.unexpected.empty()) << robot_.unexpected[0].title;
}

TEST_F(UiTest, VersionsOfAFileAreListedAndTheChosenOneIsPutBack) {
  WebStandIn web(web_options());
  testing::write_file(source() + "/notes.txt", "first words\n");
  link(web, {core::Pattern(true, source())});
  backup_->backup(true);
  // Versions are told apart by a time shown in whole seconds. More than a second between the
  // backups makes sure that their times differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  testing::write_file(source() + "/notes.txt", "second words, longer\n");
  backup_->backup(true);
  // This content is in no backup, so finding the first words at the end proves that the file was
  // put back.
  testing::write_file(source() + "/notes.txt", "changed since\n");
  auto home = open<HomeDialog>();
  invoke(home->widget("nav_restore"));
  auto view = component_of<RestoreView>(home->widget("restore"));

  // Set by the first step and used by the helpers and by all later steps, which therefore rely on
  // the queue's order.
  std::string dialog;
  const auto all = [&](const Widget& w, const char* cls) {
    std::vector<std::string> found;
    const std::string list = w.call({"::robot_all", dialog, cls});
    for (int i = 0; i < std::stoi(w.call({"llength", list})); ++i) found.push_back(w.call({"lindex", list, i}));
    return found;
  };
  const auto button = [&](const Widget& w, const std::string& label) {
    for (const std::string& b : all(w, "TButton"))
      if (w.call({b, "cget", "-text"}) == label) return b;
    ADD_FAILURE() << "no button " << label;
    return std::string();
  };
  // Counts only labels that are on the display, since a hidden label can still hold its text.
  const auto shows = [&](const Widget& w, const std::string& text) {
    for (const std::string& l : all(w, "TLabel"))
      if (w.call({"winfo", "ismapped", l}) == "1" && w.call({l, "cget", "-text"}) == text) return true;
    return false;
  };
  // The entry is emptied first, because the same dialog is asked twice.
  const auto ask = [&](const Widget& w, const std::string& path) {
    const std::string entry = all(w, "TEntry").at(0);
    w.call({entry, "delete", "0", "end"});
    w.call({entry, "insert", "end", path});
    w.call({button(w, "Show versions"), "invoke"});
  };
  // A path never backed up says so.
  robot_.then([&](const Widget& w) {
    dialog = w.call({"::robot_find", "*", "Versions of a file"});
    if (dialog.empty()) return false;
    ask(w, source() + "/never.txt");
    return true;
  });
  robot_.then([&](const Widget& w) {
    // The answer arrives between two ticks, so the second path is asked for only after the first
    // reply has been shown.
    if (!shows(w, "This path was never backed up on the server.")) return false;
    ask(w, source() + "/notes.txt");
    return true;
  });
  // The file's two versions, oldest first, the newest chosen; the older one put back.
  std::vector<std::string> rows;
  bool newest_chosen = false;
  robot_.then([&](const Widget& w) {
    std::vector<std::string> radios = all(w, "TRadiobutton");
    if (radios.size() != 2) return false;
    for (const std::string& r : radios) {
      std::string row = w.call({r, "cget", "-text"});
      // Labels with the same parent as the radio button belong to its row. Joined, they give a
      // line such as "time | Created | 12 bytes".
      for (const std::string& l : all(w, "TLabel"))
        if (w.call({"winfo", "parent", l}) == w.call({"winfo", "parent", r})) row += " | " + w.call({l, "cget", "-text"});
      rows.push_back(row);
    }
    newest_chosen = w.call({radios[1], "instate", "selected"}) == "1";
    Robot::shoot(w, "file_versions_dialog", dialog);
    w.call({radios[0], "invoke"});
    // Later, from the event loop: the question it asks waits for the next step's answer.
    w.call({"after", "10", button(w, "Restore this version") + " invoke"});
    return true;
  });
  robot_.answer("yes");
  robot_.then([&](const Widget& w) {
    if (!shows(w, "The restore has started. The status view follows it.")) return false;
    w.call({button(w, "Close"), "invoke"});
    return true;
  });
  invoke(view->widget("file_versions"));
  ASSERT_TRUE(wait_for([&] { return robot_.idle(); }, 60000));
  // The sizes expected below count the newline: "first words" has 11 characters and gives 12
  // bytes, "second words, longer" has 20 and gives 21.
  const std::string when = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0], ::testing::MatchesRegex(when + " \\| Created \\| 12 bytes"));
  EXPECT_THAT(rows[1], ::testing::MatchesRegex(when + " \\| Changed \\| 21 bytes"));
  EXPECT_TRUE(newest_chosen);
  ASSERT_FALSE(robot_.boxes.empty());
  EXPECT_THAT(robot_.boxes.back().message, HasSubstr(source() + "/notes.txt"));
  EXPECT_TRUE(restore_succeeds()) << backup_->get_status().details();
  EXPECT_EQ(testing::read_file(source() + "/notes.txt"), "first words\n");
  EXPECT_TRUE(robot_.unexpected.empty()) << robot_.unexpected[0].title;
}

TEST_F(UiTest, RestoreViewListsTheSessionsAndRestoresTheChosenOne) {
  WebStandIn web(web_options());
  testing::write_file(source() + "/notes.txt", "first words\n");
  link(web, {core::Pattern(true, source()), core::Pattern(true, config())});
  auto home = open<HomeDialog>();
  auto view = component_of<RestoreView>(home->widget("restore"));
  auto radios = [&] {
    std::string all = home->root.call({"::robot_all", view->widget("sessions").path(), "TRadiobutton"});
    std::vector<std::string> list;
    for (int i = 0; i < std::stoi(home->root.call({"llength", all})); ++i)
      list.push_back(home->root.call({"lindex", all, i}));
    return list;
  };

  // Before any backup: the view says so, and a full restore is still offered (latest).
  invoke(home->widget("nav_restore"));
  // The list is read in the background. The note is final only when "loading" has become false.
  ASSERT_TRUE(wait_for([&] { return !morvish::truthy(view->data->get("loading")); }, 60000));
  EXPECT_EQ(text(view->widget("sessions_note")), "No backup has been made yet.");
  EXPECT_TRUE(radios().empty());

  // Two sessions in different seconds, the file changed after each.
  backup_->backup(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  testing::write_file(source() + "/notes.txt", "second words\n");
  backup_->backup(true);
  testing::write_file(source() + "/notes.txt", "changed since\n");

  // Shown again, the view reads the list anew: newest first, the latest chosen.
  invoke(home->widget("nav_home"));
  invoke(home->widget("nav_restore"));
  // Counting the rows is not enough, as the view may still be busy with them; both conditions
  // together mark the finished list.
  ASSERT_TRUE(wait_for([&] { return radios().size() == 2 && !morvish::truthy(view->data->get("loading")); }, 60000))
      << text(view->widget("sessions_note"));
  std::vector<std::string> rows = radios();
  auto cget = [&](const std::string& w, const char* option) { return home->root.call({w, "cget", option}); };
  // The value is the session's time in seconds, so the newer session has the larger number.
  const std::string newest = cget(rows[0], "-value");
  const std::string older = cget(rows[1], "-value");
  EXPECT_GT(std::stoll(newest), std::stoll(older));
  EXPECT_THAT(cget(rows[0], "-text"), HasSubstr("(latest)"));
  EXPECT_THAT(cget(rows[1], "-text"), Not(HasSubstr("(latest)")));
  // With the latest session selected the view gives no time at all, unlike an older one, which
  // gives its own value.
  EXPECT_EQ(view->chosen_time(), std::nullopt);
  EXPECT_EQ(home->root.call({rows[0], "instate", "selected"}), "1");
  Robot::shoot(home->root, "main_restore_sessions");

  // The older one chosen: its selection is offered, and its files come back.
  home->root.call({rows[1], "invoke"});
  EXPECT_EQ(view->chosen_time(), older);
  std::string intro;
  robot_.then([&](const Widget& w) {
    std::string dialog = w.call({"::robot_find", "*", "Full restore"});
    if (dialog.empty()) return false;
    std::string checks = w.call({"::robot_all", dialog, "TCheckbutton"});
    // Waits until both folders have their row, because the next line needs the second one.
    if (std::stoi(w.call({"llength", checks})) != 2) return false;
    w.call({w.call({"lindex", checks, 1}), "invoke"});  // the configuration folder: Ignore
    // Read before Restore is pressed, while the dialog still exists.
    intro = w.call({w.call({"lindex", w.call({"::robot_all", dialog, "TLabel"}), 1}), "cget", "-text"});
    w.call({w.call({"lindex", w.call({"::robot_all", dialog, "TButton"}), 0}), "invoke"});  // Restore
    return true;
  });
  invoke(view->widget("full_restore"));
  ASSERT_TRUE(wait_for([&] { return robot_.idle(); }, 60000));
  // The session value is in seconds and Datetime takes milliseconds, hence the factor of 1000.
  EXPECT_THAT(intro, HasSubstr(core::Datetime(std::stoll(older) * 1000).text()));
  EXPECT_TRUE(restore_succeeds()) << backup_->get_status().details();
  EXPECT_EQ(testing::read_file(source() + "/notes.txt"), "first words\n");

  // A server that cannot be reached: the reason is shown in the view, nothing else.
  auto settings = backup_->get_settings();
  // Port 1 of the local machine, where no SSH server is expected, so the connection fails without
  // any outside host.
  settings.set_remotehost("127.0.0.1:1");
  settings.save();
  invoke(view->widget("refresh"));
  ASSERT_TRUE(wait_for([&] { return !morvish::truthy(view->data->get("loading")); }, 60000));
  EXPECT_THAT(text(view->widget("sessions_note")), HasSubstr("could not be read"));
  // The rows of the earlier reading must be gone too, so that no session can be chosen from an
  // outdated list.
  EXPECT_TRUE(radios().empty());
  EXPECT_TRUE(robot_.unexpected.empty()) << robot_.unexpected[0].title;
}

TEST_F(UiTest, FaultsEndInAMessageOrTheLogAndTheWindowStays) {
  WebStandIn web(web_options());
  link(web, {core::Pattern(true, source())});
  auto home = open<HomeDialog>();

  // Stop with nothing running: the stop box, and the window stays.
  auto status = component_of<StatusView>(home->widget("status"));
  robot_.answer("ok");
  status->stop_backup();
  ASSERT_TRUE(wait_for([&] { return robot_.idle(); }));
  EXPECT_EQ(robot_.boxes.back().title, "Stop process");

  // A patterns file that cannot be read: the operation fails, is logged, the window stays.
  invoke(home->widget("nav_patterns"));
  auto patterns = component_of<PatternsView>(home->widget("patterns"));
  // A folder in place of the file cannot be read by any user. Taking away the read permission
  // would not stop a test run as root.
  fs::remove(backup_->patterns_file());
  fs::create_directory(backup_->patterns_file());
  robot_.answer("yes");
  invoke(patterns->widget("reset"));
  ASSERT_TRUE(wait_for([&] { return robot_.idle(); }));
  EXPECT_TRUE(home->root.exists());

  // Closing while an update check is under way: the late answer is dropped.
  testing::SilentServer silent;
  auto settings_file = backup_->get_settings();
  settings_file.set("latest_version_url", "http://127.0.0.1:" + std::to_string(silent.port()) + "/latest");
  settings_file.save();
  auto view = component_of<SettingsView>(home->widget("settings"));
  // No events are handled between this call and the destruction of the window, so the answer
  // cannot be delivered while the window still exists.
  view->check_latest();
  home->root.destroy();
  ASSERT_TRUE(wait_for([&] { return morvish::EventLoop::current().busy_workers() == 0; }, 10000));
  // With the workers done, their results may still be queued. This delivers them, now that the
  // window they were meant for is gone.
  pump(50);
}

TEST_F(UiTest, AMissingTemplateIsOneErrorNamingTheFile) {
  testing::TempDir resources;
  // The test deletes files, so it works on a copy and leaves the source tree alone.
  fs::copy(std::string(VANTREL_SOURCE_TREE) + "/ui", resources.path(), fs::copy_options::recursive);
  // The template of a view inside the main window, so the error has to come through the building
  // of the outer one.
  fs::remove(resources.path() + "/templates/status.html");
  // Starts the interface again, now with the copied folder in place of the one from `SetUp`.
  start_interface(*backup_, resources.path());
  try {
    make_view<HomeDialog>(nullptr);
    FAIL() << "built without its template";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(resources.path() + "/templates/status.html"));
  }
  // The theme is needed at the start, so its absence shows there and not when a window is built.
  fs::remove(resources.path() + "/theme/vantrel.tcl");
  EXPECT_THROW(start_interface(*backup_, resources.path()), ResourceError);
}

TEST_F(UiTest, CredentialDialogNeedsAPasswordAndEscapeCancels) {
  Widget main = morvish::create_toplevel(nullptr);
  windows_.push_back(main);
  main.call({"wm", "withdraw", "."});  // only the dialog on the display
  // The first round accepts with Return, the second cancels with Escape; both first try Return
  // with an empty password.
  for (bool cancel : {false, true}) {
    auto dialog = make_view<CredentialDialog>(&main);
    dialog->data->set("username", "alice");
    main.call({"update"});
    // The dialog's own path is given because the default, the root window, has been withdrawn.
    if (!cancel) Robot::shoot(main, "credential_dialog", dialog->root.path());
    press(dialog->widget("password"), "<Return>");
    EXPECT_TRUE(dialog->root.exists()) << "closed without a password";
    type(dialog->widget("password"), "secret");
    press(dialog->widget("password"), cancel ? "<Escape>" : "<Return>");
    EXPECT_FALSE(dialog->root.exists());
    // The data outlives the destroyed window. After Escape the password is empty although "secret"
    // was typed, so cancelled input does not reach the caller.
    EXPECT_EQ(dialog->data->get("password"), morvish::Value(cancel ? "" : "secret"));
  }
}

}  // namespace
}  // namespace vantrel::ui
