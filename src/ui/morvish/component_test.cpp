/*
 * Builds components from template text written in each test and checks the resulting Tk widgets by
 * asking Tk itself. The fixture wraps the text in a `toplevel`, creates a `Sample` holding the
 * test's data and handlers, and keeps it in `window`. Tests then write to the component's `data`
 * or drive widgets with `invoke`, `event generate` and `set`, and read the effect back through
 * `cget`, `pack` and `winfo`. Counters such as `build_stats().applies` and `watcher_count` show
 * how much work an update did. A window must still be alive when its widgets are queried, and
 * `TearDown` destroys the one held by the fixture.
 */
#include "ui/morvish/component.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ui/morvish/loop.h"
#include "ui/morvish/widgets.h"

namespace vantrel::morvish {
namespace {

// A component made from a template text and data given by the test.
class Sample : public Component {
 public:
  Sample(std::string markup, Data values) : markup_(std::move(markup)) {
    data = Context::make(std::move(values));
    // The first argument is stored, or the text "no argument" for an empty list, so a test can
    // tell a bare `remember` from `remember(x)`. The handler captures `this`, so it is valid only
    // while the component lives.
    expose("remember", [this](const std::vector<Value>& args) {
      calls.push_back(args.empty() ? Value("no argument") : args[0]);
      return Value();
    });
    expose("fail", [](const std::vector<Value>&) -> Value { throw std::runtime_error("broken handler"); });
  }
  std::string template_text() const override { return markup_; }
  std::vector<Value> calls;

