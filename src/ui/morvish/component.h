// Components: a template, a data context and functions, built into Tk widgets whose
// attributes follow the context.
//
//   class Hello : public Component {
//    public:
//     Hello() {
//       data = Context::make({{"name", "world"}});
//       expose("greet", [this](const std::vector<Value>&) { data->set("name", "you"); return Value(); });
//     }
//     std::string template_text() const override {
//       return R"(<toplevel><Label text="{{name}}"/><Button text="Hi" command="greet"/></toplevel>)";
//     }
//   };
//   auto hello = create_component<Hello>(nullptr);  // a main window
//   hello->mainloop();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/morvish/context.h"
#include "ui/morvish/template.h"
#include "ui/morvish/tk.h"

namespace vantrel::morvish {

// A widget could not be made from an element: the cause's text followed by
// " for tag <tag name="value" ...>".
class TemplateError : public std::runtime_error {
 public:
  TemplateError(const std::string& cause, const Element& element);
  explicit TemplateError(const std::string& text) : std::runtime_error(text) {}
};

class Component : public std::enable_shared_from_this<Component> {
 public:
  virtual ~Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  // Markup of the component (UTF-8).
  virtual std::string template_text() const { return "<Label text=\"default template\" />"; }

  ContextPtr data;  // an empty context when the component sets none before building
  Widget root;

  // The widget of the element with this `id` (an invalid handle when there is none).
  Widget widget(const std::string& id) const;
  // The callable members that commands may name.
  const std::map<std::string, Function>& functions() const { return functions_; }

  // Runs the task loop until the main window is destroyed: pending Tk events are handled
  // one by one with queued tasks run after each, then the loop sleeps 10 ms. Only for a
  // component whose root is a main window.
  void mainloop();

  // Builds the widgets under `master` (none: the template's root must be `toplevel`, which
  // makes a main window). Throws TemplateError; nothing of the component is left then.
  // The component must be owned by a shared_ptr (see create_component).
  void build(const Widget* master);

 protected:
  Component() = default;
  void expose(const std::string& name, Function fn) { functions_[name] = std::move(fn); }

 private:
  friend class Builder;
  std::map<std::string, Function> functions_;
  std::map<std::string, Widget> ids_;
};

// Makes and builds a component.
template <typename T, typename... Args>
std::shared_ptr<T> create_component(const Widget* master, Args&&... args) {
  auto c = std::make_shared<T>(std::forward<Args>(args)...);
  c->build(master);
  return c;
}

// Component tags: `class_name` in lower case names a factory; a later registration of the
// same name replaces the earlier one.
using ComponentFactory = std::function<std::shared_ptr<Component>(const Widget& master)>;
void register_component(const std::string& class_name, ComponentFactory factory);

template <typename T>
void register_component(const std::string& class_name) {
  register_component(class_name, [](const Widget& master) -> std::shared_ptr<Component> {
    return create_component<T>(&master);
  });
}

// Widget tags: a maker gets the master and the command (empty when none) and makes the widget.
using WidgetMaker = std::function<Widget(const Widget& master, const std::string& command)>;
void register_widget(const std::string& tag, WidgetMaker maker);

// Special attribute handlers, keyed by a class that widgets count as (see Widget::is_a) and
// an attribute name. The first registered match wins.
using AttributeHandler = std::function<void(const Widget& widget, const Value& value)>;
void register_attribute_handler(const std::string& widget_class, const std::string& attribute,
                                AttributeHandler handler);

// The translation function of texts and titles; identity until the application installs one.
void set_translator(std::function<std::string(const std::string&)> translate);
std::string translate(const std::string& text);

// Counters for tests and benchmarks.
struct BuildStats {
  unsigned long applies = 0;  // attribute values applied to widgets
};
BuildStats& build_stats();

}  // namespace vantrel::morvish
