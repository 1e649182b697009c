#pragma once
// Turning the capability records of a session into its runtime settings.
//
// One class per kind of session, each built from plain pieces and run once, before any file
// is read or written:
//   Dir2RepoSetGlobals    backup: source directory and repository
//   Repo2DirSetGlobals    restore: repository and target directory
//   SingleRepoSetGlobals  any other action: the repository alone (read-only or writable,
//                         as its record says)
// run() answers RET_CODE_OK or ends the session through the log's fatal path (FatalError).
// Settings meant for every process are written with globals().set_all; those for one side
// only with "Globals.set_local" on that side's connection.
//
// The repository fixes its quoting for good at its first backup, in two configuration files
// of its data directory that every later session reads back through RepoConfig:
//   "chars_to_quote"   the quoted bytes as a bracket-expression body, no line end
//   "special_escapes"  the keywords "escape_dos_devices" / "escape_trailing_spaces" that
//                      are on, joined by "\n" (read back by stripping outer white space
//                      and splitting on "\n")
#include <memory>
#include <optional>
#include <string>

#include "engine/core/remote_ops.h"
#include "engine/fs/fs_abilities.h"

namespace vantrel::engine::fs {

// The repository's configuration files, by name ("chars_to_quote", "special_escapes").
// Implemented by the repository over its data directory.
class RepoConfig {
 public:
  virtual ~RepoConfig() = default;
  // The file's bytes, or none when it does not exist.
  virtual std::optional<std::string> get(const std::string& key) = 0;
  // Writes the file: none when there was no old value, false when it was unchanged, true
  // when it changed.
  virtual std::optional<bool> set(const std::string& key, const std::string& value) = 0;
};

// One location of the session: the connection of the process that owns it (null: this
// process) and its capability record.
struct FSSide {
  std::shared_ptr<Connection> conn;
  FSAbilities fsa;
};

class Dir2RepoSetGlobals {
 public:
  // config must outlive run().
  Dir2RepoSetGlobals(FSSide source, FSSide repo, RepoConfig& config)
      : source_(std::move(source)), repo_(std::move(repo)), config_(config) {}
  int run();

 private:
  FSSide source_, repo_;
  RepoConfig& config_;
};

class Repo2DirSetGlobals {
 public:
  Repo2DirSetGlobals(FSSide repo, FSSide target, RepoConfig& config)
      : repo_(std::move(repo)), target_(std::move(target)), config_(config) {}
  int run();

 private:
  FSSide repo_, target_;
  RepoConfig& config_;
};

class SingleRepoSetGlobals {
 public:
  SingleRepoSetGlobals(FSSide repo, RepoConfig& config) : repo_(std::move(repo)), config_(config) {}
  int run();

 private:
  FSSide repo_;
  RepoConfig& config_;
};

// The quoting a backup suggests for a repository, from the two records: "A-Z" when the
// source tells "A" from "a" and the repository does not, control and high bytes when the
// repository refuses extended names, the Windows-reserved characters when it refuses
// those; with the quoting character ";" appended when anything is quoted, else empty.
std::string suggested_chars_to_quote(const FSAbilities& source, const FSAbilities& repo);

}  // namespace vantrel::engine::fs
