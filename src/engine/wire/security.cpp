#include "engine/wire/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>

#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/rpath.h"
#include "engine/utils/safe_text.h"
#include "engine/utils/spill_table.h"
#include "engine/wire/wire_format.h"

namespace vantrel::engine::security {

namespace {

struct State {
  std::optional<std::string> sec_class;
  std::string level = MINIMAL;
  std::optional<std::string> restrict_path;
  std::vector<std::string> restrict_components;
  std::set<std::string> allowed;
};

State& state() {
  static State s;
  return s;
}

// Operations whose arguments at these positions are paths that vetting checks.
const std::map<std::string, std::vector<std::size_t>>& file_requests() {
  static const std::map<std::string, std::vector<std::size_t>> requests = [] {
    std::map<std::string, std::vector<std::size_t>> m;
    for (const char* name : {"os.chmod", "os.chown", "os.lchown", "os.listdir", "os.makedirs", "os.mkdir",
                             "os.mkfifo", "os.mknod", "os.remove", "os.rmdir", "os.unlink", "os.utime",
                             "rpath.make_file_dict", "rpath.delete_dir_no_files", "shutil.rmtree"})
      m[name] = {0};
    // The log file a peer would have this process write to.
    m["log.Log.open_logfile_local"] = {0};
    m["os.rename"] = {0, 1};
    m["os.link"] = {0, 1};
    m["os.symlink"] = {1};
    return m;
  }();
  return requests;
}

// File requests that follow a symbolic link in the last component of their path.
bool follows_last_link(const std::string& name) {
  return name == "os.listdir" || name == "os.chmod" || name == "os.chown" || name == "os.utime" ||
         name == "rpath.open_local_read" || name == "rpath.gzip_open_local_read" || name == "rpath.copy_reg_file";
}

std::string normalized(const std::string& path) { return RPath(nullptr, path).normalize().path; }

// A relative path names a place in the server's working folder: comparisons are made on
// the absolute form, so that a restrict path "." holds "repo/x" and "x" is not under "a".
std::string in_working_folder(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[PATH_MAX];
  if (!::getcwd(buffer, sizeof buffer)) return path;
  return normalized(std::string(buffer) + "/" + path);
}

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The real path of path: its longest existing prefix resolved on disk, with the components
// that do not exist yet appended. With follow_last false the last component is kept as it
// is (the request acts on the entry itself, be it a link).
std::string resolve_on_disk(const std::string& path, bool follow_last) {
  std::string head = path;
  std::string rest;
  // Moves the last component of head to the front of rest; false when none is left.
  auto step_up = [&]() {
    const std::size_t slash = head.rfind('/');
    const std::string last = slash == std::string::npos ? head : head.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    if (slash == std::string::npos) head = ".";
    else head = slash == 0 ? "/" : head.substr(0, slash);
  };
  if (!follow_last && head != "/" && head != ".") step_up();
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) {
      std::string out = buf;
      if (!rest.empty()) out += (out == "/" ? "" : "/") + rest;
      return out;
    }
    if (head == "." || head == "/") return path;  // nothing to resolve against
    step_up();
  }
}

