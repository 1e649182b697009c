#pragma once
// What the files of the shadows share: backup.cpp and restore.cpp hold the repository's side
// of a backup and a restore, backup_source.cpp the side that reads the source tree,
// restore_target.cpp the side that writes the restore's target.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/remote_ops.h"
#include "engine/core/value.h"
#include "engine/files/rpath.h"
#include "engine/selection/selection.h"

namespace vantrel::engine::repo::detail {

Index parent_of(const Index& index);

// A record's index must name entries below the restored tree (a fatal error otherwise).
void check_index_components(const Index& index);

// Registers `name` as a set_select operation: (path, selection options, list contents),
// unpacked and handed to `set_select`.
using SetSelect = void (*)(const RPath&, const std::vector<SelectionOption>&, const std::vector<std::string>&);
void register_set_select(OperationRegistry& registry, const std::string& name, SetSelect set_select, Access access);

// The paths of a selection walk as plain records (index and attributes). `owner`, when given,
// is the selection the walk belongs to, kept alive as long as the records.
class SelectedRecords final : public Iter<RORPath> {
 public:
  explicit SelectedRecords(IterPtr<RPath> paths, std::unique_ptr<Select> owner = nullptr)
      : owner_(std::move(owner)), paths_(std::move(paths)) {}
  std::optional<RORPath> next() override {
    std::optional<RPath> rp = paths_->next();
    if (!rp) return std::nullopt;
    return rp->getRORPath();
  }

 private:
  std::unique_ptr<Select> owner_;
  IterPtr<RPath> paths_;
};

// Records in flight between the stages of a backup: at least 3.
std::size_t pipeline_length();

// The operations of the reading side ("_dir_shadow.ReadDirShadow.*") and of the writing
// side ("_dir_shadow.WriteDirShadow.*").
void register_read_dir_operations(OperationRegistry& registry);
void register_write_dir_operations(OperationRegistry& registry);

}  // namespace vantrel::engine::repo::detail
