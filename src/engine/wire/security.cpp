#include "engine/wire/security.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>

#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/rpath.h"
#include "engine/utils/safe_text.h"
#include "engine/wire/wire_format.h"

namespace vantrel::engine::security {

namespace {

struct State {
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

using List = std::initializer_list<const char*>;

const List ANY_LEVEL = {
    "log.Log.open_logfile_allconn", "SetConnections.add_redirected_conn", "robust.install_signal_handlers",
    "log.Log.close_logfile_allconn", "Globals.get", "_repo_shadow.RepoShadow.is_locked", "VirtualFile.readfromid",
    "VirtualFile.closebyid", "RedirectedRun", "sys.stdout.write", "log.Log.log_to_file",
    "_repo_shadow.RepoShadow.setup_paths", "FilenameMapping.set_init_quote_vals_local", "Time.setcurtime_local"};

const List PATH_LEVELS = {"rpath.gzip_open_local_read", "rpath.make_file_dict", "rpath.open_local_read",
                          "rpath.setdata_local", "os.getuid", "os.listdir", "os.name",
                          "Hardlink.initialize_dictionaries", "platform.system"};

const List READING = {"backup.SourceStruct.get_source_select",
                      "backup.SourceStruct.set_source_select",
                      "backup.SourceStruct.get_diffs",
                      "compare.DataSide.get_source_select",
                      "compare.DataSide.compare_fast",
                      "compare.DataSide.compare_hash",
                      "compare.DataSide.compare_full",
                      "compare.RepoSide.init_and_get_iter",
                      "compare.RepoSide.close_rf_cache",
                      "compare.RepoSide.attach_files",
                      "compare.Verify",
                      "fs_abilities.get_readonly_fsa",
                      "restore.MirrorStruct.get_increment_times",
                      "restore.MirrorStruct.set_mirror_and_rest_times",
                      "restore.MirrorStruct.set_mirror_select",
                      "restore.MirrorStruct.initialize_rf_cache",
                      "restore.MirrorStruct.close_rf_cache",
                      "restore.MirrorStruct.get_diffs",
                      "restore.ListChangedSince",
                      "restore.ListAtTime",
                      "_dir_shadow.ReadDirShadow.compare_full",
                      "_dir_shadow.ReadDirShadow.compare_hash",
                      "_dir_shadow.ReadDirShadow.compare_meta",
                      "_dir_shadow.ReadDirShadow.get_diffs",
                      "_dir_shadow.ReadDirShadow.get_fs_abilities",
                      "_dir_shadow.ReadDirShadow.get_select",
                      "_dir_shadow.ReadDirShadow.set_select",
                      "_repo_shadow.RepoShadow.get_config",
                      "_repo_shadow.RepoShadow.get_fs_abilities_readonly",
                      "_repo_shadow.RepoShadow.init_loop",
                      "_repo_shadow.RepoShadow.get_mirror_time",
                      "_repo_shadow.RepoShadow.get_increment_times",
                      "_repo_shadow.RepoShadow.set_select",
                      "_repo_shadow.RepoShadow.finish_loop",
                      "_repo_shadow.RepoShadow.get_diffs",
                      "_repo_shadow.RepoShadow.list_files_changed_since",
                      "_repo_shadow.RepoShadow.list_files_at_time",
                      "_repo_shadow.RepoShadow.init_and_get_loop",
                      "_repo_shadow.RepoShadow.verify"};

const List UPDATING = {"VirtualFile.writetoid",
                       "log.ErrorLog.close",
                       "log.ErrorLog.isopen",
                       "log.ErrorLog.open",
                       "log.ErrorLog.write_if_open",
                       "log.Log.close_logfile_local",
                       "log.Log.open_logfile_local",
                       "statistics.record_error",
                       "backup.DestinationStruct.set_rorp_cache",
                       "backup.DestinationStruct.get_sigs",
                       "backup.DestinationStruct.patch_and_increment",
                       "fs_abilities.backup_set_globals",
                       "Main.backup_touch_curmirror_local",
                       "Main.backup_remove_curmirror_local",
                       "Main.backup_close_statistics",
                       "regress.check_pids",
                       "_repo_shadow.RepoShadow.close_statistics",
                       "_repo_shadow.RepoShadow.get_fs_abilities_readwrite",
                       "_repo_shadow.RepoShadow.get_sigs",
                       "_repo_shadow.RepoShadow.lock",
                       "_repo_shadow.RepoShadow.needs_regress",
                       "_repo_shadow.RepoShadow.apply",
                       "_repo_shadow.RepoShadow.remove_current_mirror",
                       "_repo_shadow.RepoShadow.set_config",
                       "_repo_shadow.RepoShadow.touch_current_mirror",
                       "_repo_shadow.RepoShadow.unlock"};

const List WRITING = {"rpath.delete_dir_no_files",
                      "rpath.copy_reg_file",
                      "rpath.make_socket_local",
                      "rpath.RPath.fsync_local",
                      "os.chmod",
                      "os.chown",
                      "os.lchown",
                      "os.link",
                      "os.makedev",
                      "os.makedirs",
                      "os.mkdir",
                      "os.mkfifo",
                      "os.mknod",
                      "os.remove",
                      "os.rename",
                      "os.rmdir",
                      "os.symlink",
                      "os.unlink",
                      "os.utime",
                      "shutil.rmtree",
                      "backup.DestinationStruct.patch",
                      "manage.delete_earlier_than_local",
                      "fs_abilities.restore_set_globals",
                      "fs_abilities.single_set_globals",
                      "regress.Regress",
                      "restore.TargetStruct.get_initial_iter",
                      "restore.TargetStruct.patch",
                      "restore.TargetStruct.set_target_select",
                      "_repo_shadow.RepoShadow.regress",
                      "_repo_shadow.RepoShadow.remove_increments_older_than",
                      "_dir_shadow.WriteDirShadow.get_fs_abilities",
                      "_dir_shadow.WriteDirShadow.get_sigs_select",
                      "_dir_shadow.WriteDirShadow.apply",
                      "_dir_shadow.WriteDirShadow.set_select"};

const List SERVER_SETUP = {"log.Log.setverbosity",
                           "log.Log.setterm_verbosity",
                           "SetConnections.init_connection_remote",
                           "Globals.postset_regexp_local",
                           "Time.setprevtime_local",
                           "user_group.init_user_mapping",
                           "user_group.init_group_mapping",
                           "_repo_shadow.RepoShadow.init_owners_mapping",
                           "_dir_shadow.WriteDirShadow.init_owners_mapping",
                           "Globals.set_api_version"};

std::set<std::string> allowed_for(const std::optional<std::string>& sec_class, const std::string& level) {
  std::set<std::string> allowed;
  auto add = [&](const List& names) { allowed.insert(names.begin(), names.end()); };
  add(ANY_LEVEL);
  if (level == READ_ONLY || level == UPDATE_ONLY || level == READ_WRITE) add(PATH_LEVELS);
  if (level == READ_ONLY || level == READ_WRITE) add(READING);
  if (level == UPDATE_ONLY || level == READ_WRITE) add(UPDATING);
  if (level == READ_WRITE) add(WRITING);
  if (sec_class == "server") add(SERVER_SETUP);
  return allowed;
}

std::string normalized(const std::string& path) { return RPath(nullptr, path).normalize().path; }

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
  const std::vector<std::string> parts = split_components(np);
  for (const auto& part : parts)
    if (part == "..") return "normalized path '" + utils::to_str(np) + "' can't contain parent directory '..'";
  if (*s.restrict_path == "/") return std::nullopt;
  const std::string outside =
      "normalized path '" + utils::to_str(np) + "' not within restricted path '" + utils::to_str(*s.restrict_path) + "'";
  if (!within(parts, s.restrict_components)) return outside;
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

// The path that a path record names: its base joined with its index.
std::string record_path(const Record& r) {
  auto text = [](const Value* v) -> std::string {
    if (v && v->is<Bytes>()) return v->get<Bytes>().data;
    if (v && v->is<std::string>()) return v->get<std::string>();
    return {};
  };
  std::string path = text(r.find("base"));
  const Value* index = r.find("index");
  if (index && index->is<Tuple>())
    for (const auto& part : index->get<Tuple>().items) path += (path.empty() || path.back() == '/' ? "" : "/") + text(&part);
  return path;
}

void set_restrict(std::optional<std::string> path) {
  State& s = state();
  s.restrict_path.reset();
  s.restrict_components.clear();
  if (path) {
    s.restrict_path = normalized(*path);
    s.restrict_components = split_components(*s.restrict_path);
  }
  globals().restrict_path = s.restrict_path;
}

}  // namespace

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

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
  state().level = level;
  set_restrict(path);
  state().allowed = allowed_for(security_class, level);
  set_request_vetter(vet_request);
}

void reset_restrict_path(const std::string& path) { set_restrict(path); }

void vet_request(const std::string& name, const std::vector<Item>& args) {
  const State& s = state();
  if (s.restrict_path) {
    for (const auto& arg : args) {
      if (!arg.value.is<Record>()) continue;
      const std::string& tag = arg.value.get<Record>().tag;
      if (tag != RPATH_TAG && tag != QUOTED_RPATH_TAG) continue;
      const Value* conn = arg.value.get<Record>().find("conn");
      if (!conn || !conn->is<std::int64_t>() || conn->get<std::int64_t>() != globals().connection_number) continue;
      if (auto reason = path_refusal(record_path(arg.value.get<Record>()), follows_last_link(name)))
        raise_violation(*reason, name, args);
    }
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
  if (s.allowed.count(name)) return;
  if ((name == "Globals.set" || name == "Globals.set_local") && !args.empty() && args[0].is_value()) {
    const Value& setting = args[0].value;
    const std::string text = setting.is<Bytes>() ? setting.get<Bytes>().data
                             : setting.is<std::string>() ? setting.get<std::string>()
                                                         : std::string();
    if (!Globals::remote_refused_settings().count(text)) return;
  }
  raise_violation("invalid request", name, args);
}

const std::string& level() { return state().level; }
const std::optional<std::string>& restrict_path() { return state().restrict_path; }
const std::set<std::string>& allowed_requests() { return state().allowed; }

}  // namespace vantrel::engine::security