bool within(const std::vector<std::string>& components, const std::vector<std::string>& root) {
  if (components.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (components[i] != root[i]) return false;
  return true;
}

std::string args_text(const std::vector<Item>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + args[i].display();
  return out + "]";
}

[[noreturn]] void raise_violation(const std::string& reason, const std::string& name, const std::vector<Item>& args) {
  const State& s = state();
  throw Violation("\nWARNING: Security Violation due to " + reason + " for function: " + name +
                  "\nwith arguments: " + args_text(args) + "\nCompared to " +
                  (s.restrict_path ? utils::to_str(*s.restrict_path) : std::string("None")) + " restricted " +
                  s.level + ".\n");
}

// The reason why path may not be touched, or nothing.
std::optional<std::string> path_refusal(const std::string& path, bool follow_last) {
  const State& s = state();
  const std::string np = normalized(path);
  for (const auto& part : split_components(np))
    if (part == "..") return "normalized path '" + utils::to_str(np) + "' can't contain parent directory '..'";
  if (*s.restrict_path == "/") return std::nullopt;
  const std::string outside =
      "normalized path '" + utils::to_str(np) + "' not within restricted path '" + utils::to_str(*s.restrict_path) + "'";
  if (!within(split_components(in_working_folder(np)), s.restrict_components)) return outside;
  // The same comparison after resolving links on disk: a link inside the tree may point out.
  const std::string real_root = resolve_on_disk(*s.restrict_path, true);
  if (!within(split_components(resolve_on_disk(np, follow_last)), split_components(real_root))) return outside;
  return std::nullopt;
}

// The repository base directory that holds path: the part before a "tarnwick-data"
// component, else the nearest directory (path itself included) holding "tarnwick-data".
std::optional<std::string> repository_base(const std::string& path) {
  const std::string np = normalized(path);
  const auto parts = split_components(np);
  std::string base;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "tarnwick-data") return base.empty() ? std::string(np[0] == '/' ? "/" : ".") : base;
    base += (i ? "/" : "") + parts[i];
  }
  std::string dir = np;
  for (;;) {
    struct stat st;
    if (::stat((dir + "/tarnwick-data").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos || dir == "/") return std::nullopt;
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

// A path record of another process, as the operation will decode it (RPath::from_value is
// the one decoder): records of this process are vetted, and the operation is given the very
// record that was vetted (Item::record). Containers are searched for records too.
void vet_records(Value& value, Item* item, const std::string& name, const std::vector<Item>& args, std::size_t pos) {
  if (value.is<List>() || value.is<Tuple>() || value.is<Set>()) {
    auto& items = value.is<List>() ? value.get<List>().items : value.is<Tuple>() ? value.get<Tuple>().items : value.get<Set>().items;
    for (auto& v : items) vet_records(v, nullptr, name, args, pos);
    return;
  }
  if (value.is<Dict>()) {
    for (auto& [k, v] : value.get<Dict>().items) vet_records(v, nullptr, name, args, pos);
    return;
  }
  if (!value.is<Record>()) return;
  const std::string& tag = value.get<Record>().tag;
  if (tag != RPATH_TAG && tag != QUOTED_RPATH_TAG) return;
  std::shared_ptr<const RPath> rp;
  try {
    rp = std::make_shared<const RPath>(RPath::from_value(value));
  } catch (const std::exception& e) {
    raise_violation("argument " + std::to_string(pos) + " isn't a valid path record (" + e.what() + ")", name, args);
  }
  // Whose file it is: the connection it resolves to, compared by identity.
  if (rp->is_local())
    if (auto reason = path_refusal(rp->path, follows_last_link(name))) raise_violation(*reason, name, args);
  if (item) item->record = std::move(rp);
}

void set_restrict(std::optional<std::string> path) {
  State& s = state();
  s.restrict_path.reset();
  s.restrict_components.clear();
  if (path) {
    s.restrict_path = normalized(*path);
    s.restrict_components = split_components(in_working_folder(*s.restrict_path));
  }
  globals().restrict_path = s.restrict_path;
}

}  // namespace

std::string temp_directory() { return utils::temp_dir(); }

void initialize(const std::optional<std::string>& security_class, const std::vector<CommandPair>& cmd_pairs,
                const std::string& given_level, const std::optional<std::string>& given_path) {
  std::string level = MINIMAL;
  std::optional<std::string> path = temp_directory();
  const CommandPair* p1 = cmd_pairs.empty() ? nullptr : &cmd_pairs[0];
  const CommandPair* p2 = cmd_pairs.size() > 1 ? &cmd_pairs[1] : p1;
  const bool mixed = p1 && p1->is_local() != p2->is_local();
  if (!security_class || *security_class == "server") {
    level = given_level;
    path = given_path;
  } else if (*security_class == "backup") {
    if (mixed && p1->is_local()) {
      level = READ_ONLY;
      path = p1->path;
    } else if (mixed) {
      level = UPDATE_ONLY;
      path = p2->path;
    }
  } else if (*security_class == "restore") {
    if (cmd_pairs.size() > 1 && mixed && p1->is_local()) {
      level = READ_ONLY;
      path = repository_base(p1->path);
      if (!path) {
        Log("Invalid restore directory '" + utils::to_str(p1->path) + "'", log_level::ERROR);
        path = p1->path;
      }
    } else if (cmd_pairs.size() > 1 && mixed) {
      level = READ_WRITE;
      path = p2->path;
    }
  } else if (*security_class != "validate") {
    throw InternalError("Unknown action security class '" + *security_class + "'.");
  }
  state().sec_class = security_class;
  state().level = level;
  set_restrict(path);
  state().allowed = remote_operations().allowed(security_class, level);
  set_request_vetter(vet_request);
}

void reset_restrict_path(const std::string& path) { set_restrict(path); }

void vet_request(const std::string& name, std::vector<Item>& args) {
  const State& s = state();
  if (s.restrict_path) {
    for (std::size_t pos = 0; pos < args.size(); ++pos)
      if (args[pos].is_value()) vet_records(args[pos].value, &args[pos], name, args, pos);
    auto request = file_requests().find(name);
    if (request != file_requests().end()) {
      for (std::size_t pos : request->second) {
        if (pos >= args.size()) raise_violation("argument list shorter than " + std::to_string(pos + 1), name, args);
        const Value& v = args[pos].value;
        if (!args[pos].is_value() || !(v.is<std::string>() || v.is<Bytes>()))
          raise_violation("argument " + std::to_string(pos) + " doesn't look like a filename", name, args);
        const std::string& path = v.is<Bytes>() ? v.get<Bytes>().data : v.get<std::string>();
        if (auto reason = path_refusal(path, follows_last_link(name))) raise_violation(*reason, name, args);
      }
    }
  }
  if (name == "Globals.set" || name == "Globals.set_local") {
    // Only settings that a peer may decide for this process.
    const Value* setting = !args.empty() && args[0].is_value() ? &args[0].value : nullptr;
    const std::string text = !setting                      ? std::string()
                             : setting->is<Bytes>()        ? setting->get<Bytes>().data
                             : setting->is<std::string>()  ? setting->get<std::string>()
                                                           : std::string();
    if (text.empty() || Globals::remote_refused_settings().count(text)) raise_violation("invalid request", name, args);
  }
  if (remote_operations().access(name).allows(s.sec_class, s.level)) return;
  raise_violation("invalid request", name, args);
}

const std::string& level() { return state().level; }
const std::optional<std::string>& restrict_path() { return state().restrict_path; }
const std::set<std::string>& allowed_requests() { return state().allowed; }

}  // namespace vantrel::engine::security
