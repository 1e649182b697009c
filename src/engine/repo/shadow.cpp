/*
 * Keeps one repository session's state in a single static ShadowState and offers the work on it as
 * static methods and as named remote operations. A session starts with setup_paths, since
 * get_mirror_time and get_increment_times read the data directory from that state, while the
 * marker, configuration and lock methods are handed their paths. The marker files decide the
 * mirror time: touch_current_mirror adds one, remove_current_mirror drops the older of two, and
 * both clear the cached time so that the next reader lists the directory again. The lock stays in
 * the same state as an open descriptor until unlock or reset.
 */
#include "engine/repo/shadow.h"

#include "engine/repo/compare.h"
#include "engine/repo/fs_settings_200.h"
#include "engine/repo/hardlink.h"
#include "engine/repo/regress.h"
#include "engine/repo/restore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include <yaml-cpp/yaml.h>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/remote_ops.h"
#include "engine/core/time.h"
#include "engine/core/yaml_writer.h"
#include "engine/fs/fs_abilities.h"
#include "engine/fs/owner_maps.h"
#include "engine/meta/manager.h"
#include "engine/repo/backup.h"
#include "engine/repo/layout.h"
#include "engine/utils/error.h"
#include "engine/utils/locking.h"
#include "engine/utils/process_name.h"
#include "engine/utils/safe_text.h"
#include "engine/wire/connection.h"

