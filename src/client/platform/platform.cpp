/*
 * Works out where the client keeps its settings, data and logs, finds the programs it starts, and
 * makes RSA key pairs with ssh-keygen. A Platform value, holding the system and the admin flag,
 * picks the rules for folders and program lookup, so the Windows rules can be computed as plain
 * text on a POSIX system. The rule functions only compute a path; the matching get functions also
 * create the folder, and only where the Platform fits the running system. Environment variables
 * are read afresh at each call, while the admin flag is worked out once per process.
 */
#include "client/platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "version.h"

namespace fs = std::filesystem;

namespace vantrel::platform {

namespace {

// The branch is chosen by the preprocessor, so the result is a compile-time constant of the build
// and has nothing to do with a Platform passed in by a caller.
constexpr Os running_os() {
#if defined(_WIN32)
  return Os::windows;
#elif defined(__APPLE__)
  return Os::mac;
#elif defined(__linux__)
  return Os::linux;
#else
  return Os::other_posix;
#endif
}

// A function-local static is set on first use, so Platform::current() gets a valid flag even when
// it is called while other globals are still being initialised. A later change of user id is not
// noticed.
const bool& admin_flag() {
  static const bool value = get_is_admin();
  return value;
}

// The value of an environment variable, or nullopt when it is unset or empty.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Gives an empty text instead of throwing when the working folder cannot be read, for example
// because it was removed. make_absolute then treats a relative path as if it lay under the root.
std::string current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// --- Windows path text, handled as text so that the rules run on any system ---

bool win_is_sep(char c) { return c == '\\' || c == '/'; }

// "C:\x" and "C:/x" count as absolute, "C:x" does not, because without the separator it depends on
// the drive's current folder. The cast to unsigned char is needed because isalpha is undefined for
// negative values.
bool win_is_absolute(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      win_is_sep(path[2]))
    return true;
  return path.size() >= 2 && win_is_sep(path[0]) && win_is_sep(path[1]);  // UNC
}

// Back-slashes only; ".", ".." and repeated separators folded away below the root.
std::string win_normalize(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  // The prefix is the part that ".." can never remove: the drive, or the server and share. For
  // "\\srv\share\..\x" it is "\\srv\share", the scan starts at index 11, and the result is
  // "\\srv\share\x".
  std::string prefix;
  size_t pos = 0;
  if (path.size() >= 2 && path[1] == ':') {
    prefix = path.substr(0, 2);
    pos = 2;
  } else if (path.rfind("\\\\", 0) == 0) {
    // \\server\share stays the root
    size_t server_end = path.find('\\', 2);
    size_t share_end = server_end == std::string::npos ? std::string::npos : path.find('\\', server_end + 1);
    // Without a separator after the share, share_end is npos and substr takes the whole text, so
    // nothing is left for the loop.
    prefix = path.substr(0, share_end);
    pos = share_end == std::string::npos ? path.size() : share_end;
  }
  bool rooted = pos < path.size() && path[pos] == '\\';
  std::vector<std::string> parts;
  while (pos < path.size()) {
    size_t end = path.find('\\', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    if (part == "..") {
      // A ".." cancels the part before it. With none left to cancel it is dropped below a root but
      // kept in a relative path: "a\..\..\b" becomes "..\b", while "C:\a\..\..\b" becomes "C:\b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string result = prefix + (rooted ? "\\" : "");
  for (size_t i = 0; i < parts.size(); ++i) result += (i ? "\\" : "") + parts[i];
  return result.empty() ? "." : result;
}

// Works on the text alone, so symbolic links are not resolved. lexically_normal keeps a trailing
// slash, which the loop strips while leaving a lone "/" intact: "/a//b/../c/" gives "/a/c".
std::string posix_normalize(const std::string& path) {
  std::string normal = fs::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.empty() ? "." : normal;
}

std::string make_absolute(const std::string& path, const Platform& p) {
  if (p.os == Os::windows) {
    if (win_is_absolute(path)) return win_normalize(path);
    return win_normalize(current_dir() + "\\" + path);
  }
  if (!path.empty() && path[0] == '/') return posix_normalize(path);
  return posix_normalize(current_dir() + "/" + path);
}

// Adds a separator only when the base lacks one, so "/" and "x" give "/x". The tail is appended
// even if it starts with a separator itself.
std::string join(const std::string& base, const std::string& tail, const Platform& p) {
  const char sep = p.os == Os::windows ? '\\' : '/';
  std::string rest = tail;
  if (p.os == Os::windows)
    for (char& c : rest)
      if (c == '/') c = '\\';
  if (base.empty()) return rest;
  if (base.back() == sep || (p.os == Os::windows && base.back() == '/')) return base + rest;
  return base + sep + rest;
}

// The user's own home folder, as the system names it.
std::string user_home(const Platform& p) {
  if (p.os == Os::windows) {
    if (auto profile = env_value("USERPROFILE")) return *profile;
    auto drive = env_value("HOMEDRIVE");
    auto home_path = env_value("HOMEPATH");
    if (home_path) return drive.value_or("") + *home_path;
  }
  // Read with getenv rather than env_value because an empty HOME has its own meaning here: it
  // stands for "/", and only an unset HOME leads to the password database.
  if (const char* home = std::getenv("HOME")) return *home ? std::string(home) : std::string("/");
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

bool same_family(const Platform& p) { return (p.os == Os::windows) == (running_os() == Os::windows); }

// The path is returned whether or not the folder could be made; a failure shows up when the caller
// first uses it. Windows paths computed on a POSIX system skip make_folder, which would otherwise
// create folders with odd names there.
std::string created(const std::string& path, const Platform& p) {
  if (same_family(p)) make_folder(path);
  return path;
}

std::string machine_name() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace

Platform Platform::current() { return Platform{running_os(), admin_flag()}; }

bool get_is_admin() {
  if (running_os() == Os::windows) return false;
  // The effective user id counts, so a process started through sudo or a set-uid program is admin.
  return geteuid() == 0;
}

// These constants describe the system the process runs on. Code that takes a Platform must test
// its os field instead, since that may name another system.
const bool IS_WINDOWS = running_os() == Os::windows;
const bool IS_LINUX = running_os() == Os::linux;
const bool IS_MAC = running_os() == Os::mac;
const bool IS_ADMIN = admin_flag();

// ---------------------------------------------------------------------------------------
// Folders

std::string get_home(const Platform& p) {
  if (p.os == Os::windows) {
    if (p.is_admin) {
      // The forward slashes of the fall-back and of the tail are turned round by make_absolute and
      // join, giving "C:\Windows\System32\config\systemprofile".
      std::string windir = env_value("WINDIR").value_or("C:/Windows");
      return join(make_absolute(windir, p), "System32/config/systemprofile", p);
    }
    return make_absolute(user_home(p), p);
  }
  if (p.is_admin) return "/root";
  return make_absolute(user_home(p), p);
}

std::string get_local_appdata(const Platform& p) {
  if (auto appdata = env_value("LOCALAPPDATA")) return make_absolute(*appdata, p);
  return make_absolute(join(get_home(p), "AppData/Local", p), p);
}

// The first match wins. VANTREL_CONFIG_HOME overrides every system and the admin case and is used
// as the folder itself, whereas XDG_CONFIG_HOME is a shared parent that gets "vantrel" appended
// and is ignored for an admin.
std::string config_home_rule(const Platform& p) {
  if (auto value = env_value("VANTREL_CONFIG_HOME")) return make_absolute(*value, p);
  if (p.os == Os::windows) return join(get_local_appdata(p), "vantrel", p);
  if (p.os == Os::mac) return join(get_home(p), "Library/Preferences/Vantrel", p);
  if (p.is_admin) return "/etc/vantrel";
  if (auto xdg = env_value("XDG_CONFIG_HOME")) return join(make_absolute(*xdg, p), "vantrel", p);
  return join(get_home(p), ".config/vantrel", p);
}

std::string data_home_rule(const Platform& p) {
  if (auto value = env_value("VANTREL_DATA_HOME")) return make_absolute(*value, p);
  if (p.os == Os::windows) return join(get_local_appdata(p), "vantrel", p);
  if (p.os == Os::mac) return join(get_home(p), "Library/Vantrel", p);
  if (p.is_admin) return "/var/lib/vantrel";
  if (auto xdg = env_value("XDG_DATA_HOME")) return join(make_absolute(*xdg, p), "vantrel", p);
  return join(get_home(p), ".local/share/vantrel", p);
}

// There is no variable for the log folder alone. An ordinary user on Linux gets the data folder,
// so VANTREL_DATA_HOME moves the log too; on Windows and macOS it does not.
std::string log_path_rule(const Platform& p) {
  if (p.os == Os::windows) return join(get_local_appdata(p), "vantrel", p);
  if (p.os == Os::mac) return join(get_home(p), "Library/Logs/Vantrel", p);
  if (p.is_admin) return "/var/log";
  return data_home_rule(p);
}

std::string get_config_home(const Platform& p) { return created(config_home_rule(p), p); }
std::string get_data_home(const Platform& p) { return created(data_home_rule(p), p); }
std::string get_log_path(const Platform& p) { return created(log_path_rule(p), p); }
std::string get_log_file(const Platform& p) { return join(get_log_path(p), "vantrel.log", p); }

// Parents and the folder itself are made separately so that the folder can have a tighter mode:
// for "/home/u/.config/vantrel", a missing ".config" gets the default mode and "vantrel" gets
// 0750, both less the umask.
void make_folder(const std::string& path) {
  if (path.empty()) return;
  struct stat st {};
  // Anything already at the path ends the call, so the mode of an existing folder is left as it
  // is.
  if (::stat(path.c_str(), &st) == 0) return;
  std::error_code ec;
  fs::path folder(path);
  fs::path parent = folder.lexically_normal().parent_path();
  if (!parent.empty() && parent != folder) fs::create_directories(parent, ec);  // default mode
  ::mkdir(path.c_str(), 0750);  // errors (permission, races, read-only) are left to later accesses
}

std::string get_temp() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec || temp.empty()) return "/tmp";
  std::string text = temp.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string get_default_repository_name() {
  char name[256] = {};
  std::string host;
  // One byte less than the buffer is offered, so the zeroed last byte still ends the text if the
  // name is cut off.
  if (gethostname(name, sizeof name - 1) == 0) host = name;
  if (host.empty()) {
    utsname u{};
    if (uname(&u) == 0) host = u.nodename;
  }
  // Keeps the part before the first dot: "web1.lan" gives "web1". Without a dot, find returns npos
  // and substr keeps the whole name.
  return host.substr(0, host.find('.'));
}

// ---------------------------------------------------------------------------------------
// Versions and user agent

std::string get_vantrel_version() {
  std::string version = VANTREL_VERSION_STRING;
  return version.empty() ? "DEV" : version;
}

std::string get_tarnwick_version() {
  std::string version = TARNWICK_VERSION_STRING;
  return version.empty() ? "unknown" : version;
}

std::string get_user_agent() {
  utsname u{};
  std::string system, release, machine;
  if (uname(&u) == 0) {
    system = u.sysname;
    release = u.release;
    machine = u.machine;
  }
  return "vantrel/" + get_vantrel_version() + " tarnwick/" + get_tarnwick_version() + " (" + system + " " +
         release + " " + machine + ")";
}

// ---------------------------------------------------------------------------------------
// Program lookup

std::string get_executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The call without a buffer only stores the needed size, which the second call then fits
  // exactly.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  std::error_code ec;
  // c_str() stops at the first NUL, so padding at the end of the buffer does not become part of
  // the path.
  auto canonical = fs::weakly_canonical(buffer.c_str(), ec);
  return ec ? std::string(buffer.c_str()) : canonical.string();
#else
  std::error_code ec;
  // The name of the link differs between Linux and the BSDs; the first one that can be read wins.
  // Without a mounted /proc the result is empty and get_executable_dir falls back to the working
  // folder.
  for (const char* link : {"/proc/self/exe", "/proc/curproc/file", "/proc/curproc/exe"}) {
    auto target = fs::read_symlink(link, ec);
    if (!ec) return target.string();
  }
  return {};
#endif
}

std::string get_executable_dir() {
  std::string exe = get_executable_path();
  if (exe.empty()) return current_dir();
  return fs::path(exe).parent_path().string();
}

// The order is the precedence: on Windows the bundled openssh folder for the machine type, then
// the executable's own folder, then PATH. Programs shipped beside the client therefore win over
// installed ones.
std::vector<std::string> search_path(const Platform& p) {
  const bool windows = p.os == Os::windows;
  const char list_sep = windows ? ';' : ':';
  std::string path_var = env_value("PATH").value_or(windows ? "C:\\Windows\\system32" : "/usr/bin");
  std::vector<std::string> folders;
  const std::string exe_dir = get_executable_dir();
  if (windows) {
    std::string machine = machine_name();
    for (char& c : machine) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    folders.push_back(join(exe_dir, "openssh\\win_" + machine, p));
  }
  folders.push_back(exe_dir);
  size_t pos = 0;
  // The test is <= because end + 1 steps past the last separator. With "/usr/bin::/bin" the loop
  // adds "/usr/bin", finds an empty entry at index 9, then adds "/bin".
  while (pos <= path_var.size()) {
    size_t end = path_var.find(list_sep, pos);
    if (end == std::string::npos) end = path_var.size();
    if (end > pos) folders.push_back(path_var.substr(pos, end - pos));  // empty entries skipped
    pos = end + 1;
  }
  return folders;
}

std::string find_program(const std::string& name, const Platform& p) {
  for (const auto& folder : search_path(p)) {
    std::string candidate = join(folder, name, p);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted, while a folder of the
    // same name is passed over and the search goes on.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (p.os != Os::windows && ::access(candidate.c_str(), X_OK) != 0) continue;
    // The result must be absolute even for a relative PATH entry, because run_process changes
    // folder before it executes the program.
    return make_absolute(candidate, p);
  }
  throw FileNotFoundError(name);
}

std::string get_ssh() {
  if (auto value = env_value("VANTREL_SSH")) return *value;
  return find_program(IS_WINDOWS ? "ssh.exe" : "ssh");
}

// A value in VANTREL_SSH_KEYGEN is taken as given, with no search and no check that the file
// exists.
std::string get_ssh_keygen() {
  if (auto value = env_value("VANTREL_SSH_KEYGEN")) return *value;
  return find_program(IS_WINDOWS ? "ssh-keygen.exe" : "ssh-keygen");
}

std::string get_vantrel_exe() { return find_program(IS_WINDOWS ? "vantrelw.exe" : "vantrel"); }

// ---------------------------------------------------------------------------------------
// Key generation

namespace {

// A fresh private folder under the temporary folder, removed with its content at scope end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = get_temp() + "/vantrel-keygen-XXXXXX";
    // mkdtemp replaces the X characters in place and creates the folder with mode 0700, so other
    // users cannot read a key written there.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "cannot create temporary folder " + pattern);
    path_ = pattern;
  }
  ~TempFolder() {
    // The error code keeps remove_all from throwing, which in a destructor during another
    // exception would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Moves a file, replacing the target; copies across file systems, keeping the permission bits.
void move_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw std::system_error(errno, std::generic_category(), "cannot move " + from + " to " + to);
  // The copy is staged beside the target so that the final rename stays within one file system.
  // Readers then see either the old file or the complete new one.
  std::string staging = to + ".tmp-vantrel";
  std::error_code ec;
  fs::copy_file(from, staging, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(staging, fs::status(from).permissions(), ec);
  if (ec || ::rename(staging.c_str(), to.c_str()) != 0) {
    // The error is saved first because the clean-up below overwrites ec and may change errno. The
    // source file is still in place after a failure.
    int err = ec ? ec.value() : errno;
    fs::remove(staging, ec);
    throw std::system_error(err, std::generic_category(), "cannot move " + from + " to " + to);
  }
  fs::remove(from, ec);
}

// Runs `program` with `args` in `cwd`, environment `env`, standard input and output on
// /dev/null; returns the exit status (minus the signal number when killed).
int run_process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                const std::vector<std::string>& env) {
  // The argument arrays are built before fork, since the child of a threaded process may only make
  // async-signal-safe calls, which rules out allocating. They point into the caller's strings,
  // which outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];  // carries the errno of a failed exec; closed on a successful one
  if (::pipe(report) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(report[1], F_SETFD, FD_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved before the close calls, which may change errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::system_error(err, std::generic_category(), "cannot start " + program);
  }
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
    }
    // A failed chdir is reported through the pipe just like a failed exec. Standard error is not
    // redirected, so the program's own messages reach the caller's.
    int err = 0;
    if (::chdir(cwd.c_str()) != 0)
      err = errno;
    else {
      ::execve(program.c_str(), argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int exec_error = 0;
  ssize_t got;
  // The parent has closed its write end, so a successful exec, which closes the child's, ends the
  // read with 0 bytes. A full int means that the program never started.
  do got = ::read(report[0], &exec_error, sizeof exec_error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  // The child is collected before any exception is thrown, so a failed start leaves no zombie
  // behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    if (exec_error == ENOENT) throw FileNotFoundError(program);
    throw std::system_error(exec_error, std::generic_category(), "cannot run " + program);
  }
  // An exit with status 1 returns 1 and a kill by signal 9 returns -9, so callers can tell the two
  // apart by the sign.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

void ssh_keygen(const std::string& public_key_path, const std::string& private_key_path, int length) {
  const std::string program = get_ssh_keygen();
  // The pair is generated in a fresh folder, so ssh-keygen finds no file to ask about overwriting,
  // and existing keys stay untouched until it has succeeded. The folder is removed on every way
  // out, including exceptions.
  TempFolder temp;
  const std::string key = temp.path() + "/id_rsa";
  // The program gets PATH and nothing else from the client's environment.
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  int status = run_process(program, {"-b", std::to_string(length), "-t", "rsa", "-f", key, "-q", "-N", ""},
                           temp.path(), env);
  if (status != 0)
    throw ProcessError("Command '" + program + "' returned non-zero exit status " + std::to_string(status) + ".",
                       status);
  // Each move replaces an older file of that name, and the ".pub" file is the one ssh-keygen
  // writes beside the private key.
  move_file(key, private_key_path);
  move_file(key + ".pub", public_key_path);
}

}  // namespace vantrel::platform
