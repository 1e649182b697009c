#pragma once
// FillInIter: a stream of records with every missing ancestor directory inserted before its
// first descendant, so that a tree reducer fed from it always starts a directory before
// anything inside it.
//
// Example: indexes (), (1,2), (2,5) become (), (1,), (1,2), (2,), (2,5).
//
// The fillers are records of the root: root.new_index(prefix), which reads the prefix's
// attributes. A filler that is not a directory is warned about and turned into a directory
// record with the root's attributes and permissions 0o700 (make_zero_dir(root)).
//
// Requirements (looked through pointer-like records and roots):
//   root.new_index(const Index&) -> R (or a value that R can be made from)
//   filler.isdir() -> bool, filler.lstat() -> the type (a FileType, a text or an optional text),
//   filler.make_zero_dir(root)
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/files/iterators.h"

namespace vantrel::engine {

namespace detail {
// Warning "Expected path {pa} to be a directory but found type {ty} instead. ..."
void warn_filler_not_directory(const std::string& path_text, const std::string& type_text);

// Text of a record's type: a type name found by file_type_name(t), an optional text (none:
// "None") or a text.
template <class T>
std::string type_text(const T& t) {
  if constexpr (requires { file_type_name(t); }) return std::string(file_type_name(t));
  else if constexpr (requires { t.has_value(); *t; }) return t ? std::string(*t) : std::string("None");
  else return std::string(t);
}

template <class R, class X>
R to_record(X&& x) {
  if constexpr (std::is_convertible_v<X&&, R>) {
    return R(std::forward<X>(x));
  } else {
    using Element = typename R::element_type;  // R is a smart pointer to what new_index gives
    return R(std::make_shared<Element>(std::forward<X>(x)));
  }
}
}  // namespace detail

template <IndexedRecord R, class Root>
class FillInIter final : public Iter<R> {
 public:
  // root is kept (copied) for the lifetime of the stream.
  FillInIter(IterPtr<R> stream, Root root) : stream_(std::move(stream)), root_(std::move(root)) {}

  std::optional<R> next() override {
    if (queue_.empty()) refill();
    if (queue_.empty()) return std::nullopt;
    R out = std::move(queue_.front());
    queue_.pop_front();
    return out;
  }

 private:
  void refill() {
    std::optional<R> rec = stream_->next();
    if (!rec) return;
    const Index index = record_index(*rec);
    if (first_) {
      first_ = false;
      for (std::size_t i = 0; i < index.size(); ++i) queue_.push_back(filler(Index(index.begin(), index.begin() + i)));
    } else if (!same_parent(index, prev_)) {
      for (std::size_t i = 1; i < index.size(); ++i) {
        if (!same_prefix(index, prev_, i)) queue_.push_back(filler(Index(index.begin(), index.begin() + i)));
      }
    }
    queue_.push_back(std::move(*rec));
    prev_ = index;
  }

  // Whether a and b agree on their first n components (b may be shorter than n).
  static bool same_prefix(const Index& a, const Index& b, std::size_t n) {
    if (a.size() < n || b.size() < n) return a.size() == b.size() && a == b;
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  static bool same_parent(const Index& a, const Index& b) {
    const std::size_t na = a.empty() ? 0 : a.size() - 1;
    const std::size_t nb = b.empty() ? 0 : b.size() - 1;
    return na == nb && same_prefix(a, b, na);
  }

  // The root's record for prefix, forced to be a directory. The check runs for the fillers
  // of the first record as well: a non-directory ancestor is never handed on as such.
  R filler(const Index& prefix) {
    R rec = detail::to_record<R>(detail::deref(root_).new_index(prefix));
    auto& f = detail::deref_mut(rec);
    if (!f.isdir()) {
      detail::warn_filler_not_directory(record_text(rec), detail::type_text(f.lstat()));
      f.make_zero_dir(detail::deref(root_));
    }
    return rec;
  }

  IterPtr<R> stream_;
  Root root_;
  std::deque<R> queue_;
  Index prev_;
  bool first_ = true;
};

template <class R, class Root>
IterPtr<R> fill_in_iter(IterPtr<R> stream, Root root) {
  return std::make_unique<FillInIter<R, Root>>(std::move(stream), std::move(root));
}

}  // namespace vantrel::engine
