/*
 * Tests the launchd back end with a shell script standing in for launchctl, found first on PATH.
 * The script logs its calls and the loaded labels to files in a state folder, and the tests
 * compare these with the property lists left on disk. Written property lists are read back through
 * libxml2, so that escaping is judged by an XML parser and not by comparing text. The home and
 * system folders all lie in a temporary folder.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>

#include <filesystem>

#include "client/platform/launchd_job.h"
#include "client/platform/scheduler.h"
#include "client/platform/test_util.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::read_file;
using vantrel::testing::ScopedEnv;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// Spelled out because the scheduler's own constants are local to its source file; a changed name
// there fails here.
const char FILE_NAME[] = "org.vantrel.vantrel-client.plist.plist";
const char LABEL[] = "org.vantrel.vantrel-client.plist";

// A launchctl that records its arguments and keeps the labels of loaded jobs (read from the
// loaded property list) in a state folder; with the file `fail` there it fails every call.
const char FAKE_LAUNCHCTL[] = R"(#!/bin/sh
state="$(dirname "$0")/../state"
printf '%s\n' "$*" >> "$state/calls"
if [ -e "$state/fail" ]; then echo "launchctl: cannot $1"; echo "Operation not permitted" >&2; exit 5; fi
label_of() { sed -n '/<key>Label<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' "$1"; }
case "$1" in
  list) grep -qxF "$2" "$state/loaded" 2>/dev/null ;;
  load) [ -f "$2" ] || { echo "$2: No such file"; exit 1; }; label_of "$2" >> "$state/loaded" ;;
  unload) label=$(label_of "$2"); grep -vxF "$label" "$state/loaded" > "$state/kept"; mv "$state/kept" "$state/loaded" ;;
esac
)";

// The property list read back: its keys and values, as far as a job uses them.
struct ParsedPlist {
  std::vector<std::string> keys;
  std::string label;
  std::vector<std::string> arguments;
  std::string interval;  // the text of the <integer>
};

// libxml2 keeps the blanks and line ends between elements as text nodes, which would upset the
// pairing of keys and values.
std::vector<xmlNode*> element_children(xmlNode* node) {
  std::vector<xmlNode*> children;
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) children.push_back(child);
  }
  return children;
}

std::string name_of(xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// The content comes back with entities resolved, so `R&amp;D` reads as `R&D`. It is a copy that
// the caller must free.
std::string text_of(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

ParsedPlist parse_plist(const std::string& text) {
  ParsedPlist parsed;
  // XML_PARSE_NONET keeps the parser off the network should the text name an external DTD.
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (!doc) {
    ADD_FAILURE() << "not well-formed XML:\n" << text;
    return parsed;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  auto top = element_children(root);
  EXPECT_EQ(name_of(root), "plist");
  if (top.size() != 1 || name_of(top[0]) != "dict") {
    ADD_FAILURE() << "the plist does not hold one dict:\n" << text;
    xmlFreeDoc(doc);
    return parsed;
  }
  auto entries = element_children(top[0]);
  // A plist dict holds keys and values as siblings in turn, so six elements make the pairs 0-1,
  // 2-3 and 4-5. A key left over at the end is not read here but reported by the check on the even
  // count below.
  for (size_t i = 0; i + 1 < entries.size(); i += 2) {
    EXPECT_EQ(name_of(entries[i]), "key");
    const std::string key = text_of(entries[i]);
    xmlNode* value = entries[i + 1];
    parsed.keys.push_back(key);
    if (key == "Label") {
      EXPECT_EQ(name_of(value), "string");
      parsed.label = text_of(value);
    } else if (key == "ProgramArguments") {
      EXPECT_EQ(name_of(value), "array");
      for (xmlNode* item : element_children(value)) {
        EXPECT_EQ(name_of(item), "string");
        parsed.arguments.push_back(text_of(item));
      }
    } else if (key == "StartInterval") {
      EXPECT_EQ(name_of(value), "integer");
      parsed.interval = text_of(value);
    }
  }
  EXPECT_EQ(entries.size() % 2, 0U) << "a key without a value";
  xmlFreeDoc(doc);
  return parsed;
}

class MacSchedulerTest : public ::testing::Test {
 protected:
  // An executable path with every character XML escapes.
  const std::string exe = "/Applications/R&D <Tools>/Vantrel.app/Contents/MacOS/vantrel";

  // `tmp` is declared before `env`, so it exists when PATH is built from it. /usr/bin and /bin
  // stay on PATH for the sed, grep and mv that the script calls.
  MacSchedulerTest() : env{{"PATH", tmp / "bin" + ":/usr/bin:/bin"}} {
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "state");
    // The script's label_of takes the <string> from the line right after `<key>Label</key>`, so
    // these tests also need the property list to be laid out that way.
    write_file(tmp / "bin/launchctl", FAKE_LAUNCHCTL);
    fs::permissions(tmp / "bin/launchctl", fs::perms::owner_all);
    // `home` is deliberately not made here, so create() has to build the whole path to the agents
    // folder.
    for (const char* folder : {"sys/LA", "sys/LD", "sys/SLA", "sys/SLD"}) fs::create_directories(tmp / folder);
  }

  MacScheduler scheduler() {
    return MacScheduler(exe, tmp / "home", {tmp / "sys/LA", tmp / "sys/LD", tmp / "sys/SLA", tmp / "sys/SLD"});
  }
  std::string agent_file() { return tmp / "home/Library/LaunchAgents/" + FILE_NAME; }
  std::string calls() { return read_file(tmp / "state/calls"); }
  std::string loaded() { return read_file(tmp / "state/loaded"); }

  TempDir tmp;
  ScopedEnv env;
};

TEST_F(MacSchedulerTest, CreateWritesTheJobIntoTheUsersAgentsFolderAndLoadsIt) {
  auto s = scheduler();
  EXPECT_EQ(s.plist_path(), agent_file());
  EXPECT_FALSE(s.exists());
  // Drops the `list` call recorded by exists() above, so that the log shows create() alone: one
  // query, then the load.
  fs::remove(tmp / "state/calls");
  s.create();

  const ParsedPlist plist = parse_plist(read_file(agent_file()));
  EXPECT_EQ(plist.label, LABEL);
  EXPECT_EQ(plist.arguments, (std::vector<std::string>{exe, "backup"}));
  EXPECT_EQ(plist.interval, "900");
  EXPECT_EQ(plist.keys, (std::vector<std::string>{"Label", "ProgramArguments", "StartInterval"}));
  struct stat st {};
  ASSERT_EQ(::stat(agent_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);

  EXPECT_EQ(calls(), std::string("list ") + LABEL + "\nload " + agent_file() + "\n");
  EXPECT_TRUE(s.exists());
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "home/Library/LaunchAgents"), fs::directory_iterator()), 1)
      << "nothing but the job's file is left in the folder";
}

// The second scheduler is a new object, so it can know of the job only from its `list` call, which
// ends its create() before any load.
TEST_F(MacSchedulerTest, CreateTwiceLeavesOneLoadedJob) {
  scheduler().create();
  scheduler().create();
  EXPECT_EQ(loaded(), std::string(LABEL) + "\n");
  EXPECT_EQ(calls(), std::string("list ") + LABEL + "\nload " + agent_file() + "\nlist " + LABEL + "\n");
}

TEST_F(MacSchedulerTest, FileOnDiskWithoutLoadedJobIsRewrittenAndLoaded) {
  fs::create_directories(tmp / "home/Library/LaunchAgents");
  write_file(agent_file(), "<plist>left from an older install</plist>\n");
  auto s = scheduler();
  EXPECT_FALSE(s.exists());
  s.create();
  EXPECT_EQ(parse_plist(read_file(agent_file())).arguments, (std::vector<std::string>{exe, "backup"}));
  EXPECT_EQ(loaded(), std::string(LABEL) + "\n");
  EXPECT_TRUE(s.exists());
}

// The search runs through the home folder, then LA, LD, SLA and SLD. With files in SLD, LD and SLA
// the one in LD goes and the other two stay; a folder bearing the file's name is passed over.
TEST_F(MacSchedulerTest, RemoveUnloadsAndDeletesTheFirstFileFound) {
  const struct {
    const char* name;
    std::vector<std::string> files;    // folders holding the job's file
    std::vector<std::string> folders;  // folders holding a folder of that name instead
    const char* removed;               // folder whose file goes, or nullptr
  } cases[] = {
      {"user agent first", {"home/Library/LaunchAgents", "sys/LD"}, {}, "home/Library/LaunchAgents"},
      {"system folders in order", {"sys/SLD", "sys/LD", "sys/SLA"}, {}, "sys/LD"},
      {"only regular files count", {"sys/SLA"}, {"home/Library/LaunchAgents", "sys/LA"}, "sys/SLA"},
      {"no file: nothing to do", {}, {"sys/LD"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "home");
    for (const char* folder : {"sys/LA", "sys/LD", "sys/SLA", "sys/SLD"})
      fs::remove_all(tmp / folder + "/" + FILE_NAME);
    fs::remove(tmp / "state/calls");
    for (const auto& folder : c.files) {
      fs::create_directories(tmp / folder);
      // The file must be a real property list because the script reads the label from it on
      // unload. The job was never loaded, yet the unload succeeds, since the script's status is
      // that of its last command, mv.
      write_file(tmp / folder + "/" + FILE_NAME, launchd::to_plist({LABEL, {exe, "backup"}, 900}));
    }
    for (const auto& folder : c.folders) fs::create_directories(tmp / folder + "/" + FILE_NAME);

    scheduler().remove();

    if (c.removed) {
      const std::string path = tmp / c.removed + "/" + FILE_NAME;
      EXPECT_EQ(calls(), "unload " + path + "\n");
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_EQ(calls(), "");
    }
    for (const auto& folder : c.files) {
      if (!c.removed || folder != c.removed) {
        EXPECT_TRUE(fs::is_regular_file(tmp / folder + "/" + FILE_NAME)) << folder;
      }
    }
  }
}

// With `fail` present, the query fails and counts as no job, so create() goes on to write the file
// and fails only at the load. The expected text holds the command's standard output followed by
// its error output, without the final line end.
TEST_F(MacSchedulerTest, FailingLaunchctlRaisesItsStatusAndOutput) {
  write_file(tmp / "state/fail", "");
  auto s = scheduler();
  EXPECT_FALSE(s.exists()) << "a failing query means no job";
  try {
    s.create();
    ADD_FAILURE() << "no error from a failing load";
  } catch (const SchedulerError& e) {
    EXPECT_EQ(std::string(e.what()), "launchctl load " + agent_file() +
                                         " exited with status 5: launchctl: cannot load\nOperation not permitted");
    EXPECT_EQ(e.code, 5);
  }
  // The job's file stays where an unload failed.
  EXPECT_THROW(s.remove(), SchedulerError);
  EXPECT_TRUE(fs::exists(agent_file()));

  ScopedEnv no_launchctl{{"PATH", "/usr/bin:/bin"}};
  EXPECT_FALSE(s.exists());
  try {
    // Gets as far as launchctl only because the file from the failed create() is still there;
    // without a file, remove() would return quietly.
    s.remove();
    ADD_FAILURE() << "no error without launchctl";
  } catch (const SchedulerError& e) {
    EXPECT_EQ(std::string(e.what()),
              "launchctl unload " + agent_file() + " exited with status 127: cannot execute launchctl");
  }
}

// XML 1.0 has no way to write the control character 1, not even as an escape. The second text is
// given its length of 3 to keep the zero byte inside it, where a program argument would end after
// `a`.
TEST(LaunchdPlistTest, RefusesTextsXmlCannotHold) {
  EXPECT_THROW(launchd::to_plist({LABEL, {"/opt/a\x01z/vantrel", "backup"}, 900}), std::invalid_argument);
  EXPECT_THROW(launchd::launchctl({"load", std::string("a\0b", 3)}), std::invalid_argument);
}

}  // namespace
}  // namespace vantrel::platform
