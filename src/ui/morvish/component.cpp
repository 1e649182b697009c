/*
 * Turns a component's template into Tk widgets that keep following its data context.
 * Component::build parses the markup and Builder::walk goes down the tree: make finds a maker or
 * factory for the tag, configure applies geometry and attributes, and the children follow. Later
 * changes arrive through callbacks watched on the context: bind_value applies an attribute again,
 * and update adds or removes the items of a loop. Tags, attribute handlers and the translator sit
 * in one table shared by all components, so a tag must be registered before a template that uses
 * it is built.
 */
#include "ui/morvish/component.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "ui/morvish/expression.h"
#include "ui/morvish/loop.h"
#include "ui/morvish/widgets.h"

namespace vantrel::morvish {

TemplateError::TemplateError(const std::string& cause, const Element& element)
    : std::runtime_error(cause + " for tag " + element.describe()) {}

namespace {

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which plain char can give for
  // bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// make looks in widgets before components, so a widget tag hides a component of the same name.
// Handlers are a list, not a map, because they match by is_a and their order decides.
struct Registries {
  std::map<std::string, WidgetMaker> widgets;
  std::map<std::string, ComponentFactory> components;
  struct Handler {
    std::string widget_class, attribute;
    AttributeHandler fn;
  };
  std::vector<Handler> handlers;
  std::function<std::string(const std::string&)> translator;
};

Registries& registries() {
  static Registries r;
  static bool loaded = false;
  if (!loaded) {
    // Set before the tables are filled: a registration made during the filling calls registries()
    // again and must find the flag set, or the filling would start over.
    loaded = true;
    // Every themed widget class of ttk under its lower-case name.
    for (const char* name : {"button", "checkbutton", "combobox", "entry", "frame", "label", "labelframe",
                             "menubutton", "notebook", "panedwindow", "progressbar", "radiobutton", "scale",
                             "scrollbar", "separator", "sizegrip", "spinbox", "treeview"}) {
      std::string tag = name;
      r.widgets[tag] = [tag](const Widget& master, const std::string& command) {
        std::vector<Value> options;
        if (!command.empty()) options = {"-command", command};
        return Widget::create(master, "ttk::" + tag, {tag, "themed"}, options);
      };
    }
    detail::register_toolkit_widgets();
  }
  return r;
}

// The length check lets callers cut two characters from each end. A text such as "Hi {{name}}"
// does not start with the braces, so it is no binding and is applied literally.
bool is_binding(const std::string& v) {
  return v.size() >= 4 && v.compare(0, 2, "{{") == 0 && v.compare(v.size() - 2, 2, "}}") == 0;
}

}  // namespace

void register_widget(const std::string& tag, WidgetMaker maker) { registries().widgets[tag] = std::move(maker); }

void register_component(const std::string& class_name, ComponentFactory factory) {
  // Stored in lower case, while make looks up the element's tag as it stands: "HelloBox" is found
  // under "hellobox".
  registries().components[lower(class_name)] = std::move(factory);
}

void register_attribute_handler(const std::string& widget_class, const std::string& attribute,
                                AttributeHandler handler) {
  registries().handlers.push_back({widget_class, attribute, std::move(handler)});
}

void set_translator(std::function<std::string(const std::string&)> fn) { registries().translator = std::move(fn); }

std::string translate(const std::string& text) {
  auto& fn = registries().translator;
  return fn ? fn(text) : text;
}

BuildStats& build_stats() {
  static BuildStats stats;
  return stats;
}

Widget Component::widget(const std::string& id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? Widget() : it->second;
}

// Builds the widgets of one component. Closures made here (bindings, loops, commands)
// keep the component alive until the widgets they serve are destroyed.
class Builder {
 public:
  explicit Builder(std::shared_ptr<Component> owner) : owner_(std::move(owner)) {}

  // Builds `e` under `master` (none for a main window); returns its widget, or an invalid
  // handle for a loop.
  Widget walk(const Widget* master, const ElementPtr& e, const ContextPtr& ctx) {
    // Tested before anything is made, since a loop element has no widget of its own; it only
    // serves as the pattern for its items.
    if (const std::string* loop_text = e->attr("for")) {
      if (!master) throw TemplateError("the root element cannot be a loop", *e);
      make_loop(*master, e, *loop_text, ctx);
      return Widget();
    }
    Widget w;
    try {
      w = make(master, *e, ctx);
    } catch (const TemplateError&) {
      // Passed on unchanged so that the error names the innermost element that failed, not each
      // parent in turn.
      throw;
    } catch (const std::exception& err) {
      throw TemplateError(err.what(), *e);
    }
    Widget inner = w;
    // A widget may name another one as the place for its children; without this they would be put
    // in the outer widget.
    if (auto& interior = w.state("interior")) inner = *std::static_pointer_cast<Widget>(interior);
    try {
      for (auto& child : e->children) walk(&inner, child, ctx);
    } catch (...) {
      // Nothing half-built stays on screen.
      w.destroy();
      throw;
    }
    return w;
  }