namespace vantrel::engine::repo {

namespace {

struct ShadowState {
  std::optional<RPath> base_dir, data_dir, incs_dir;
  // Empty means not computed yet; 0 (no marker) and -1 (several markers) are real answers and are
  // cached like a time.
  std::optional<std::int64_t> mirror_time;
  // -1 means that no lock is held; lock, release_lock and reset all decide by this value.
  int lock_fd = -1;
  bool lock_exclusive = false;
  std::string lock_path;
};

ShadowState& state() {
  static ShadowState s;
  return s;
}

// Guards the methods that take no data directory of their own: called before setup_paths, or after
// reset, they end here.
const RPath& data_dir_or_throw() {
  if (!state().data_dir) throw InternalError("The repository's paths are not set up in this process");
  return *state().data_dir;
}

// The markers, oldest first.
std::vector<RPath> list_markers(const RPath& data_dir) {
  std::vector<RPath> markers = data_dir.append(MARKER_NAME).get_incfiles_list();
  // The order matters to the callers: get_mirror_time and remove_current_mirror take front() as
  // the older session, so it decides which time is reported and which marker is deleted.
  std::sort(markers.begin(), markers.end(),
            [](RPath& a, RPath& b) { return a.getinctime() < b.getinctime(); });
  return markers;
}

std::string hostname() {
  // The zeroed buffer and the length one short of it keep the name terminated even when the system
  // cuts it off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The YAML map that describe_holder reads back in a process that finds the lock taken. A command
// name or time that cannot be had is written as none, not left out.
std::string lock_text() {
  const auto cmd = utils::get_pid_name(::getpid());
  const auto timestamp = getcurtimestr();
  Dict d;
  d.set(Value("cmd"), cmd ? Value(*cmd) : Value());
  d.set(Value("hostname"), Value(hostname()));
  d.set(Value("pid"), Value(static_cast<std::int64_t>(::getpid())));
  d.set(Value("timestamp"), timestamp ? Value(*timestamp) : Value());
  return value_to_yaml(Value(std::move(d)));
}

void write_all(int fd, const std::string& text, const std::string& path) {
  // Emptied first, so that a shorter text leaves no tail of a previous holder's.
  if (::ftruncate(fd, 0) != 0) throw utils::OSError(errno, path);
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text. Writing at offset done goes on where the last one
    // stopped, and an interrupted call is repeated with nothing counted.
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError(errno, path);
    }
    done += static_cast<std::size_t>(n);
  }
  // EINVAL is what fsync answers for a file that does not support syncing, so it is let pass;
  // other errors are thrown.
  if (::fsync(fd) != 0 && errno != EINVAL) throw utils::OSError(errno, path);
}

// Reads from offset 0 without moving the descriptor's position. A read error ends the loop like
// the end of the file does, and what was read so far is returned.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before the append, so the text can pass the limit by one buffer: after 16
    // full reads it is 65536 bytes and still goes on, and the 17th makes it 69632, where the loop
    // stops.
    if (n <= 0 || out.size() > 65536) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// Who holds the lock, from what the holder wrote into the lock file (and the system's own
// record of the holding process on this host); empty when nothing is known.
std::string describe_holder(const std::string& content, std::optional<long> holder_pid) {
  std::string pid, cmd, host, since;
  try {
    const YAML::Node node = YAML::Load(content);
    if (node.IsMap()) {
      const auto text = [&](const char* key) {
        // The node is const, so looking up a missing key adds nothing to it. Missing, null and
        // nested entries all become an empty string, which leaves their part out of the message.
        const YAML::Node v = node[key];
        return v && v.IsScalar() ? v.Scalar() : std::string();
      };
      pid = text("pid");
      cmd = text("cmd");
      host = text("hostname");
      since = text("timestamp");
    }
  } catch (const YAML::Exception&) {
    // What the holder wrote is only informative; the lock itself stands.
  }
  // The pid in the file comes first; the system's record fills in only when the file gives none,
  // as when it is empty.
  if (pid.empty() && holder_pid) pid = std::to_string(*holder_pid);
  // Without a pid the other parts are dropped too, and lock then logs nothing about the holder.
  if (pid.empty()) return "";
  // With pid 42, command engine and host alpha but no timestamp this gives "process 42 (engine) on
  // host alpha".
  std::string out = "process " + pid;
  if (!cmd.empty()) out += " (" + cmd + ")";
  if (!host.empty()) out += " on host " + host;
  if (!since.empty()) out += " since " + since;
  return out;
}

// Shared by unlock and reset, and without effect when no lock is held. Failures are logged and not
// thrown, so the descriptor is closed and the state cleared in either case.
void release_lock(bool empty_first) {
  auto& s = state();
  if (s.lock_fd < 0) return;
  try {
    // Emptied while the lock is still held: after the unlock another writer could already have put
    // its own text there. A shared holder leaves the content alone.
    if (empty_first && s.lock_exclusive && ::ftruncate(s.lock_fd, 0) != 0)
      Log("Could not empty lock file " + utils::to_str(s.lock_path), log_level::WARNING);
    utils::unlock(s.lock_fd, s.lock_path);
  } catch (const std::exception& e) {
    Log(std::string("Could not release the repository lock: ") + e.what(), log_level::WARNING);
  }
  ::close(s.lock_fd);
  s.lock_fd = -1;
  s.lock_path.clear();
}

}  // namespace

void RepoShadow::setup_paths(const RPath& base, const RPath& data, const RPath& incs) {
  auto& s = state();
  s.base_dir = base;
  s.data_dir = data;
  s.incs_dir = incs;
  // A time cached for the previous directories must not answer for the new ones.
  s.mirror_time.reset();
}

std::int64_t RepoShadow::get_mirror_time(bool must_exist, bool refresh) {
  auto& s = state();
  if (s.mirror_time && !refresh) return *s.mirror_time;
  std::vector<RPath> markers = list_markers(data_dir_or_throw());
  std::int64_t t = 0;
  if (markers.empty()) {
    // log_fatal throws, so no time is cached on this path.
    if (must_exist) log_fatal("Could not get time of current mirror");
  } else if (markers.size() > 1) {
    Log("Two different times for current mirror were found, it seems that the last backup failed, you most "
        "probably want to regress the repository",
        log_level::WARNING);
    // Two markers mean that a newer session began and did not finish, so the older one names the
    // last complete state. With markers at 100 and 200 the answer is 100 with must_exist and -1
    // without.
    t = must_exist ? markers.front().getinctime() : -1;
  } else {
    t = markers.front().getinctime();
  }
  s.mirror_time = t;
  return t;
}

