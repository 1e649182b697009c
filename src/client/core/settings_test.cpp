/*
 * Runs Settings and Status against real files in a temporary folder. A test puts raw text in the
 * file or calls setters and save(), then compares the saved lines or a second object loaded from
 * the same path. Both classes read their file in the constructor and touch it again on save(), so
 * a file must be written before the object is built. The expectations fix the rules of the format:
 * malformed values give defaults, known keys keep a set order, absent values leave no line, and a
 * missing file is accepted where an unreadable one throws FileError.
 */
#include "client/core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "client/core/atomic_file.h"
#include "process.h"

namespace vantrel::core {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Splits at '\n' and drops it. A final newline adds no empty last line, because the loop ends when
// start reaches the size: "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps its empty middle line.
// Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a further newline end is npos; the count is then larger than what is left, and
    // substr cuts it to the rest of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The key lines of a saved file (the first line, the date comment, dropped).
std::vector<std::string> key_lines(const std::string& path) {
  auto lines = lines_of(read_file(path));
  EXPECT_FALSE(lines.empty());
  // EXPECT_FALSE records a failure but goes on, so this return keeps front() and erase() away from
  // an empty vector.
  if (lines.empty()) return lines;
  EXPECT_EQ(lines.front().substr(0, 1), "#");
  lines.erase(lines.begin());
  return lines;
}

// Keeps the order of items(), so comparing the result with a list checks the order of the keys as
// well as their presence.
std::vector<std::string> keys_of(const PropertiesFile& file) {
  std::vector<std::string> keys;
  for (const auto& e : file.items()) keys.push_back(e.key);
  return keys;
}

// The check_latest_version text expected when the file does not give one. It is derived from the
// environment of the test process, so the expectations still hold where the variable is set.
const char* const LATEST = detail::check_latest_version_default(std::getenv("VANTREL_CHECK_LATEST_VERSION"))
                               ? "True"
                               : "False";

// gtest builds a new fixture for each test. dir must stay declared before path, whose initialiser
// uses it; the file itself is not created here.
class SettingsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "vantrel.properties";
};

