/*
 * Prepares the two ends of a session, a plain directory and a repository, and answers questions
 * about a repository's past. Each end is first checked, then set up. Setup creates directories,
 * takes the lock, probes the file systems and settles the shared settings, and the steps combine
 * their results as return code bits. Work on the repository goes through its connection: at API
 * 201 and above mostly to the shadow operations, below that to older operations or to file access
 * from here. The later methods list, size, plan and remove increments, and regress a broken
 * session, using the paths that check and setup left behind.
 */
#include "engine/repo/locations.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/remote_ops.h"
#include "engine/core/time.h"
#include "engine/files/robust.h"
#include "engine/fs/set_globals.h"
#include "engine/meta/manager.h"
#include "engine/repo/long_names.h"
#include "engine/repo/regress.h"
#include "engine/repo/shadow.h"
#include "engine/utils/safe_text.h"
#include "engine/wire/security.h"

namespace vantrel::engine::repo {

namespace {

const std::string SHADOW = "_repo_shadow.RepoShadow.";

// Only the number crosses the wire. The connection object itself belongs to this process.
Value connection_ref(const Connection& conn) {
  return Value(Record{CONNECTION_REF_TAG, {{"number", Value(conn.conn_number)}}});
}

// A path without a connection of its own belongs to the local one, which must be installed by
// then. The answer is a reference to a live object, so two paths share a process exactly when the
// addresses are equal, which Repo::setup relies on.
Connection& connection_of(const RPath& rp) {
  if (rp.conn) return *rp.conn;
  if (!globals().local_connection) throw InternalError("No local connection is installed");
  return *globals().local_connection;
}

// The name of the last component of rp's path, for listings.
std::string last_name(const RPath& rp) { return rp.dirsplit().second; }

// The sizes of rp and everything below it, directories included; skip leaves out the
// entry of that name directly below rp.
std::int64_t tree_size(RPath rp, const std::string* skip = nullptr) {
  if (rp.lstat() == FileType::none) return 0;
  std::int64_t total = rp.hassize() ? rp.getsize() : 0;
  if (!rp.isdir()) return total;
  for (const auto& name : listrp(rp)) {
    // The name to skip is not handed down to the recursive call, so only a direct child is left
    // out. A directory of the same name deeper in the tree still counts.
    if (skip && name == *skip) continue;
    total += tree_size(rp.append(name));
  }
  return total;
}

// Adds the size of every increment file under dir to its time.
void add_increment_sizes(RPath dir, std::map<std::int64_t, std::int64_t>& sizes) {
  for (const auto& name : listrp(dir)) {
    RPath rp = dir.append(name);
    // All levels add to the same map, so increments of one session time are summed wherever they
    // lie in the tree. Files that are not increments are ignored.
    if (rp.isdir()) add_increment_sizes(rp, sizes);
    else if (rp.isincfile()) sizes[rp.getinctime()] += rp.hassize() ? rp.getsize() : 0;
  }
}

// The capabilities of the file system at rp (probed in rp's process through op), logged
// under title; nothing, with the error logged, when probing fails.
std::optional<fs::FSAbilities> probe_location(const RPath& rp, const std::string& op, const std::string& title) {
  try {
    const Item result = connection_of(rp).reval(op, {Item(rp.to_value())});
    fs::FSAbilities fsa = fs::FSAbilities::from_value(result.value);
    Log(title + "\n" + fsa.report(), log_level::INFO);
    return fsa;
  } catch (const FatalError&) {
    // A fatal error must end the session, so it passes through. Other failures turn into an empty
    // answer, which the callers convert to RET_CODE_ERR.
    throw;
  } catch (const std::exception& e) {
    Log("Could not read the file system capabilities of " + rp.str() + ": " + e.what(), log_level::ERROR);
    return std::nullopt;
  }
}

std::shared_ptr<Connection> shared_connection_of(const RPath& rp) { return connection_of(rp).shared_from_this(); }

// The repository's two configuration files as the settings code reads and writes them: the
// bytes of chars_to_quote, the special escapes one per line.

}  // namespace

// --- Location ------------------------------------------------------------------------------

Location::Location(RPath base_dir_in, bool force_in) : base_dir(std::move(base_dir_in)), force(force_in) {}
Location::~Location() = default;

Connection& Location::connection() const { return connection_of(base_dir); }

int Location::check_existing() {
  // The record may date from before the path was changed or created, so the state is read again
  // before it is judged. The link test comes before the directory test so that a link gets its own
  // advice.
  base_dir.setdata();
  if (base_dir.lstat() == FileType::none) {
    Log("Source path " + base_dir.str() + " does not exist", log_level::ERROR);
    return RET_CODE_ERR;
  }
  if (base_dir.issym()) {
    Log("Source path " + base_dir.str() + " is a symbolic link, which is not followed; give the path it points to",
        log_level::ERROR);
    return RET_CODE_ERR;
  }
  if (!base_dir.isdir()) {
    Log("Source path " + base_dir.str() + " is not a directory", log_level::ERROR);
    return RET_CODE_ERR;
  }
  return RET_CODE_OK;
}

int Location::check_writable() {
  base_dir.setdata();
  // An absent target is fine because create() makes it later. What a directory holds is not judged
  // here; WriteDir::check and check_writable_repo look into it.
  if (base_dir.lstat() == FileType::none || base_dir.isdir()) return RET_CODE_OK;
  // A link is never replaced, not even by force: it most likely leads to the wanted folder.
  if (base_dir.issym()) {
    Log("Target path " + base_dir.str() + " is a symbolic link, which is not followed; give the path it points to",
        log_level::ERROR);
    return RET_CODE_ERR;
  }
  if (force) {
    Log("Target path " + base_dir.str() + " exists but isn't a directory, and will be force deleted",
        log_level::WARNING);
    return RET_CODE_WARN;
  }
  Log("Target path " + base_dir.str() + " exists and is not a directory, call with '--force' to overwrite",
      log_level::ERROR);
  return RET_CODE_ERR;
}

int Location::create(bool full_path) {
  try {
    base_dir.setdata();
    // Only something that is not a directory is deleted, and only by force. Without force nothing
    // is touched here, so the refusal of such a target has to come from check_writable()
    // beforehand.
    if (base_dir.lstat() != FileType::none && !base_dir.isdir() && force) base_dir.delete_();
    if (base_dir.lstat() == FileType::none) {
      if (full_path) base_dir.makedirs();
      else base_dir.mkdir();
      // Reached only for a directory made just now, which is narrowed to its owner. One that
      // existed before keeps its permissions.
      base_dir.chmod(0700);
    }
  } catch (const std::exception& e) {
    Log("Unable to delete and/or create directory " + base_dir.str(), log_level::ERROR);
    Log(std::string("The reason: ") + e.what(), log_level::INFO);
    return RET_CODE_ERR;
  }
  return RET_CODE_OK;
}

// --- ReadDir -------------------------------------------------------------------------------

int ReadDir::setup() {
  // At API level 200 the repository's process probes the source.
  if (globals().get_api_version() < 201) return RET_CODE_OK;
  fs_abilities = probe_location(base_dir, "_dir_shadow.ReadDirShadow.get_fs_abilities",
                                "--- Read directory file system capabilities ---");
  return fs_abilities ? RET_CODE_OK : RET_CODE_ERR;
}

// --- WriteDir ------------------------------------------------------------------------------

void Location::init_owners_mapping(const std::string& operation, const fs::OwnerMapping& mapping) {
  // A mapping that was not given travels as an empty item, which keeps it apart from a mapping
  // given as empty text.
  auto text = [](const std::optional<std::string>& t) { return t ? Item(Value(*t)) : Item(); };
  if (globals().get_api_version() >= 201) {
    connection().reval(operation, {text(mapping.users), text(mapping.groups), Item(Value(mapping.numerical))});
    return;
  }
  // Older peers take users and groups in two calls, and each call needs the numerical flag again.
  connection().reval("user_group.init_user_mapping", {text(mapping.users), Item(Value(mapping.numerical))});
  connection().reval("user_group.init_group_mapping", {text(mapping.groups), Item(Value(mapping.numerical))});
}

int WriteDir::setup(Repo* source_repo, const fs::OwnerMapping& owners) {
  // Before anything is created: a mapping file that cannot be used ends the session here.
  init_owners_mapping("_dir_shadow.WriteDirShadow.init_owners_mapping", owners);
  int ret = WriteLocation::setup();
  if (step_failed(ret)) return ret;
  if (globals().get_api_version() < 201) {
    // The target's process decides the settings, probing the repository in its own.
    if (source_repo) {
      // Every process must know which connection reads the repository before the target is asked
      // to work out the settings, since the target probes the repository itself.
      globals().set_all("backup_reader", connection_ref(connection_of(source_repo->base_dir)));
      const Item answer = connection().reval("fs_abilities.restore_set_globals", {Item(base_dir.to_value())});
      if (answer.value.is<std::int64_t>()) ret |= static_cast<int>(answer.value.get<std::int64_t>());
      // The settings may have changed the characters to quote. Each process rebuilds its quoting
      // values first, and only then are the repository's paths turned into quoted ones.
      for (const auto& conn : globals().connections) conn->reval("FilenameMapping.set_init_quote_vals_local", {});
      source_repo->quote_paths();
    }
    return ret;
  }
  fs_abilities = probe_location(base_dir, "_dir_shadow.WriteDirShadow.get_fs_abilities",
                                "--- Write directory file system capabilities ---");
  if (!fs_abilities) return ret | RET_CODE_ERR;
  // Combining the settings needs the capabilities of both sides, so the repository has to be set
  // up before the target. Without a repository, or without its capabilities, the probe of the
  // target is all that happens.
  if (source_repo && source_repo->fs_abilities) {
    RepoConfigFiles config = source_repo->config_files();
    ret |= fs::Repo2DirSetGlobals({shared_connection_of(source_repo->base_dir), *source_repo->fs_abilities},
                                  {shared_connection_of(base_dir), *fs_abilities}, config)
               .run();
  }
  return ret;
}

int WriteDir::check() {
  int ret = WriteLocation::check();
  // The listing comes last in this condition, so it is made only for an existing directory. An
  // absent or empty target needs neither force nor a warning.
  if (step_failed(ret) || !base_dir.isdir() || listrp(base_dir).empty()) return ret;
  if (force) {
    Log("Target path " + base_dir.str() + " exists and isn't empty, content might be force overwritten by restore",
        log_level::WARNING);
    return ret | RET_CODE_WARN;
  }
  Log("Target path " + base_dir.str() + " exists and isn't empty, call with '--force' to overwrite", log_level::ERROR);
  return ret | RET_CODE_ERR;
}

// --- Repo ----------------------------------------------------------------------------------

Repo::Repo(RPath base, Options options_in)
    : Location(base, options_in.force),
      options(options_in),
      data_dir(base),
      incs_dir(base),
      lockfile(base),
      orig_path(base.path) {
  // A path below the root is split into the repository root and an index. When no repository is
  // found, base_dir stays as given and ref_type stays empty, which check() later reports as an
  // error, since a constructor has no return code.
  if (options.can_be_sub_path) {
    if (auto ref = get_repository_dirs(base)) {
      base_dir = std::move(ref->root);
      ref_index = std::move(ref->index);
      ref_type = ref->type;
    }
  } else {
    ref_type = RefType::base;
  }
  // The initializers only gave these members some path to hold. The real ones are derived here
  // because base_dir may just have been replaced by the root found above.
  data_dir = base_dir.newpath(path_join(base_dir.path, DATA_DIR_NAME));
  incs_dir = data_dir.newpath(path_join(data_dir.path, INCREMENTS_NAME));
  lockfile = data_dir.newpath(path_join(data_dir.path, LOCK_FILE_NAME));
}

Repo::~Repo() = default;

bool Repo::api201() const { return globals().get_api_version() >= 201; }

Item Repo::shadow(const std::string& operation, std::vector<Item> args) {
  return connection().reval(SHADOW + operation, std::move(args));
}

int Repo::check() {
  if (options.can_be_sub_path) {
    if (!ref_type) return RET_CODE_ERR;
    // The same index names the entry in the mirror and in the increments tree, because the two
    // trees run parallel. The listing methods refuse to work until these two paths are set.
    ref_path = base_dir.new_index(ref_index);
    ref_inc = incs_dir.new_index(ref_index);
  } else {
    ref_path = base_dir;
    ref_inc = incs_dir;
    Log("Using repository '" + base_dir.str() + "'", log_level::INFO);
  }
  int ret = RET_CODE_OK;
  if (options.must_exist) {
    ret |= check_existing_repo();
    if (step_failed(ret)) return ret;
  }
  if (options.must_be_writable) ret |= check_writable_repo();
  return ret;
}

int Repo::check_existing_repo() {
  int ret = check_existing();
  if (step_failed(ret)) return ret;
  data_dir.setdata();
  if (!data_dir.isdir()) {
    Log("Source directory '" + base_dir.str() + "' doesn't have a sub-directory '" + DATA_DIR_NAME + "'",
        log_level::ERROR);
    return ret | RET_CODE_ERR;
  }
  incs_dir.setdata();
  if (!incs_dir.isdir()) {
    Log("Data directory '" + data_dir.str() + "' doesn't have an '" + INCREMENTS_NAME + "' sub-directory",
        log_level::WARNING);
    // A missing increments directory is only a warning, so reading the mirror remains possible.
    ret |= RET_CODE_WARN;
  }
  return ret;
}

int Repo::check_writable_repo() {
  int ret = check_writable();
  if (step_failed(ret) || !base_dir.isdir()) return ret;
  data_dir.setdata();
  // A data directory, or an empty base directory, is accepted as it is. Only a directory with
  // other contents and no data directory needs force, as the backup would overwrite what is there.
  if (data_dir.lstat() != FileType::none || listrp(base_dir).empty()) return ret;
  if (force) {
    Log("Target path '" + base_dir.str() + "' does not look like a tarnwick repository but will be force overwritten",
        log_level::WARNING);
    return ret | RET_CODE_WARN;
  }
  Log("Target path '" + base_dir.str() + "' does not look like a tarnwick repository, call with '--force' to overwrite",
      log_level::ERROR);
  return ret | RET_CODE_ERR;
}

int Repo::create_repo() {
  int ret = create(options.create_full_path);
  if (step_failed(ret)) return ret;
  // Another session may make the same directories at the same moment: one that exists
  // afterwards is what was wanted.
  const auto make_dir = [&](RPath& dir, const std::string& what, const std::string& where) {
    dir.setdata();
    if (dir.lstat() != FileType::none) return true;
    try {
      // Losing a race shows up as an exception from mkdir. The state is then read again, and a
      // directory found there counts as success; anything else is reported with the original
      // reason.
      dir.mkdir();
    } catch (const std::exception& e) {
      dir.setdata();
      if (dir.isdir()) return true;
      Log("Could not create '" + what + "' sub-directory in " + where + " due to exception '" + e.what() +
              "'. Please fix the access rights and retry.",
          log_level::ERROR);
      return false;
    }
    dir.setdata();
    return true;
  };
  if (!make_dir(data_dir, DATA_DIR_NAME, "base directory '" + base_dir.str() + "'")) return ret | RET_CODE_ERR;
  if (!make_dir(incs_dir, INCREMENTS_NAME, "data directory '" + data_dir.str() + "'")) return ret | RET_CODE_ERR;
  return ret;
}

// Undoes a first backup that stopped before it wrote a session marker, so that the next one can
// start afresh. It must run under the lock, because the files it finds could otherwise belong to a
// session still at work.
int Repo::clear_interrupted_first_backup() {
  data_dir.setdata();
  if (!data_dir.isdir()) return RET_CODE_OK;
  std::size_t markers = 0, error_logs = 0, metadata = 0;
  std::vector<std::string> leftovers;
  for (const auto& name : listrp(data_dir)) {
    if (name == LOCK_FILE_NAME) continue;
    if (name.starts_with(MARKER_NAME)) ++markers;
    else if (name.starts_with("error_log")) ++error_logs;
    else if (name.starts_with("mirror_metadata")) ++metadata;
    // An empty increments directory is part of a fresh repository and not a leftover. One with
    // contents is listed for deletion like the rest.
    if (name == INCREMENTS_NAME && incs_dir.isdir() && listrp(incs_dir).empty()) continue;
    leftovers.push_back(name);
  }
  // A marker means that a session got far enough to be handled by a regress. Two error logs or two
  // metadata files point to more than one session. In those cases, or with nothing left over, the
  // directory stays untouched.
  if (markers != 0 || error_logs > 1 || metadata > 1 || leftovers.empty()) return RET_CODE_OK;
  // The lock file stays: it is what keeps another session out while this one clears.
  Log("Found interrupted initial backup in data directory " + data_dir.str() + ". Removing...", log_level::NOTE);
  for (const std::string& name : leftovers) data_dir.append(name).delete_();
  // The increments directory may have been among the deleted entries, so the fixed directories are
  // made again.
  return create_repo();
}

// The steps depend on each other. Directories come before the lock, because the lock file lies in
// the data directory. The lock comes before any clean-up. The settings come before quoting, which
// uses their result, and the shadow and the action log get their paths last. A step that fails
// ends the setup, while warnings are collected in the returned code.
int Repo::setup(const std::optional<std::string>& action_name, const ReadDir* source_dir,
                const std::optional<fs::OwnerMapping>& owners) {
  int ret = RET_CODE_OK;
  // Before anything is created: a mapping file that cannot be used ends the session here.
  if (owners) init_owners_mapping(SHADOW + std::string("init_owners_mapping"), *owners);
  if (options.must_be_writable) {
    ret |= create_repo();
    if (step_failed(ret)) return ret;
  }
  // With a path inside a repository, the root is known only after the search in the constructor,
  // so the restriction is set anew to that root. This concerns only a repository handled by this
  // process.
  if (options.can_be_sub_path && base_dir.is_local()) security::reset_restrict_path(base_dir.path);
  Globals& g = globals();
  g.set_all("rbdir", Value::bytes(data_dir.path));

  // Sessions exclude each other at every API level (writers one another, readers the
  // writers): the lock file is the engine's own, and a peer that does not know it is not
  // disturbed by it.
  {
    // Three answers are possible: nothing when locking does not apply, false when another session
    // holds the lock, true when this one has it or, for a refused reader, when no writer does.
    const std::optional<bool> taken = lock();
    if (!taken) {
      Log("Repository couldn't be locked by file " + lockfile.str() +
              ", probably because the repository was never written with API >= 201, ignoring",
          log_level::NOTE);
    } else if (!*taken) {
      if (!force) {
        Log("Repository is locked by file " + lockfile.str() +
                ", another is probably on-going, or something went wrong. Either wait, remove the lock or use the "
                "--force option",
            log_level::ERROR);
        return ret | RET_CODE_ERR;
      }
      Log("Repository is locked by file " + lockfile.str() +
              ", another action is probably on-going. Enforcing anyway at your own risk",
          log_level::WARNING);
      // The session goes on without holding the lock. The clean-up below is therefore skipped, and
      // exit() does not release a lock that belongs to someone else.
      ret |= RET_CODE_WARN;
    }
  }

  // Only a session that holds the repository alone may clean up after another one (a forced
  // session past another's lock leaves that one's files alone).
  if (options.must_be_writable && locked_) {
    ret |= clear_interrupted_first_backup();
    if (step_failed(ret)) return ret;
    remove_stale_temporaries();
  }
  if (source_dir) {
    const Value writer = connection_ref(connection());
    g.set_all("backup_writer", writer);
    connection().reval("Globals.set", {Item(Value("isbackup_writer")), Item(Value(true))});
    // Compares the connection objects themselves: the transfer is remote when source and
    // repository are served by different ones.
    remote_transfer = &connection_of(source_dir->base_dir) != &connection();
  }
  if (!api201()) {
    ret |= settings_200(source_dir);
  } else if (step_failed(ret |= read_fs_abilities())) {
    return ret;
  } else if (source_dir) {
    RepoConfigFiles config = config_files();
    if (!source_dir->fs_abilities) throw InternalError("The source must be set up before the repository");
    ret |= fs::Dir2RepoSetGlobals({shared_connection_of(source_dir->base_dir), *source_dir->fs_abilities},
                                  {shared_connection_of(base_dir), *fs_abilities}, config)
               .run();
  } else {
    RepoConfigFiles config = config_files();
    ret |= fs::SingleRepoSetGlobals({shared_connection_of(base_dir), *fs_abilities}, config).run();
  }
  if (step_failed(ret)) return ret;

  // The settings above decide which characters are quoted, so this cannot come earlier. The shadow
  // is given the paths afterwards, so that both sides use the same quoted form.
  quote_paths();

  if (api201()) shadow("setup_paths", {Item(base_dir.to_value()), Item(data_dir.to_value()), Item(incs_dir.to_value())});

  if (Log.verbosity > 0 && action_name) ret |= open_action_log(*action_name);
  return ret;
}

void Repo::remove_stale_temporaries() {
  try {
    for (const std::string& name : listrp(data_dir)) {
      if (!name.starts_with("tarnwick.tmp.")) continue;
      RPath rp = data_dir.append(name);
      Log("Deleting temporary file " + rp.str() + " left by an interrupted session", log_level::INFO);
      rp.delete_();
    }
  } catch (const Violation&) {
    // A server that may not delete here keeps them; they do no harm.
  }
}

void Repo::quote_paths() {
  const auto& set = globals().chars_to_quote;
  // Paths are quoted at most once. At API levels below 201 a restore can get here twice, from
  // setup() and from WriteDir::setup, and the second call finds base_dir quoted already and does
  // nothing.
  if (!set || set->empty() || base_dir.quoted) return;
  // Names inside the repository are stored quoted from here on.
  base_dir = base_dir.get_quoted();
  data_dir = data_dir.get_quoted();
  incs_dir = incs_dir.get_quoted();
  // These two were built by check() from the unquoted directories, so they are built again from
  // the quoted ones with the same index.
  if (ref_path) ref_path = base_dir.new_index(ref_index);
  if (ref_inc) ref_inc = incs_dir.new_index(ref_index);
}

// The peer works out the settings itself, and the request depends on the session: a backup sends
// the source, another writing action the data directory, a reading one the repository root. With
// settings_by_target a reading session asks nothing here, as WriteDir::setup makes that request
// through the target. Without an answer, ret stays at RET_CODE_OK.
int Repo::settings_200(const ReadDir* source_dir) {
  int ret = RET_CODE_OK;
  std::optional<Item> answer;
  if (source_dir && options.must_be_writable)
    answer = connection().reval("fs_abilities.backup_set_globals",
                                {Item(source_dir->base_dir.to_value()), Item(Value(force))});
  else if (options.must_be_writable)
    answer = connection().reval("fs_abilities.single_set_globals", {Item(data_dir.to_value()), Item(Value(false))});
  else if (!options.settings_by_target)
    answer = connection().reval("fs_abilities.single_set_globals", {Item(base_dir.to_value()), Item(Value(true))});
  if (answer && answer->value.is<std::int64_t>()) ret |= static_cast<int>(answer->value.get<std::int64_t>());
  for (const auto& conn : globals().connections) conn->reval("FilenameMapping.set_init_quote_vals_local", {});
  return ret;
}

int Repo::read_fs_abilities() {
  // A writing session probes the data directory through the read-write operation. A reading one
  // uses the read-only operation on the root.
  if (options.must_be_writable)
    fs_abilities = probe_location(data_dir, SHADOW + "get_fs_abilities_readwrite",
                                  "--- Repository file system capabilities ---");
  else
    fs_abilities = probe_location(base_dir, SHADOW + "get_fs_abilities_readonly",
                                  "--- Repository file system capabilities ---");
  return fs_abilities ? RET_CODE_OK : RET_CODE_ERR;
}

int Repo::open_action_log(const std::string& action_name) {
  const RPath log_rp = data_dir.newpath(path_join(data_dir.path, action_name + ".log"));
  try {
    if (log_rp.is_local()) {
      Log.open_logfile(log_rp.path);
    } else {
      Connection& owner = connection();
      // The process that holds the repository opens the file first. Only then is each connection
      // told who owns the log. The local one is called directly with the object, the others get a
      // reference by number.
      owner.reval("log.Log.open_logfile_local", {Item(Value::bytes(log_rp.path))});
      for (const auto& [number, conn] : globals().connection_dict) {
        if (conn == globals().local_connection) Log.open_logfile_allconn(owner.shared_from_this());
        else conn->reval("log.Log.open_logfile_allconn", {Item(connection_ref(owner))});
      }
    }
  } catch (const std::exception& e) {
    const bool writable = options.must_be_writable;
    Log("Unable to open logfile '" + log_rp.str() + "' due to '" + e.what() + "'",
        writable ? log_level::ERROR : log_level::WARNING);
    // A session that only reads can do its work without a log file, so the failure is a warning
    // there and an error for a writing one.
    return writable ? RET_CODE_ERR : RET_CODE_WARN;
  }
  action_log_open = true;
  return RET_CODE_OK;
}

int Repo::exit() {
  int ret = RET_CODE_OK;
  try {
    // Only a lock this session holds is released. A failure becomes a warning and not an
    // exception, so the log file below is closed in any case.
    if (locked_) unlock();
  } catch (const std::exception& e) {
    Log(std::string("Could not release the repository lock: ") + e.what(), log_level::WARNING);
    ret |= RET_CODE_WARN;
  }
  if (action_log_open) {
    Log.close_logfile();
    action_log_open = false;
  }
  return ret;
}

// --- sessions and increments -----------------------------------------------------------------

std::int64_t Repo::get_mirror_time(bool must_exist, bool refresh) {
  if (api201()) return shadow("get_mirror_time", {Item(Value(must_exist)), Item(Value(refresh))}).value.get<std::int64_t>();
  std::vector<RPath> markers = data_dir.append(MARKER_NAME).get_incfiles_list();
  // One marker gives the time of the mirror. Without a marker the answer is 0, and with several,
  // as after an interrupted session, it is -1 because no single time can be named.
  if (markers.size() == 1) return markers.front().getinctime();
  return markers.empty() ? 0 : -1;
}

std::vector<std::int64_t> Repo::get_increment_times(const std::optional<RPath>& rp) {
  std::vector<std::int64_t> times;
  if (api201()) {
    const Value v = shadow("get_increment_times", {rp ? Item(rp->to_value()) : Item()}).value;
    for (const auto& t : v.get<List>().items) times.push_back(t.get<std::int64_t>());
    return times;
  }
  // An empty index means the root, whose increments lie beside the increments directory in the
  // data directory, so they are listed from there.
  std::vector<RPath> incs = (rp && !rp->index.empty()) ? rp->get_incfiles_list() : incs_dir.get_incfiles_list();
  std::vector<RPath> markers = data_dir.append(MARKER_NAME).get_incfiles_list();
  if (markers.empty()) log_fatal("Could not get time of current mirror");
  for (auto& m : markers) times.push_back(m.getinctime());
  for (auto& inc : incs) times.push_back(inc.getinctime());
  for (auto& meta : data_dir.append("mirror_metadata").get_incfiles_list()) times.push_back(meta.getinctime());
  // The same session shows up in several places, so the times are sorted and made unique. With a
  // marker at 300, increments at 100 and 200 and metadata at 200 and 300, the answer is 100, 200,
  // 300. force_regress() depends on this rising order.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

std::optional<std::int64_t> Repo::get_parsed_time(const std::string& time_text) {
  try {
    // Fetching the session times lies inside the try as well, so a failure there is reported like
    // an unreadable time text. Fatal errors are thrown on.
    const std::vector<std::int64_t> sessions = get_increment_times(ref_inc);
    return static_cast<std::int64_t>(genstrtotime(time_text, std::nullopt, sessions));
  } catch (const std::exception& e) {
    if (dynamic_cast<const FatalError*>(&e)) throw;
    Log("Time string '" + time_text + "' couldn't be parsed due to '" + e.what() + "'", log_level::ERROR);
    return std::nullopt;
  }
}

// Collects the increments beside the entry's own path and, for a name too long to carry an
// increment suffix, those kept under a substitute name in the long-name store. The metadata tells
// which substitute names were used.
std::vector<RPath> Repo::ref_increments() {
  std::vector<RPath> incs = ref_inc->get_incfiles_list();
  // Only a name too long for an increment's suffix can have its increments in the store.
  const std::size_t slash = ref_inc->path.rfind('/');
  // Length of the last path component in bytes, as stored: for "/r/inc/abc" the last slash is at 6
  // and the size is 10, so 10 - 7 = 3. The limit applies to the stored name, which is longer than
  // the original one when quoting added characters.
  const std::size_t stored = ref_inc->path.size() - (slash == std::string::npos ? 0 : slash + 1);
  if (ref_index.empty() || (stored + long_names::INCREMENT_MARGIN <= NAME_MAX && ref_inc->path.size() < PATH_MAX))
    return incs;
  // Several sessions can name the same substitute, and the set makes sure its increments are
  // listed once.
  std::set<std::string> names;
  meta::Manager& manager = meta::get_meta_manager(data_dir);
  for (RPath& meta_file : data_dir.append("mirror_metadata").get_incfiles_list()) {
    IterPtr<RORPath> records = manager.get_metas_at_time(meta_file.getinctime(), ref_index);
    std::optional<RORPath> record = records ? records->next() : std::nullopt;
    // The query may answer with a record of another path first when the entry itself has none at
    // that time, so the index is compared before the record is used.
    if (!record || record->index != ref_index) continue;
    if (record->has_alt_mirror_name()) names.insert(record->get_alt_mirror_name());
    else if (record->has_alt_inc_name()) names.insert(record->get_alt_inc_name());
  }
  for (const std::string& name : names)
    for (RPath& inc : long_names::increments_of(data_dir, name)) incs.push_back(std::move(inc));
  return incs;
}

std::vector<IncrementEntry> Repo::get_increments() {
  if (!ref_path || !ref_inc) throw InternalError("The repository must be checked before listing its increments");
  std::vector<IncrementEntry> out;
  for (RPath& inc : ref_increments()) {
    const std::string inc_type = inc.getinctype();
    std::string type;
    if (inc_type == "dir") type = "directory";
    else if (inc_type == "diff") type = "regular";
    else if (inc_type == "missing") type = "missing";
    else if (inc_type == "snapshot") {
      // A snapshot keeps the type of the entry it was copied from, so the increment file itself
      // tells what the entry was. The other kinds are known from their suffix alone.
      type = inc.lstat() == FileType::none ? "missing" : inc.isdir() ? "directory" : inc.isreg() ? "regular" : "special";
    } else {
      log_fatal("Unknown type '" + inc_type + "' of increment '" + inc.str() + "'");
    }
    out.push_back({inc.getinctime(), type, utils::to_str(last_name(inc))});
  }
  // The sort comes before the mirror is added, so the current state is the last element of the
  // list. Increments of equal time keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  RPath mirror = *ref_path;
  mirror.setdata();
  const std::string mirror_type =
      mirror.lstat() == FileType::none ? "missing" : mirror.isdir() ? "directory" : mirror.isreg() ? "regular" : "special";
  out.push_back({get_mirror_time(true), mirror_type, utils::to_str(last_name(mirror))});
  return out;
}

std::vector<IncrementSize> Repo::get_increments_sizes() {
  if (!ref_path || !ref_inc) throw InternalError("The repository must be checked before sizing its increments");
  RPath mirror = *ref_path;
  mirror.setdata();
  const std::string data_name = DATA_DIR_NAME;
  // The data directory is left out only when the whole repository is sized, because it lies
  // directly below the root. For a sub-path nothing is skipped.
  const std::int64_t mirror_total = tree_size(mirror, ref_index.empty() ? &data_name : nullptr);

  std::map<std::int64_t, std::int64_t> sizes;
  // Two sources fill the map: the increments of the entry itself, which lie beside its path, and
  // below, for a directory, those of everything in it.
  for (RPath& inc : ref_increments()) sizes[inc.getinctime()] += inc.hassize() ? inc.getsize() : 0;
  RPath incs = *ref_inc;
  incs.setdata();
  if (incs.isdir()) add_increment_sizes(incs, sizes);

  std::vector<IncrementSize> out{{get_mirror_time(true), mirror_total, mirror_total}};
  std::int64_t running = mirror_total;
  // Goes from the newest session back, adding up what it takes to reach that far. With a mirror of
  // 100 bytes and increments of 7 bytes at time 200 and 5 bytes at time 100, the running totals
  // are 100, 107 and 112.
  for (auto it = sizes.rbegin(); it != sizes.rend(); ++it) {
    running += it->second;
    out.push_back({it->first, it->second, running});
  }
  return out;
}

namespace {

// Counts an increment file the removal would delete.
void add_to_plan(const RPath& inc, RemovalPlan& plan) {
  RemovalPlan::Session& session = plan.sessions[inc.getinctime()];
  ++session.files;
  const std::int64_t bytes = inc.hassize() ? inc.getsize() : 0;
  session.bytes += bytes;
  plan.total_bytes += bytes;
}

// Adds the increment files before time under dir (of the data directory) to plan. In the
// increments tree (index: the entry's path in the mirror), an entry none of whose
// increments is kept and which the mirror does not hold exists in no kept session.
void plan_removal(RPath dir, std::int64_t time, const std::optional<RPath>& mirror_dir, const Index& index,
                  RemovalPlan& plan) {
  struct Seen {
    bool removed = false, kept = false;
  };
  std::map<std::string, Seen> bases;
  for (const auto& name : listrp(dir)) {
    RPath rp = dir.append(name);
    if (rp.isdir()) {
      Index sub = index;
      sub.push_back(name);
      // The mirror path follows the walk one level at a time without being checked for existence.
      // Where there is no mirror counterpart, the whole subtree is only counted.
      plan_removal(rp, time, mirror_dir ? std::optional<RPath>(mirror_dir->append(name)) : std::nullopt, sub, plan);
      continue;
    }
    if (!rp.isincfile()) continue;
    const std::int64_t t = rp.getinctime();
    const auto info = get_incfile_info(name);
    // Increments of one entry differ in time and type but share the base name, so they meet in one
    // element here. That shows whether any of them stays.
    Seen& seen = bases[info ? info->base : name];
    if (t < time) {
      add_to_plan(rp, plan);
      // A missing increment says that the entry did not exist at that time, so removing it loses
      // no version. An entry with only such increments is not reported as gone.
      if (rp.getinctype() != "missing") seen.removed = true;
    } else {
      // The limit itself is kept: with time 200, an increment of 199 goes and one of 200 stays.
      seen.kept = true;
    }
  }
  if (!mirror_dir) return;
  for (const auto& [base, seen] : bases) {
    if (!seen.removed || seen.kept) continue;
    // The entry is still in the mirror, so its latest state survives the removal even though all
    // its increments go.
    if (mirror_dir->append(base).lstat() != FileType::none) continue;
    Index gone = index;
    gone.push_back(base);
    plan.gone.push_back(std::move(gone));
  }
}

}  // namespace

RemovalPlan Repo::plan_increments_removal(std::int64_t time) {
  RemovalPlan plan;
  RPath data = data_dir;
  data.setdata();
  const std::string increments = INCREMENTS_NAME;
  // The data directory's own files (metadata, statistics, logs, the root's increments), then
  // the increments tree beside the mirror.
  for (const auto& name : listrp(data)) {
    RPath rp = data.append(name);
    if (rp.isdir()) {
      // Only the increments tree corresponds to the mirror. Other directories are walked without a
      // mirror path, so their files count towards the sizes but never as vanished entries.
      if (name == increments) plan_removal(rp, time, base_dir, {}, plan);
      else plan_removal(rp, time, std::nullopt, {}, plan);
    } else if (rp.isincfile() && rp.getinctime() < time) {
      add_to_plan(rp, plan);
    }
  }
  std::sort(plan.gone.begin(), plan.gone.end());
  return plan;
}

namespace {

// Whether two states of one entry differ as a user sees it: in type, and for anything but a
// directory in size, modification time, content digest or link target.
bool version_changed(const RORPath& before, const RORPath& after) {
  if (before.lstat() != after.lstat()) return true;
  if (before.isdir()) return false;
  return before.data.size != after.data.size || before.data.mtime != after.data.mtime ||
         before.data.sha1 != after.data.sha1 || before.data.linkname != after.data.linkname;
}

}  // namespace

// Rebuilds the entry's state at each session from the metadata files, then walks those states from
// the oldest to the newest and reports the differences. A session in which nothing visible changed
// gives no version.
std::vector<Version> Repo::get_versions() {
  meta::Manager& manager = meta::get_meta_manager(data_dir, true);
  // Newest first: the newest snapshot holds the latest state, each older diff the state
  // before the session after it where it holds a record, else the same state; a snapshot
  // holds every state of its time.
  const std::vector<RPath> files = manager.sorted_prefix_inclist(meta::main_kind().prefix);
  std::vector<std::pair<std::int64_t, std::optional<RORPath>>> states;  // newest first
  std::optional<RORPath> state;
  for (const RPath& file : files) {
    const std::string type = file.getinctype();
    if (type != "snapshot" && type != "diff") continue;
    std::optional<RORPath> record;
    {
      meta::FlatFile flat(meta::main_kind(), file, "rb");
      IterPtr<RORPath> records = flat.get_objects(ref_index);
      if (std::optional<RORPath> first = records->next(); first && first->index == ref_index) record = std::move(first);
    }
    // Say the snapshot of 300 holds state B, the diff of 200 has no record and the diff of 100
    // holds state A. The states are then B at 300, B at 200 and A at 100. A diff without a record
    // leaves the state as it was, while a snapshot without one means that the entry was absent.
    if (type == "snapshot" || record) {
      state.reset();
      // A record of type none says that the entry did not exist, so the state stays empty and the
      // walk below can see a deletion or a new start.
      if (record && record->lstat() != FileType::none) state = std::move(record);
    }
    states.emplace_back(file.getinctime(), state);
  }
  std::vector<Version> out;
  std::optional<RORPath> before;
  // With the states A at 100, B at 200 and B at 300, this reports "new" at 100 and "changed" at
  // 200, and nothing for 300. An entry that comes back after a deletion is "new" again.
  for (auto it = states.rbegin(); it != states.rend(); ++it) {
    const std::optional<RORPath>& now = it->second;
    const auto size = [&]() -> std::optional<std::int64_t> {
      if (now->isreg() && now->hassize()) return now->getsize();
      return std::nullopt;
    };
    if (!before && now) out.push_back({it->first, "new", size()});
    else if (before && !now) out.push_back({it->first, "deleted", std::nullopt});
    else if (before && now && version_changed(*before, *now)) out.push_back({it->first, "changed", size()});
    before = now;
  }
  return out;
}

// --- the shadow's repository operations ------------------------------------------------------

std::optional<bool> Repo::lock() {
  const bool exclusive = options.must_be_writable;
  Value v;
  try {
    v = shadow("lock", {Item(lockfile.to_value()), Item(Value(exclusive)), Item(Value(force))}).value;
  } catch (const Violation&) {
    // A server that may only be read refuses to lock; a reading session then only makes
    // sure that no writer holds the repository.
    if (exclusive) throw;
    // This path only looks and does not take the lock, so locked_ is left alone and exit() has
    // nothing to release. Without a lock file there is nothing to judge, which is the empty
    // answer.
    lockfile.setdata();
    if (lockfile.lstat() == FileType::none) return std::nullopt;
    return !is_locked(false);
  }
  if (v.is_none()) return std::nullopt;
  locked_ = v.get<bool>();
  return locked_;
}

void Repo::unlock() {
  shadow("unlock", {Item(lockfile.to_value()), Item(Value(options.must_be_writable))});
  // Cleared only after the call came back. If it throws, the session still counts as holding the
  // lock.
  locked_ = false;
}

bool Repo::is_locked(bool exclusive) {
  return shadow("is_locked", {Item(lockfile.to_value()), Item(Value(exclusive))}).value.get<bool>();
}

Value Repo::get_config(const std::string& key) {
  return shadow("get_config", {Item(data_dir.to_value()), Item(Value(key))}).value;
}

// The two functions hold a pointer to this repository, so the result must not outlive it. Each
// access goes through the shadow to the process that owns the files.
RepoConfigFiles Repo::config_files() {
  return RepoConfigFiles([this](const std::string& key) { return get_config(key); },
                         [this](const std::string& key, const Value& value) { return set_config(key, value); });
}

Value Repo::set_config(const std::string& key, const Value& value) {
  return shadow("set_config", {Item(data_dir.to_value()), Item(Value(key)), Item(value)}).value;
}

void Repo::touch_current_mirror(const std::string& time_string) {
  if (api201()) {
    shadow("touch_current_mirror", {Item(data_dir.to_value()), Item(Value(time_string))});
    return;
  }
  // A peer at API 200 has no operation for a marker of a given time (a forced regress needs
  // one): it is written through the connection's file operations.
  RPath marker = data_dir.append(std::string(MARKER_NAME) + "." + time_string + ".data");
  marker.write_string(marker_content());
  // The marker and its directory entry are flushed before this returns, so that the regress which
  // follows can count on the marker even after a crash.
  marker.fsync_with_dir();
}

void Repo::remove_current_mirror() { shadow("remove_current_mirror", {Item(data_dir.to_value())}); }

// --- regress and removal ---------------------------------------------------------------------

std::optional<bool> Repo::needs_regress() {
  if (api201()) {
    const Value v = shadow("needs_regress", {Item(base_dir.to_value()), Item(data_dir.to_value()),
                                             Item(incs_dir.to_value()), Item(Value(force))})
                        .value;
    if (v.is_none()) return std::nullopt;
    return v.get<bool>();
  }
  base_dir.setdata();
  data_dir.setdata();
  incs_dir.setdata();
  if (!base_dir.isdir() || !data_dir.isdir()) return std::nullopt;
  std::vector<RPath> markers = data_dir.append(MARKER_NAME).get_incfiles_list();
  if (markers.empty()) {
    // Without a marker, an empty or absent increments directory means that no session has finished
    // yet. Increments without a marker contradict each other, so that is fatal.
    if (!incs_dir.isdir() || incs_dir.listdir().empty()) return std::nullopt;
    log_fatal(bad_data_dir_message(data_dir));
  }
  if (markers.size() == 1) return false;
  if (!force) {
    List list;
    for (const RPath& m : markers) list.items.push_back(m.to_value());
    try {
      // Two markers can also mean that the other session is still running. The processes named in
      // the markers are therefore checked where the repository lives, unless force skips this.
      connection().reval("regress.check_pids", {Item(Value(std::move(list)))});
    } catch (const FatalError&) {
      throw;
    } catch (const std::exception& e) {
      log_fatal(std::string("Could not check if tarnwick is currentlyrunning due to exception '") + e.what() + "'");
    }
  }
  if (markers.size() > 2) log_fatal("Found more than 2 current_mirror incs in '" + data_dir.str() + "'.");
  check_markers_agree(data_dir, std::move(markers), force);
  return true;
}

bool Repo::force_regress() {
  const std::vector<std::int64_t> times = get_increment_times();
  if (times.size() < 2) {
    Log("Repository with only a mirror can't be forced to regress, just remove it and start from scratch",
        log_level::WARNING);
    return false;
  }
  // The newest session time has to be the time of the mirror itself. Otherwise the last but one
  // would not be the state to return to.
  if (times.back() != get_mirror_time(true, true)) {
    Log("Repository's increment times are inconsistent, it's too dangerous to force a regress", log_level::WARNING);
    return false;
  }
  // A second marker, for the session before the last, makes the repository look like an
  // interrupted backup. With the times 100, 200 and 300, the marker of 200 joins that of 300, and
  // a regress leads back to 200. The check for two times above keeps this index in range.
  touch_current_mirror(timetostring(static_cast<double>(times[times.size() - 2])));
  return true;
}

int Repo::regress() {
  try {
    if (api201()) shadow("regress", {Item(base_dir.to_value()), Item(incs_dir.to_value())});
    else connection().reval("regress.Regress", {Item(base_dir.to_value())});
  } catch (const Violation&) {
    Log("Security violation while attempting to regress destination, perhaps due to --restrict-read-only or "
        "--restrict-update-only",
        log_level::ERROR);
    return RET_CODE_ERR;
  }
  return RET_CODE_OK;
}

void Repo::remove_increments_older_than(std::int64_t time) {
  // Both operations get the data directory and not only the increments tree, the same starting
  // point from which plan_increments_removal() counts.
  if (api201()) shadow("remove_increments_older_than", {Item(data_dir.to_value()), Item(Value(time))});
  else connection().reval("manage.delete_earlier_than_local", {Item(data_dir.to_value()), Item(Value(time))});
}

}  // namespace vantrel::engine::repo
