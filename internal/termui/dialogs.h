// Dialogs shown over the current screen: a yes/no question and a one-line
// input, and the modal display that puts either over the screen.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/tui/app.h"
#include "lib/tui/form.h"
#include "lib/tui/layout.h"
#include "lib/tui/text_view.h"

namespace qo::termui {

// Dialog colours.
inline const tui::Color kDialogBackground = tui::ParseColor("#62008C");
// The terminal's default colour.
inline const tui::Color kDialogTitleColor{};

// The application's current root.
tui::PrimitivePtr GetRoot(const tui::Application& app);

// A dialog over a background: drawing draws the background and then the
// dialog; Esc makes the background the root again, and every key (Esc
// included) then goes to the dialog.
class Modal : public tui::Primitive {
 public:
  Modal(tui::PrimitivePtr dialog, tui::Application* app, tui::PrimitivePtr background)
      : dialog_(std::move(dialog)), app_(app), background_(std::move(background)) {}

  // Makes the background the root again when the root is this modal.
  void Hide();
  const tui::PrimitivePtr& dialog() const { return dialog_; }
  const tui::PrimitivePtr& background() const { return background_; }

  void SetRect(int x, int y, int w, int h) override;
  tui::Rect GetRect() const override { return dialog_->GetRect(); }
  void Draw(tui::Screen& screen) override;
  bool InputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) override;
  void Focus(const tui::SetFocusFn& set_focus) override { dialog_->Focus(set_focus); }
  void Blur() override { dialog_->Blur(); }
  bool HasFocus() const override { return dialog_->HasFocus(); }

 private:
  tui::PrimitivePtr dialog_;
  tui::Application* app_;
  tui::PrimitivePtr background_;
};

// Makes a Modal of `dialog` over the current root, makes it the root and
// returns it.
std::shared_ptr<Modal> ShowModal(tui::Application& app, tui::PrimitivePtr dialog);

// A yes/no question with the buttons "Cancel" and "  OK  ".
class ConfirmDialog : public tui::Box {
 public:
  ConfirmDialog();

  // Focus on "  OK  "; displayed.
  ConfirmDialog& Display();
  bool IsDisplay() const { return display_; }
  // Text and message cleared; not displayed.
  ConfirmDialog& Hide();
  ConfirmDialog& SetTitle(const std::string& title);
  ConfirmDialog& SetText(const std::string& message);
  ConfirmDialog& SetCancelFunc(std::function<void()> fn);
  ConfirmDialog& SetSelectedFunc(std::function<void()> fn);

  void SetRect(int x, int y, int w, int h) override;
  void Draw(tui::Screen& screen) override;
  bool InputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) override;
  void Focus(const tui::SetFocusFn& set_focus) override { set_focus(form_); }
  bool HasFocus() const override { return form_->HasFocus(); }

 private:
  std::shared_ptr<tui::Flex> layout_;
  std::shared_ptr<tui::TextView> text_view_;
  std::shared_ptr<tui::Form> form_;
  std::string message_;
  bool display_ = false;
  std::function<void()> cancel_ = [] {};
  std::function<void()> select_ = [] {};
};

// A one-line input with an optional description and the buttons "Cancel"
// and "Enter". Tab cycles input field, "Cancel", "Enter".
class SimpleInputDialog : public tui::Box {
 public:
  explicit SimpleInputDialog(const std::string& text);

  // Focus in the input field; displayed.
  SimpleInputDialog& Display();
  bool IsDisplay() const { return display_; }
  SimpleInputDialog& Hide();
  SimpleInputDialog& SetDescription(const std::string& text);
  SimpleInputDialog& SetSelectButtonLabel(const std::string& label);
  SimpleInputDialog& SetTitle(const std::string& title);
  std::string GetInputText() const { return input_->GetText(); }
  SimpleInputDialog& SetInputText(const std::string& text) {
    input_->SetText(text);
    return *this;
  }
  // The field's label becomes "TEXT: ", its width 55 minus the text's bytes.
  SimpleInputDialog& SetLabel(const std::string& text);
  SimpleInputDialog& SetSelectedFunc(std::function<void(const std::string&)> fn);
  SimpleInputDialog& SetCancelFunc(std::function<void()> fn);
  int Height() const { return height_; }

  void SetRect(int x, int y, int w, int h) override;
  void Draw(tui::Screen& screen) override;
  bool InputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) override;
  void Focus(const tui::SetFocusFn& set_focus) override;
  bool HasFocus() const override;

 private:
  void SetLayout(bool with_description);

  int height_ = 7;
  std::shared_ptr<tui::Flex> layout_;
  std::shared_ptr<tui::TextView> text_view_;
  std::shared_ptr<tui::InputField> input_;
  std::shared_ptr<tui::Form> form_;
  int focus_element_ = 0;
  bool display_ = false;
  tui::SetFocusFn set_focus_;
  std::function<void()> cancel_ = [] {};
  std::function<void(const std::string&)> select_ = [](const std::string&) {};
};

}  // namespace qo::termui
