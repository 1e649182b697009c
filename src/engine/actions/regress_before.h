#pragma once
// Regressing a repository before an action works on it: the backup, regress and restore
// actions call this once the repository is set up.
namespace vantrel::engine::repo {
class Repo;
}

namespace vantrel::engine::actions {

struct RegressOptions {
  // Regress when needed; off: a repository that needs a regress only gives RET_CODE_ERR
  // (the caller says why).
  bool try_regress = true;
  // "doesn't need to be regressed" at NOTE instead of INFO.
  bool noticeable = false;
  // Drop the latest session even of a consistent repository.
  bool force = false;
};

// Return-code bits: RET_CODE_WARN when a failed session was regressed, RET_CODE_ERR when the
// regress was refused (or needed without try_regress).
int operate_regress(repo::Repo& repo, const RegressOptions& options = {});

}  // namespace vantrel::engine::actions
