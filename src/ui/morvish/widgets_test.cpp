/*
 * Exercises the toolkit's windows, tooltips, scrolled frames and images on real Tk windows built
 * from small templates. Each test makes a window through the fixture, sends it generated events or
 * changes its bound data, and then asks Tk for the result. Timers and geometry changes need the
 * event loop, so the tests call update, wait_for or pause before checking effects that do not come
 * at once. The fixture resets the shared window defaults around each test, so that one test's
 * theme or icon does not reach the next.
 */
#include "ui/morvish/widgets.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ui/morvish/component.h"
#include "ui/morvish/screenshot.h"

namespace vantrel::morvish {
namespace {

namespace fs = std::filesystem;

// A component whose template is given by the test. Its context starts with an empty "rows" list
// and "icon" set to "spin", the two names that the templates below bind to.
class Sample : public Component {
 public:
  explicit Sample(std::string markup) : markup_(std::move(markup)) {
    data = Context::make({{"rows", List{}}, {"icon", "spin"}});
  }
  std::string template_text() const override { return markup_; }

 private:
  std::string markup_;
};

// Keeps the last window made and destroys it afterwards. Windows that a test creates without make
// have to be destroyed by the test itself or belong to that window.
class WidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override { configure_tk(TkConfig{}); }
  void TearDown() override {
    // A test may already have destroyed its window, so existence is checked first. Pending events
    // are then handled before the defaults are reset.
    if (window && window->root.exists()) window->root.destroy();
    process_pending_events();
    configure_tk(TkConfig{});
  }
  // Stores the window for TearDown and lets Tk lay it out, so sizes can be read straight away. A
  // second call replaces the stored pointer without destroying the earlier window.
  std::shared_ptr<Sample> make(const std::string& markup) {
    window = create_component<Sample>(nullptr, markup);
    update();
    return window;
  }
  void update() {
    window->root.call({"update"});
    process_pending_events();
  }
  // Handles events until `done` holds or `limit` passes; true when it held.
  bool wait_for(const std::function<bool()>& done, int limit_ms = 3000) {
    // A steady clock keeps the limit independent of changes to the system time. Each round handles
    // events before testing, since the condition usually depends on a timer or a redraw.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
      process_pending_events();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Goes on handling events for the whole time, so a timer that should have been cancelled would
  // get its chance to fire and be noticed. A plain sleep would hide it.
  void pause(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      process_pending_events();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int number(const Widget& w, std::vector<Value> words) { return std::stoi(w.call(words)); }
  std::shared_ptr<Sample> window;
};

TEST_F(WidgetsTest, NamedFramesAnimateInOrderAndStopWithTheWidget) {
  auto w = make("<toplevel/>");
  // Created out of order, so the test shows that frames are sorted by name. "spinner_x" shares the
  // letters but not the "spin_" prefix and must not appear.
  for (const char* name : {"spin_02", "spin_00", "spin_01", "spinner_x"})
    w->root.call({"image", "create", "photo", name, "-width", 4, "-height", 4});
  // Taken before the label exists, so the measured time can only be longer than the real delay and
  // the lower bound of 100 ms below holds on slow machines too.
  auto start = std::chrono::steady_clock::now();
  auto c = create_component<Sample>(&w->root, "<Label image=\"spin\"/>");
  Widget spinner = c->root;
  auto image = [&] { return spinner.cget("image"); };
  EXPECT_EQ(image(), "spin_00");
  ASSERT_TRUE(wait_for([&] { return image() == "spin_01"; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_TRUE(wait_for([&] { return image() == "spin_02"; }));
  ASSERT_TRUE(wait_for([&] { return image() == "spin_00"; }));  // cycles
  // `after info` lists the interpreter's waiting timers, so it shows the animation's next step
  // here and has to be empty once the widget is gone.
  EXPECT_NE(w->root.call({"after", "info"}), "");
  spinner.destroy();
  update();
  EXPECT_EQ(w->root.call({"after", "info"}), "");  // the timer went with the widget
}

TEST_F(WidgetsTest, SettingOneFrameImageOnAnimatedWidgetStopsIt) {
  class Switcher : public Component {
   public:
    // The image comes from bound data, so changing "icon" runs the image handler again on the same
    // widget.
    Switcher() { data = Context::make({{"icon", "spin"}}); }
    std::string template_text() const override { return "<Label image=\"{{ icon }}\"/>"; }
  };
  auto w = make("<toplevel/>");
  for (const char* name : {"spin_00", "spin_01", "still"})
    w->root.call({"image", "create", "photo", name, "-width", 4, "-height", 4});
  auto s = create_component<Switcher>(&w->root);
  update();
  EXPECT_NE(w->root.call({"after", "info"}), "");
  s->data->set("icon", "still");
  // No events are handled between the change and this check: the timer has to be cancelled by the
  // assignment itself.
  EXPECT_EQ(w->root.call({"after", "info"}), "");
  // Longer than the 100 ms first delay and the 150 ms step together, so a leftover timer would
  // have replaced the image by now.
  pause(300);
  EXPECT_EQ(s->root.cget("image"), "still");
  // Starting again adds one timer, not two.
  s->data->set("icon", "spin");
  // An exact image name wins over a series, so this gives a single frame and stops the animation;
  // the next line has to start it afresh.
  s->data->set("icon", "spin_00");  // an existing single image
  s->data->set("icon", "spin");
  std::string timers = w->root.call({"after", "info"});
  // Two waiting timers would mean two chains stepping through the same frames.
  EXPECT_EQ(std::stoi(w->root.call({"llength", timers})), 1) << timers;
}

TEST_F(WidgetsTest, GifFileFramesAreLoaded) {
  auto w = make("<toplevel/>");
  fs::path gif = fs::temp_directory_path() / "morvish_test.gif";
  // Tk itself draws and writes the file, so the test needs no image data of its own. Reading it
  // back succeeds for index 0 and fails for index 1, which leaves one frame.
  w->root.call({"image", "create", "photo", "g", "-width", 3, "-height", 3});
  w->root.call({"g", "put", "#ff0000", "-to", 0, 0, 3, 3});
  w->root.call({"g", "write", gif.string(), "-format", "gif"});
  auto c = create_component<Sample>(&w->root, "<Label image=\"" + gif.string() + "\"/>");
  EXPECT_NE(c->root.cget("image"), "");
  EXPECT_EQ(w->root.call({"after", "info"}), "");  // one frame: no animation
  fs::remove(gif);
}

TEST_F(WidgetsTest, TooltipShowsAfterTheTimeoutBesideThePointer) {
  // The tooltip is nested in the button, which makes the button the widget it describes. The
  // window gets a fixed place so that tip positions can be compared.
  auto w = make("<toplevel geometry=\"300x200+20+30\"><Button id=\"b\" text=\"hover\">"
                "<ToolTip id=\"tip\" text=\"Explains\" timeout=\"150\"/></Button></toplevel>");
  Widget b = w->widget("b");
  ToolTip tip = ToolTip::of(w->widget("tip"));
  EXPECT_EQ(tip.text(), "Explains");
  EXPECT_EQ(tip.timeout(), 150);
  // No geometry manager may hold the placeholder, or it would take up room in the button.
  EXPECT_EQ(w->widget("tip").call({"winfo", "manager", w->widget("tip").path()}), "");
  // Leaving, or pressing a button, before the timeout shows nothing.
  b.call({"event", "generate", b.path(), "<Enter>", "-x", 10, "-y", 12});
  b.call({"event", "generate", b.path(), "<Leave>"});
  // Twice the timeout of 150 ms, so a timer that was not cancelled would have shown the tip.
  pause(300);
  EXPECT_FALSE(tip.tip_window().valid());
  b.call({"event", "generate", b.path(), "<Enter>", "-x", 10, "-y", 12});
  b.call({"event", "generate", b.path(), "<ButtonPress>", "-button", 1});
  pause(300);
  EXPECT_FALSE(tip.tip_window().valid());
  // Resting shows it at the pointer plus 5 pixels.
  b.call({"event", "generate", b.path(), "<Enter>", "-x", 10, "-y", 12});
  ASSERT_TRUE(wait_for([&] { return tip.tip_window().valid(); }));
  Widget t = tip.tip_window();
  update();
  // The pointer entered at 10, 12 and the tip is shifted by 5 each way, which gives 15 and 17 from
  // the button's corner.
  EXPECT_EQ(number(t, {"winfo", "rootx", t.path()}), number(b, {"winfo", "rootx", b.path()}) + 15);
  EXPECT_EQ(number(t, {"winfo", "rooty", t.path()}), number(b, {"winfo", "rooty", b.path()}) + 17);
  EXPECT_EQ(t.call({"wm", "overrideredirect", t.path()}), "1");
  b.call({"event", "generate", b.path(), "<Leave>"});
  // A generated event runs its bindings before the call returns, so the tip has to be gone without
  // another update.
  EXPECT_FALSE(tip.tip_window().valid());
}

TEST_F(WidgetsTest, TooltipRefusesBadOptions) {
  auto w = make("<toplevel><Label id=\"l\"/></toplevel>");
  EXPECT_THROW(ToolTip::attach(w->widget("l"), "x", -1), std::invalid_argument);
  // A timeout of 0 is allowed, so it is the width of 0 that is refused here.
  EXPECT_THROW(ToolTip::attach(w->widget("l"), "x", 0, 0), std::invalid_argument);
  try {
    // The same check reached through a template attribute arrives as a TemplateError that still
    // carries the original message.
    create_component<Sample>(&w->root, "<Label><ToolTip timeout=\"-5\"/></Label>");
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_NE(std::string(e.what()).find("timeout should be greater or equals zero (0): -5"), std::string::npos);
  }
}

TEST_F(WidgetsTest, ScrolledFrameShowsItsBarOnlyWhenNeededAndScrollsWithTheWheel) {
  auto w = make("<toplevel geometry=\"200x150\"><ScrolledFrame id=\"sf\" pack-fill=\"both\" pack-expand=\"1\">"
                "<Label for=\"row in rows\" text=\"{{ row }}\"/></ScrolledFrame></toplevel>");
  auto sf = ScrolledFrame::of(w->widget("sf"));
  // Two rows fit into a window 150 pixels high, so the bar has to stay away.
  w->data->set("rows", List{"one", "two"});
  update();
  EXPECT_FALSE(sf.scrollbar_shown());
  List rows;
  for (int i = 0; i < 40; ++i) rows.push_back("row " + std::to_string(i));
  w->data->set("rows", rows);
  update();
  // A change in the content's size sets off further size events, and the second update lets the
  // layout settle before the bar is checked.
  update();
  EXPECT_TRUE(sf.scrollbar_shown());
  // yview returns two fractions, and std::stod stops at the blank, so this gives the position of
  // the view's upper edge; 0 is the very top.
  auto top = [&] { return std::stod(sf.canvas.call({sf.canvas.path(), "yview"}).substr(0, 8)); };
  EXPECT_EQ(top(), 0.0);
  // The wheel bindings exist only after the pointer has entered the canvas, so this event has to
  // come first.
  sf.canvas.call({"event", "generate", sf.canvas.path(), "<Enter>"});
  sf.canvas.call({"event", "generate", sf.canvas.path(), "<Button-5>"});
  update();
  double after_down = top();
  EXPECT_GT(after_down, 0.0);
  // A positive delta scrolls up, so the view moves back towards the top after the step down.
  sf.canvas.call({"event", "generate", sf.canvas.path(), "<MouseWheel>", "-delta", 120});
  update();
  EXPECT_LT(top(), after_down);
  // Outside the canvas the wheel is not bound any more.
  sf.canvas.call({"event", "generate", sf.canvas.path(), "<Leave>"});
  sf.canvas.call({"event", "generate", sf.canvas.path(), "<Button-5>"});
  update();
  // The handlers were bound for all widgets, so their removal is checked on that tag and not on
  // the canvas.
  EXPECT_EQ(w->root.call({"bind", "all", "<Button-5>"}), "");
  // When everything fits again, the bar goes and the wheel does nothing.
  w->data->set("rows", List{"one"});
  update();
  update();
  EXPECT_FALSE(sf.scrollbar_shown());
  sf.canvas.call({"event", "generate", sf.canvas.path(), "<Enter>"});
  sf.canvas.call({"event", "generate", sf.canvas.path(), "<Button-5>"});
  update();
  // With one row the visible part is the whole content, and the handler returns before scrolling.
  EXPECT_EQ(top(), 0.0);
}

TEST_F(WidgetsTest, ScrolledFrameCanvasTakesItsStyleBackground) {
  auto w = make("<toplevel><ScrolledFrame id=\"sf\"/></toplevel>");
  // The style is defined before the component uses it, so the colour is there when the style
  // attribute is applied.
  w->root.call({"ttk::style", "configure", "Dark.TFrame", "-background", "#202020"});
  auto c = create_component<Sample>(&w->root, "<ScrolledFrame style=\"Dark.TFrame\"/>");
  auto sf = ScrolledFrame::of(c->root);
  EXPECT_EQ(sf.canvas.cget("background"), "#202020");
  EXPECT_EQ(sf.interior.cget("style"), "Dark.TFrame");
  w->root.call({"ttk::style", "configure", "Dark.TFrame", "-background", "#303030"});
  // Sent directly to the frame so that its handler copies the new colour before the next line,
  // without waiting for the event loop.
  w->root.call({"event", "generate", sf.frame.path(), "<<ThemeChanged>>"});
  EXPECT_EQ(sf.canvas.cget("background"), "#303030");
}

TEST_F(WidgetsTest, IconsMayBeImageFiles) {
  fs::path icon = fs::temp_directory_path() / "morvish_icon.gif";
  {
    // A first window serves only to draw and write the icon file. It is destroyed so that the
    // second window, with its own interpreter, has to load the icon from disk.
    auto w = make("<toplevel/>");
    w->root.call({"image", "create", "photo", "i", "-width", 16, "-height", 16});
    w->root.call({"i", "put", "#00ff00", "-to", 0, 0, 16, 16});
    w->root.call({"i", "write", icon.string(), "-format", "gif"});
    w->root.destroy();
  }
  TkConfig c;
  c.icon = {icon.string()};
  configure_tk(c);
  auto w = make("<toplevel/>");
  // The file became a photo of this interpreter (the one that the window uses as icon).
  std::string names = w->root.call({"image", "names"});
  bool found = false;
  for (int i = 0; i < std::stoi(w->root.call({"llength", names})); ++i) {
    std::string name = w->root.call({"lindex", names, i});
    // The photo made from the file gets a generated name, so it is recognised by its content: 16
    // pixels high, with the pure green pixel "0 255 0" that was drawn as #00ff00.
    if (w->root.call({"image", "height", name}) == "16" && w->root.call({name, "get", 3, 3}) == "0 255 0") found = true;
  }
  EXPECT_TRUE(found) << names;
  fs::remove(icon);
}

TEST_F(WidgetsTest, WindowHandlers) {
  auto w = make("<toplevel title=\"Main\" resizable=\"0 0\" geometry=\"240x120\">"
                "<Label id=\"l\" wrap=\"True\" pack-fill=\"x\" text=\"a long text that wraps\"/></toplevel>");
  // The window made without a master is Tk's main window, whose path is ".".
  EXPECT_EQ(w->root.call({"wm", "title", "."}), "Main");
  EXPECT_EQ(w->root.call({"wm", "resizable", "."}), "0 0");
  Widget l = w->widget("l");
  update();
  // The wrap limit has to equal the label's actual width in pixels, both at first and after the
  // window is narrowed from 240 to 180.
  EXPECT_EQ(l.cget("wraplength"), w->root.call({"winfo", "width", l.path()}));
  w->root.call({"wm", "geometry", ".", "180x120"});
  update();
  update();
  EXPECT_EQ(l.cget("wraplength"), w->root.call({"winfo", "width", l.path()}));
  // Titles and texts go through the translation function.
  set_translator([](const std::string& s) { return "T:" + s; });
  auto c = create_component<Sample>(&w->root, "<Label text=\"Hello\"/>");
  // The text was translated when the attribute was applied, so the translator can be removed
  // before the check and does not affect later tests.
  set_translator(nullptr);
  EXPECT_EQ(c->root.cget("text"), "T:Hello");
  // A bound value that is not text is refused.
  try {
    // The expression yields a number and not text, which the resizable handler refuses.
    create_component<Sample>(&w->root, "<toplevel resizable=\"{{ 1 }}\"/>");
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_NE(std::string(e.what()).find("should be a string value: <width> <height>"), std::string::npos) << e.what();
  }
}

TEST_F(WidgetsTest, ThemeFileAndThemeGiveTheWindowBackground) {
  fs::path theme = fs::temp_directory_path() / "morvish_theme.tcl";
  // The theme exists only in this file, so selecting "vtest" works only if the file is sourced
  // first.
  std::ofstream(theme) << "ttk::style theme create vtest -parent default -settings {\n"
                          "  ttk::style configure TFrame -background #123456\n}\n";
  TkConfig c;
  c.class_name = "Vtest";
  c.theme = "vtest";
  c.theme_source = theme.string();
  configure_tk(c);
  auto w = make("<toplevel><Frame/></toplevel>");
  EXPECT_EQ(w->root.call({"winfo", "class", "."}), "Vtest");
  EXPECT_EQ(w->root.call({"ttk::style", "theme", "use"}), "vtest");
  EXPECT_EQ(w->root.cget("background"), "#123456");
  // The window's colour was set from the old theme and has to follow the switch through the
  // <<ThemeChanged>> binding, which the update lets run.
  w->root.call({"ttk::setTheme", "clam"});
  update();
  EXPECT_EQ(w->root.cget("background"), w->root.call({"ttk::style", "lookup", "TFrame", "-background"}));
  EXPECT_NE(w->root.cget("background"), "#123456");
  // The theme attribute of a main window selects a theme too.
  auto other = create_component<Sample>(nullptr, "<toplevel theme=\"alt\"/>");
  EXPECT_EQ(other->root.call({"ttk::style", "theme", "use"}), "alt");
  // TearDown knows only the window made by make, so this one is destroyed here.
  other->root.destroy();
  fs::remove(theme);
  TkConfig missing;
  missing.theme_source = "/nonexistent/theme.tcl";
  EXPECT_THROW(configure_tk(missing), std::invalid_argument);
}

TEST_F(WidgetsTest, SampleWindowScreenshotIsNotBlank) {
  auto w = make(
      "<toplevel title=\"Sample\" geometry=\"320x200+0+0\">"
      "<Label text=\"Folders to keep\" pack-anchor=\"w\"/>"
      "<Entry textvariable=\"{{ icon }}\" pack-fill=\"x\"/>"
      "<Checkbutton text=\"Include hidden files\" selected=\"1\" pack-anchor=\"w\"/>"
      "<Progressbar value=\"60\" pack-fill=\"x\"/>"
      "<Button text=\"Start\" pack-side=\"right\"/></toplevel>");
  update();
  // Gives the window time to be drawn before the picture is taken.
  pause(100);
  fs::path png = screenshot_dir() / "sample_window.png";
  size_t colours = take_screenshot(png);
  // A blank picture would have very few colours, while text, a progress bar and a check mark bring
  // in more. The limits are loose, so the test does not depend on a theme's exact look.
  EXPECT_GT(colours, 8u) << "the screenshot looks blank: " << png;
  EXPECT_GT(fs::file_size(png), 1000u);
}

}  // namespace
}  // namespace vantrel::morvish
