/*
 * Passes widget operations to Tcl and brings Tcl's callbacks back into C++. On the way out, values
 * become Tcl objects in to_obj and are evaluated by run, which turns a Tcl error into TkError; on
 * the way back, Tcl calls dispatch, which runs the stored function. Handles of one interpreter
 * share a Session, whose map, keyed by window path, records what destroyed() must undo when Tk
 * reports that window gone. create_main_window has to succeed in filling the stub table before
 * other Tcl calls are possible, and tcl_started tells the event functions whether it has.
 */
#include "ui/morvish/tk.h"

// Tcl and Tk are called through their stub tables, and their libraries loaded with the
// first window: the program's other commands start without them.
#include <tcl.h>
#include <tk.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <map>
#include <mutex>

#include "engine/utils/shared_library.h"

namespace vantrel::morvish {

namespace detail {

// What must be released with one window. Entries are also made on demand by operator[], so a path
// that was never tracked can have one with no classes.
struct WidgetInfo {
  std::vector<std::string> classes;
  std::vector<std::function<void()>> on_destroy;
  std::vector<std::string> commands;
  std::map<std::string, std::string> timers;  // pending one-shot command -> `after` id
  std::map<std::string, std::shared_ptr<void>> state;
};

// The counter only grows, so a window path is not reused within a session even after its widget is
// destroyed.
struct Session {
  Tcl_Interp* interp = nullptr;
  std::map<std::string, WidgetInfo> widgets;
  std::map<std::string, std::string> all_bindings;  // sequence -> command
  int counter = 0;
};

}  // namespace detail

using detail::Session;
using detail::WidgetInfo;

namespace {

void log_to_stderr(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

std::function<void(const std::string&)>& logger() {
  static std::function<void(const std::string&)> fn = log_to_stderr;
  return fn;
}

// Numbers both commands and variables, across all interpreters, so generated names never clash.
std::atomic<unsigned long> next_command{0};

// The returned object has a reference count of zero: the caller must take a reference or hand it
// to a list. Lists convert recursively and stay real Tcl lists; kinds not tested here go through
// to_text.
Tcl_Obj* to_obj(const Value& v) {
  if (auto b = v.as_bool()) return Tcl_NewBooleanObj(*b);
  if (auto i = v.as_int()) return Tcl_NewWideIntObj(*i);
  if (auto d = v.as_double()) return Tcl_NewDoubleObj(*d);
  if (auto l = v.as_list()) {
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    for (auto& item : *l) Tcl_ListObjAppendElement(nullptr, list, to_obj(item));
    return list;
  }
  std::string text = to_text(v);
  return Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
}

std::string run(Tcl_Interp* interp, const std::vector<Value>& words) {
  std::vector<Tcl_Obj*> objs;
  objs.reserve(words.size());
  for (auto& w : words) {
    objs.push_back(to_obj(w));
    // The reference keeps the word alive while the command runs, even if the command drops its own
    // use of it.
    Tcl_IncrRefCount(objs.back());
  }
  int rc = Tcl_EvalObjv(interp, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
  for (auto* o : objs) Tcl_DecrRefCount(o);
  // Copied at once, because the next command evaluated in this interpreter replaces the result.
  std::string result = Tcl_GetStringResult(interp);
  if (rc != TCL_OK) throw TkError(result);
  return result;
}

struct Callback {
  std::function<void(int, Tcl_Obj* const*)> fn;
};

// Entry point for every registered command. Exceptions stop here because they must not unwind
// through Tcl's C frames; they are logged and Tcl sees success. A callback therefore cannot report
// an error to Tcl or break off the remaining bindings of an event.
int dispatch(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // A copy: the callback may delete its own command (one-shot timers, destroyed widgets).
  auto fn = static_cast<Callback*>(data)->fn;
  try {
    fn(objc, objv);
  } catch (const std::exception& e) {
    log_callback_error(e.what());
  } catch (...) {
    log_callback_error("unknown error");
  }
  // Commands run inside the callback leave their own results behind; without this the last one
  // would become the result of this command.
  Tcl_ResetResult(interp);
  return TCL_OK;
}

void free_callback(ClientData data) { delete static_cast<Callback*>(data); }

// Tcl owns the Callback from here on and frees it through free_callback when the command is
// deleted.
std::string register_command(Tcl_Interp* interp, std::function<void(int, Tcl_Obj* const*)> fn) {
  std::string name = "::morvish::cb" + std::to_string(++next_command);
  Tcl_CreateObjCommand(interp, name.c_str(), dispatch, new Callback{std::move(fn)}, free_callback);
  return name;
}

int int_arg(Tcl_Obj* o) {
  int v = 0;
  const char* s = Tcl_GetString(o);
  if (s[0] == '?') return 0;
  return Tcl_GetIntFromObj(nullptr, o, &v) == TCL_OK ? v : 0;
}

Event event_of(int objc, Tcl_Obj* const objv[]) {
  Event e;
  // Ten words are the command name plus the nine fields of EVENT_FIELDS, read below in that same
  // order.
  if (objc < 10) return e;
  e.widget = Tcl_GetString(objv[1]);
  e.x = int_arg(objv[2]);
  e.y = int_arg(objv[3]);
  e.x_root = int_arg(objv[4]);
  e.y_root = int_arg(objv[5]);
  e.button = int_arg(objv[6]);
  e.delta = int_arg(objv[7]);
  e.width = int_arg(objv[8]);
  e.height = int_arg(objv[9]);
  return e;
}

// Must stay in step with the indexes in event_of. The leading blank separates the fields from the
// command name, as in "::morvish::cb7 %W %x ...".
const char* const EVENT_FIELDS = " %W %x %y %X %Y %b %D %w %h";

// Runs the clean-ups of a destroyed widget once (a toplevel's binding also fires for its
// children, so the path decides).
void destroyed(const std::shared_ptr<Session>& s, const std::string& path) {
  auto it = s->widgets.find(path);
  if (it == s->widgets.end()) return;
  // Taken out of the map before any clean-up runs, so a repeated report for this path finds
  // nothing and clean-ups that touch the map do not disturb the loops below.
  WidgetInfo info = std::move(it->second);
  s->widgets.erase(it);
  for (auto& fn : info.on_destroy) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_callback_error(e.what());
    }
  }
  // Deleted after the clean-ups, which may still cause these commands to be called.
  for (auto& c : info.commands) Tcl_DeleteCommand(s->interp, c.c_str());
  for (auto& [command, id] : info.timers) {
    // Evaluated directly instead of through run, so a failing cancel cannot throw and leave later
    // timers in place.
    Tcl_Obj* words[] = {Tcl_NewStringObj("after", -1), Tcl_NewStringObj("cancel", -1),
                        Tcl_NewStringObj(id.c_str(), -1)};
    for (auto* w : words) Tcl_IncrRefCount(w);
    Tcl_EvalObjv(s->interp, 3, words, TCL_EVAL_GLOBAL);
    for (auto* w : words) Tcl_DecrRefCount(w);
    Tcl_DeleteCommand(s->interp, command.c_str());
  }
}

void track(const std::shared_ptr<Session>& s, const std::string& path, std::vector<std::string> classes) {
  s->widgets[path].classes = std::move(classes);
}

// The two functions a program calls before Tcl's stub table is set up, and Tk's set-up, which
// gives Tk's table. Loaded once, with the first window.
struct TclLibraries {
  void (*find_executable)(const char*);
  Tcl_Interp* (*create_interp)();
  int (*tk_init)(Tcl_Interp*);
};

TclLibraries load_tcl() {
  using engine::utils::SharedLibrary;
  // Static, because the returned function pointers refer to code inside these libraries.
  static const SharedLibrary tcl(MORVISH_TCL_LIBRARY, "the Tcl library");
  static const SharedLibrary tk(MORVISH_TK_LIBRARY, "the Tk library");
  return TclLibraries{tcl.function<void (*)(const char*)>("Tcl_FindExecutable"),
                      tcl.function<Tcl_Interp* (*)()>("Tcl_CreateInterp"),
                      tk.function<int (*)(Tcl_Interp*)>("Tk_Init")};
}

const TclLibraries& tcl_libraries() {
  try {
    // If loading throws, the static stays uninitialised and the next call tries again.
    static const TclLibraries libraries = load_tcl();
    return libraries;
  } catch (const engine::utils::SharedLibraryError& e) {
    throw TkError(e.what());
  }
}

std::once_flag tcl_once;
std::atomic<bool> tcl_started{false};  // the library is set up and its stub table filled in

}  // namespace

void set_error_logger(std::function<void(const std::string&)> fn) {
  logger() = fn ? std::move(fn) : log_to_stderr;
}

void log_callback_error(const std::string& what) { logger()("Exception in Tk callback: " + what); }

int process_pending_events() {
  if (!tcl_started) return 0;  // no window yet: nothing to handle
  int n = 0;
  while (Tcl_DoOneEvent(TCL_DONT_WAIT | TCL_ALL_EVENTS)) ++n;
  return n;
}

Widget Widget::create_main_window(const std::string& base_name, const std::string& class_name,
                                  const std::string& screen) {
  const TclLibraries& libraries = tcl_libraries();
  std::call_once(tcl_once, [&] { libraries.find_executable(nullptr); });
  auto s = std::make_shared<Session>();
  s->interp = libraries.create_interp();
  // Every interpreter points to the same table; the first one fills in the program's.
  if (Tcl_InitStubs(s->interp, "8.6", 0) == nullptr) throw TkError("the Tcl library is not version 8.6");
  // Set only now, since the event functions call through the stub table as soon as they see it
  // true.
  tcl_started = true;
  if (Tcl_Init(s->interp) != TCL_OK) throw TkError(Tcl_GetStringResult(s->interp));
  // Tk_Init reads its options from the Tcl variable argv, so these are set before it runs. For
  // base name "app" and no screen the list is {-name app} and argc is 2; with a screen it has four
  // words.
  Tcl_Obj* argv = Tcl_NewListObj(0, nullptr);
  auto add = [&](const std::string& w) {
    Tcl_ListObjAppendElement(nullptr, argv, Tcl_NewStringObj(w.c_str(), -1));
  };
  add("-name");
  add(base_name);
  if (!screen.empty()) {
    add("-display");
    add(screen);
  }
  Tcl_SetVar2Ex(s->interp, "argv", nullptr, argv, TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(s->interp, "argc", nullptr, Tcl_NewIntObj(screen.empty() ? 2 : 4), TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(s->interp, "argv0", nullptr, Tcl_NewStringObj(base_name.c_str(), -1), TCL_GLOBAL_ONLY);
  if (libraries.tk_init(s->interp) != TCL_OK || Tk_InitStubs(s->interp, "8.6", 0) == nullptr) {
    // Copied before the interpreter that holds the message is deleted.
    std::string err = Tcl_GetStringResult(s->interp);
    Tcl_DeleteInterp(s->interp);
    throw TkError(err);
  }
  Tk_SetClass(Tk_MainWindow(s->interp), Tk_GetUid(class_name.c_str()));
  // Errors of Tcl-level callbacks (for example a failing `after` script) go to the logger.
  std::string bgerror = register_command(s->interp, [](int objc, Tcl_Obj* const objv[]) {
    log_callback_error(objc > 1 ? Tcl_GetString(objv[1]) : "background error");
  });
  // The empty word names the current interpreter. Tcl appends the error message and an options
  // dictionary to the handler, so the message is objv[1].
  run(s->interp, {"interp", "bgerror", "", bgerror});
  std::weak_ptr<Session> weak = s;
  std::string on_destroy = register_command(s->interp, [weak](int objc, Tcl_Obj* const objv[]) {
    if (auto session = weak.lock(); session && objc > 1) destroyed(session, Tcl_GetString(objv[1]));
  });
  // Clean-up of every widget depends on this binding. bind_all replaces the "all" binding of its
  // sequence, so it must not be used for <Destroy>.
  run(s->interp, {"bind", "all", "<Destroy>", "+" + on_destroy + " %W"});
  track(s, ".", {"toplevel", "mainwindow"});
  // The session lives as long as a handle or a Tcl command refers to it.
  static std::vector<std::shared_ptr<Session>> sessions;
  // Nothing removes entries from this list, so a session stays until static objects are destroyed
  // at exit.
  sessions.push_back(s);
  return Widget(s, ".");
}

Widget Widget::create(const Widget& master, const std::string& tk_command, std::vector<std::string> classes,
                      const std::vector<Value>& options) {
  auto& s = master.session_;
  // Under "." the first widget is ".w1"; a second one created inside it is ".w1.w2", since the
  // counter is shared by the whole session.
  std::string path = (master.path_ == "." ? "" : master.path_) + ".w" + std::to_string(++s->counter);
  std::vector<Value> words{tk_command, path};
  words.insert(words.end(), options.begin(), options.end());
  run(s->interp, words);
  // Recorded only after Tk made the widget: when run throws, no entry is left behind.
  track(s, path, std::move(classes));
  return Widget(s, path);
}

bool process_one_event() { return tcl_started && Tcl_DoOneEvent(TCL_DONT_WAIT | TCL_ALL_EVENTS) != 0; }

namespace {
void no_timeout(ClientData) {}
int wake_up(Tcl_Event*, int) { return 1; }  // handled: ends the wait, nothing else
}  // namespace

// The timer bounds the wait: if nothing else arrives, its expiry is the one event handled. Before
// the first window there is no event loop to wake, so the full time is slept.
void wait_for_event(int max_ms) {
  if (!tcl_started) {
    std::this_thread::sleep_for(std::chrono::milliseconds(max_ms));
    return;
  }
  Tcl_TimerToken timer = Tcl_CreateTimerHandler(max_ms, no_timeout, nullptr);
  Tcl_DoOneEvent(TCL_ALL_EVENTS);
  // Needed when another event came first, or the timer would end a later wait; it has no effect on
  // one that already fired.
  Tcl_DeleteTimerHandler(timer);
}

std::uintptr_t event_thread() {
  return tcl_started ? reinterpret_cast<std::uintptr_t>(Tcl_GetCurrentThread()) : 0;
}

void wake_event_thread(std::uintptr_t thread) {
  if (!thread) return;
  // Tcl frees a handled event itself, so the memory must come from Tcl_Alloc.
  auto* event = static_cast<Tcl_Event*>(static_cast<void*>(Tcl_Alloc(sizeof(Tcl_Event))));
  event->proc = wake_up;
  event->nextPtr = nullptr;
  auto id = reinterpret_cast<Tcl_ThreadId>(thread);
  Tcl_ThreadQueueEvent(id, event, TCL_QUEUE_TAIL);
  // Queueing alone does not wake a thread blocked in its notifier. The alert comes second so that
  // the woken thread finds the event.
  Tcl_ThreadAlert(id);
}

Widget Widget::at(const std::string& path) const { return Widget(session_, path); }

bool Widget::exists() const {
  if (!session_) return false;
  try {
    return run(session_->interp, {"winfo", "exists", path_}) == "1";
  } catch (const TkError&) {
    return false;
  }
}

bool Widget::is_main_window() const { return path_ == "." && session_; }

bool Widget::is_a(const std::string& cls) const {
  auto it = session_->widgets.find(path_);
  if (it == session_->widgets.end()) return false;
  for (auto& c : it->second.classes)
    if (c == cls) return true;
  return false;
}

const std::string& Widget::tag() const {
  // Gives the reference something to refer to when the widget is unknown or has no classes.
  // Otherwise the result points into the widget's entry and is valid only until the widget is
  // destroyed.
  static const std::string none;
  auto it = session_->widgets.find(path_);
  return it == session_->widgets.end() || it->second.classes.empty() ? none : it->second.classes[0];
}

std::string Widget::call(const std::vector<Value>& words) const { return run(session_->interp, words); }

void Widget::configure(const std::string& option, const Value& value) const {
  run(session_->interp, {path_, "configure", "-" + option, value});
}

std::string Widget::cget(const std::string& option) const {
  return run(session_->interp, {path_, "cget", "-" + option});
}

namespace {
std::string widget_command(const std::shared_ptr<Session>& s, const std::string& path,
                           std::function<void(int, Tcl_Obj* const*)> fn) {
  std::string name = register_command(s->interp, std::move(fn));
  // Ties the command to the widget: destroyed() deletes the names listed here.
  s->widgets[path].commands.push_back(name);
  return name;
}
}  // namespace

void Widget::bind(const std::string& sequence, std::function<void(const Event&)> fn) const {
  std::string cmd = widget_command(session_, path_, [fn = std::move(fn)](int objc, Tcl_Obj* const objv[]) {
    fn(event_of(objc, objv));
  });
  // The "+" keeps earlier bindings of the same sequence, so each call adds another command.
  run(session_->interp, {"bind", path_, sequence, "+" + cmd + EVENT_FIELDS});
}

void Widget::bind_all(const std::string& sequence, std::function<void(const Event&)> fn) const {
  unbind_all(sequence);
  // Registered without widget_command because the binding belongs to the application and must
  // outlive the widget it was set through.
  std::string cmd = register_command(session_->interp, [fn = std::move(fn)](int objc, Tcl_Obj* const objv[]) {
    fn(event_of(objc, objv));
  });
  session_->all_bindings[sequence] = cmd;
  run(session_->interp, {"bind", "all", sequence, cmd + EVENT_FIELDS});
}

void Widget::unbind_all(const std::string& sequence) const {
  auto it = session_->all_bindings.find(sequence);
  if (it == session_->all_bindings.end()) return;
  // An empty script removes the binding. This precedes deleting the command, so no event can call
  // a missing one.
  run(session_->interp, {"bind", "all", sequence, ""});
  Tcl_DeleteCommand(session_->interp, it->second.c_str());
  session_->all_bindings.erase(it);
}

std::string Widget::make_command(std::function<void()> fn) const {
  // Arguments that Tk appends to the command are ignored.
  return widget_command(session_, path_, [fn = std::move(fn)](int, Tcl_Obj* const*) { fn(); });
}

void Widget::on_destroy(std::function<void()> fn) const {
  session_->widgets[path_].on_destroy.push_back(std::move(fn));
}

std::string Widget::after(int ms, std::function<void()> fn) const {
  // A one-shot command that deletes itself after running; cancelled with the widget.
  auto session = session_;
  std::string path = path_;
  // The callback needs its own command name, which is known only after registration, so it shares
  // a string that is filled in afterwards.
  auto name = std::make_shared<std::string>();
  *name = register_command(session_->interp, [fn = std::move(fn), session, path, name](int, Tcl_Obj* const*) {
    std::string self = *name;
    // Uses find, because operator[] would create a new entry for a widget already destroyed.
    if (auto it = session->widgets.find(path); it != session->widgets.end()) it->second.timers.erase(self);
    // Done before fn runs, so nothing is left behind if fn throws; dispatch is running a copy,
    // which survives the deletion.
    Tcl_DeleteCommand(session->interp, self.c_str());
    fn();
  });
  std::string id = run(session_->interp, {"after", ms, *name});
  // Tcl runs the timer only from the event loop, even for 0 ms, so this entry exists before the
  // callback tries to erase it. It maps, for example, "::morvish::cb9" to "after#3".
  session_->widgets[path_].timers[*name] = id;
  return id;
}

void Widget::after_cancel(const std::string& id) const {
  if (id.empty()) return;
  run(session_->interp, {"after", "cancel", id});
  auto it = session_->widgets.find(path_);
  if (it == session_->widgets.end()) return;
  // Only this widget's timers are searched, so cancel through the widget that started the timer;
  // otherwise its command stays registered until that widget is destroyed. An id that has already
  // fired matches nothing.
  for (auto t = it->second.timers.begin(); t != it->second.timers.end(); ++t) {
    if (t->second == id) {
      Tcl_DeleteCommand(session_->interp, t->first.c_str());
      it->second.timers.erase(t);
      break;
    }
  }
}

void Widget::destroy() const {
  // The check makes a second destroy do nothing. The clean-ups run from the <Destroy> binding, for
  // child widgets as well.
  if (exists()) run(session_->interp, {"destroy", path_});
}

// The first use of a key creates an empty pointer. The reference stays valid until the widget's
// entry is erased.
std::shared_ptr<void>& Widget::state(const std::string& key) const { return session_->widgets[path_].state[key]; }

std::string Widget::make_variable(const Value& initial, std::function<void(const std::string&)> write) const {
  Tcl_Interp* interp = session_->interp;
  // Tcl does not create a namespace for a variable; ::morvish exists because create_main_window
  // has already registered commands in it.
  std::string name = "::morvish::var" + std::to_string(++next_command);
  Tcl_Obj* init = to_obj(initial);
  Tcl_IncrRefCount(init);
  Tcl_SetVar2Ex(interp, name.c_str(), nullptr, init, TCL_GLOBAL_ONLY);
  Tcl_DecrRefCount(init);
  std::string cmd = widget_command(session_, path_, [interp, name, write = std::move(write)](int, Tcl_Obj* const*) {
    Tcl_Obj* v = Tcl_GetVar2Ex(interp, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
    if (v) write(Tcl_GetString(v));
  });
  // Added after the initial value is stored, so write does not run for that value. The words Tcl
  // appends are ignored and the current value is read from the variable instead.
  run(interp, {"trace", "add", "variable", name, "write", cmd});
  auto session = session_;
  // The trace covers writes only, so unsetting the variable does not call write.
  on_destroy([session, name] {
    Tcl_UnsetVar2(session->interp, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
  });
  return name;
}

void Widget::set_variable(const std::string& name, const Value& value) const {
  Tcl_Obj* obj = to_obj(value);
  Tcl_IncrRefCount(obj);
  // The write trace runs inside this call, so write has finished on return; an exception from it
  // is logged by dispatch and not thrown here. TCL_LEAVE_ERR_MSG leaves the text for the TkError
  // below.
  Tcl_Obj* r = Tcl_SetVar2Ex(session_->interp, name.c_str(), nullptr, obj, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  Tcl_DecrRefCount(obj);
  if (!r) throw TkError(Tcl_GetStringResult(session_->interp));
}

}  // namespace vantrel::morvish
