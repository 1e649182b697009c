#include "client/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "client/platform/test_util.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::read_file;
using vantrel::testing::ScopedCwd;
using vantrel::testing::ScopedEnv;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

using Env = std::map<std::string, std::optional<std::string>>;

// Every variable the folder rules read, unset; a case then sets what it needs.
Env clean_env(const Env& overrides) {
  Env env = {{"VANTREL_CONFIG_HOME", std::nullopt}, {"VANTREL_DATA_HOME", std::nullopt},
             {"LOCALAPPDATA", std::nullopt},        {"WINDIR", std::nullopt},
             {"XDG_CONFIG_HOME", std::nullopt},     {"XDG_DATA_HOME", std::nullopt},
             {"USERPROFILE", std::nullopt},         {"HOMEDRIVE", std::nullopt},
             {"HOMEPATH", std::nullopt},            {"HOME", "/home/u"}};
  for (const auto& [name, value] : overrides) env[name] = value;
  return env;
}

struct FolderCase {
  const char* name;
  Platform platform;
  Env env;
  std::string config, data, log_path, log_file;
};

TEST(FolderRulesTest, TableOfSystemsAndOverrides) {
  const Platform linux_user{Os::linux, false}, linux_root{Os::linux, true};
  const Platform mac_user{Os::mac, false}, mac_root{Os::mac, true};
  const Platform win_user{Os::windows, false}, win_elevated{Os::windows, true};
  const std::string win_appdata = "C:\\Users\\u\\AppData\\Local\\vantrel";
  const std::vector<FolderCase> cases = {
      {"linux user, XDG unset", linux_user, {}, "/home/u/.config/vantrel", "/home/u/.local/share/vantrel",
       "/home/u/.local/share/vantrel", "/home/u/.local/share/vantrel/vantrel.log"},
      {"linux user, empty XDG_DATA_HOME counts as unset", linux_user,
       {{"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", "/x/conf"}}, "/x/conf/vantrel",
       "/home/u/.local/share/vantrel", "/home/u/.local/share/vantrel", "/home/u/.local/share/vantrel/vantrel.log"},
      {"linux user, XDG_DATA_HOME moves data and log", linux_user, {{"XDG_DATA_HOME", "/x/data/"}},
       "/home/u/.config/vantrel", "/x/data/vantrel", "/x/data/vantrel", "/x/data/vantrel/vantrel.log"},
      {"linux user, VANTREL_DATA_HOME moves the log too", linux_user, {{"VANTREL_DATA_HOME", "/opt/d/../data/"}},
       "/home/u/.config/vantrel", "/opt/data", "/opt/data", "/opt/data/vantrel.log"},
      {"linux root ignores XDG", linux_root, {{"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_DATA_HOME", "/x/data"}},
       "/etc/vantrel", "/var/lib/vantrel", "/var/log", "/var/log/vantrel.log"},
      {"linux root with overrides", linux_root, {{"VANTREL_CONFIG_HOME", "/c"}, {"VANTREL_DATA_HOME", "/d"}}, "/c",
       "/d", "/var/log", "/var/log/vantrel.log"},
      {"other POSIX follows linux", Platform{Os::other_posix, false}, {}, "/home/u/.config/vantrel",
       "/home/u/.local/share/vantrel", "/home/u/.local/share/vantrel", "/home/u/.local/share/vantrel/vantrel.log"},
      {"mac user", mac_user, {{"HOME", "/Users/u"}}, "/Users/u/Library/Preferences/Vantrel",
       "/Users/u/Library/Vantrel", "/Users/u/Library/Logs/Vantrel", "/Users/u/Library/Logs/Vantrel/vantrel.log"},
      {"mac admin uses /root as home", mac_root, {{"HOME", "/Users/u"}, {"XDG_DATA_HOME", "/x"}},
       "/root/Library/Preferences/Vantrel", "/root/Library/Vantrel", "/root/Library/Logs/Vantrel",
       "/root/Library/Logs/Vantrel/vantrel.log"},
      {"windows user, LOCALAPPDATA: one folder for all", win_user,
       {{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}}, win_appdata, win_appdata, win_appdata,
       win_appdata + "\\vantrel.log"},
      {"windows user, home's AppData without LOCALAPPDATA", win_user, {{"USERPROFILE", "C:/Users/u"}}, win_appdata,
       win_appdata, win_appdata, win_appdata + "\\vantrel.log"},
      {"windows elevated, LOCALAPPDATA still wins", win_elevated,
       {{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}, {"XDG_DATA_HOME", "/x"}}, win_appdata, win_appdata,
       win_appdata, win_appdata + "\\vantrel.log"},
      {"windows system profile under WINDIR", win_elevated, {{"WINDIR", "D:/Win"}},
       "D:\\Win\\System32\\config\\systemprofile\\AppData\\Local\\vantrel",
       "D:\\Win\\System32\\config\\systemprofile\\AppData\\Local\\vantrel",
       "D:\\Win\\System32\\config\\systemprofile\\AppData\\Local\\vantrel",
       "D:\\Win\\System32\\config\\systemprofile\\AppData\\Local\\vantrel\\vantrel.log"},
      {"windows overrides normalised", win_user,
       {{"LOCALAPPDATA", "C:\\L"}, {"VANTREL_CONFIG_HOME", "C:/cfg/./x/../y/"}, {"VANTREL_DATA_HOME", "E:\\d"}},
       "C:\\cfg\\y", "E:\\d", "C:\\L\\vantrel", "C:\\L\\vantrel\\vantrel.log"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(clean_env(c.env));
    EXPECT_EQ(config_home_rule(c.platform), c.config) << c.name;
    EXPECT_EQ(data_home_rule(c.platform), c.data) << c.name;
    EXPECT_EQ(log_path_rule(c.platform), c.log_path) << c.name;
    if (c.platform.os == Os::windows) {  // on POSIX the query would also create the folders
      EXPECT_EQ(get_log_file(c.platform), c.log_file) << c.name;
    }
  }
}

TEST(FolderRulesTest, HomeFolders) {
  ScopedEnv env(clean_env({{"HOME", "/home/u/"}, {"WINDIR", std::nullopt}, {"USERPROFILE", "C:\\Users\\u"}}));
  EXPECT_EQ(get_home({Os::linux, false}), "/home/u");
  EXPECT_EQ(get_home({Os::linux, true}), "/root");
  EXPECT_EQ(get_home({Os::mac, true}), "/root");
  EXPECT_EQ(get_home({Os::windows, false}), "C:\\Users\\u");
  EXPECT_EQ(get_home({Os::windows, true}), "C:\\Windows\\System32\\config\\systemprofile");
}

class FolderCreationTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FolderCreationTest, RelativeConfigHomeIsMadeAbsoluteAndCreated) {
  ScopedCwd cwd(dir_.path());
  ScopedEnv env(clean_env({{"VANTREL_CONFIG_HOME", "relative/dir"}}));
  const std::string expected = fs::canonical(dir_.path()).string() + "/relative/dir";
  EXPECT_EQ(get_config_home({Os::linux, false}), expected);
  ASSERT_TRUE(fs::is_directory(expected));
  EXPECT_EQ(mode_of(expected), 0750u);
  EXPECT_EQ(mode_of(fs::canonical(dir_.path()).string() + "/relative"), 0755u);  // parents: default mode
  // an existing folder is no error
  EXPECT_EQ(get_config_home({Os::linux, false}), expected);
}

