#pragma once
// Streams of records: the engine's pull iterator and the small pieces built on it.
//
// Every tree the engine works on (source, mirror, increments, a metadata file) becomes a
// stream of records sorted by index. An Iter<T> hands out its elements one at a time with
// next(); nullopt means the stream is exhausted, and a stream is never asked again after
// that. Streams are pulled lazily: a merge over a remote stream advances the producer only
// as far as records are consumed. Every piece here holds a bounded number of records.
//
// Records are anything that exposes an index, found in this order (see record_index()):
//   - an Index itself;
//   - a free function index_of(const R&) found by argument-dependent lookup;
//   - a member function index();
//   - a data member index.
// A pointer-like record (std::shared_ptr<R>, std::unique_ptr<R>, R*) is looked through.
//
// Contents:
//   Iter<T>, IterPtr<T>, iter_from_vector(), iter_from_function(), collect()
//   Collate2Iters        two sorted streams -> pairs (element of a or none, element of b or none)
//   CollateIterators     N sorted streams -> IndexedTuple with one slot per stream
//   CacheIndexable       passes a stream through and remembers its latest records by index
//   FillInIter           inserts missing ancestor directories (fill_in_iter.h)
//   IterTreeReducer      folds a sorted stream back into a tree (tree_reducer.h)
#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel::engine {

// A file's position below a tree's root: one byte-string component per level; the root is
// the empty index. Ordered component by component, bytewise; a prefix sorts first.
using Index = std::vector<std::string>;

// The index as a tuple of byte strings for messages: (b'a', b'x'), (b'a',) or ().
std::string index_display(const Index& index);
// The index path: the components joined with "/" and decoded as safe text; "." for ().
std::string index_path_text(const Index& index);
// Whether prefix is a prefix of index (every index has the empty prefix).
bool index_has_prefix(const Index& index, const Index& prefix);

// ---- the pull iterator --------------------------------------------------------------------

template <class T>
class Iter {
 public:
  using value_type = T;
  virtual ~Iter() = default;
  // The next element, or nullopt when the stream is exhausted.
  virtual std::optional<T> next() = 0;
};

template <class T>
using IterPtr = std::unique_ptr<Iter<T>>;

// A stream over the elements of a vector (which it owns), in order.
template <class T>
class VectorIter final : public Iter<T> {
 public:
  explicit VectorIter(std::vector<T> items) : items_(std::move(items)) {}
  std::optional<T> next() override {
    if (pos_ == items_.size()) return std::nullopt;
    return std::move(items_[pos_++]);
  }

 private:
  std::vector<T> items_;
  std::size_t pos_ = 0;
};

// A stream whose elements come from a function returning std::optional<T>; the function is
// not called again once it returned nullopt.
template <class T, class F>
class FunctionIter final : public Iter<T> {
 public:
  explicit FunctionIter(F f) : f_(std::move(f)) {}
  std::optional<T> next() override {
    if (done_) return std::nullopt;
    std::optional<T> v = f_();
    if (!v) done_ = true;
    return v;
  }

 private:
  F f_;
  bool done_ = false;
};

template <class T>
IterPtr<T> iter_from_vector(std::vector<T> items) {
  return std::make_unique<VectorIter<T>>(std::move(items));
}

template <class F>
auto iter_from_function(F f) {
  using T = typename std::invoke_result_t<F&>::value_type;
  return IterPtr<T>(std::make_unique<FunctionIter<T, F>>(std::move(f)));
}

// Drains a stream into a vector (for tests and small streams only).
template <class T>
std::vector<T> collect(Iter<T>& it) {
  std::vector<T> out;
  while (auto v = it.next()) out.push_back(std::move(*v));
  return out;
}

// ---- records and their index ---------------------------------------------------------------

namespace detail {

template <class R>
concept PointerLike = requires(const R& r) {
  *r;
  static_cast<bool>(r);
};

template <class R>
decltype(auto) deref(const R& r) {
  if constexpr (PointerLike<R>) return (*r);
  else return (r);
}

template <class R>
decltype(auto) deref_mut(R& r) {
  if constexpr (PointerLike<R>) return (*r);
  else return (r);
}

}  // namespace detail

