// The toolkit's own windows and widgets: main and top-level windows with the application's
// theme and icons, tooltips, and a frame that scrolls its content.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/morvish/tk.h"

namespace vantrel::morvish {

// Defaults for the main windows made afterwards.
struct TkConfig {
  std::string base_name = "morvish";
  std::string class_name = "Tk";
  std::string screen_name;        // the DISPLAY when empty
  std::vector<std::string> icon;  // Tk image names or image files: the default icon of every window
  std::string theme;              // a ttk theme name
  std::string theme_source;       // a Tcl file defining the theme; must exist
};

// Sets the defaults of later main windows. Throws std::invalid_argument when the theme file
// does not exist. Before any call the class name is "Morvish".
void configure_tk(const TkConfig& config);

// With no master: a new main window (loads the theme file, selects the theme, sets the
// icons). With a master: a new top-level window of it. Either way the window's background
// follows the theme's TFrame background, also after <<ThemeChanged>>.
Widget create_toplevel(const Widget* master);

// A tip shown after `timeout` ms when the pointer rests on the described widget.
class ToolTip {
 public:
  // Throws std::invalid_argument for a negative timeout or a width of 0 or less.
  static ToolTip attach(const Widget& described, const std::string& text = "", int timeout = 400,
                        std::optional<int> width = std::nullopt);
  // The tooltip of a placeholder made by the `tooltip` tag.
  static ToolTip of(const Widget& placeholder);

  const std::string& text() const;
  int timeout() const;
  std::optional<int> width() const;
  void set_text(const std::string& text);
  void set_timeout(int timeout);
  void set_width(std::optional<int> width);
  // The tip's window while it is shown (an invalid handle otherwise).
  Widget tip_window() const;
  // The placeholder that stands for the tooltip in the widget tree (never managed).
  Widget placeholder() const;
  // Bindings on the tooltip go to the described widget.
  void bind(const std::string& sequence, std::function<void(const Event&)> fn) const;

  struct State;

 private:
  explicit ToolTip(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A frame with a vertical scroll bar around a canvas that holds `interior`, the frame into
// which content goes. The scroll bar shows only when the content is taller than the canvas.
struct ScrolledFrame {
  Widget frame, canvas, scrollbar, interior;
  static ScrolledFrame create(const Widget& master);
  static ScrolledFrame of(const Widget& frame);
  bool scrollbar_shown() const;
};

namespace detail {
// Registers the tags `toplevel`, `tooltip`, `scrolledframe` and the attribute handlers.
void register_toolkit_widgets();
}  // namespace detail

}  // namespace vantrel::morvish