// An absent text value looks different by accessor: username() gives an empty string, get() gives
// no value. The three keys with defaults are listed in items() even though nothing was read.
TEST_F(SettingsTest, MissingFileGivesDefaults) {
  const Settings s(path);
  EXPECT_EQ(s.schedule(), Settings::DAILY);
  EXPECT_FALSE(s.configured());
  EXPECT_FALSE(s.pause_until());
  EXPECT_EQ(s.username(), "");
  EXPECT_FALSE(s.get("username"));
  EXPECT_EQ(s.remotehost(), "");
  EXPECT_EQ(s.items(), (std::vector<properties::Entry>{
                           {"schedule", "24"}, {"configured", "False"}, {"check_latest_version", LATEST}}));
  // Loading must not create the file; that is left to save().
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Each line is the whole file of its case, so the other columns show the defaults. The match for
// configured is narrow: "true", "True" and "1" give true, but "TRUE" and "yes" give false. "1.5"
// is refused as a schedule, not cut to 1.
TEST_F(SettingsTest, TypedValuesFallBack) {
  struct Case {
    const char* line;
    int schedule;
    bool configured;
    std::optional<Datetime> pause_until;
  };
  const Case cases[] = {
      {"schedule=abc", 24, false, std::nullopt},
      {"schedule=168", 168, false, std::nullopt},
      {"schedule=1.5", 24, false, std::nullopt},
      {"schedule=", 24, false, std::nullopt},
      {"configured=yes", 24, false, std::nullopt},
      {"configured=TRUE", 24, false, std::nullopt},
      {"configured=true", 24, true, std::nullopt},
      {"configured=True", 24, true, std::nullopt},
      {"configured=1", 24, true, std::nullopt},
      {"pause_until=", 24, false, std::nullopt},
      {"pause_until=abc", 24, false, std::nullopt},
      {"pause_until=12.5", 24, false, std::nullopt},
      {"pause_until=1700000000000", 24, false, Datetime(1700000000000)},
  };
  for (const auto& c : cases) {
    write_file(path, std::string(c.line) + "\n");
    const Settings s(path);
    EXPECT_EQ(s.schedule(), c.schedule) << c.line;
    EXPECT_EQ(s.configured(), c.configured) << c.line;
    EXPECT_EQ(s.pause_until(), c.pause_until) << c.line;
  }
}

// Saves without calling a setter, so the changed lines come from loading alone. "abc" becomes 24,
// "1" becomes "True", and the unusable pause_until loses its line.
TEST_F(SettingsTest, LoadNormalisesTypedKeys) {
  write_file(path, "schedule=abc\nconfigured=yes\npause_until=soon\ncheck_latest_version=1\n");
  Settings(path).save();
  EXPECT_EQ(key_lines(path),
            (std::vector<std::string>{"schedule=24", "configured=False", "check_latest_version=True"}));
}

// zeta stays ahead of alpha because unlisted keys keep their place in the file and are not sorted.
// The hand-written comment is not carried over to the saved file.
TEST_F(SettingsTest, SaveWritesListedKeysInOrderThenOthersInFileOrder) {
  write_file(path,
             "# written by hand\n"
             "zeta=last\\u20ac\n"
             "configured=true\n"
             "username=alice\n"
             "alpha=2\n"
             "remotehost=backup.example:2222\n");
  Settings s(path);
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"username", "remotehost", "schedule", "configured",
                                                  "check_latest_version", "zeta", "alpha"}));
  EXPECT_EQ(s.get("zeta"), "last\xe2\x82\xac");
  s.set("omega", "new");
  // pause_until was missing on loading, yet it is saved between configured and
  // check_latest_version, its listed place. omega is not a listed key and goes to the end.
  s.set_pause_until(Datetime(1700000000123));
  s.set_schedule(Settings::WEEKLY);
  s.save();
  EXPECT_EQ(key_lines(path), (std::vector<std::string>{
                                 "username=alice",
                                 "remotehost=backup.example\\:2222",
                                 "schedule=168",
                                 "configured=True",
                                 "pause_until=1700000000123",
                                 std::string("check_latest_version=") + LATEST,
                                 "zeta=last\\u20ac",
                                 "alpha=2",
                                 "omega=new",
                             }));
  const Settings again(path);
  EXPECT_EQ(again.items(), s.items());
  EXPECT_EQ(again.remotehost(), "backup.example:2222");
  EXPECT_EQ(again.pause_until(), Datetime(1700000000123));
}

// Values are set first and then emptied, so the test covers the removal of a key and not just one
// that was never there. Empty text and nullopt remove the key; a false flag is a value and is
// written as "False".
TEST_F(SettingsTest, AbsentValuesAreNotWritten) {
  Settings s(path);
  s.set_username("bob");
  s.set_pause_until(Datetime(5));
  s.set("extra", "x");
  s.set_username("");
  s.set_pause_until(std::nullopt);
  s.set("extra", "");
  s.set_configured(true);
  s.set_check_latest_version(false);
  s.save();
  EXPECT_EQ(key_lines(path), (std::vector<std::string>{"schedule=24", "configured=True",
                                                       "check_latest_version=False"}));
  const Settings again(path);
  EXPECT_TRUE(again.configured());
  EXPECT_FALSE(again.check_latest_version());
  EXPECT_FALSE(again.pause_until());
}

TEST_F(SettingsTest, TextValuesRoundTrip) {
  Settings s(path);
  // Holds what a key=value line could lose or misread: a leading space, the separators '=' and
  // ':', the comment signs '#' and '!', a backslash, a non-ASCII letter and a newline at the end.
  const std::string tricky = " user=name: #1 !\\ caf\xc3\xa9\n";
  s.set_username(tricky);
  s.set_remoteurl("https://example.test/corbisk/");
  s.save();
  const Settings again(path);
  EXPECT_EQ(again.username(), tricky);
  EXPECT_EQ(again.remoteurl(), "https://example.test/corbisk/");
}

// Unset and empty differ: nullptr gives true, "" gives false. Passing the value as an argument
// leaves the environment of the process alone.
TEST(CheckLatestVersionTest, DefaultFollowsTheEnvironment) {
  struct Case {
    const char* value;
    bool expected;
  };
  const Case cases[] = {{nullptr, true}, {"true", true}, {"True", true}, {"1", true},
                        {"false", false}, {"0", false}, {"", false}, {"yes", false}, {"TRUE", false}};
  for (const auto& c : cases)
    EXPECT_EQ(detail::check_latest_version_default(c.value), c.expected) << (c.value ? c.value : "(unset)");
}

class StatusTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "status.properties";
};

// Just lastresult and action have defaults that appear as keys; the other values read as empty or
// absent and are not listed.
TEST_F(StatusTest, MissingFileGivesDefaults) {
  const Status s(path);
  EXPECT_EQ(s.lastresult(), "UNKNOWN");
  EXPECT_EQ(s.action(), "backup");
  EXPECT_EQ(s.details(), "");
  EXPECT_FALSE(s.lastdate());
  EXPECT_FALSE(s.lastsuccess());
  EXPECT_EQ(s.pid(), "");
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"lastresult", "action"}));
}

// lastresult and action are present as defaults before the setters run, yet details and lastdate
// are saved ahead of them, so the order is fixed and does not follow insertion. The newline in
// details is written as an escape, which keeps the value on one line.
TEST_F(StatusTest, SavesAndLoadsEveryKey) {
  Status s(path);
  s.set_details("Connection refused: server\nsecond line");
  s.set_lastdate(Datetime(1700000000000));
  s.set_lastresult(Status::FAILURE);
  s.set_lastsuccess(Datetime(1690000000000));
  s.set_pid("4242");
  s.set_action("restore");
  s.save();
  EXPECT_EQ(key_lines(path), (std::vector<std::string>{
                                 "details=Connection refused\\: server\\nsecond line",
                                 "lastdate=1700000000000",
                                 "lastresult=FAILURE",
                                 "lastsuccess=1690000000000",
                                 "pid=4242",
                                 "action=restore",
                             }));
  const Status again(path);
  EXPECT_EQ(again.items(), s.items());
  EXPECT_EQ(again.lastdate(), Datetime(1700000000000));
}

// An unusable time is dropped while loading, so contains() is false too, and the other keys of the
// same file still load.
TEST_F(StatusTest, BadTimesReadAsAbsent) {
  write_file(path, "lastdate=yesterday\nlastsuccess=\nlastresult=SUCCESS\npid=12\n");
  const Status s(path);
  EXPECT_FALSE(s.lastdate());
  EXPECT_FALSE(s.lastsuccess());
  EXPECT_FALSE(s.contains("lastdate"));
  EXPECT_EQ(s.lastresult(), "SUCCESS");
  EXPECT_EQ(s.pid(), "12");
}

// clear() removes the defaults as well, so lastresult() is "" and not "UNKNOWN". The defaults
// return on the next load, because the saved file has no key lines.
TEST_F(StatusTest, ClearedStatusSavesWithoutKeysAndLoadsAsDefaults) {
  write_file(path, "lastresult=SUCCESS\naction=restore\nother=1\n");
  Status s(path);
  s.clear();
  EXPECT_TRUE(s.items().empty());
  EXPECT_EQ(s.lastresult(), "");
  s.save();
  EXPECT_TRUE(key_lines(path).empty());
  const Status again(path);
  EXPECT_EQ(again.lastresult(), "UNKNOWN");
  EXPECT_EQ(again.action(), "backup");
  EXPECT_FALSE(again.contains("other"));
}

TEST_F(StatusTest, UnreadableFileIsAnError) {
  std::filesystem::create_directory(path);  // a folder where the file should be
  // The braces matter: Status(path) as a statement would declare a new variable called path
  // instead of loading the file.
  EXPECT_THROW(Status{path}, FileError);
}

TEST_F(StatusTest, SaveErrorsNameTheFile) {
  const std::string folder = dir / "gone";
  std::filesystem::create_directory(folder);
  // Built while the folder still exists, so loading meets a plain missing file and the error can
  // come from save() alone.
  Status s(folder + "/status.properties");
  std::filesystem::remove(folder);
  try {
    s.save();
    FAIL() << "save into a removed folder succeeded";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(folder + "/status.properties"), std::string::npos) << e.what();
  }

  write_file(dir / "plain", "not a folder");
  // Here a plain file stands where a folder is needed. Building the object still succeeds, save()
  // throws, and the plain file must keep its text.
  Status under_file(dir / "plain/status.properties");
  EXPECT_THROW(under_file.save(), FileError);
  EXPECT_EQ(read_file(dir / "plain"), "not a folder");
}

}  // namespace
}  // namespace vantrel::core