 private:
  std::string markup_;
};

// A complete component with its own data and a single label as its root, used as a tag inside
// another template.
class StatusView : public Component {
 public:
  StatusView() { data = Context::make({{"state", "idle"}}); }
  std::string template_text() const override { return "<Label id=\"state\" text=\"{{ state }}\"/>"; }
};

class ComponentTest : public ::testing::Test {
 protected:
  // `window` is null when a test created its components without `make`, and its root may already
  // be gone when the test closed the window itself, so both are checked before destroying.
  void TearDown() override {
    if (window && window->root.exists()) window->root.destroy();
    process_pending_events();
  }
  // The new component replaces the one held in `window`. The update afterwards lets Tk finish the
  // layout before a test asks about it.
  std::shared_ptr<Sample> make(const std::string& body, Data values = {}) {
    window = create_component<Sample>(nullptr, "<toplevel>" + body + "</toplevel>", std::move(values));
    update();
    return window;
  }
  void update() {
    window->root.call({"update"});
    process_pending_events();
  }
  std::string get(const std::string& id, const std::string& option) { return window->widget(id).cget(option); }
  // Returns the paths of the packed children in packing order, which lets tests use an index as a
  // row number. Tcl's own `llength` and `lindex` take the list apart, so quoting in the list needs
  // no handling here.
  std::vector<std::string> slaves(const Widget& master) {
    std::string list = master.call({"pack", "slaves", master.path()});
    std::vector<std::string> out;
    int n = std::stoi(master.call({"llength", list}));
    for (int i = 0; i < n; ++i) out.push_back(master.call({"lindex", list, i}));
    return out;
  }
  std::shared_ptr<Sample> window;
};

TEST_F(ComponentTest, BoundLabelFollowsItsKeyAndEqualWritesDoNothing) {
  auto w = make("<Label id=\"l\" text=\"{{ name }}\"/>", {{"name", "ann"}});
  EXPECT_EQ(get("l", "text"), "ann");
  // Building the window has already applied the binding, so the count is taken afterwards and
  // compared as a difference.
  auto before = build_stats().applies;
  w->data->set("name", "ann");
  EXPECT_EQ(build_stats().applies, before);
  w->data->set("name", "bob");
  EXPECT_EQ(get("l", "text"), "bob");
  // Two writes were made since the count was taken, but only the one that changed the value adds
  // to it.
  EXPECT_EQ(build_stats().applies, before + 1);
}

TEST_F(ComponentTest, ComputedKeyFollowsBothKeysItReads) {
  // The label names only `full`. Its watcher still reacts to `first` and `last`, because the
  // computed function reads both while the expression is being evaluated.
  auto w = make("<Label id=\"l\" text=\"{{ full }}\"/>",
                {{"first", "Ann"}, {"last", "Lee"}, {"full", computed([](Context& c) {
                   return Value(to_text(c.get("first")) + " " + to_text(c.get("last")));
                 })}});
  w->data->set("first", "Bo");
  EXPECT_EQ(get("l", "text"), "Bo Lee");
  w->data->set("last", "Wu");
  EXPECT_EQ(get("l", "text"), "Bo Wu");
}

TEST_F(ComponentTest, LoopFollowsTheListLength) {
  // The loop stands between two fixed labels, so the order shows whether new items are placed at
  // the loop's own position. Items merely packed at the end would come after "last".
  auto w = make("<Frame id=\"box\"><Label text=\"first\"/><Label for=\"item in items\" text=\"{{ item }}\"/>"
                "<Label text=\"last\"/></Frame>",
                {{"items", List{"a", "b", "c"}}});
  auto texts = [&] {
    std::vector<std::string> out;
    for (auto& path : slaves(w->widget("box"))) out.push_back(w->root.call({path, "cget", "-text"}));
    return out;
  };
  EXPECT_EQ(texts(), (std::vector<std::string>{"first", "a", "b", "c", "last"}));
  // The list goes from three items to one, then to four and to none, covering removal, growth past
  // the first size and an empty loop.
  w->data->set("items", List{"x"});
  update();
  EXPECT_EQ(texts(), (std::vector<std::string>{"first", "x", "last"}));
  w->data->set("items", List{"p", "q", "r", "s"});
  update();
  EXPECT_EQ(texts(), (std::vector<std::string>{"first", "p", "q", "r", "s", "last"}));
  // Destroyed items took their watchers with them: only live bindings remain.
  w->data->set("items", List{});
  update();
  EXPECT_EQ(texts(), (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(w->data->watcher_count(), 1u);  // the loop itself
}

TEST_F(ComponentTest, ShrinkingALoopOfRecordsDropsRowsBeforeTheirBindingsReadPastTheEnd) {
  auto row = [](const char* name) { return Value(Record{{"name", name}}); };
  auto w = make("<Frame id=\"box\"><Label for=\"row in rows\" text=\"{{ row.name }}\"/></Frame>",
                {{"rows", List{row("a"), row("b"), row("c")}}});
  // Going from three rows to one leaves the bindings of the second and third row without a record
  // to read. The loop was watched first, so it is notified first and removes them. If a row's
  // binding ran before that, the write would throw.
  w->data->set("rows", List{row("z")});
  auto rows = slaves(w->widget("box"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(w->root.call({rows[0], "cget", "-text"}), "z");
}

TEST_F(ComponentTest, ChangingOneRowReappliesOnlyItsBindings) {
  List rows;
  // Each row is a context of its own, so `label` has watchers per row. With plain records, as in
  // the test above, changing a row means writing the whole list.
  for (int i = 0; i < 5; ++i) rows.push_back(Context::make({{"label", "row " + std::to_string(i)}}));
  auto w = make("<Frame id=\"box\"><Label for=\"row in rows\" text=\"{{ row.label }}\"/></Frame>", {{"rows", rows}});
  auto before = build_stats().applies;
  // The write goes straight to the fourth row's context, which the list given to the template
  // shares. The key `rows` is not written, so the loop and the other four labels stay idle.
  rows[3].as_context()->set("label", "changed");
  EXPECT_EQ(build_stats().applies, before + 1);
  EXPECT_EQ(w->root.call({slaves(w->widget("box"))[3], "cget", "-text"}), "changed");
}

TEST_F(ComponentTest, VisibleRemovesAndRestoresTheGeometry) {
  auto w = make("<Label id=\"l\" text=\"x\" pack-side=\"left\" pack-padx=\"7\" visible=\"{{ shown }}\"/>",
                {{"shown", true}});
  Widget l = w->widget("l");
  // `winfo manager` gives the name of the geometry manager, or empty text for a widget that none
  // manages.
  EXPECT_EQ(l.call({"winfo", "manager", l.path()}), "pack");
  w->data->set("shown", false);
  EXPECT_EQ(l.call({"winfo", "manager", l.path()}), "");
  w->data->set("shown", true);
  // Tk would pack with `-side top` and `-padx 0` by default, so finding `left` and 7 shows that
  // the template's options were applied again.
  std::string info = l.call({"pack", "info", l.path()});
  EXPECT_NE(info.find("-side left"), std::string::npos) << info;
  EXPECT_NE(info.find("-padx 7"), std::string::npos) << info;
}

// Each body has one mistake that must surface as a `TemplateError` during creation. The expected
// text is searched for as a part of the message. For ` a b ` the parser stops at `b`, the fourth
// character counting the leading space, hence column 4.
TEST_F(ComponentTest, TemplateFaultsNameTheElement) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"<Label pack-side=\"left\" place-x=\"3\"/>", "widget can only use a single geometry manager"},
      {"<Nothing a=\"1\"/>", "cannot find widget matching tag name: nothing for tag <nothing a=\"1\">"},
      {"<Button command=\"{{ remember }}\"/>",
       "cannot use binding ({{) in `command` attribute: {{ remember }} for tag <button command=\"{{ remember }}\">"},
      {"<Button command=\"nosuch\"/>",
       "`command` attribute must define a function to be called `function_name(arg1, arg2)`: nosuch"},
      {"<Label for=\"items\"/>", "for expression must have the for <target> in <list> for tag <label for=\"items\">"},
      {"<Label text=\"{{ missing }}\"/>", "exception occured while evaluating expression ` missing `"},
      {"<Label text=\"{{ a b }}\"/>", "invalid expression ` a b ` at column 4"},
      {"<Entry textvariable=\"plain\"/>", "`textvariable` attribute must be a binding"},
      {"<Label nosuchoption=\"1\"/>", "unknown option \"-nosuchoption\" for tag <label nosuchoption=\"1\">"},
      {"<Label image=\"/nonexistent.png\"/>", "cannot read image /nonexistent.png"},
      {"<Frame><Label/></Label>", "unexpected end of tag `label` on line 1 "},
      {"<Label for=\"x in 42\"/>", "for list must be a list, not integer"},
      {"<Label for=\"x in [\"/>", "invalid expression `[`"},
  };
  for (const auto& c : cases) {
    try {
      create_component<Sample>(nullptr, "<toplevel>" + c.body + "</toplevel>", Data{});
      // Reached when a faulty template builds without an exception. The failure is recorded and
      // the loop goes on with the next case.
      ADD_FAILURE() << c.body;
    } catch (const TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A failed build leaves no window behind.
  auto ok = create_component<Sample>(nullptr, "<toplevel/>", Data{});
  EXPECT_EQ(ok->root.call({"winfo", "children", "."}), "");
  // This component is not held in `window`, so `TearDown` would not destroy it.
  ok->root.destroy();
}

TEST_F(ComponentTest, CommandsCallMethodsAndLoopItems) {
  // A bare name calls the handler without arguments, while `remember(row.name)` passes the field
  // of the row that the button was made for.
  auto w = make("<Button id=\"b\" command=\"remember\"/>"
                "<Frame id=\"rows\"><Button for=\"row in rows\" command=\"remember(row.name)\"/></Frame>",
                {{"rows", List{Record{{"name", "r0"}}, Record{{"name", "r1"}}}}});
  w->widget("b").call({w->widget("b").path(), "invoke"});
  auto buttons = slaves(w->widget("rows"));
  ASSERT_EQ(buttons.size(), 2u);
  // The second button is pressed before the first, so the recorded order r1, r0 shows that each
  // button keeps its own row.
  w->root.call({buttons[1], "invoke"});
  w->root.call({buttons[0], "invoke"});
  EXPECT_EQ(w->calls, (std::vector<Value>{"no argument", "r1", "r0"}));
}

TEST_F(ComponentTest, FailingCallbackIsLoggedAndTheWindowStaysUsable) {
  std::vector<std::string> logged;
  set_error_logger([&](const std::string& text) { logged.push_back(text); });
  auto w = make("<Button id=\"bad\" command=\"fail\"/><Button id=\"good\" command=\"remember\"/>");
  // The handler throws, yet `invoke` returns normally here and the error text arrives at the
  // logger. The second button then shows that later callbacks still run.
  w->root.call({w->widget("bad").path(), "invoke"});
  w->root.call({w->widget("good").path(), "invoke"});
  // The logger refers to the local `logged`, so it is removed before the assertion below, which
  // can leave the test early.
  set_error_logger(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("broken handler"), std::string::npos);
  EXPECT_EQ(w->calls.size(), 1u);
}

TEST_F(ComponentTest, TemplateValuesAreNeverTclScripts) {
  // Tcl runs bracketed text as a command, so evaluating either value as a script would end the
  // test process. One value is written in the template and the other comes from data, which covers
  // both ways into an option.
  auto w = make("<Label id=\"l\" text=\"[exit 3]\"/><Label id=\"m\" text=\"{{ evil }}\"/>", {{"evil", "$x [exit 4]"}});
  EXPECT_EQ(get("l", "text"), "[exit 3]");
  EXPECT_EQ(get("m", "text"), "$x [exit 4]");
}

TEST_F(ComponentTest, EntryTwoWayBindingFollowsKeystrokesAndKey) {
  auto w = make("<Entry id=\"e\" textvariable=\"{{ username }}\"/><Spinbox id=\"s\" from=\"0\" to=\"9\" "
                "textvariable=\"{{ count }}\"/>",
                {{"username", "a"}, {"count", 3}});
  Widget e = w->widget("e");
  EXPECT_EQ(e.call({e.path(), "get"}), "a");
  // Tk sends generated key events to the widget that has the focus, so the entry takes it by
  // force. The cursor goes to the end so that `b` and `c` follow the existing `a`.
  e.call({"focus", "-force", e.path()});
  e.call({e.path(), "icursor", "end"});
  update();
  for (const char* key : {"b", "c"}) {
    e.call({"event", "generate", e.path(), "<KeyPress>", "-keysym", key});
    update();
  }
  EXPECT_EQ(w->data->get("username"), Value("abc"));
  e.call({"event", "generate", e.path(), "<KeyPress>", "-keysym", "BackSpace"});
  update();
  EXPECT_EQ(w->data->get("username"), Value("ab"));
  // The other direction: a write to the key replaces the text that was typed.
  w->data->set("username", "zed");
  EXPECT_EQ(e.call({e.path(), "get"}), "zed");
  // The variable's kind follows the value: the integer key stays an integer.
  Widget s = w->widget("s");
  s.call({s.path(), "set", "7"});
  EXPECT_EQ(w->data->get("count"), Value(7));
}

TEST_F(ComponentTest, ComponentClassIsATagInAnotherTemplate) {
  // The class must be registered before `make`, because tags are looked up while the template is
  // built.
  register_component<StatusView>("StatusView");
  auto w = make("<StatusView id=\"status\" pack-side=\"top\"/>");
  Widget status = w->widget("status");
  ASSERT_TRUE(status.valid());
  // The outer id `status` leads to the root of the inner template, which is the label itself, so
  // its text can be read directly.
  EXPECT_EQ(status.cget("text"), "idle");
  // The widget keeps its component as state under `component`. The inner component has its own
  // data, so the write below goes to that and not to the outer window's.
  auto inner = std::static_pointer_cast<Component>(status.state("component"));
  inner->data->set("state", "busy");
  EXPECT_EQ(status.cget("text"), "busy");
}

TEST_F(ComponentTest, DestroyingWidgetsRemovesTheirWatchers) {
  // The second label reads two keys but needs one watcher, since both keys live in the same
  // context. That makes two watchers for the two labels, not three.
  auto w = make("<Frame id=\"f\"><Label text=\"{{ a }}\"/><Label text=\"{{ a and b }}\"/></Frame>",
                {{"a", 1}, {"b", 2}});
  EXPECT_EQ(w->data->watcher_count(), 2u);
  w->widget("f").destroy();
  EXPECT_EQ(w->data->watcher_count(), 0u);
  w->data->set("a", 5);  // nothing left to update, nothing fails
}

TEST_F(ComponentTest, MainloopRunsWorkersAndEndsWithTheWindow) {
  auto w = make("<Label id=\"l\" text=\"{{ result }}\"/>", {{"result", "waiting"}});
  // Remembered so that the completion callback can be shown to run on the thread of the event loop
  // and not on the worker.
  auto loop_thread = std::this_thread::get_id();
  std::thread::id done_thread;
  auto& loop = EventLoop::current();
  // The first function runs in the worker and its result is handed to the second. The second
  // captures locals by reference, which holds because `mainloop` keeps this function running until
  // the window is destroyed.
  loop.run_in_worker<std::string>(
      [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("computed in a worker");
      },
      [&, w](std::string r) {
        done_thread = std::this_thread::get_id();
        w->data->set("result", r);
        // Destroying the window is what ends `mainloop`, so without this timer the test would not
        // finish.
        w->root.after(20, [w] { w->root.destroy(); });
      });
  w->mainloop();
  EXPECT_EQ(done_thread, loop_thread);
  EXPECT_FALSE(w->root.exists());
}

}  // namespace
}  // namespace vantrel::morvish
