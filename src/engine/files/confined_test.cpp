// Writing into a confined tree while another process swaps one of its folders for a link:
// every operation lands in the folder that was reached, or fails; none reaches outside.
#include "engine/core/confined.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "engine/core/errors.h"
#include "engine/files/rpath.h"
#include "process.h"

namespace vantrel::engine {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

struct Operation {
  const char* name;
  std::function<void(const std::string& dir)> run;  // dir: "<root>/d" as the restore names it
};

// What the outside folder holds: names with their content and mode.
std::string snapshot(const std::string& dir) {
  std::string out;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    out += p.filename().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime) + " " +
           std::to_string(st.st_uid) + (S_ISREG(st.st_mode) ? " " + read_file(p.string()) : "") + "\n";
  }
  return out;
}

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"write a new file", [](const std::string& d) { RPath(nullptr, d + "/new").write_string("evil"); }},
      {"rewrite a file", [](const std::string& d) { PosixFile::open(d + "/victim", "wb")->write("evil"); }},
      {"chmod", [](const std::string& d) { RPath(nullptr, d + "/victim").chmod(04777); }},
      {"chown", [](const std::string& d) { RPath(nullptr, d + "/victim").chown(12345, 12345); }},
      {"set times", [](const std::string& d) { RPath(nullptr, d + "/victim").settime(1, 1); }},
      {"rename over", [](const std::string& d) {
         RPath tmp(nullptr, d + "/tmp");
         tmp.write_string("evil");
         RPath victim(nullptr, d + "/victim");
         rename(tmp, victim);
       }},
      {"delete", [](const std::string& d) { RPath(nullptr, d + "/victim").delete_(); }},
      {"make a folder", [](const std::string& d) { RPath(nullptr, d + "/newdir").mkdir(); }},
      {"make a link", [](const std::string& d) { RPath(nullptr, d + "/newlink").symlink("/etc/passwd"); }},
      {"make a pipe", [](const std::string& d) { RPath(nullptr, d + "/newfifo").mkfifo(); }},
      {"hard link", [](const std::string& d) { RPath(nullptr, d + "/hard").hardlink(d + "/victim"); }},
  };
  return ops;
}

// A target holding the folder d with a file, and an outside folder holding a file of the same
// name, each fresh in its own folder.
struct Scene {
  explicit Scene(const TempDir& dir, const std::string& name)
      : root(dir / (name + "-target")), outside(dir / (name + "-outside")) {
    fs::create_directories(root + "/d");
    fs::create_directories(outside);
    write_file(root + "/d/victim", "inside");
    write_file(outside + "/victim", "precious");
    ::chmod((outside + "/victim").c_str(), 0600);
    before = snapshot(outside);
  }
  // Another process moves the folder away and leaves a link to the outside in its place.
  void swap_folder() const {
    fs::rename(root + "/d", root + "/d.moved");
    fs::create_directory_symlink(outside, root + "/d");
  }
  std::string root, outside, before;
};

TEST(ConfinedTreeTest, AFolderSwappedAfterItWasReachedKeepsEveryOperationInIt) {
  TempDir dir;
  int n = 0;
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    const Scene scene(dir, std::to_string(n++));
    const ConfinedTree confined(scene.root);
    ASSERT_TRUE(RPath(nullptr, scene.root + "/d/victim").isreg());  // the walk reaches d
    scene.swap_folder();
    op.run(scene.root + "/d");
    EXPECT_EQ(snapshot(scene.outside), scene.before);
  }
}

TEST(ConfinedTreeTest, AFolderSwappedBeforeItWasReachedStopsEveryOperation) {
  TempDir dir;
  int n = 0;
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    const Scene scene(dir, std::to_string(n++));
    scene.swap_folder();
    const ConfinedTree confined(scene.root);
    try {
      op.run(scene.root + "/d");
      ADD_FAILURE() << "went through the link";
    } catch (const Error&) {
    }
    EXPECT_EQ(snapshot(scene.outside), scene.before);
    // The link itself is an entry of the tree; nothing below it is, and it is not listed.
    EXPECT_TRUE(RPath(nullptr, scene.root + "/d").issym());
    EXPECT_FALSE(RPath(nullptr, scene.root + "/d/victim").lstat());
    EXPECT_THROW(RPath(nullptr, scene.root + "/d").listdir(), OSError);
  }
}

TEST(ConfinedTreeTest, TheTreeChangingUnderItsOwnOperationsIsFollowed) {
  TempDir dir;
  const Scene scene(dir, "own");
  const std::string& root_ = scene.root;
  const std::string& outside_ = scene.outside;
  const ConfinedTree confined(root_);
  // A folder replaced by the restore itself (removed, then made again) is reached afresh.
  RPath(nullptr, root_ + "/d/victim").isreg();
  RPath(nullptr, root_ + "/d").delete_();
  RPath(nullptr, root_ + "/d").mkdir();
  RPath(nullptr, root_ + "/d/again").write_string("x");
  EXPECT_EQ(read_file(root_ + "/d/again"), "x");
  // A folder renamed into place is the one written to next.
  RPath(nullptr, root_ + "/e").mkdir();
  RPath(nullptr, root_ + "/e/f").write_string("e");
  RPath(nullptr, root_ + "/d").delete_();
  RPath from(nullptr, root_ + "/e"), to(nullptr, root_ + "/d");
  rename(from, to);
  RPath(nullptr, root_ + "/d/g").write_string("g");
  EXPECT_EQ(read_file(root_ + "/d/f"), "e");
  EXPECT_EQ(read_file(root_ + "/d/g"), "g");
  // The root and paths outside it are named as given; no path climbs out.
  RPath(nullptr, root_).chmod(0755);
  RPath(nullptr, outside_ + "/victim").chmod(0644);
  EXPECT_THROW(RPath(nullptr, root_ + "/d/../../outside/victim").chmod(0777), OSError);
  // A link at the final name is not followed by chmod either.
  fs::create_symlink(outside_ + "/victim", root_ + "/d/link");
  EXPECT_THROW(RPath(nullptr, root_ + "/d/link").chmod(0777), OSError);
  struct stat st {};
  ::stat((outside_ + "/victim").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace vantrel::engine
