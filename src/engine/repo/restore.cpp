#include "engine/repo/restore.h"

namespace vantrel::engine::repo {

void register_restore_operations(OperationRegistry&) {}

}  // namespace vantrel::engine::repo
