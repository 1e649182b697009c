/*
 * Stores keyed values in a chain of contexts and tells watchers when an expression they depend on
 * may have changed. `watch` evaluates its expression while `get` records each plain key read and
 * the context that owns it, then stores a watcher in those contexts. `set` writes to the owner and
 * calls `notify`, which runs `watch` again for each affected watcher, so dependencies are renewed
 * before the callback gets the new value. `watchers_` in the owning context and `sites_` in the
 * watching context describe the same registrations and must change together. The recording pointer
 * and the order counter are per thread.
 */
#include "ui/morvish/context.h"

#include <algorithm>

#include "ui/morvish/expression.h"

namespace vantrel::morvish {

namespace {
// While a watch evaluates its expression, every plain key read is recorded here with the
// context whose map holds it.
thread_local std::vector<std::pair<Context*, std::string>>* tracking = nullptr;
// Shared by the contexts of a thread and raised before use, so the first watcher gets 1 and a
// later one gets a higher number.
thread_local unsigned long next_order = 0;
}  // namespace

ExpressionError::ExpressionError(const std::string& expression, const std::string& cause)
    : std::runtime_error("exception occured while evaluating expression `" + expression +
                         "`: " + cause),
      cause_(cause) {}

Entry computed(ComputedFn fn) {
  Entry e;
  e.computed = std::move(fn);
  return e;
}

WatchCallback make_callback(std::function<void(const Value&)> fn) {
  return std::make_shared<const std::function<void(const Value&)>>(std::move(fn));
}

// When `data` names a key twice, the later entry wins.
Context::Context(Data data, ContextPtr parent) : parent_(std::move(parent)) {
  for (auto& [k, v] : data) own_[k] = std::move(v);
}

ContextPtr Context::make(Data data, ContextPtr parent) {
  return std::make_shared<Context>(std::move(data), std::move(parent));
}

ContextPtr Context::new_child(Data data) { return make(std::move(data), shared_from_this()); }

// The nearest context wins, so a child's key hides the same key of its parent. Returns null when
// no context of the chain has it.
Context* Context::owner_of(const std::string& key) {
  for (Context* c = this; c; c = c->parent_.get())
    if (c->own_.count(key)) return c;
  return nullptr;
}

bool Context::contains(const std::string& key) const {
  return const_cast<Context*>(this)->owner_of(key) != nullptr;
}

Value Context::get(const std::string& key) {
  Context* owner = owner_of(key);
  if (!owner) throw ContextError("no such key: " + key);
  const Entry& e = owner->own_.find(key)->second;
  // A computed key is not recorded itself. The keys its function reads through `*this` are, and
  // those are the ones whose changes matter.
  if (e.computed) {
    ComputedFn fn = e.computed;  // the call may rewrite the map
    return fn(*this);
  }
  if (tracking) tracking->emplace_back(owner, key);
  return e.value;
}

// An unknown key is passed up the chain until a context owns it, so `notify` runs on the owner,
// where the watchers are stored.
void Context::set(const std::string& key, Value value) {
  auto it = own_.find(key);
  if (it == own_.end()) {
    if (parent_) return parent_->set(key, std::move(value));
    throw ContextError("no such key: " + key);
  }
  if (it->second.computed) throw ContextError("cannot set computed attribute");
  // An equal value still replaces the stored one, but no watcher runs.
  if (it->second.value == value) {
    it->second.value = std::move(value);
    return;
  }
  // The value is stored before notifying because the watchers read it again. It stays stored if
  // one of them throws.
  it->second.value = std::move(value);
  notify(key);
}

Value Context::eval(const std::string& expression, const Data& extra) {
  try {
    auto parsed = Expression::parse(expression);
    if (extra.empty()) return parsed->eval(*this);
    return parsed->eval(*new_child(extra));
  } catch (const ExpressionError&) {
    // Already names the expression that failed, so it passes unchanged and is not wrapped a second
    // time. Other errors, syntax errors included, are wrapped below.
    throw;
  } catch (const std::exception& e) {
    throw ExpressionError(expression, e.what());
  }
}

Value Context::watch(const std::string& expression, const WatchCallback& callback) {
  WatchKey wkey{expression, callback.get()};
  Value value;
  std::vector<std::pair<Context*, std::string>> deps;
  auto own = own_.find(expression);
  // An expression that is exactly a plain key of this context is read directly, without parsing,
  // and depends on that key alone.
  if (own != own_.end() && !own->second.computed) {
    value = own->second.value;
    deps.emplace_back(this, expression);
  } else {
    // A watch can start while another one is being evaluated, so the outer record is put back
    // afterwards, also on failure. An evaluation that throws leaves the earlier registration as it
    // was.
    auto* saved = tracking;
    tracking = &deps;
    try {
      value = eval(expression);
    } catch (...) {
      tracking = saved;
      throw;
    }
    tracking = saved;
  }
  // Group the dependencies by the context that holds them.
  std::vector<std::pair<Context*, std::vector<std::string>>> by_site;
  // For `local == 'l' and items`, with `local` here and `items` in the parent, this gives two
  // groups of one key each. A key read twice is listed once.
  for (auto& dep : deps) {
    Context* holder = dep.first;
    const std::string& key = dep.second;
    auto site = std::find_if(by_site.begin(), by_site.end(), [holder](auto& s) { return s.first == holder; });
    if (site == by_site.end()) {
      by_site.push_back({holder, {}});
      site = by_site.end() - 1;
    }
    if (std::find(site->second.begin(), site->second.end(), key) == site->second.end())
      site->second.push_back(key);
  }
  auto& sites = sites_[wkey];
  // Sites that no longer hold a dependency drop the watcher.
  for (auto& weak : sites) {
    auto ctx = weak.lock();
    if (!ctx) continue;
    bool still = std::any_of(by_site.begin(), by_site.end(), [&](auto& s) { return s.first == ctx.get(); });
    if (!still) ctx->watchers_.erase(wkey);
  }
  sites.clear();
  auto self = weak_from_this();
  for (auto& [ctx, keys] : by_site) {
    auto existing = ctx->watchers_.find(wkey);
    // Renewing a watcher keeps its number, so it keeps its place among the others after each
    // notification.
    unsigned long order = existing != ctx->watchers_.end() ? existing->second.order : ++next_order;
    // The origin is held weakly. A child already owns its parent, so a strong pointer back from
    // the parent's watcher would keep both alive for good.
    ctx->watchers_[wkey] = Watcher{std::move(keys), self, callback, order};
    sites.push_back(ctx->weak_from_this());
  }
  return value;
}

void Context::unwatch(const std::string& expression, const WatchCallback& callback) {
  WatchKey wkey{expression, callback.get()};
  auto it = sites_.find(wkey);
  if (it != sites_.end()) {
    for (auto& weak : it->second)
      if (auto ctx = weak.lock()) ctx->watchers_.erase(wkey);
    sites_.erase(it);
  }
  // The chain too, in case a watcher was stored there by another route.
  for (Context* c = this; c; c = c->parent_.get()) {
    auto w = c->watchers_.find(wkey);
    // Another context may watch the same expression with the same callback, so only watchers that
    // were made here are removed.
    if (w != c->watchers_.end() && w->second.origin.lock().get() == this) c->watchers_.erase(w);
  }
}

void Context::notify(const std::string& key) {
  // In the order the watchers were made: a loop, watched before its items, drops the items
  // of a shorter list before their own bindings would read past its end.
  std::vector<std::pair<unsigned long, WatchKey>> ordered;
  for (auto& [wkey, w] : watchers_)
    if (std::find(w.keys.begin(), w.keys.end(), key) != w.keys.end()) ordered.emplace_back(w.order, wkey);
  std::sort(ordered.begin(), ordered.end());
  // Callbacks and `watch` change `watchers_`, so the keys are copied first and each one is looked
  // up again just before its turn.
  std::vector<WatchKey> due;
  for (auto& entry : ordered) due.push_back(std::move(entry.second));
  // A callback may drop the last outside reference to this context while the loop still uses it.
  auto keep_alive = shared_from_this();
  for (auto& wkey : due) {
    auto it = watchers_.find(wkey);
    if (it == watchers_.end()) continue;  // removed by an earlier callback
    auto origin = it->second.origin.lock();
    // Copied because `watch` overwrites or erases the watcher that holds it.
    WatchCallback callback = it->second.callback;
    // The context that made the watch is gone, so its leftover watcher is removed now.
    if (!origin) {
      watchers_.erase(it);
      continue;
    }
    // Evaluates again and renews the dependencies before the callback runs. An error here passes
    // out through `set`.
    Value v = origin->watch(wkey.first, callback);
    (*callback)(v);
  }
}

std::vector<std::string> Context::keys() const {
  std::vector<std::string> out;
  for (const Context* c = this; c; c = c->parent_.get())
    for (auto& [k, v] : c->own_) out.push_back(k);
  return out;
}

size_t Context::size() const {
  size_t n = 0;
  for (const Context* c = this; c; c = c->parent_.get()) n += c->own_.size();
  return n;
}

}  // namespace vantrel::morvish