std::vector<std::int64_t> RepoShadow::get_increment_times(const std::optional<RPath>& rp) {
  const RPath& data_dir = data_dir_or_throw();
  // The set both sorts the times and merges a session found in several places.
  std::set<std::int64_t> times{get_mirror_time(true)};
  std::vector<RPath> incs;
  // A path with an empty index is the root, whose increments lie beside the increments directory
  // and not inside it.
  if (rp && !rp->index.empty()) incs = rp->get_incfiles_list();
  else incs = data_dir.append(INCREMENTS_NAME).get_incfiles_list();
  for (auto& inc : incs) times.insert(inc.getinctime());
  // The metadata files add the sessions in which rp itself did not change and so has no increment.
  for (auto& meta : meta::get_meta_manager(data_dir).sorted_prefix_inclist("mirror_metadata"))
    times.insert(meta.getinctime());
  return {times.begin(), times.end()};
}

void RepoShadow::touch_current_mirror(const RPath& data_dir, const std::string& time_string, int level) {
  RPath marker = data_dir.append(std::string(MARKER_NAME) + "." + time_string + ".data");
  // The only marker (a first backup's, written at its end) says that the mirror is complete:
  // the mirror must be on the disk before it.
  if (globals().do_fsync && list_markers(data_dir).empty()) sync_file_system(data_dir);
  Log("Writing mirror marker " + utils::to_str(marker.path), level);
  marker.write_string(marker_content());
  marker.fsync_with_dir();
  // The new marker changes the answer, from 0 to its time or from one time to two markers, so the
  // cached one is dropped.
  state().mirror_time.reset();
}

void RepoShadow::remove_current_mirror(const RPath& data_dir) {
  std::vector<RPath> markers = list_markers(data_dir);
  // Checked before anything is deleted: with a single marker, removing the front would leave the
  // repository without a mirror time.
  if (markers.size() != 2)
    throw InternalError("There must be two current mirrors not '" + std::to_string(markers.size()) + "'.");
  // Once the older marker is gone the newer one stands for a complete session, so the mirror's
  // data has to reach the disk before the deletion.
  if (globals().do_fsync) sync_file_system(data_dir);
  markers.front().delete_();
  // The session's statistics follow; a marker that came back after a power loss beside them
  // would make the finished session look unfinished.
  if (globals().fsync_directories.value_or(false)) {
    RPath dir = data_dir;
    dir.fsync();
  }
  state().mirror_time.reset();
}

// The repo:: is needed: a plain get_config would find this member first and call itself without
// end.
Value RepoShadow::get_config(const RPath& data_dir, const std::string& key) { return repo::get_config(data_dir, key); }

Value RepoShadow::set_config(const RPath& data_dir, const std::string& key, const Value& value) {
  return repo::set_config(data_dir, key, value);
}

