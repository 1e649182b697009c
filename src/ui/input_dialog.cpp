// A small modal box asking for one line of text.
#include "client/platform/i18n.h"
#include "ui/view_util.h"
#include "ui/windows.h"

namespace vantrel::ui {

namespace {

// The fields live in the context, not in the widgets, so ask_string can still read them once the
// window is destroyed. "accepted" starts false and only the accept function sets it, so closing
// the window in another way counts as a cancel.
class InputDialog : public morvish::Component {
 public:
  InputDialog(std::string title, std::string prompt) : title_(std::move(title)) {
    data = morvish::Context::make({{"prompt", std::move(prompt)}, {"answer", ""}, {"accepted", false}});
    expose("accept", [this](const std::vector<morvish::Value>&) {
      data->set("accepted", true);
      root.destroy();
      return morvish::Value();
    });
    expose("cancel", [this](const std::vector<morvish::Value>&) {
      root.destroy();
      return morvish::Value();
    });
  }
  std::string template_text() const override {
    // The title is a literal attribute: the text is put in as markup, escaped.
    std::string title;
    // For example, A & "B" becomes A &amp; &quot;B&quot;. The prompt needs no such step because it
    // reaches its label through a binding.
    for (char c : title_) title += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : std::string(1, c);
    return "<toplevel title=\"" + title + "\" resizable=\"1 0\">"
           "<Frame padding=\"16\" pack-fill=\"both\" pack-expand=\"1\">"
           "<Label text=\"{{prompt}}\" justify=\"left\" pack-anchor=\"w\" pack-pady=\"0 8\"/>"
           "<Entry id=\"entry\" width=\"48\" textvariable=\"{{answer}}\" pack-fill=\"x\" pack-pady=\"0 16\"/>"
           "<Frame pack-fill=\"x\">"
           "<Button text=\"OK\" style=\"Accent.TButton\" command=\"accept\" pack-side=\"right\"/>"
           "<Button text=\"Cancel\" command=\"cancel\" pack-side=\"right\" pack-padx=\"0 8\"/>"
           "</Frame></Frame></toplevel>";
  }

 private:
  std::string title_;
};

}  // namespace

// Waits in run_modal until the dialog is gone, then reads the answer. An empty result means either
// a cancel or an accepted empty line; callers cannot tell the two apart.
std::string ask_string(const morvish::Widget& master, const std::string& title, const std::string& prompt) {
  auto dialog = morvish::create_component<InputDialog>(&master, title, prompt);
  morvish::Widget root = dialog->root;
  // The keys call the same functions as the buttons, so both ways of closing leave the same state.
  auto accept = dialog->functions().at("accept"), cancel = dialog->functions().at("cancel");
  root.bind("<Return>", [accept](const morvish::Event&) { accept({}); });
  root.bind("<Escape>", [cancel](const morvish::Event&) { cancel({}); });
  root.call({"focus", dialog->widget("entry").path()});
  run_modal(root, master);
  // The local shared pointer keeps the component, and with it the context, alive past its window.
  morvish::Value accepted = dialog->data->get("accepted"), answer = dialog->data->get("answer");
  return morvish::truthy(accepted) && answer.as_text() ? *answer.as_text() : std::string();
}

}  // namespace vantrel::ui
