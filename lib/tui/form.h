// Buttons in a row (a form without fields) and a one-line input field.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/tui/primitive.h"

namespace qo::tui {

// A row of buttons. Tab and Back-tab move the focus between them, Enter
// runs the focused button's action.
class Form : public Box {
 public:
  Form& AddButton(std::string label, std::function<void()> action);
  Form& SetButtonsAlign(Align a) {
    align_ = a;
    return *this;
  }
  // Button colours: background and label, and the label of the focused one
  // (drawn on the label colour).
  Form& SetButtonStyle(Color background, Color label, Color focused_label) {
    button_bg_ = background;
    button_fg_ = label;
    focused_fg_ = focused_label;
    return *this;
  }
  int GetButtonCount() const { return static_cast<int>(buttons_.size()); }
  void SetButtonLabel(int index, std::string label) { buttons_.at(index).label = std::move(label); }
  void SetButtonAction(int index, std::function<void()> action) { buttons_.at(index).action = std::move(action); }
  // The button that has (or gets, when the form is focused) the focus.
  Form& SetFocusedButton(int index) {
    focused_ = index;
    return *this;
  }
  int GetFocusedButton() const { return focused_; }
  // Called when Tab leaves the last button or Back-tab the first; without it
  // the focus wraps around.
  Form& SetWrapFunc(std::function<bool(bool forward)> fn) {
    wrap_ = std::move(fn);
    return *this;
  }

  void Draw(Screen& screen) override;
  bool InputHandler(const term::Key& key, const SetFocusFn& set_focus) override;

 private:
  struct Button {
    std::string label;
    std::function<void()> action;
  };
  std::vector<Button> buttons_;
  Align align_ = kAlignLeft;
  int focused_ = 0;
  Color button_bg_ = Color::Ansi256(4);
  Color button_fg_ = Color::Ansi256(15);
  Color focused_fg_ = Color::Ansi256(4);
  std::function<bool(bool)> wrap_;
};

// A label and an editable one-line text.
class InputField : public Box {
 public:
  InputField& SetLabel(std::string label) {
    label_ = std::move(label);
    return *this;
  }
  InputField& SetLabelColor(Color c) {
    label_color_ = c;
    return *this;
  }
  InputField& SetFieldWidth(int w) {
    field_width_ = w;
    return *this;
  }
  InputField& SetFieldColors(Color text, Color background) {
    field_fg_ = text;
    field_bg_ = background;
    return *this;
  }
  InputField& SetText(std::string text) {
    text_ = std::move(text);
    cursor_ = static_cast<int>(text_.size());
    return *this;
  }
  const std::string& GetText() const { return text_; }
  // Called with the key on Enter, Esc, Tab and Back-tab.
  InputField& SetDoneFunc(std::function<void(const term::Key&)> fn) {
    done_ = std::move(fn);
    return *this;
  }

  void Draw(Screen& screen) override;
  // Printable runes insert at the cursor; Backspace, Delete, Left, Right,
  // Home, End, Ctrl-U (clear) edit.
  bool InputHandler(const term::Key& key, const SetFocusFn& set_focus) override;

 private:
  std::string label_;
  Color label_color_;
  int field_width_ = 0;
  Color field_fg_ = Color::Ansi256(0);
  Color field_bg_ = Color::Ansi256(7);
  std::string text_;
  int cursor_ = 0;  // byte offset
  std::function<void(const term::Key&)> done_;
};

}  // namespace qo::tui