// The index of a record (see the top of this file for what counts as a record).
template <class R>
decltype(auto) record_index(const R& r) {
  const auto& rec = detail::deref(r);
  using Rec = std::remove_cvref_t<decltype(rec)>;
  if constexpr (std::is_same_v<Rec, Index>) return (rec);
  else if constexpr (requires { index_of(rec); }) return index_of(rec);
  else if constexpr (requires { rec.index(); }) return rec.index();
  else return (rec.index);
}

template <class R>
concept IndexedRecord = requires(const R& r) {
  { record_index(r) } -> std::convertible_to<const Index&>;
};

// Text of a record for messages: display_text(rec) when such a function is found by
// argument-dependent lookup, else the record's own text form rec.str() (a path record: its
// index path; a bound path: its path), else the record's index path.
template <class R>
std::string record_text(const R& r) {
  const auto& rec = detail::deref(r);
  if constexpr (requires { { display_text(rec) } -> std::convertible_to<std::string>; }) return display_text(rec);
  else if constexpr (requires { { rec.str() } -> std::convertible_to<std::string>; }) return rec.str();
  else return index_path_text(record_index(rec));
}

// ---- merging -------------------------------------------------------------------------------

// Merges two streams sorted by index into a stream of pairs in index order: (a, none) when
// only the first stream has the index, (none, b) when only the second has it, (a, b) when
// both have it.
template <IndexedRecord A, IndexedRecord B>
class Collate2Iters final : public Iter<std::pair<std::optional<A>, std::optional<B>>> {
 public:
  using Pair = std::pair<std::optional<A>, std::optional<B>>;

  Collate2Iters(IterPtr<A> a, IterPtr<B> b) : a_(std::move(a)), b_(std::move(b)) {}

  std::optional<Pair> next() override {
    if (!pending_a_ && !a_done_) {
      pending_a_ = a_->next();
      if (!pending_a_) a_done_ = true;
    }
    if (a_done_) {
      if (pending_b_) return Pair(std::nullopt, take(pending_b_));
      if (b_done_) return std::nullopt;
      std::optional<B> e = b_->next();
      if (!e) {
        b_done_ = true;
        return std::nullopt;
      }
      return Pair(std::nullopt, std::move(e));
    }
    if (!pending_b_ && !b_done_) {
      pending_b_ = b_->next();
      if (!pending_b_) b_done_ = true;
    }
    if (b_done_) return Pair(take(pending_a_), std::nullopt);

    const Index& ia = record_index(*pending_a_);
    const Index& ib = record_index(*pending_b_);
    if (ia < ib) return Pair(take(pending_a_), std::nullopt);
    if (ib < ia) return Pair(std::nullopt, take(pending_b_));
    std::optional<A> a = take(pending_a_);
    return Pair(std::move(a), take(pending_b_));
  }

 private:
  template <class T>
  static std::optional<T> take(std::optional<T>& slot) {
    std::optional<T> v = std::move(slot);
    slot.reset();
    return v;
  }

  IterPtr<A> a_;
  IterPtr<B> b_;
  std::optional<A> pending_a_;
  std::optional<B> pending_b_;
  bool a_done_ = false;
  bool b_done_ = false;
};

template <class A, class B>
auto collate2(IterPtr<A> a, IterPtr<B> b) {
  using C = Collate2Iters<A, B>;
  return IterPtr<typename C::Pair>(std::make_unique<C>(std::move(a), std::move(b)));
}

// An index and one slot per merged stream (nullopt where that stream lacks the index).
// Ordering compares the indexes only; equality compares index and slots, and equality with
// a plain vector of slots compares the slots only.
template <class T>
struct IndexedTuple {
  Index index;
  std::vector<std::optional<T>> elements;

  std::size_t size() const { return elements.size(); }
  const std::optional<T>& operator[](std::size_t i) const { return elements[i]; }

  friend bool operator==(const IndexedTuple& a, const IndexedTuple& b) {
    return a.index == b.index && a.elements == b.elements;
  }
  friend bool operator==(const IndexedTuple& a, const std::vector<std::optional<T>>& elements) {
    return a.elements == elements;
  }
  friend auto operator<=>(const IndexedTuple& a, const IndexedTuple& b) { return a.index <=> b.index; }

  // "(e1, None, e3).(b'a', b'x')": the elements' texts (record_text), then the index.
  std::string display() const {
    std::string out = "(";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i) out += ", ";
      out += elements[i] ? record_text(*elements[i]) : std::string("None");
    }
    return out + ")." + index_display(index);
  }
};