 private:
  // A literal is applied once. A binding is applied now and again whenever the context reports a
  // change, until the widget is destroyed. For example, "{{count}}" has 9 characters, and cutting
  // 2 from the front and keeping 9 - 4 = 5 leaves "count".
  void bind_value(const Widget& w, const ContextPtr& ctx, const std::string& text,
                  std::function<void(const Value&)> apply) {
    if (!is_binding(text)) {
      ++build_stats().applies;
      return apply(Value(text));
    }
    std::string expression = text.substr(2, text.size() - 4);
    auto callback = make_callback([apply](const Value& v) {
      ++build_stats().applies;
      apply(v);
    });
    Value v = ctx->watch(expression, callback);
    // Passes the same expression and callback that were given to watch; without it, a later change
    // would be applied to a destroyed widget.
    w.on_destroy([ctx, expression, callback] { ctx->unwatch(expression, callback); });
    (*callback)(v);
  }

  // A value with "(" or "=" is an expression evaluated at each click; another value must be the
  // plain name of an exposed function. No attribute gives an empty command.
  std::string make_command(const Widget& master, const Element& e, const ContextPtr& ctx) {
    const std::string* value = e.attr("command");
    if (!value) return "";
    if (value->find("{{") != std::string::npos)
      throw std::runtime_error("cannot use binding ({{) in `command` attribute: " + *value);
    auto owner = owner_;
    if (value->find('(') != std::string::npos || value->find('=') != std::string::npos) {
      Expression::parse(*value);  // a malformed call fails the building, not the click
      std::string expression = *value;
      return master.make_command([owner, ctx, expression] {
        // Collected at each click, so an expression sees the functions as they are then, while a
        // plain name is looked up once, during building. The element's own context is used, so a
        // command in a loop can pass the loop variable.
        Data names;
        for (auto& [name, fn] : owner->functions()) names.emplace_back(name, Value(fn));
        ctx->eval(expression, names);
      });
    }
    auto it = owner->functions().find(trim(*value));
    if (it == owner->functions().end())
      throw std::runtime_error(
          "`command` attribute must define a function to be called `function_name(arg1, arg2)`: " + *value);
    Function fn = it->second;
    return master.make_command([fn] { fn({}); });
  }

  Widget make(const Widget* master, const Element& e, const ContextPtr& ctx) {
    auto& reg = registries();
    Widget w;
    auto maker = reg.widgets.find(e.tag);
    if (maker != reg.widgets.end()) {
      // The command belongs to the master until the widget exists; Tk takes it at creation.
      std::string command = master ? make_command(*master, e, ctx) : "";
      w = maker->second(master ? *master : Widget(), command);
    } else if (auto factory = reg.components.find(e.tag); factory != reg.components.end()) {
      if (!master) throw std::runtime_error("a component element needs a master: " + e.tag);
      auto component = factory->second(*master);
      w = component->root;
      w.state("component") = component;
    } else {
      throw std::runtime_error("cannot find widget matching tag name: " + e.tag);
    }
    try {
      configure(w, e, ctx);
    } catch (...) {
      // The widget exists in Tk by now but walk has not received it, so it has to be destroyed
      // here.
      w.destroy();
      throw;
    }
    return w;
  }