TEST_F(FolderCreationTest, EmptyXdgDataHomeUsesHomeForDataAndLog) {
  ScopedEnv env(clean_env({{"HOME", dir_.path()}, {"XDG_DATA_HOME", ""}}));
  const std::string expected = dir_.path() + "/.local/share/vantrel";
  EXPECT_EQ(get_data_home({Os::linux, false}), expected);
  EXPECT_EQ(get_log_path({Os::linux, false}), expected);
  EXPECT_EQ(get_log_file({Os::linux, false}), expected + "/vantrel.log");
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST_F(FolderCreationTest, FailureToCreateIsIgnored) {
  write_file(dir_ / "file", "not a folder");
  ScopedEnv env(clean_env({{"VANTREL_DATA_HOME", dir_ / "file/sub"}}));
  EXPECT_EQ(get_data_home({Os::linux, false}), dir_ / "file/sub");
  EXPECT_FALSE(fs::exists(dir_ / "file/sub"));
}

TEST_F(FolderCreationTest, WindowsRulesCreateNothingHere) {
  ScopedCwd cwd(dir_.path());
  ScopedEnv env(clean_env({{"LOCALAPPDATA", "C:\\L"}, {"VANTREL_CONFIG_HOME", "relative"}}));
  get_config_home({Os::windows, false});
  get_data_home({Os::windows, false});
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// ---------------------------------------------------------------------------------------

TEST(SearchPathTest, ExecutableFolderComesFirst) {
  ScopedEnv env{{"PATH", "/a:/b::/c"}};
  const std::string exe_dir = get_executable_dir();
  EXPECT_EQ(search_path({Os::linux, false}), (std::vector<std::string>{exe_dir, "/a", "/b", "/c"}));

  env.set("PATH", "C:\\a;C:\\b");
  auto win = search_path({Os::windows, false});
  ASSERT_EQ(win.size(), 4u);
  EXPECT_TRUE(std::regex_match(win[0], std::regex(std::regex_replace(exe_dir, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                                     R"(\$&)") +
                                                  R"(\\openssh\\win_[a-z0-9_]+)")))
      << win[0];
  EXPECT_EQ(win[1], exe_dir);
  EXPECT_EQ(win[2], "C:\\a");
  EXPECT_EQ(win[3], "C:\\b");

  env.set("PATH", std::nullopt);
  EXPECT_EQ(search_path({Os::linux, false}).back(), "/usr/bin");
  EXPECT_EQ(search_path({Os::windows, false}).back(), "C:\\Windows\\system32");
}

TEST(ProgramLookupTest, FindsProgramBesideExecutableWithoutPath) {
  TempDir empty;
  ScopedEnv env{{"PATH", empty.path()}};
  const std::string self = get_executable_path();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(find_program(fs::path(self).filename().string()), self);
}

TEST(ProgramLookupTest, FirstExecutableHitWins) {
  TempDir a, b;
  write_file(a / "tool", "not executable");  // skipped: no execute bit
  ::chmod((a / "tool").c_str(), 0644);
  write_file(b / "tool", "#!/bin/sh\n");
  ::chmod((b / "tool").c_str(), 0755);
  fs::create_directory(a / "dirtool");  // folders never count
  ScopedEnv env{{"PATH", a.path() + ":" + b.path()}};
  EXPECT_EQ(find_program("tool"), b / "tool");
  ::chmod((a / "tool").c_str(), 0755);
  EXPECT_EQ(find_program("tool"), a / "tool");
}

TEST(ProgramLookupTest, MissingProgramErrorTextIsTheName) {
  TempDir empty;
  ScopedEnv env{{"PATH", empty.path()}, {"VANTREL_SSH", std::nullopt}, {"VANTREL_SSH_KEYGEN", std::nullopt}};
  for (const std::string name : {"vantrel-no-such-program", "vantrelw.exe"}) {
    try {
      find_program(name);
      ADD_FAILURE() << name << " found";
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), name);
    }
  }
  try {
    get_ssh_keygen();
    ADD_FAILURE() << "ssh-keygen found on an empty PATH";
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "ssh-keygen");
  }
}

