#pragma once
// IterTreeReducer: folds a stream sorted by index back into a tree by calling per-directory
// and per-file handlers in tree order. A directory is started before anything inside it and
// ended only after everything inside it is done; that is where handlers put work that must
// come last (setting a directory's permissions and times after its content changed).
//
// The handlers live in a branch class derived from ITRBranch. One branch is open per
// directory level; the bottom one is the root branch, built with the reducer. A branch
// class hides the defaults below with its own functions, called with (index, args...)
// exactly as the reducer was called:
//
//   struct Restorer : ITRBranch {
//     bool can_fast_process(const Index&, const Record& r) { return !r.isdir(); }
//     void fast_process_file(const Index&, const Record& r) { ... }
//     void start_process_directory(const Index&, const Record& r) { ... }
//     void end_process_directory() { ... }
//     void gather_from_child(Restorer& child) { ... }
//   };
//   IterTreeReducer<Restorer> itr;
//   while (auto r = stream->next()) if (!itr(r->index, *r)) break;
//   itr.finish_processing();
//
// An exception raised by a handler passes through the reducer unchanged and the reducer's
// current index stays at the last record fully started; handlers make their own per-file
// errors harmless with check_common_error (robust.h).
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/files/iterators.h"
#include "engine/core/signals.h"

namespace vantrel::engine {

// Handler interface of the tree reducer; every operation does nothing by default.
class ITRBranch {
 public:
  // The index of the directory (or single file) this branch handles; set by the reducer.
  Index base_index;

  template <class... A>
  void start_process_directory(const A&...) {}
  void end_process_directory() {}
  template <class B>
  void gather_from_child(B&) {}
  template <class... A>
  bool can_fast_process(const A&...) {
    return false;
  }
  template <class... A>
  void fast_process_file(const A&...) {}
};

namespace detail {
// Warning "Repeated index {ri}, bad filesystem?".
void warn_repeated_index(const Index& index);
// ValueTypeError "Bad index order: {sidx} should be lower than {idx}.".
[[noreturn]] void throw_bad_index_order(const Index& current, const Index& index);
}  // namespace detail

template <class Branch>
class IterTreeReducer {
 public:
  using Factory = std::function<std::unique_ptr<Branch>()>;

  // Branches are built by make_branch (default: Branch's default constructor). The root
  // branch is built here.
  explicit IterTreeReducer(Factory make_branch = [] { return std::make_unique<Branch>(); })
      : make_branch_(std::move(make_branch)) {
    stack_.push_back(make_branch_());
  }
  // A reducer whose branches are all built as Branch(args...).
  template <class... CtorArgs>
  static IterTreeReducer with_branch_args(CtorArgs... args) {
    return IterTreeReducer([args...] { return std::make_unique<Branch>(args...); });
  }

  IterTreeReducer(IterTreeReducer&&) = default;
  IterTreeReducer& operator=(IterTreeReducer&&) = default;

  // Processes the record at index (args are handed to the handlers after the index).
  // Returns true while the index belongs to the root's tree; false once an index outside it
  // arrived (the root branch is then finished and every later call returns false).
  // Throws ValueTypeError when index is lower than the previous one.
  template <class... A>
  bool operator()(const Index& index, const A&... args) {
    raise_if_signalled();
    if (stack_.empty()) return false;
    if (!index_) {
      Branch& root = *stack_.front();
      root.base_index = index;
      if (root.can_fast_process(index, args...)) {
        root.fast_process_file(index, args...);
        root_fast_processed_ = true;
      } else {
        root.start_process_directory(index, args...);
      }
      index_ = index;
      return true;
    }
    if (index == *index_) {
      detail::warn_repeated_index(index);
      return true;
    }
    if (index < *index_) detail::throw_bad_index_order(*index_, index);
    if (!finish_branches(index)) return false;
    Branch& last = *stack_.back();
    if (last.can_fast_process(index, args...)) {
      last.fast_process_file(index, args...);
    } else {
      std::unique_ptr<Branch> branch = make_branch_();
      branch->base_index = index;
      stack_.push_back(std::move(branch));
      stack_.back()->start_process_directory(index, args...);
    }
    index_ = index;
    return true;
  }

  // Ends every open branch from the innermost out, each gathered by the one below it.
  // Nothing when nothing was processed; a root that was processed as a single file is not
  // ended (it was never started).
  void finish_processing() {
    if (!index_) return;
    while (!stack_.empty()) {
      if (!end_and_pop()) return;
    }
  }

  // The root branch (also after it was finished).
  Branch& root_branch() { return stack_.empty() ? *finished_root_ : *stack_.front(); }
  // The index of the last record fully started, if any.
  const std::optional<Index>& index() const { return index_; }
  bool root_fast_processed() const { return root_fast_processed_; }

 private:
  // Ends the branches that index lies outside of; false when the root was among them.
  bool finish_branches(const Index& index) {
    while (!index_has_prefix(index, stack_.back()->base_index)) {
      if (!end_and_pop()) return false;
    }
    return true;
  }

  // Ends the innermost branch, pops it and lets the one below gather it; false when the
  // popped branch was the root.
  bool end_and_pop() {
    const bool is_root = stack_.size() == 1;
    if (!(is_root && root_fast_processed_)) stack_.back()->end_process_directory();
    std::unique_ptr<Branch> done = std::move(stack_.back());
    stack_.pop_back();
    if (is_root) {
      finished_root_ = std::move(done);
      return false;
    }
    stack_.back()->gather_from_child(*done);
    return true;
  }

  Factory make_branch_;
  std::vector<std::unique_ptr<Branch>> stack_;
  std::unique_ptr<Branch> finished_root_;
  std::optional<Index> index_;
  bool root_fast_processed_ = false;
};

}  // namespace vantrel::engine
