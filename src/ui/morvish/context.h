// The reactive data store of a component: keys with values or computed values, a parent
// chain, dependency tracking and watchers.
//
// Contexts live in shared_ptr (make them with Context::make or new_child). Only the thread
// that owns the user interface reads or writes them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ui/morvish/value.h"

namespace vantrel::morvish {

// Reading a key that no context of the chain holds, writing an unknown or computed key.
class ContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "exception occured while evaluating expression `...`", with the cause's text appended.
class ExpressionError : public std::runtime_error {
 public:
  ExpressionError(const std::string& expression, const std::string& cause);
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

class Context;
using ContextPtr = std::shared_ptr<Context>;
using ComputedFn = std::function<Value(Context&)>;

// One key's content: a plain value, or a computed one called with the reading context on
// every read (never cached).
struct Entry {
  Value value;
  ComputedFn computed;
  Entry() = default;
  template <typename T>
    requires std::is_constructible_v<Value, T>
  Entry(T&& v) : value(std::forward<T>(v)) {}
};

// Marks a function as computed.
Entry computed(ComputedFn fn);

using Data = std::vector<std::pair<std::string, Entry>>;

// A watcher's callback; watchers are identified by (expression, callback pointer).
using WatchCallback = std::shared_ptr<const std::function<void(const Value&)>>;
WatchCallback make_callback(std::function<void(const Value&)> fn);

class Context : public std::enable_shared_from_this<Context> {
 public:
  static ContextPtr make(Data data = {}, ContextPtr parent = nullptr);
  ContextPtr new_child(Data data = {});

  // Reads through the chain; computed values are called with this context. Throws
  // ContextError for a key that no map holds.
  Value get(const std::string& key);
  bool contains(const std::string& key) const;
  // Writes where the key lives (own map, else up the chain); never adds keys. Notifies
  // the watchers of the key when the value changed.
  void set(const std::string& key, Value value);

  // Evaluates `expression` with this context as scope (with `extra` names in a child
  // context in front). Throws ExpressionError.
  Value eval(const std::string& expression, const Data& extra = {});

  // Returns the expression's value and calls `callback` with the new value whenever a key
  // that it read changes.
  Value watch(const std::string& expression, const WatchCallback& callback);
  void unwatch(const std::string& expression, const WatchCallback& callback);

  // Keys of every map of the chain, nearest first; size is the sum of the maps' sizes.
  std::vector<std::string> keys() const;
  size_t size() const;
  const ContextPtr& parent() const { return parent_; }
  // Number of watchers stored here (for tests and benchmarks).
  size_t watcher_count() const { return watchers_.size(); }

  Context(Data data, ContextPtr parent);

 private:
  using WatchKey = std::pair<std::string, const void*>;
  struct Watcher {
    std::vector<std::string> keys;  // dependencies that live in this context's own map
    std::weak_ptr<Context> origin;  // where the watch was made
    WatchCallback callback;
    unsigned long order = 0;  // watchers are notified in the order they were first made
  };

  Context* owner_of(const std::string& key);
  void notify(const std::string& key);
  void remove_watcher(const WatchKey& key);

  std::map<std::string, Entry> own_;
  ContextPtr parent_;
  std::map<WatchKey, Watcher> watchers_;
  // For watches made here: the contexts that store them.
  std::map<WatchKey, std::vector<std::weak_ptr<Context>>> sites_;
};

}  // namespace vantrel::morvish