TEST(ProgramLookupTest, OverridesAreUsedUnchanged) {
  ScopedEnv env{{"VANTREL_SSH", "relative ssh"}, {"VANTREL_SSH_KEYGEN", "my-keygen"}};
  EXPECT_EQ(get_ssh(), "relative ssh");
  EXPECT_EQ(get_ssh_keygen(), "my-keygen");
}

// ---------------------------------------------------------------------------------------

class SshKeygenTest : public ::testing::Test {
 protected:
  std::string pub() const { return dir_ / "id_rsa.pub"; }
  std::string priv() const { return dir_ / "id_rsa"; }
  // A key generator that records its arguments, folder and environment, then exits with `status`.
  std::string fake_keygen(int status) {
    std::string script = dir_ / "fake-keygen";
    write_file(script, "#!/bin/sh\n"
                       "for a in \"$@\"; do echo \"arg:$a\"; done > " + dir_ / "record" + "\n"
                       "echo \"cwd:$(pwd)\" >> " + dir_ / "record" + "\n"
                       "env | sed 's/^/env:/' >> " + dir_ / "record" + "\n"
                       "echo stdout-noise\n"
                       "echo new-private > \"$6\"\necho new-public > \"$6.pub\"\n"
                       "exit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  TempDir dir_;
};

TEST_F(SshKeygenTest, RealKeyGeneratorMakesAKeyPair) {
  ScopedEnv env{{"VANTREL_SSH_KEYGEN", std::nullopt}};
  try {
    get_ssh_keygen();
  } catch (const FileNotFoundError&) {
    GTEST_SKIP() << "ssh-keygen is not installed";
  }
  write_file(priv(), "old private");
  ssh_keygen(pub(), priv(), 1024);
  EXPECT_EQ(read_file(priv()).rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(read_file(pub()).rfind("ssh-rsa ", 0), 0u);
  EXPECT_EQ(fs::status(priv()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SshKeygenTest, RunsWithExactArgumentsPrivateFolderAndOnlyPath) {
  ScopedEnv env{{"VANTREL_SSH_KEYGEN", fake_keygen(0)}, {"VANTREL_MARKER", "leak"}};
  ssh_keygen(pub(), priv());
  EXPECT_EQ(read_file(priv()), "new-private\n");
  EXPECT_EQ(read_file(pub()), "new-public\n");

  std::istringstream record(read_file(dir_ / "record"));
  std::vector<std::string> args;
  std::string cwd, line;
  std::vector<std::string> env_names;
  while (std::getline(record, line)) {
    if (line.rfind("arg:", 0) == 0) args.push_back(line.substr(4));
    if (line.rfind("cwd:", 0) == 0) cwd = line.substr(4);
    if (line.rfind("env:", 0) == 0) env_names.push_back(line.substr(4, line.find('=') - 4));
  }
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"-b", "2048", "-t", "rsa", "-f"}));
  EXPECT_EQ(args[5], cwd + "/id_rsa");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()), (std::vector<std::string>{"-q", "-N", ""}));
  EXPECT_FALSE(fs::exists(cwd)) << "temporary folder left behind";
  for (const auto& name : env_names) EXPECT_TRUE(name == "PATH" || name == "PWD") << name;  // PWD: the shell's own
  EXPECT_NE(std::find(env_names.begin(), env_names.end(), "PATH"), env_names.end());
}

