#include "engine/repo/compare.h"

#include "engine/repo/shadow.h"

namespace vantrel::engine::repo {

void register_compare_operations(OperationRegistry&) {}

}  // namespace vantrel::engine::repo
