// The file-system settings of a session as API level 200 reaches them: a read-only probe of
// a path with a description, the settings decided in the process that owns the repository
// (a backup, given the source path; any other single-repository action) or the restore target
// (given the target path), and the quoting checked and installed on each connection.
//
// The rules are those of set_globals.h; only the place where they run differs. At level 201
// the client probes every location through its shadow and decides the settings itself.
#include "engine/repo/fs_settings_200.h"

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/quoting.h"
#include "engine/fs/fs_abilities.h"
#include "engine/fs/set_globals.h"
#include "engine/repo/layout.h"
#include "engine/utils/safe_text.h"
#include "engine/wire/security.h"

namespace vantrel::engine::repo {

namespace {

// The capability report with a title naming the location and the mode.
std::string report_for(const fs::FSAbilities& fsa, const std::string& description) {
  std::string report = fsa.report();
  const std::string plain =
      fsa.writable ? "Detected abilities for read/write file system" : "Detected abilities for read-only file system";
  const std::string titled =
      "Detected abilities for " + description + " (" + (fsa.writable ? "read/write" : "read only") + ") file system";
  if (const auto at = report.find(plain); at != std::string::npos) report.replace(at, plain.size(), titled);
  return report;
}

fs::FSAbilities probe_logged(const std::string& path, fs::ProbeMode mode, const std::string& description) {
  fs::FSAbilities fsa = fs::FSAbilities::probe(path, mode);
  Log(report_for(fsa, description), log_level::INFO);
  return fsa;
}

std::string data_dir_path() {
  const auto& rbdir = globals().rbdir;
  if (!rbdir) throw InternalError("The repository's data directory is not set for its file-system settings");
  return *rbdir;
}

Connection& owner_of(const RPath& rp) { return rp.conn ? *rp.conn : *globals().local_connection; }
std::shared_ptr<Connection> shared_connection(const RPath& rp) { return owner_of(rp).shared_from_this(); }

// The read-only record of a location in the process that owns it.
fs::FSAbilities remote_readonly_fsa(const RPath& rp, const std::string& description) {
  const Item answer = owner_of(rp).reval("fs_abilities.get_readonly_fsa", {Item(Value(description)), Item(rp.to_value())});
  return fs::FSAbilities::from_value(answer.value);
}

}  // namespace

RepoConfigFiles config_files_of(const RPath& data_dir) {
  return RepoConfigFiles([data_dir](const std::string& key) { return get_config(data_dir, key); },
                         [data_dir](const std::string& key, const Value& value) { return set_config(data_dir, key, value); });
}

void check_quoting_char() {
  const std::string& qc = globals().quoting_char;
  if (qc.size() != 1)
    log_fatal("Expected single character for quoting char, got '" + utils::to_str(qc) + "' instead.");
}

void register_fs_settings_200_operations(OperationRegistry& registry) {
  register_operation(registry, "fs_abilities.get_readonly_fsa", access::READING,
                     [](const std::string& description, RPath rp) {
                       return probe_logged(rp.path, fs::ProbeMode::read_only, description).to_value();
                     });
  // In the repository's process: the source is probed in its own.
  register_operation(registry, "fs_abilities.backup_set_globals", access::UPDATING, [](RPath source, bool) {
    const fs::FSAbilities source_fsa = remote_readonly_fsa(source, "source");
    const RPath data_dir(nullptr, data_dir_path());
    const fs::FSAbilities repo_fsa = probe_logged(data_dir.path, fs::ProbeMode::read_write, "destination");
    RepoConfigFiles config = config_files_of(data_dir);
    return fs::Dir2RepoSetGlobals({shared_connection(source), source_fsa}, {nullptr, repo_fsa}, config).run();
  });
  // In the target's process: the repository is probed in its own (the backup reader's, or
  // this one).
  register_operation(registry, "fs_abilities.restore_set_globals", access::WRITING, [](RPath target) {
    const fs::FSAbilities target_fsa = probe_logged(target.path, fs::ProbeMode::read_write, "restore target");
    const RPath data_dir(globals().backup_reader.get(), data_dir_path());
    const RPath repo_base = data_dir.get_parent_rp();
    const fs::FSAbilities repo_fsa = remote_readonly_fsa(repo_base, "repository");
    RepoConfigFiles config = config_files_of(data_dir);
    return fs::Repo2DirSetGlobals({shared_connection(repo_base), repo_fsa}, {nullptr, target_fsa}, config).run();
  });
  // Reading actions (list, compare, verify) ask for it read-only, and a read-only server
  // serves them; the read-write probe writes test files and needs a server that may write.
  register_operation(registry, "fs_abilities.single_set_globals", access::READING | access::WRITING,
                     [](RPath rp, bool read_only) {
    if (!read_only && security::level() == security::READ_ONLY)
      throw Violation("\nWARNING: Security Violation due to a read-write probe at a read-only level for function: "
                      "fs_abilities.single_set_globals\nwith arguments: [" + utils::to_str(rp.path) +
                      ", False]\nCompared to " + utils::to_str(security::restrict_path().value_or("None")) +
                      " restricted " + security::level() + ".\n");
    const fs::FSAbilities fsa =
        probe_logged(rp.path, read_only ? fs::ProbeMode::read_only : fs::ProbeMode::read_write, "repository");
    RepoConfigFiles config = config_files_of(RPath(nullptr, data_dir_path()));
    return fs::SingleRepoSetGlobals({nullptr, fsa}, config).run();
  });
  // The quoting settings are read from the globals wherever a name is quoted; installing
  // them checks what level 200 requires of them.
  register_operation(registry, "FilenameMapping.set_init_quote_vals_local", access::ANY_LEVEL,
                     [] { check_quoting_char(); });
}

}  // namespace vantrel::engine::repo
