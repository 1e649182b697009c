/*
 * Regresses a repository whose last session failed, or a consistent one on force, and turns the
 * outcome into return-code bits.
 */
#include "engine/actions/regress_before.h"

#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/repo/locations.h"

namespace vantrel::engine::actions {

int operate_regress(repo::Repo& repo, const RegressOptions& options) {
  const int level = options.noticeable ? log_level::NOTE : log_level::INFO;
  // An empty answer is treated like false and goes on to the force branch.
  const std::optional<bool> needed = repo.needs_regress();
  if (needed && *needed) {
    if (!options.try_regress) return RET_CODE_ERR;
    Log("Previous backup seems to have failed, regressing destination now", log_level::WARNING);
    // The warning bit stays even after success, to tell of the failed session; the forced regress
    // below adds none.
    return repo.regress() | RET_CODE_WARN;
  }
  if (options.force) {
    if (repo.force_regress()) {
      Log("Given repository doesn't need to be regressed, but enforcing regression", log_level::WARNING);
      return repo.regress();
    }
    Log("Given repository doesn't need and can't be regressed even if forced", log_level::WARNING);
    return RET_CODE_WARN;
  }
  Log("Given repository doesn't need to be regressed", level);
  return RET_CODE_OK;
}

}  // namespace vantrel::engine::actions