  void configure(const Widget& w, const Element& e, const ContextPtr& ctx) {
    // A repeated id replaces the earlier entry; within a loop, the id therefore finds the item
    // built last.
    if (const std::string* id = e.attr("id")) owner_->ids_[*id] = w;
    apply_geometry(w, e, ctx);
    for (auto& [name, value] : e.attrs) {
      // These are consumed elsewhere: the geometry names and visible by apply_geometry, command by
      // make, for by walk.
      if (name == "id" || name == "command" || name == "visible" || name == "for" ||
          name.rfind("pack-", 0) == 0 || name.rfind("place-", 0) == 0)
        continue;
      if (name == "textvariable" || name == "variable") {
        bind_variable(w, name, value, ctx);
      } else if (name == "selected") {
        bind_value(w, ctx, value, [w](const Value& v) {
          // ttk shows a button in the "alternate" state as neither on nor off, so that state is
          // cleared along with setting the other.
          w.call({w.path(), "state", List{truthy(v) ? "selected" : "!selected", "!alternate"}});
        });
      } else if (auto handler = find_handler(w, name)) {
        bind_value(w, ctx, value, [w, handler](const Value& v) { handler(w, v); });
      } else {
        // Copied because a C++17 lambda cannot capture a structured binding.
        std::string option = name;
        bind_value(w, ctx, value, [w, option](const Value& v) { w.configure(option, v); });
      }
    }
  }

  static AttributeHandler find_handler(const Widget& w, const std::string& attribute) {
    for (auto& h : registries().handlers)
      if (h.attribute == attribute && w.is_a(h.widget_class)) return h.fn;
    return nullptr;
  }

  void apply_geometry(const Widget& w, const Element& e, const ContextPtr& ctx) {
    // Top-level windows are placed by the window manager, not by pack or place.
    if (w.is_a("toplevel") || w.is_a("tooltip")) return;
    std::string manager;
    std::vector<Value> options;
    for (auto& [name, value] : e.attrs) {
      std::string kind = name.rfind("pack-", 0) == 0 ? "pack" : name.rfind("place-", 0) == 0 ? "place" : "";
      if (kind.empty()) continue;
      if (!manager.empty() && manager != kind)
        throw std::runtime_error("widget can only use a single geometry manager: " + w.path());
      manager = kind;
      // For example, pack-side="right" gives the manager "pack" and the options -side right: 4 + 1
      // characters are dropped from the name.
      options.push_back("-" + name.substr(kind.size() + 1));
      options.push_back(value);
    }
    if (manager.empty()) manager = "pack";
    std::vector<Value> show{manager, "configure", w.path()};
    show.insert(show.end(), options.begin(), options.end());
    const std::string* visible = e.attr("visible");
    if (!visible) {
      w.call(show);
      return;
    }
    // Forgetting a widget also loses its options, so showing it again repeats the full command and
    // not just the manager's name.
    bind_value(w, ctx, *visible, [w, show, manager](const Value& v) {
      if (truthy(v)) {
        w.call(show);
      } else {
        w.call({manager, "forget", w.path()});
      }
    });
  }

  // Ties a Tk variable and a context key together in both directions: edits in the widget are
  // written to the key, and changes of the key are written to the variable.
  void bind_variable(const Widget& w, const std::string& option, const std::string& value, const ContextPtr& ctx) {
    if (!is_binding(value)) throw std::runtime_error("`" + option + "` attribute must be a binding: " + value);
    std::string key = trim(value.substr(2, value.size() - 4));
    // It has to be a plain key, because an edit is stored under it; an expression would have
    // nowhere to put the value.
    if (!ctx->contains(key)) throw std::runtime_error("`" + option + "` must name a context key: " + value);
    Value current = ctx->get(key);
    // The type is fixed by the value the key has during building. With 5 in the context, typing 7
    // stores the integer 7, not the text "7"; an empty text keeps the key a text.
    enum { integer, number, boolean, text } kind = current.as_int() ? integer
                                                   : current.as_double() ? number
                                                   : current.as_bool() ? boolean
                                                                        : text;
    std::string variable = w.make_variable(current, [ctx, key, kind](const std::string& raw) {
      Value v;
      try {
        switch (kind) {
          case integer: v = Value(std::stoll(raw)); break;
          case number: v = Value(std::stod(raw)); break;
          case boolean: {
            std::string l = lower(raw);
            v = Value(l == "1" || l == "true" || l == "yes" || l == "on");
            break;
          }
          case text: v = Value(raw); break;
        }
      } catch (const std::logic_error&) {
        throw std::runtime_error("not a valid value for `" + key + "`: " + raw);
      }
      ctx->set(key, std::move(v));
    });
    bind_value(w, ctx, "{{" + key + "}}", [w, variable](const Value& v) { w.set_variable(variable, v); });
    w.configure(option, variable);
  }

  // The state of one loop, shared with its watch callback. items[n] is the widget for position n
  // of the list, so it is added to and removed from only at the end.
  struct Loop {
    std::string target, list_expression;
    Element item;
    Widget master;
    ContextPtr ctx;
    std::vector<Widget> items;
  };

