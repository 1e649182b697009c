// The list of files and folders to back up: include or exclude each, add and remove.
#include "client/platform/i18n.h"
#include "client/platform/platform.h"
#include "ui/app.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

using morvish::Value;

// Keeps the list of backup patterns on screen and in storage in step. The operations registered
// here turn the row they are given back into a core::Pattern and hand it to a method; the add
// operations obtain a path or a text first. Edits then go through update(), which reads the stored
// list, changes it, saves it and refreshes the "patterns" key that holds the rows.
PatternsView::PatternsView() : View("patterns") {
  data = morvish::Context::make({
      {"patterns", to_value(controller().get_patterns().entries())},
      {"check_button_text", morvish::Function([](const std::vector<Value>& args) -> Value {
         bool include = !args.empty() && to_pattern(args[0]).include();
         return " " + _(include ? "Included" : "Excluded");
       })},
  });
  // Remove and toggle share this wrapper, so a call without a row throws before the stored list is
  // read.
  auto with_pattern = [this](void (PatternsView::*fn)(const core::Pattern&)) {
    return [this, fn](const std::vector<Value>& args) {
      if (args.empty()) throw std::invalid_argument("a pattern row is needed");
      (this->*fn)(to_pattern(args[0]));
    };
  };
  operation("remove_pattern", with_pattern(&PatternsView::remove_pattern));
  operation("toggle_pattern", with_pattern(&PatternsView::toggle_pattern));
  operation("add_file_pattern", [this](const std::vector<Value>&) { add_file_pattern(); });
  operation("add_folder_pattern", [this](const std::vector<Value>&) { add_folder_pattern(); });
  // A missing or non-text argument becomes an empty string, which makes add_custom_pattern() ask
  // the user for the text.
  operation("add_custom_pattern", [this](const std::vector<Value>& args) {
    const std::string* text = args.empty() ? nullptr : args[0].as_text();
    add_custom_pattern(text ? *text : std::string());
  });
  operation("reset_pattern", [this](const std::vector<Value>&) { reset_pattern(); });
}

// The change is made on a list read afresh for this call. Saving comes before the refresh: if
// change or set_patterns() throws, the rows keep showing what they showed before.
void PatternsView::update(const std::function<void(core::Patterns&)>& change) {
  core::Patterns list = controller().get_patterns();
  change(list);
  controller().set_patterns(list.entries());
  data->set("patterns", to_value(list.entries()));
}

void PatternsView::remove_pattern(const core::Pattern& pattern) {
  update([&](core::Patterns& list) { list.remove(pattern); });
}

void PatternsView::toggle_pattern(const core::Pattern& pattern) {
  update([&](core::Patterns& list) {
    // A row that is no longer listed has no index and is left alone. Otherwise the entry is
    // replaced at its own index, with only the include flag flipped.
    if (auto i = list.index(pattern))
      list.replace(*i, core::Pattern(!pattern.include(), pattern.pattern(), pattern.comment()));
  });
}

namespace {
// Only the text is compared. A path already listed as excluded counts as present, so adding it
// again neither duplicates it nor includes it.
bool has_text(const core::Patterns& list, const std::string& text) {
  for (const auto& p : list)
    if (p.pattern() == text) return true;
  return false;
}
}  // namespace

void PatternsView::add_file_pattern() {
  std::string window = root.call({"winfo", "toplevel", root.path()});
  std::string chosen = root.call({"tk_getOpenFile", "-multiple", "1", "-parent", window, "-initialdir",
                                  platform::get_home()});
  // With -multiple, Tk returns a Tcl list. A cancelled dialog gives an empty string, whose length
  // is 0, so the loop does not run.
  int count = std::stoi(root.call({"llength", chosen}));
  for (int i = 0; i < count; ++i) {
    // lindex removes Tcl's quoting: a path with a space, listed as {/home/a b.txt}, comes out
    // whole.
    std::string file = root.call({"lindex", chosen, i});
    update([&](core::Patterns& list) {
      if (!has_text(list, file)) list.append(core::Pattern(true, file));
    });
  }
}

void PatternsView::add_folder_pattern() {
  std::string window = root.call({"winfo", "toplevel", root.path()});
  std::string folder = root.call({"tk_chooseDirectory", "-title", _("Add Folder Pattern"), "-parent", window,
                                  "-initialdir", platform::get_home(), "-mustexist", "1"});
  // A cancelled dialog returns an empty string. Passed on, it would open the text prompt of
  // add_custom_pattern().
  if (!folder.empty()) add_custom_pattern(folder);
}

void PatternsView::add_custom_pattern(std::string text) {
  if (text.empty())
    text = ask_string(root, _("Add custom pattern"),
                      _("You may provide a custom pattern to include or exclude file.\nCustom pattern may include "
                        "wildcard `*` or `?`."));
  if (text.empty()) return;
  update([&](core::Patterns& list) {
    if (!has_text(list, text)) list.append(core::Pattern(true, text));
  });
}

void PatternsView::reset_pattern() {
  std::string answer = box("warning", "yesno", _("Confirm Restore Default"),
                           _("Are you sure you want to restore default list of selected file and folder?"),
                           _("This action will reset the selected files and folders to their default settings. Any "
                             "changes you have made will be lost. Please note that this operation cannot be undone."));
  if (answer == "yes") update([](core::Patterns& list) { list.defaults(); });
}

}  // namespace vantrel::ui
