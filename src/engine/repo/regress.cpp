#include "engine/repo/regress.h"

#include "engine/repo/shadow.h"

namespace vantrel::engine::repo {

void register_regress_operations(OperationRegistry&) {}

}  // namespace vantrel::engine::repo