  void make_loop(const Widget& master, const ElementPtr& e, const std::string& loop_text, const ContextPtr& ctx) {
    size_t at = loop_text.find(" in ");
    if (at == std::string::npos)
      throw TemplateError("for expression must have the for <target> in <list>", *e);
    auto loop = std::make_shared<Loop>();
    // For example, "row in rows" gives the target "row" and the list "rows"; the 4 skipped
    // characters are " in " with its spaces.
    loop->target = trim(loop_text.substr(0, at));
    loop->list_expression = trim(loop_text.substr(at + 4));
    loop->item = *e;
    // Without this, walk would take each item for a loop again and never end.
    loop->item.erase("for");
    loop->master = master;
    loop->ctx = ctx;
    // The running Builder is a local of Component::build or of its caller's making, so the
    // callback needs one of its own that lives on after building.
    auto self = std::make_shared<Builder>(owner_);
    auto callback = make_callback([self, loop](const Value& v) { self->update(*loop, v); });
    Value list;
    try {
      list = ctx->watch(loop->list_expression, callback);
    } catch (const std::exception& err) {
      throw TemplateError(err.what(), *e);
    }
    master.on_destroy([ctx, expression = loop->list_expression, callback] { ctx->unwatch(expression, callback); });
    // A wrong type fails the building here, with the element named; if the value stops being a
    // list later, update throws instead.
    if (!list.as_list()) {
      ctx->unwatch(loop->list_expression, callback);
      throw TemplateError(std::string("for list must be a list, not ") + kind_name(list), *e);
    }
    update(*loop, list);
  }

  // Compares sizes only. From 3 to 5 entries it builds positions 3 and 4; from 5 to 2 it destroys
  // 4, 3 and 2. Widgets that stay are not rebuilt: their own bindings show the new values.
  void update(Loop& loop, const Value& value) {
    const List* list = value.as_list();
    if (!list) throw std::runtime_error("for list `" + loop.list_expression + "` is not a list");
    auto item = std::make_shared<Element>(loop.item);
    while (loop.items.size() < list->size()) {
      size_t n = loop.items.size();
      std::string expression = loop.list_expression;
      // The loop variable re-reads the list, so bindings follow the item at this position.
      // An index past the end (while the list shrinks) gives none until the widget goes.
      auto child = loop.ctx->new_child({{loop.target, computed([expression, n](Context& c) -> Value {
                                           Value l = c.eval(expression);
                                           const List* items = l.as_list();
                                           return items && n < items->size() ? (*items)[n] : Value();
                                         })}});
      Widget w = walk(&loop.master, item, child);
      // pack adds a new widget after all its siblings, so it is moved next to the previous item,
      // ahead of what follows the loop. Items that are hidden or placed report another manager and
      // are left alone.
      if (!loop.items.empty() && w.call({"winfo", "manager", w.path()}) == "pack")
        w.call({"pack", "configure", w.path(), "-after", loop.items.back().path()});
      loop.items.push_back(w);
    }
    while (loop.items.size() > list->size()) {
      loop.items.back().destroy();
      loop.items.pop_back();
    }
  }

  std::shared_ptr<Component> owner_;
};

// Needs a shared_ptr owner already, since shared_from_this throws without one; for that reason a
// constructor cannot call it.
void Component::build(const Widget* master) {
  if (!data) data = Context::make();
  ElementPtr tree;
  try {
    tree = parse_template(template_text());
  } catch (const TemplateSyntaxError& e) {
    // No element exists yet when parsing fails, so this error carries only the parser's text.
    throw TemplateError(e.what());
  }
  if (!master && tree->tag != "toplevel")
    throw TemplateError("a component without a master needs a `toplevel` root", *tree);
  Builder builder(shared_from_this());
  root = builder.walk(master, tree, data);
  // The component lives as long as its widgets.
  root.state("component") = shared_from_this();
}

void Component::mainloop() {
  if (!root.is_main_window()) throw TkError("mainloop needs a component whose root is a main window");
  // Between events the thread sleeps until the next window event, timer or task (a
  // worker's result wakes it), so an idle window costs no CPU.
  EventLoop::current().run_until([this] {
    try {
      // Once the main window is destroyed, Tk may refuse the question itself; that error also
      // means the window is gone and ends the loop.
      return root.call({"winfo", "exists", "."}) != "1";
    } catch (const TkError&) {
      return true;
    }
  });
}

}  // namespace vantrel::morvish
