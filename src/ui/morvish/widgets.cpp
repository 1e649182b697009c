/*
 * Builds the toolkit's own widgets on Tcl/Tk commands sent through Widget::call and connects them
 * to template tags and attributes. Process-wide defaults are read when a main window is created,
 * so they have to be set before that. Tooltips and animated images keep their data in shared
 * objects stored in a widget's named state slots, and their timers hold weak pointers that do
 * nothing once the object is gone. Scrolled frames instead react to size events: a change to the
 * canvas or its content leads to a fresh decision about the bar. The attribute handlers at the end
 * find these objects again from a plain widget handle.
 */
#include "ui/morvish/widgets.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "ui/morvish/component.h"

namespace vantrel::morvish {

namespace {

// Holds the one set of defaults, built on first use and returned by reference so that configure_tk
// can overwrite it. The class name "Morvish" lasts only until then: a TkConfig filled in by a
// caller starts with the struct's own default, "Tk".
TkConfig& config() {
  static TkConfig c = [] {
    TkConfig d;
    d.class_name = "Morvish";
    return d;
  }();
  return c;
}

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char may hold for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string frame_background(const Widget& w, const std::string& style) {
  return w.call({"ttk::style", "lookup", style.empty() ? "TFrame" : style, "-background"});
}

// The window's background follows the theme's frame background.
void follow_theme(const Widget& window) {
  // An empty lookup means that the theme sets no background for the style, and the window then
  // keeps the colour it has.
  auto apply = [window] {
    std::string bg = frame_background(window, "TFrame");
    if (!bg.empty()) window.configure("background", bg);
  };
  apply();
  window.bind("<<ThemeChanged>>", [window, apply](const Event& e) {
    // Tk delivers events of the widgets inside a top-level window to the window's bindings too, so
    // without this test one theme change would run apply once per descendant.
    if (e.widget == window.path()) apply();
  });
}

}  // namespace

void configure_tk(const TkConfig& c) {
  // The check comes before the assignment, so a refused configuration leaves the previous defaults
  // in force. The file itself is read later, when a main window is made.
  if (!c.theme_source.empty() && !std::filesystem::exists(c.theme_source))
    throw std::invalid_argument("theme file does not exist: " + c.theme_source);
  config() = c;
}

Widget create_toplevel(const Widget* master) {
  // A handle that is not valid counts as no master and leads to a new main window.
  if (master && master->valid()) {
    Widget w = Widget::create(*master, "toplevel", {"toplevel"});
    follow_theme(w);
    return w;
  }
  const TkConfig& c = config();
  Widget w = Widget::create_main_window(c.base_name, c.class_name, c.screen_name);
  // The theme file has to be sourced before the theme is selected, because it may be what defines
  // that theme. follow_theme comes after both, so its first lookup already sees the chosen theme.
  if (!c.theme_source.empty()) w.call({"source", c.theme_source});
  if (!c.theme.empty()) w.call({"ttk::setTheme", c.theme});
  if (!c.icon.empty()) {
    // Images belong to one interpreter, and this one is new: a name that is not an image
    // here is read as an image file.
    std::vector<Value> words{"wm", "iconphoto", ".", "-default"};
    // Tk raises an error when asked for the type of an unknown image, and that error serves as the
    // existence test. Names that pass are used as they are; the others are loaded from disk and
    // replaced by the name of the new photo.
    for (auto& icon : c.icon) {
      bool exists = true;
      try {
        w.call({"image", "type", icon});
      } catch (const TkError&) {
        exists = false;
      }
      words.push_back(exists ? icon : w.call({"image", "create", "photo", "-file", icon}));
    }
    w.call(words);
  }
  follow_theme(w);
  return w;
}

// ---- ToolTip ----

struct ToolTip::State {
  // What the event callbacks, the timer and the ToolTip handles share. px and py are the pointer's
  // position inside the described widget at the last Enter event. pending is the id of the waiting
  // timer, empty when none waits, and tip is an invalid handle until a tip is shown.
  Widget described, placeholder, tip;
  std::string text;
  int timeout = 400;
  std::optional<int> width;
  int px = 0, py = 0;
  std::string pending;
};

namespace {

void check_timeout(int timeout) {
  if (timeout < 0)
    throw std::invalid_argument("timeout should be greater or equals zero (0): " + std::to_string(timeout));
}
void check_width(std::optional<int> width) {
  if (width && *width <= 0) throw std::invalid_argument("width should be greater than zero (0): " + std::to_string(*width));
}

// Ends both phases of a tip: a timer that still waits is cancelled, and a window already on screen
// is destroyed. With neither present it does nothing, so it can be called repeatedly.
void hide_tip(ToolTip::State& s) {
  if (!s.pending.empty()) {
    s.described.after_cancel(s.pending);
    s.pending.clear();
  }
  if (s.tip.valid()) {
    s.tip.destroy();
    s.tip = Widget();
  }
}

// Runs when the timer fires, so the stored id is spent and is cleared first; otherwise hide_tip
// would later cancel a finished timer. A tip that is still on screen is left alone.
void show_tip(const std::shared_ptr<ToolTip::State>& sp) {
  auto& s = *sp;
  s.pending.clear();
  if (s.tip.valid() && s.tip.exists()) return;
  // Screen position of the widget plus the pointer's offset in it plus 5 pixels. With the widget
  // at x 100 and the pointer at 10 inside it, the tip starts at 115.
  int x = std::stoi(s.described.call({"winfo", "rootx", s.described.path()})) + s.px + 5;
  int y = std::stoi(s.described.call({"winfo", "rooty", s.described.path()})) + s.py + 5;
  // The tip's window is a child of the main window, not of the described widget, so it has to be
  // destroyed explicitly by hide_tip.
  Widget tip = Widget::create(s.placeholder.main_window(), "toplevel", {"tooltipwindow"});
  try {
    // Asks for a window without the window manager's frame. If that fails, the message is printed
    // and the tip is still shown, only with a frame.
    tip.call({"wm", "overrideredirect", tip.path(), 1});
  } catch (const TkError& e) {
    std::printf("* Error performing wm_overrideredirect in showtip *\n%s\n", e.what());
  }
  try {
    // Keeping the tip above other windows is optional, so an error from this attribute is ignored.
    tip.call({"wm", "attributes", tip.path(), "-topmost", 1});
  } catch (const TkError&) {
  }
  tip.call({"wm", "geometry", tip.path(), "+" + std::to_string(x) + "+" + std::to_string(y)});
  std::vector<Value> options{"-text", s.text, "-justify", "left", "-padding", 5, "-style", "tooltip.TLabel"};
  if (s.width) {
    options.push_back("-width");
    options.push_back(*s.width);
  }
  Widget label = Widget::create(tip, "ttk::label", {"label", "themed"}, options);
  label.call({"pack", label.path()});
  // The label's -width counts characters while wraplength is in pixels, so the wrap limit is taken
  // from the width the label really gets. Without a width the text is not wrapped.
  if (s.width)
    label.bind("<Configure>", [label](const Event& e) { label.configure("wraplength", e.width); });
  s.tip = tip;
}

}  // namespace

// Checks the options before creating anything, so a refused call leaves no placeholder and no
// bindings behind.
ToolTip ToolTip::attach(const Widget& described, const std::string& text, int timeout, std::optional<int> width) {
  check_timeout(timeout);
  check_width(width);
  auto s = std::make_shared<State>();
  s->described = described;
  s->text = text;
  s->timeout = timeout;
  s->width = width;
  // A frame that is never managed stands for the tooltip among the described widget's children.
  s->placeholder = Widget::create(described, "frame", {"tooltip"}, {"-width", 0, "-height", 0});
  // The slot shares ownership of the state, so the caller may drop the returned ToolTip, and
  // ToolTip::of can find the state again from the placeholder.
  s->placeholder.state("tooltip") = s;
  // The callbacks get weak pointers so that bindings on the described widget do not keep the state
  // alive.
  std::weak_ptr<State> weak = s;
  described.bind("<Enter>", [weak](const Event& e) {
    auto s = weak.lock();
    if (!s || e.widget != s->described.path()) return;
    s->px = e.x;
    s->py = e.y;
    // A second Enter restarts the wait. Without the cancel two timers could run, with only the
    // later one known to hide_tip.
    if (!s->pending.empty()) s->described.after_cancel(s->pending);
    s->pending = s->described.after(s->timeout, [weak] {
      if (auto s = weak.lock()) show_tip(s);
    });
  });
  auto leave = [weak](const Event& e) {
    auto s = weak.lock();
    if (s && e.widget == s->described.path()) hide_tip(*s);
  };
  described.bind("<Leave>", leave);
  described.bind("<ButtonPress>", leave);
  // Destroying the placeholder also has to stop the timer and remove a visible tip, since the
  // tip's window is not its child.
  s->placeholder.on_destroy([weak] {
    if (auto s = weak.lock()) hide_tip(*s);
  });
  return ToolTip(s);
}

// The cast is unchecked, so the "tooltip" slot must hold nothing but a ToolTip::State. An empty
// slot is reported as an error.
ToolTip ToolTip::of(const Widget& placeholder) {
  auto p = std::static_pointer_cast<State>(placeholder.state("tooltip"));
  if (!p) throw std::invalid_argument("not a tooltip: " + placeholder.path());
  return ToolTip(p);
}

const std::string& ToolTip::text() const { return s_->text; }
int ToolTip::timeout() const { return s_->timeout; }
std::optional<int> ToolTip::width() const { return s_->width; }
// The setters change only the stored values. The text and the width are read when a tip is built
// and the timeout when the pointer enters, so a tip already on screen keeps its look.
void ToolTip::set_text(const std::string& text) { s_->text = text; }
void ToolTip::set_timeout(int timeout) {
  check_timeout(timeout);
  s_->timeout = timeout;
}
void ToolTip::set_width(std::optional<int> width) {
  check_width(width);
  s_->width = width;
}
// The handle can outlast its window, hence the extra exists test before it is given out.
Widget ToolTip::tip_window() const { return s_->tip.valid() && s_->tip.exists() ? s_->tip : Widget(); }
Widget ToolTip::placeholder() const { return s_->placeholder; }
void ToolTip::bind(const std::string& sequence, std::function<void(const Event&)> fn) const {
  s_->described.bind(sequence, std::move(fn));
}

// ---- ScrolledFrame ----

namespace {

// Compares the canvas's actual height with the height the content asks for. The manager query is
// empty while the bar is not packed, which avoids packing it again on each size event. Packing it
// before the canvas gives the bar its space ahead of the expanding canvas.
void place_scrollbar(const ScrolledFrame& f) {
  int canvas_height = std::stoi(f.canvas.call({"winfo", "height", f.canvas.path()}));
  int content_height = std::stoi(f.interior.call({"winfo", "reqheight", f.interior.path()}));
  if (canvas_height > content_height) {
    f.scrollbar.call({"pack", "forget", f.scrollbar.path()});
  } else if (f.scrollbar.call({"winfo", "manager", f.scrollbar.path()}).empty()) {
    f.scrollbar.call({"pack", f.scrollbar.path(), "-side", "right", "-fill", "y", "-before", f.canvas.path()});
  }
}

// A canvas is not a themed widget and has no style, so the style's colour is copied into it and
// must be copied again when the theme or the style changes.
void follow_style(const ScrolledFrame& f) {
  std::string style = f.frame.cget("style");
  f.canvas.configure("background", frame_background(f.frame, style));
  f.interior.configure("style", style);
}

}  // namespace

ScrolledFrame ScrolledFrame::create(const Widget& master) {
  ScrolledFrame f;
  f.frame = Widget::create(master, "ttk::frame", {"scrolledframe", "themed"});
  f.scrollbar = Widget::create(f.frame, "ttk::scrollbar", {"scrollbar", "themed"}, {"-orient", "vertical"});
  // The canvas asks for the height of the scroll bar instead of Tk's larger default, so an empty
  // frame stays small; packing with fill and expand lets it grow.
  int bar_height = std::stoi(f.scrollbar.call({"winfo", "reqheight", f.scrollbar.path()}));
  f.canvas = Widget::create(f.frame, "canvas", {"canvas"},
                            {"-borderwidth", 0, "-highlightthickness", 0, "-height", bar_height});
  f.canvas.call({"pack", f.canvas.path(), "-side", "left", "-fill", "both", "-expand", 1});
  // The two widgets are linked in both directions: moving the bar scrolls the canvas, and
  // scrolling the canvas moves the bar.
  f.scrollbar.configure("command", List{f.canvas.path(), "yview"});
  f.canvas.configure("yscrollcommand", List{f.scrollbar.path(), "set"});
  f.interior = Widget::create(f.canvas, "ttk::frame", {"frame", "themed"});
  std::string item = f.canvas.call({f.canvas.path(), "create", "window", 0, 0, "-window", f.interior.path(),
                                    "-anchor", "nw"});
  f.frame.state("interior") = std::make_shared<Widget>(f.interior);
  f.frame.state("scrolledframe") = std::make_shared<ScrolledFrame>(f);
  f.interior.bind("<Configure>", [f](const Event& e) {
    if (e.widget != f.interior.path()) return;
    std::string w = f.interior.call({"winfo", "width", f.interior.path()});
    std::string h = f.interior.call({"winfo", "reqheight", f.interior.path()});
    // The scrollable area follows the content's requested height, so rows added or removed change
    // how far the view can move.
    f.canvas.configure("scrollregion", List{0, 0, w, h});
    place_scrollbar(f);
  });
  f.canvas.bind("<Configure>", [f, item](const Event& e) {
    if (e.widget != f.canvas.path()) return;
    int width = std::stoi(f.canvas.call({"winfo", "width", f.canvas.path()}));
    // Content is kept as wide as the canvas. Setting the item's width resizes the interior, whose
    // own Configure handler then decides about the bar; when the widths already agree no such
    // event follows, so the decision is made here.
    if (width != std::stoi(f.interior.call({"winfo", "width", f.interior.path()}))) {
      f.canvas.call({f.canvas.path(), "itemconfigure", item, "-width", width});
    } else {
      place_scrollbar(f);
    }
  });
  auto wheel = [f](const Event& e) {
    auto view = f.canvas.call({f.canvas.path(), "yview"});
    double top = 0, bottom = 1;
    std::sscanf(view.c_str(), "%lf %lf", &top, &bottom);
    // yview gives the visible part as two fractions. "0.0 1.0" means that all content is in view,
    // and the wheel is ignored; "0.0 0.5" means that half of it can still be scrolled to.
    if (top <= 0.0 && bottom >= 1.0) return;
    int step = 0;
    // Wheel turns arrive as buttons 4 and 5 on X11 and as a signed delta elsewhere. Button 5 or a
    // negative delta moves down one unit, button 4 or a positive one moves up.
    if (e.button == 5 || e.delta < 0) step = 1;
    if (e.button == 4 || e.delta > 0) step = -1;
    if (step) f.canvas.call({f.canvas.path(), "yview", "scroll", step, "units"});
  };
  f.canvas.bind("<Enter>", [f, wheel](const Event&) {
    // Bound for all widgets, because a wheel event over the content goes to a widget there and not
    // to the canvas. The Leave handler takes the bindings away again.
    f.canvas.bind_all("<MouseWheel>", wheel);
    f.canvas.bind_all("<Button-4>", wheel);
    f.canvas.bind_all("<Button-5>", wheel);
  });
  f.canvas.bind("<Leave>", [f](const Event&) {
    for (const char* s : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) f.canvas.unbind_all(s);
  });
  f.frame.bind("<<ThemeChanged>>", [f](const Event& e) {
    if (e.widget == f.frame.path()) follow_style(f);
  });
  follow_style(f);
  return f;
}

ScrolledFrame ScrolledFrame::of(const Widget& frame) {
  auto p = std::static_pointer_cast<ScrolledFrame>(frame.state("scrolledframe"));
  if (!p) throw std::invalid_argument("not a scrolled frame: " + frame.path());
  return *p;
}

bool ScrolledFrame::scrollbar_shown() const {
  return !scrollbar.call({"winfo", "manager", scrollbar.path()}).empty();
}

// ---- Images ----

namespace {

// State of one widget's image: the frame names in display order, the index of the current one and
// the id of the timer for the next step.
struct Animation {
  std::vector<std::string> frames;
  size_t index = 0;
  std::string timer;
};

// Resolves a value to image names in a fixed order: a .gif path is read frame by frame, then an
// existing image of that exact name is taken, then a numbered series, and last the value is read
// as a file. An empty value gives no frames.
std::vector<std::string> image_frames(const Widget& w, const std::string& value) {
  std::vector<std::string> frames;
  if (value.empty()) return frames;
  if (value.size() > 4 && lower(value.substr(value.size() - 4)) == ".gif") {
    // The number of frames is found by asking for one after another until Tk fails. A file with
    // three frames yields indexes 0 to 2 and fails at 3; a failure at index 0 means that the file
    // cannot be read at all.
    for (int i = 0;; ++i) {
      try {
        frames.push_back(w.call({"image", "create", "photo", "-file", value, "-format", "gif -index " + std::to_string(i)}));
      } catch (const TkError& e) {
        if (i == 0) throw TkError("cannot read image " + value + ": " + e.what());
        break;
      }
    }
    return frames;
  }
  std::string names = w.call({"image", "names"});
  std::vector<std::string> all;
  {
    // `image names` is a Tcl list of names; split it through Tcl.
    std::string count = w.call({"llength", names});
    for (int i = 0; i < std::stoi(count); ++i) all.push_back(w.call({"lindex", names, i}));
  }
  if (std::find(all.begin(), all.end(), value) != all.end()) return {value};
  // A series is recognised by its "_00" member. For "spin" the prefix is "spin_", so "spinner_x"
  // stays out. Sorting is by text, so the numbers need equal width: "_10" would come before "_2".
  if (std::find(all.begin(), all.end(), value + "_00") != all.end()) {
    for (auto& n : all)
      if (n.rfind(value + "_", 0) == 0) frames.push_back(n);
    std::sort(frames.begin(), frames.end());
    return frames;
  }
  try {
    frames.push_back(w.call({"image", "create", "photo", "-file", value}));
  } catch (const TkError& e) {
    throw TkError("cannot read image " + value + ": " + e.what());
  }
  return frames;
}

// Each step schedules the next one, and the frame list is read when the timer fires, so set_image
// can swap the list under a running animation. A list of fewer than two frames ends the chain.
void next_frame(const Widget& w, const std::shared_ptr<Animation>& a, int delay) {
  std::weak_ptr<Animation> weak = a;
  a->timer = w.after(delay, [w, weak] {
    auto a = weak.lock();
    if (!a || a->frames.size() < 2) return;
    a->index = (a->index + 1) % a->frames.size();
    // While the widget is not on screen the index still advances, but the image is not redrawn.
    if (w.call({"winfo", "ismapped", w.path()}) == "1") w.configure("image", a->frames[a->index]);
    next_frame(w, a, 150);
  });
}

// Frames are resolved first, so an unreadable image throws before the widget is changed. The
// animation object is created once per widget and reused, which also keeps the destroy handler
// from being registered twice.
void set_image(const Widget& w, const Value& value) {
  auto frames = image_frames(w, to_text(value));
  auto& slot = w.state("animation");
  if (!slot) {
    auto a = std::make_shared<Animation>();
    slot = a;
    std::weak_ptr<Animation> weak = a;
    w.on_destroy([w, weak] {
      if (auto a = weak.lock()) {
        // Emptying the list makes a step that still gets through return at once, in case the
        // cancel fails.
        a->frames.clear();
        try {
          w.after_cancel(a->timer);
        } catch (const TkError&) {
        }
      }
    });
  }
  auto a = std::static_pointer_cast<Animation>(slot);
  // Has to be worked out before the frames are replaced. A running chain simply continues with the
  // new list; starting another beside it would advance the image twice as fast.
  bool running = !a->timer.empty() && a->frames.size() > 1;
  a->frames = frames;
  a->index = 0;
  w.configure("image", frames.empty() ? std::string() : frames[0]);
  if (frames.size() < 2) {
    w.after_cancel(a->timer);
    a->timer.clear();
  } else if (!running) {
    next_frame(w, a, 100);
  }
}

std::string text_value(const Value& v, const char* what) {
  if (!v.as_text()) throw std::invalid_argument(std::string(what));
  return *v.as_text();
}

}  // namespace

namespace detail {

// A tooltip tag attaches to its parent element with default options and yields the placeholder;
// its attributes then reach the tooltip through ToolTip::of.
void register_toolkit_widgets() {
  register_widget("toplevel", [](const Widget& master, const std::string&) {
    return create_toplevel(master.valid() ? &master : nullptr);
  });
  register_widget("tooltip", [](const Widget& master, const std::string&) {
    return ToolTip::attach(master).placeholder();
  });
  register_widget("scrolledframe", [](const Widget& master, const std::string&) {
    return ScrolledFrame::create(master).frame;
  });

  register_attribute_handler("toplevel", "geometry", [](const Widget& w, const Value& v) {
    w.call({"wm", "geometry", w.path(), to_text(v)});
  });
  register_attribute_handler("toplevel", "resizable", [](const Widget& w, const Value& v) {
    std::string text = text_value(v, "should be a string value: <width> <height>");
    // "1 0" splits into width 1 and height 0. A single word such as "0" has no blank and applies
    // to both directions.
    size_t blank = text.find(' ');
    std::string width = text.substr(0, blank);
    std::string height = blank == std::string::npos ? width : text.substr(blank + 1);
    w.call({"wm", "resizable", w.path(), width, height});
  });
  register_attribute_handler("toplevel", "title", [](const Widget& w, const Value& v) {
    w.call({"wm", "title", w.path(), translate(text_value(v, "title should be a string value"))});
  });
  register_attribute_handler("tooltip", "text", [](const Widget& w, const Value& v) {
    ToolTip::of(w).set_text(translate(to_text(v)));
  });
  register_attribute_handler("tooltip", "timeout", [](const Widget& w, const Value& v) {
    ToolTip::of(w).set_timeout(std::stoi(to_text(v)));
  });
  register_attribute_handler("tooltip", "width", [](const Widget& w, const Value& v) {
    std::string t = to_text(v);
    // An empty value removes the width limit; any other text has to be a number, or std::stoi
    // throws.
    ToolTip::of(w).set_width(t.empty() ? std::nullopt : std::optional<int>(std::stoi(t)));
  });
  register_attribute_handler("themed", "text", [](const Widget& w, const Value& v) {
    w.configure("text", translate(to_text(v)));
  });
  register_attribute_handler("themed", "image", set_image);
  register_attribute_handler("label", "wrap", [](const Widget& w, const Value& v) {
    std::string t = lower(to_text(v));
    // Any other value is ignored and does not undo wrapping that is already on. The state slot
    // serves as a mark that keeps a repeated setting from adding a second binding.
    if (t != "true" && t != "1") return;
    auto& bound = w.state("wrap");
    if (bound) return;
    bound = std::make_shared<int>(1);
    w.bind("<Configure>", [w](const Event& e) {
      if (e.widget == w.path()) w.configure("wraplength", e.width);
    });
  });
  register_attribute_handler("mainwindow", "theme", [](const Widget& w, const Value& v) {
    w.call({"ttk::setTheme", to_text(v)});
  });
  register_attribute_handler("scrolledframe", "style", [](const Widget& w, const Value& v) {
    // The outer frame gets the style first, because follow_style reads it from there for the
    // canvas and the interior.
    w.configure("style", v);
    follow_style(ScrolledFrame::of(w));
  });
}

}  // namespace detail

}  // namespace vantrel::morvish
