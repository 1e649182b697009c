/*
 * Checks contexts without any widgets: reading and writing through the chain, computed values, and
 * when watchers are called. Most watcher tests register a `Recorder`, write to some keys and
 * compare the values it collected, so both missing and surplus notifications show up. Others count
 * stored watchers to see that `unwatch` clears every context involved.
 */
#include "ui/morvish/context.h"

#include <gtest/gtest.h>

namespace vantrel::morvish {
namespace {

// The callback captures `this`, so a recorder must stay where it was created while a watch uses
// it.
struct Recorder {
  std::vector<Value> seen;
  WatchCallback callback = make_callback([this](const Value& v) { seen.push_back(v); });
};

TEST(ContextTest, ReadsThroughTheChainAndWritesWhereTheKeyLives) {
  auto parent = Context::make({{"a", 1}, {"b", 2}});
  auto child = parent->new_child({{"b", 20}, {"c", 30}});
  EXPECT_EQ(child->get("a"), Value(1));
  EXPECT_EQ(child->get("b"), Value(20));
  child->set("a", 5);  // not in the child's map: goes to the parent
  EXPECT_EQ(parent->get("a"), Value(5));
  EXPECT_THROW(child->set("zzz", 1), ContextError);  // never gains keys
  EXPECT_THROW(child->get("zzz"), ContextError);
  // The sizes of both maps are added, so `b` counts twice: two keys in the child and two in the
  // parent. `keys` lists it twice as well, with the child's sorted keys first.
  EXPECT_EQ(child->size(), 4u);
  EXPECT_EQ(child->keys(), (std::vector<std::string>{"b", "c", "a", "b"}));
  EXPECT_TRUE(child->contains("a"));
  EXPECT_FALSE(parent->contains("c"));
}

TEST(ContextTest, ComputedValuesAreCalledOnEveryReadAndCannotBeSet) {
  int calls = 0;
  auto ctx = Context::make({{"first", "Ann"},
                            {"last", "Lee"},
                            {"full", computed([&calls](Context& c) {
                               ++calls;
                               return Value(to_text(c.get("first")) + " " + to_text(c.get("last")));
                             })}});
  EXPECT_EQ(ctx->get("full"), Value("Ann Lee"));
  EXPECT_EQ(ctx->get("full"), Value("Ann Lee"));
  // Two reads make two calls, so nothing was cached between them.
  EXPECT_EQ(calls, 2);
  try {
    ctx->set("full", "x");
    FAIL();
  } catch (const ContextError& e) {
    EXPECT_STREQ(e.what(), "cannot set computed attribute");
  }
  // A computed value sees the context through which it is read.
  auto child = ctx->new_child({{"first", "Bo"}});
  // The function belongs to the parent but receives the child, so it finds `first` as Bo there and
  // falls back to the parent for `last`.
  EXPECT_EQ(child->get("full"), Value("Bo Lee"));
}

TEST(ContextTest, WatcherFollowsChangesButNotEqualWrites) {
  auto ctx = Context::make({{"name", "ann"}, {"other", 1}});
  Recorder r;
  EXPECT_EQ(ctx->watch("name", r.callback), Value("ann"));
  ctx->set("name", "ann");  // same value: no notification
  EXPECT_TRUE(r.seen.empty());
  ctx->set("other", 2);  // not a dependency
  EXPECT_TRUE(r.seen.empty());
  ctx->set("name", "bob");
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0], Value("bob"));
  ctx->unwatch("name", r.callback);
  ctx->set("name", "cy");
  EXPECT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(ctx->watcher_count(), 0u);
}

TEST(ContextTest, ComputedKeyDependsOnTheKeysItReads) {
  auto ctx = Context::make({{"a", 1}, {"b", 2}, {"sum", computed([](Context& c) {
                              return Value(*c.get("a").as_int() + *c.get("b").as_int());
                            })}});
  Recorder r;
  EXPECT_EQ(ctx->watch("sum", r.callback), Value(3));
  // The sum is taken again after each write: 10 + 2 gives 12, then 10 + 20 gives 30.
  ctx->set("a", 10);
  ctx->set("b", 20);
  EXPECT_EQ(r.seen, (std::vector<Value>{12, 30}));
}

