#include "engine/repo/durable_batch.h"

#include <sys/stat.h>

#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/iterators.h"
#include "engine/repo/layout.h"

namespace vantrel::engine::repo {

DurableBatch::DurableBatch(const std::vector<RPath>& roots, std::function<void(const RPath&)> sync,
                           std::size_t max_steps, std::int64_t max_bytes)
    : sync_(std::move(sync)), max_steps_(max_steps), max_bytes_(max_bytes) {
  if (!sync_) sync_ = [](const RPath& root) {
      if (globals().do_fsync) sync_file_system(root);
    };
  std::vector<dev_t> devices;
  for (const RPath& root : roots) {
    struct stat st {};
    // A root that cannot be looked at is flushed on its own: better twice than not at all.
    if (::stat(root.path.c_str(), &st) == 0) {
      bool seen = false;
      for (dev_t d : devices) seen = seen || d == st.st_dev;
      if (seen) continue;
      devices.push_back(st.st_dev);
    }
    roots_.push_back(root);
  }
}

DurableBatch::~DurableBatch() {
  for (Step& step : steps_) {
    if (!step.abandon) continue;
    try {
      step.abandon();
    } catch (const std::exception& e) {
      Log(std::string("Could not clean up after an unfinished step: ") + e.what(), log_level::WARNING);
    }
  }
}

void DurableBatch::add(const Index& index, std::function<void()> step, std::function<void()> abandon,
                       std::int64_t bytes) {
  if (!steps_.empty() && (steps_.size() >= max_steps_ || bytes_ + bytes > max_bytes_)) flush();
  steps_.push_back(Step{index, std::move(step), std::move(abandon)});
  if (!oldest_ || index < *oldest_) oldest_ = index;
  bytes_ += bytes;
}

bool DurableBatch::holds(const Index& index) const {
  for (const Step& step : steps_)
    if (step.index == index) return true;
  return false;
}

bool DurableBatch::holds_within(const Index& index) const {
  for (const Step& step : steps_)
    if (index_has_prefix(step.index, index)) return true;
  return false;
}

void DurableBatch::flush() {
  if (steps_.empty()) return;
  for (const RPath& root : roots_) sync_(root);
  std::vector<Step> steps = std::move(steps_);
  steps_.clear();
  oldest_.reset();
  bytes_ = 0;
  // A step that throws ends the pass; the ones after it are abandoned like an unflushed batch.
  std::size_t next = 0;
  try {
    for (; next < steps.size(); ++next) steps[next].run();
  } catch (...) {
    for (std::size_t i = next + 1; i < steps.size(); ++i) steps_.push_back(std::move(steps[i]));
    throw;
  }
}

}  // namespace vantrel::engine::repo