// Merges any number of streams sorted by index. Each element is an IndexedTuple of the
// smallest pending index whose slot i holds stream i's element with that index, if any.
// For two streams of possibly different types, Collate2Iters is the lighter form.
template <IndexedRecord T>
class CollateIterators final : public Iter<IndexedTuple<T>> {
 public:
  explicit CollateIterators(std::vector<IterPtr<T>> streams)
      : streams_(std::move(streams)), slots_(streams_.size()), done_(streams_.size(), false) {}

  std::optional<IndexedTuple<T>> next() override {
    const std::size_t n = streams_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (slots_[i] || done_[i]) continue;
      slots_[i] = streams_[i]->next();
      if (!slots_[i]) done_[i] = true;
    }
    const Index* smallest = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      if (!slots_[i]) continue;
      const Index& idx = record_index(*slots_[i]);
      if (!smallest || idx < *smallest) smallest = &idx;
    }
    if (!smallest) return std::nullopt;
    IndexedTuple<T> out{*smallest, std::vector<std::optional<T>>(n)};
    for (std::size_t i = 0; i < n; ++i) {
      if (slots_[i] && record_index(*slots_[i]) == out.index) {
        out.elements[i] = std::move(slots_[i]);
        slots_[i].reset();
      }
    }
    return out;
  }

 private:
  std::vector<IterPtr<T>> streams_;
  std::vector<std::optional<T>> slots_;
  std::vector<bool> done_;
};

template <class T>
IterPtr<IndexedTuple<T>> collate_iterators(std::vector<IterPtr<T>> streams) {
  return std::make_unique<CollateIterators<T>>(std::move(streams));
}

// ---- look-back cache -----------------------------------------------------------------------

namespace detail {
// Warning "Index {ix} missing from iterator cache".
void warn_missing_from_cache(const Index& index);
// InternalError "Index out of order: {idx} should be bigger-equal than {cidx}.".
[[noreturn]] void throw_cache_out_of_order(const Index& index, const Index& oldest);
}  // namespace detail

// Passes a stream through unchanged and keeps its last cache_size records, so that a
// consumer can look back at a record it has passed (get()).
template <IndexedRecord T>
class CacheIndexable final : public Iter<T> {
 public:
  CacheIndexable(IterPtr<T> stream, std::size_t cache_size) : stream_(std::move(stream)), cache_size_(cache_size) {}

  std::optional<T> next() override {
    std::optional<T> rec = stream_->next();
    if (!rec) return rec;
    // A repeated index (the stream is sorted, so repeats are neighbours) hides the older
    // record; when the older one leaves the cache it takes the index with it.
    if (!slots_.empty() && record_index(slots_.back().rec) == record_index(*rec)) slots_.back().findable = false;
    slots_.push_back(Slot{*rec});
    if (slots_.size() > cache_size_) {
      Slot& oldest = slots_.front();
      if (oldest.erased) detail::warn_missing_from_cache(record_index(oldest.rec));
      if (slots_.size() > 1 && record_index(slots_[1].rec) == record_index(oldest.rec)) {
        slots_[1].findable = false;
        slots_[1].erased = true;
      }
      slots_.pop_front();
    }
    return rec;
  }

  // The cached record with this index, or null when it is not (or no longer) cached. The
  // pointer is valid until the next call of next(). Asking for an index older than the
  // oldest cached one is a programming error (InternalError).
  const T* get(const Index& index) const {
    if (slots_.empty()) return nullptr;
    const Index& oldest = record_index(slots_.front().rec);
    if (index < oldest) detail::throw_cache_out_of_order(index, oldest);
    auto it = std::lower_bound(slots_.begin(), slots_.end(), index,
                               [](const Slot& slot, const Index& i) { return record_index(slot.rec) < i; });
    for (; it != slots_.end() && record_index(it->rec) == index; ++it)
      if (it->findable) return &it->rec;
    return nullptr;
  }

 private:
  struct Slot {
    T rec;
    bool findable = true;  // not hidden by a newer record of the same index
    bool erased = false;   // its index already left with an older record
  };
  IterPtr<T> stream_;
  std::size_t cache_size_;
  std::deque<Slot> slots_;  // in stream (index) order
};

}  // namespace vantrel::engine
