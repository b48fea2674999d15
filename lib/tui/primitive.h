// The base of every widget, and the box: a rectangle with a background, an
// optional border and a title.
//
// Widgets are shared (`std::shared_ptr`) between the layouts that hold them
// and the application that focuses them. All widget calls happen on the
// application's UI task (see app.h); widgets hold no locks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/term/keys.h"
#include "lib/tui/screen.h"

namespace qo::tui {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

class Primitive;
using PrimitivePtr = std::shared_ptr<Primitive>;
// Moves the application's focus to a widget.
using SetFocusFn = std::function<void(PrimitivePtr)>;

class Primitive : public std::enable_shared_from_this<Primitive> {
 public:
  virtual ~Primitive() = default;

  virtual void Draw(Screen& screen) = 0;
  virtual void SetRect(int x, int y, int width, int height) { rect_ = {x, y, width, height}; }
  virtual Rect GetRect() const { return rect_; }

  // Handles a key sent to this widget (containers pass it on to the child
  // that has the focus). Returns true when the key was used.
  virtual bool InputHandler(const term::Key& key, const SetFocusFn& set_focus) {
    (void)key;
    (void)set_focus;
    return false;
  }

  // Called when the widget is given the focus; containers hand it on to a
  // child through `set_focus`.
  virtual void Focus(const SetFocusFn& set_focus) {
    (void)set_focus;
    has_focus_ = true;
  }
  virtual void Blur() { has_focus_ = false; }
  // True when this widget or one inside it has the focus.
  virtual bool HasFocus() const { return has_focus_; }

 protected:
  Rect rect_;
  bool has_focus_ = false;
};

// A rectangle with a background, an optional single-line border and a title
// drawn into the top border.
class Box : public Primitive {
 public:
  void Draw(Screen& screen) override { DrawBox(screen); }

  Box& SetBorder(bool on) {
    border_ = on;
    return *this;
  }
  Box& SetBorderColor(Color c) {
    border_style_.fg = c;
    return *this;
  }
  Box& SetBackgroundColor(Color c) {
    background_ = c;
    return *this;
  }
  Box& SetTitle(std::string title) {
    title_ = std::move(title);
    return *this;
  }
  Box& SetTitleColor(Color c) {
    title_color_ = c;
    return *this;
  }
  Box& SetTitleAlign(Align a) {
    title_align_ = a;
    return *this;
  }
  const std::string& GetTitle() const { return title_; }
  Color GetBackgroundColor() const { return background_; }
  // The area inside the border (the whole rectangle without one).
  Rect GetInnerRect() const;

 protected:
  // Fills the background and draws border and title.
  void DrawBox(Screen& screen);

  bool border_ = false;
  Style border_style_;
  Color background_;
  std::string title_;
  Color title_color_;
  Align title_align_ = kAlignCenter;
};

}  // namespace qo::tui
