// A thin handle over Tk widgets through the Tcl/Tk C library.
//
// Every call passes its words to Tcl as separate objects (Tcl_EvalObjv): a value from a
// template is never parsed as a Tcl script. Callbacks are C++ functions registered as Tcl
// commands with generated names; they go away with the widget they belong to.
// Everything here runs on the thread that created the main window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/morvish/value.h"

namespace vantrel::morvish {

class TkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a bound event reports (fields that the event does not have are 0).
struct Event {
  std::string widget;  // %W
  int x = 0, y = 0, x_root = 0, y_root = 0, button = 0, delta = 0, width = 0, height = 0;
};

namespace detail {
struct Session;
struct WidgetInfo;
}  // namespace detail

class Widget {
 public:
  Widget() = default;

  // A new main window: a Tcl interpreter with Tk, named `base_name`, of class `class_name`,
  // on `screen` (the DISPLAY when empty). Throws TkError when Tk cannot start.
  static Widget create_main_window(const std::string& base_name, const std::string& class_name,
                                   const std::string& screen);
  // A new child widget made by `tk_command` (for example "ttk::label") with `options`
  // (pairs of "-option", value). `classes` are the kinds this widget counts as for
  // attribute handlers (its tag first).
  static Widget create(const Widget& master, const std::string& tk_command,
                       std::vector<std::string> classes, const std::vector<Value>& options = {});
  // A handle to an existing window of the same interpreter (for example the master of another).
  Widget at(const std::string& path) const;

  bool valid() const { return session_ != nullptr; }
  const std::string& path() const { return path_; }
  bool exists() const;
  bool is_main_window() const;
  bool is_a(const std::string& cls) const;
  const std::string& tag() const;
  Widget main_window() const { return at("."); }

  // Runs one Tcl command given as words. Throws TkError with Tcl's message.
  std::string call(const std::vector<Value>& words) const;
  void configure(const std::string& option, const Value& value) const;  // option without "-"
  std::string cget(const std::string& option) const;

  // Appends a binding of `sequence` on this widget.
  void bind(const std::string& sequence, std::function<void(const Event&)> fn) const;
  // Binds `sequence` for every widget of the application (tag "all"), until unbind_all.
  void bind_all(const std::string& sequence, std::function<void(const Event&)> fn) const;
  void unbind_all(const std::string& sequence) const;
  // A Tcl command that calls `fn`; it is deleted when this widget is destroyed.
  std::string make_command(std::function<void()> fn) const;
  // Runs `fn` once when this widget is destroyed.
  void on_destroy(std::function<void()> fn) const;
  // Timers: `after` returns an id for after_cancel.
  std::string after(int ms, std::function<void()> fn) const;
  void after_cancel(const std::string& id) const;
  void destroy() const;

  // Per-widget state kept by the toolkit (for example an animation), dropped with the widget.
  std::shared_ptr<void>& state(const std::string& key) const;

  // A Tcl global variable tied to this widget: `write` runs on every write to it; it is
  // unset when the widget is destroyed.
  std::string make_variable(const Value& initial, std::function<void(const std::string&)> write) const;
  void set_variable(const std::string& name, const Value& value) const;

  bool operator==(const Widget& o) const { return session_ == o.session_ && path_ == o.path_; }

 private:
  Widget(std::shared_ptr<detail::Session> s, std::string path) : session_(std::move(s)), path_(std::move(path)) {}

  std::shared_ptr<detail::Session> session_;
  std::string path_;
};

// The logger of failures in callbacks after building; by default (and after setting an empty
// function), standard error. The
// text is one line naming the failure followed by the error's message.
void set_error_logger(std::function<void(const std::string&)> logger);
void log_callback_error(const std::string& what);

// Handles every pending Tk event without waiting; returns how many it handled.
int process_pending_events();
// Handles one pending event, if any, without waiting.
bool process_one_event();

// Waits until an event arrives (a window system event, a timer, a wake-up) or `max_ms`
// pass, and handles one. Only on the thread that owns the windows.
void wait_for_event(int max_ms);
// Identifies the calling thread for wake_event_thread (0 before any window exists).
std::uintptr_t event_thread();
// Ends a wait_for_event of thread `thread` (from any thread).
void wake_event_thread(std::uintptr_t thread);

}  // namespace vantrel::morvish