std::optional<bool> RepoShadow::lock(const RPath& lock_file, bool exclusive, bool force) {
  auto& s = state();
  // One lock per process, of whichever kind: even a request for a different file is refused while
  // one is held.
  if (s.lock_fd >= 0) return false;
  // Built before the file is opened, so a failure here leaves no descriptor to close.
  const std::string text = lock_text();
  if (make_file_dict(lock_file.path).type == FileType::none && !exclusive) return std::nullopt;
  const int fd = utils::open_lock_file(lock_file.path, exclusive);
  try {
    // LOCK_NB turns a conflict into an error at once instead of a wait for the other session.
    utils::lock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB, lock_file.path);
  } catch (const utils::OSError& e) {
    // These three are the ways a system reports a conflicting lock. Another error says nothing
    // about a holder, so it goes to the caller.
    if (e.error_number() != EWOULDBLOCK && e.error_number() != EAGAIN && e.error_number() != EACCES) {
      ::close(fd);
      throw;
    }
    std::optional<long> holder;
    try {
      // Only for the message: when the system cannot name the holder, the text in the file still
      // may.
      holder = utils::lock_holder(lock_file.path, exclusive ? LOCK_EX : LOCK_SH);
    } catch (const std::exception&) {
    }
    const std::string who = describe_holder(read_all(fd), holder);
    ::close(fd);
    if (!who.empty())
      Log(exclusive ? "The repository is in use by " + who
                    : "A backup or another session writing the repository is running: the repository is in use by " +
                          who,
          force ? log_level::WARNING : log_level::ERROR);
    return false;
  }
  try {
    // Written only once the lock is held, so a refused process never overwrites the holder's text.
    // Shared holders write nothing, since several may hold the file together.
    if (exclusive) write_all(fd, text, lock_file.path);
  } catch (...) {
    utils::unlock(fd, lock_file.path);
    ::close(fd);
    throw;
  }
  // The state is set last, so a lock whose text could not be written is never recorded as held.
  s.lock_fd = fd;
  s.lock_exclusive = exclusive;
  s.lock_path = lock_file.path;
  return true;
}

// Both arguments are ignored: the lock recorded in the state is released, whatever its file and
// kind.
void RepoShadow::unlock(const RPath&, bool) { release_lock(true); }

// Asks without taking the lock. While a reader holds the file this is true for an exclusive
// request and false for a shared one.
bool RepoShadow::is_locked(const RPath& lock_file, bool exclusive) {
  return utils::lock_holder(lock_file.path, exclusive ? LOCK_EX : LOCK_SH).has_value();
}

void RepoShadow::reset() {
  // Must come before the state is replaced, or the descriptor would be lost while still open and
  // locked.
  release_lock(true);
  state() = ShadowState{};
}

// Installs the owner maps, ending the session with the mapping file's message when one cannot
// be used.
void fatal_on_mapping_error(const std::function<void()>& install);
void install_owner_mapping(const fs::OwnerMapping& mapping);