TEST_F(SshKeygenTest, FailingKeyGeneratorLeavesOldKeysAlone) {
  write_file(priv(), "old private");
  write_file(pub(), "old public");
  ScopedEnv env{{"VANTREL_SSH_KEYGEN", fake_keygen(3)}};
  try {
    ssh_keygen(pub(), priv());
    ADD_FAILURE() << "no error";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.status, 3);
  }
  EXPECT_EQ(read_file(priv()), "old private");
  EXPECT_EQ(read_file(pub()), "old public");
}

TEST_F(SshKeygenTest, MissingKeyGeneratorIsFileNotFound) {
  ScopedEnv env{{"VANTREL_SSH_KEYGEN", dir_ / "nothing-here"}};
  EXPECT_THROW(ssh_keygen(pub(), priv()), FileNotFoundError);
  EXPECT_FALSE(fs::exists(priv()));
}

// ---------------------------------------------------------------------------------------

TEST(VersionTest, UserAgentNamesBothVersionsAndTheSystem) {
  EXPECT_FALSE(get_vantrel_version().empty());
  EXPECT_FALSE(get_tarnwick_version().empty());
  const std::string agent = get_user_agent();
  EXPECT_EQ(agent.rfind("vantrel/" + get_vantrel_version() + " tarnwick/" + get_tarnwick_version() + " (", 0), 0u)
      << agent;
  EXPECT_TRUE(std::regex_match(agent, std::regex(R"(vantrel/\S+ tarnwick/\S+ \(\S+ \S+ \S+\))"))) << agent;
}

TEST(RepositoryNameTest, NoDomainPart) {
  const std::string name = get_default_repository_name();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
}

}  // namespace
}  // namespace vantrel::platform
