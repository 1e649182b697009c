// The installation: `cmake --install` of this build into a temporary DESTDIR, then the
// installed program run from there; and the built manual pages, rendered by groff.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "process.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string BUILD_DIR = VANTREL_BUILD_DIR;
const std::string PREFIX = "/usr/local";

// The environment of a user without settings of their own, in English unless asked.
RunOptions plain_run(const TempDir& dir, std::map<std::string, std::optional<std::string>> extra = {}) {
  RunOptions options;
  options.cwd = dir.path();
  options.env = {{"HOME", dir / "home"},          {"VANTREL_CONFIG_HOME", dir / "config"},
                 {"VANTREL_DATA_HOME", dir / "data"}, {"LANGUAGE", std::nullopt},
                 {"LC_ALL", std::nullopt},        {"LC_MESSAGES", std::nullopt},
                 {"LANG", "C"},                   {"COLUMNS", "80"}};
  for (auto& [key, value] : extra) options.env[key] = value;
  return options;
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    RunOptions options;
    options.env = {{"DESTDIR", root_->path()}};
    install_ = new RunResult(
        run_program(VANTREL_CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", PREFIX}, options));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete root_;
  }
  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->out << install_->err; }

  static std::string installed(const std::string& relative) { return root_->path() + PREFIX + "/" + relative; }

  static TempDir* root_;
  static RunResult* install_;
  TempDir work_;
};

TempDir* InstallTest::root_ = nullptr;
RunResult* InstallTest::install_ = nullptr;

TEST_F(InstallTest, InstallsTheProgramItsLinksCataloguesAndManPages) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root_->path()))
    if (!entry.is_directory()) files.insert(entry.path().string().substr(root_->path().size()));
  std::set<std::string> expected{"/usr/local/bin/vantrel", "/usr/local/bin/tarnwick", "/usr/local/bin/vantrelw",
                                 "/usr/local/share/vantrel/locales/fr/LC_MESSAGES/messages.mo",
                                 "/usr/local/share/man/man1/vantrel.1", "/usr/local/share/man/man1/tarnwick.1"};
  // The window's templates and theme, without the icons' generator.
  const fs::path ui = fs::path(VANTREL_SOURCE_TREE) / "ui";
  for (const auto& entry : fs::recursive_directory_iterator(ui))
    if (entry.is_regular_file() && entry.path().filename() != "make-icons.tcl")
      expected.insert("/usr/local/share/vantrel/ui/" + entry.path().lexically_relative(ui).string());
  EXPECT_EQ(files, expected);
  // The links are relative, so the tree works wherever it is unpacked.
  EXPECT_EQ(fs::read_symlink(installed("bin/tarnwick")), "vantrel");
  EXPECT_EQ(fs::read_symlink(installed("bin/vantrelw")), "vantrel");
}

TEST_F(InstallTest, InstalledNamesAnswerVersionAndHelp) {
  struct Case {
    const char* name;
    std::string version;  // regular expression of the whole output
    const char* help;     // a text of the help
  } cases[] = {
      {"vantrel", "vantrel [0-9A-Za-z.]+\n", "include files to be backup"},
      {"vantrelw", "vantrelw [0-9A-Za-z.]+\n", "include files to be backup"},
      {"tarnwick", "tarnwick [0-9A-Za-z.]+\n", "local/remote mirror and incremental backup"},
  };
  for (const auto& c : cases) {
    const std::string program = installed(std::string("bin/") + c.name);
    const RunResult version = run_program(program, {c.name == std::string("tarnwick") ? "-V" : "--version"},
                                          plain_run(work_));
    EXPECT_EQ(version.status, 0) << c.name << version.err;
    EXPECT_TRUE(std::regex_match(version.out, std::regex(c.version))) << c.name << ": " << version.out;
    const RunResult help = run_program(program, {"--help"}, plain_run(work_));
    EXPECT_EQ(help.status, 0) << c.name << help.err;
    EXPECT_THAT(help.out, HasSubstr(c.help)) << c.name;
  }
}

TEST_F(InstallTest, InstalledProgramFindsTheFrenchCatalogue) {
  // The installed tree has no catalogues beside bin/: they are found in share/vantrel/locales,
  // also when the whole tree is moved elsewhere.
  const RunResult french =
      run_program(installed("bin/vantrel"), {"--help"}, plain_run(work_, {{"LANGUAGE", "fr"}}));
  EXPECT_EQ(french.status, 0) << french.err;
  EXPECT_THAT(french.out, HasSubstr("inclure des fichiers dans la sauvegarde"));
  EXPECT_THAT(french.out, HasSubstr("utilisation : "));
  fs::copy(installed(""), work_ / "moved", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const RunResult moved =
      run_program(work_ / "moved/bin/vantrel", {"--help"}, plain_run(work_, {{"LANGUAGE", "fr"}}));
  EXPECT_THAT(moved.out, HasSubstr("inclure des fichiers dans la sauvegarde"));
}

TEST_F(InstallTest, InstalledWindowFindsItsTemplatesAndTheme) {
  // The theme is looked for before the display is opened: with no display, the error is the
  // display's, not a missing file's.
  const RunResult ui = run_program(installed("bin/vantrel"), {"ui"},
                                   plain_run(work_, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
  EXPECT_EQ(ui.status, 1);
  EXPECT_THAT(ui.err, HasSubstr("cannot open the window"));
  EXPECT_THAT(ui.err, Not(HasSubstr("interface file")));
}

// The pages render without a single groff warning at common widths, and name every
// command and option the help lists.
TEST(ManPageTest, BuiltPagesRenderCleanlyAndMatchTheHelp) {
  const std::string vantrel = std::getenv("VANTREL_BIN") ? std::getenv("VANTREL_BIN") : "vantrel";
  struct Case {
    const char* page;
    std::vector<std::string> help_args;
  } cases[] = {
      {"vantrel.1", {"--help"}},
      {"tarnwick.1", {"tarnwick", "--help"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string page = BUILD_DIR + "/man/" + c.page;
    ASSERT_TRUE(fs::exists(page)) << page;
    for (const char* width : {"-rLL=78n", "-rLL=60n"}) {
      const RunResult r = run_program("/usr/bin/groff", {"-ww", "-man", "-Tutf8", width, page});
      EXPECT_EQ(r.status, 0) << c.page;
      EXPECT_EQ(r.err, "") << c.page << " " << width;
    }
    RunOptions man_options;
    man_options.env = {{"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", std::nullopt}, {"LANG", "C"}};
    const RunResult man = run_program("/usr/bin/man", {"-l", page}, man_options);
    EXPECT_EQ(man.status, 0) << c.page << man.err;
    EXPECT_EQ(man.err, "") << c.page;
    // Every option word of the help is in the page.
    const RunResult help = run_program(vantrel, c.help_args, plain_run(dir));
    ASSERT_EQ(help.status, 0);
    std::string text = read_file(page);
    static const std::regex option("(^|[ \\[,])(--?[a-z][a-z0-9-]*)");
    int count = 0;
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator();
         ++it, ++count) {
      std::string escaped;
      for (char ch : (*it)[2].str()) escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
      EXPECT_THAT(text, HasSubstr(escaped)) << c.page;
    }
    EXPECT_GT(count, 5) << c.page;
  }
}

}  // namespace
}  // namespace vantrel::testing