// The strings are the names callers use over a connection, so they have to match on both sides.
// Omitted flags become false, as in the declarations.
void register_repo_shadow_operations(OperationRegistry& registry) {
  const std::string p = "_repo_shadow.RepoShadow.";
  register_operation(registry, p + "setup_paths", access::ANY_LEVEL,
                     [](RPath base, RPath data, RPath incs) { RepoShadow::setup_paths(base, data, incs); });
  register_operation(registry, p + "get_mirror_time", access::READING,
                     [](std::optional<bool> must_exist, std::optional<bool> refresh) {
                       return RepoShadow::get_mirror_time(must_exist.value_or(false), refresh.value_or(false));
                     });
  // The path is optional and none when omitted.
  registry.add(
      p + "get_increment_times",
      [](std::vector<Item>& args) {
        if (args.size() > 1) throw ValueTypeError("get_increment_times takes at most one argument");
        std::optional<RPath> rp;
        // A missing argument and an explicit none both ask for the root's increments.
        if (!args.empty() && !args[0].value.is_none()) rp = RPath::from_item(args[0]);
        std::vector<Value> times;
        for (auto t : RepoShadow::get_increment_times(rp)) times.emplace_back(t);
        return Item(Value::list(std::move(times)));
      },
      access::READING);
  // The log level is not passed on, so a call by this name logs at the default, INFO.
  register_operation(registry, p + "touch_current_mirror", access::UPDATING,
                     [](RPath data_dir, const std::string& time_string) {
                       RepoShadow::touch_current_mirror(data_dir, time_string);
                     });
  register_operation(registry, p + "remove_current_mirror", access::UPDATING,
                     [](RPath data_dir) { RepoShadow::remove_current_mirror(data_dir); });
  register_operation(registry, p + "get_config", access::PATH_LEVELS,
                     [](RPath data_dir, const std::string& key) { return RepoShadow::get_config(data_dir, key); });
  register_operation(registry, p + "set_config", access::UPDATING,
                     [](RPath data_dir, const std::string& key, const Value& value) {
                       return RepoShadow::set_config(data_dir, key, value);
                     });
  register_operation(registry, p + "lock", access::UPDATING,
                     [](RPath lock_file, bool exclusive, std::optional<bool> force) {
                       return RepoShadow::lock(lock_file, exclusive, force.value_or(false));
                     });
  register_operation(registry, p + "unlock", access::UPDATING,
                     [](RPath lock_file, bool exclusive) { RepoShadow::unlock(lock_file, exclusive); });
  // The probe mode goes with the access level: read_only for READING, read_write where the caller
  // may also write.
  register_operation(registry, p + "get_fs_abilities_readonly", access::READING, [](RPath base) {
    return fs::FSAbilities::probe(base.path, fs::ProbeMode::read_only);
  });
  register_operation(registry, p + "get_fs_abilities_readwrite", access::UPDATING, [](RPath data_dir) {
    return fs::FSAbilities::probe(data_dir.path, fs::ProbeMode::read_write);
  });
  register_operation(registry, "_dir_shadow.ReadDirShadow.get_fs_abilities", access::READING, [](RPath base) {
    return fs::FSAbilities::probe(base.path, fs::ProbeMode::read_only);
  });
  register_operation(registry, "_dir_shadow.WriteDirShadow.get_fs_abilities", access::WRITING, [](RPath base) {
    return fs::FSAbilities::probe(base.path, fs::ProbeMode::read_write);
  });
  register_operation(registry, p + "is_locked", access::ANY_LEVEL,
                     [](RPath lock_file, bool exclusive) { return RepoShadow::is_locked(lock_file, exclusive); });

  // Owner maps, installed on the side that writes files; a mapping file that cannot be used
  // ends the session there.
  auto owners = [](std::optional<std::string> users, std::optional<std::string> groups, bool numerical) {
    install_owner_mapping({std::move(users), std::move(groups), numerical});
  };
  register_operation(registry, p + "init_owners_mapping", access::SERVER_SETUP, owners);
  register_operation(registry, "_dir_shadow.WriteDirShadow.init_owners_mapping", access::SERVER_SETUP, owners);
  register_operation(registry, "user_group.init_user_mapping", access::SERVER_SETUP,
                     [](std::optional<std::string> text, std::optional<bool> numerical) {
                       fatal_on_mapping_error([&] { fs::init_users_mapping(text, numerical.value_or(false)); });
                     });
  register_operation(registry, "user_group.init_group_mapping", access::SERVER_SETUP,
                     [](std::optional<std::string> text, std::optional<bool> numerical) {
                       fatal_on_mapping_error([&] { fs::init_groups_mapping(text, numerical.value_or(false)); });
                     });
}

// Only OwnerMappingError becomes a fatal end of the session; other exceptions pass through
// unchanged.
void fatal_on_mapping_error(const std::function<void()>& install) {
  try {
    install();
  } catch (const fs::OwnerMappingError& e) {
    log_fatal(e.what());
  }
}

void install_owner_mapping(const fs::OwnerMapping& mapping) {
  fatal_on_mapping_error([&] { fs::init_owners_mapping(mapping); });
}

}  // namespace vantrel::engine::repo

namespace vantrel::engine {
void register_repo_operations() {
  // Later calls return at once. If a registration throws, the flag stays unset and the next call
  // starts again from the first one.
  static std::once_flag once;
  std::call_once(once, [] {
    register_wire_operations();
    repo::register_repo_shadow_operations(remote_operations());
    repo::register_backup_operations(remote_operations());
    repo::register_restore_operations(remote_operations());
    repo::register_regress_operations(remote_operations());
    repo::register_compare_operations(remote_operations());
    repo::hardlink::register_hardlink_operations(remote_operations());
    repo::register_fs_settings_200_operations(remote_operations());
  });
}
}  // namespace vantrel::engine