TEST(ContextTest, DependenciesAreTrackedAfreshOnEveryNotification) {
  // Which key the expression reads depends on `flag`: after flipping it, `x` no longer
  // matters and `y` does.
  auto ctx = Context::make({{"flag", true}, {"x", "x1"}, {"y", "y1"}});
  Recorder r;
  // With `flag` true and `x` not empty, the expression ends at `x` and does not read `y`, so the
  // write to `y` goes unnoticed.
  ctx->watch("flag and x or y", r.callback);
  ctx->set("y", "y2");
  EXPECT_TRUE(r.seen.empty());
  // The result becomes y2 and the new dependencies are `flag` and `y`. The next write to `x` is
  // therefore ignored, and the one to `y` is reported.
  ctx->set("flag", false);
  ctx->set("x", "x2");
  ctx->set("y", "y3");
  EXPECT_EQ(r.seen, (std::vector<Value>{"y2", "y3"}));
}

TEST(ContextTest, WatchInChildIsStoredWhereTheKeysLive) {
  auto parent = Context::make({{"items", List{1, 2}}});
  auto child = parent->new_child({{"local", "l"}});
  Recorder r;
  // The comparison reads `local` from the child, and because it holds, `items` is read from the
  // parent. Each context gets one watcher for the same watch.
  child->watch("local == 'l' and items", r.callback);
  EXPECT_EQ(parent->watcher_count(), 1u);
  EXPECT_EQ(child->watcher_count(), 1u);
  // The parent notifies, but the expression is evaluated in the child, the only place where
  // `local` can be found.
  parent->set("items", List{3});
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0], Value(List{3}));
  child->unwatch("local == 'l' and items", r.callback);
  EXPECT_EQ(parent->watcher_count(), 0u);
  EXPECT_EQ(child->watcher_count(), 0u);
}

TEST(ContextTest, ContextRecordsAreTrackedPerRecord) {
  // Rows held as contexts: a watcher of one row's key ignores the other rows.
  auto row0 = Context::make({{"label", "a"}});
  auto row1 = Context::make({{"label", "b"}});
  auto ctx = Context::make({{"rows", List{row0, row1}}});
  Recorder r0, r1;
  // This reads `rows` from `ctx` and `label` from `row0`, so a watcher is stored in both. A write
  // to `row1` reaches only the second recorder.
  ctx->watch("rows[0].label", r0.callback);
  ctx->watch("rows[1].label", r1.callback);
  row1->set("label", "B");
  EXPECT_TRUE(r0.seen.empty());
  EXPECT_EQ(r1.seen, (std::vector<Value>{"B"}));
}

TEST(ContextTest, CallbackRemovingAnotherWatcherSkipsIt) {
  auto ctx = Context::make({{"k", 0}});
  Recorder second;
  int first_calls = 0;
  WatchCallback first = make_callback([&](const Value&) {
    ++first_calls;
    ctx->unwatch("k", second.callback);
  });
  ctx->watch("k", first);
  ctx->watch("k", second.callback);
  ctx->set("k", 1);
  // Watchers run in the order they were made: the first removes the second, which is skipped.
  EXPECT_EQ(first_calls, 1);
  EXPECT_TRUE(second.seen.empty());
}

TEST(ContextTest, FailingReevaluationRaisesFromTheWrite) {
  auto ctx = Context::make({{"items", List{1}}});
  Recorder r;
  ctx->watch("items[0]", r.callback);
  // Index 0 is out of range in the empty list. The error is raised while `set` notifies, so the
  // writer receives it.
  EXPECT_THROW(ctx->set("items", List{}), ExpressionError);
  // The unknown key first raises a `ContextError`, which `eval` wraps.
  EXPECT_THROW(ctx->watch("nope", r.callback), ExpressionError);
}

TEST(ContextTest, ExtraNamesTakePrecedenceInEval) {
  auto ctx = Context::make({{"x", 1}});
  // The extra `x` lives in a temporary child context, so the second call sees the stored 1 again.
  EXPECT_EQ(ctx->eval("x", {{"x", 2}}), Value(2));
  EXPECT_EQ(ctx->eval("x"), Value(1));
}

}  // namespace
}  // namespace vantrel::morvish
