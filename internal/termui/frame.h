// The frame of a full-screen program: a grid of widgets with titles drawn
// into its border lines, a bar of ten function keys on the last screen line
// (replaced by the current error while there is one), Esc followed by a
// digit as a function key, and a quit question.
//
// Keys: every key is first offered to the program's delegate; Esc arms the
// function-key prefix for exactly one following key ("1".."9" become F1..F9,
// "0" F10); F10 stops the application; other keys go to the focused widget.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/tui/app.h"
#include "lib/tui/layout.h"

namespace qo::termui {

// Frame colours.
inline const tui::Color kTitleColor = tui::ParseColor("#AF7EFD");
inline const tui::Color kCommandBarBackground = tui::ParseColor("#62008C");
inline const tui::Color kErrorBackground = tui::ParseColor("#8B0000");
inline const tui::Color kWhite = tui::Color::Ansi256(15);

// A title on the border line above (titles) or below (sub-titles) the grid
// cell at `row`, `col`: a tagged text, or a drawing function given the
// screen, the cell's column, the border row and the cell's width.
struct GridTitle {
  int col = 0;
  int row = 0;
  std::string text;
  std::function<void(tui::Screen&, int x, int y, int width)> fn;
  tui::Color color;
  tui::Align align = tui::kAlignLeft;
};

class TopLevel : public tui::Primitive {
 public:
  // Given a key and the set-focus function; true when it used the key.
  using Delegate = std::function<bool(const term::Key&, const tui::SetFocusFn&)>;

  // A frame around `grid`: its own title " [::b]TITLE " centred on the
  // screen's top border, nine empty command labels and "Quit" for F10.
  TopLevel(std::string title, std::shared_ptr<tui::Grid> grid, tui::Application* app);

  // The frame's own title followed by `titles`.
  void SetTitles(std::vector<GridTitle> titles);
  void SetSubTitles(std::vector<GridTitle> titles) { sub_titles_ = std::move(titles); }
  void SetCommands(std::array<std::string, 10> commands) { commands_ = std::move(commands); }
  void SetError(std::function<std::optional<Error>()> fn) { error_ = std::move(fn); }
  void SetDelegateInputHandler(Delegate d) { delegate_ = std::move(d); }
  const std::shared_ptr<tui::Grid>& grid() const { return grid_; }
  const std::vector<GridTitle>& Titles() const { return titles_; }

  // Asks "Do you want to quit?"; OK stops the application, Cancel returns
  // to the screen shown before.
  void InteractiveQuit();

  void SetRect(int x, int y, int w, int h) override;
  tui::Rect GetRect() const override { return grid_->GetRect(); }
  void Draw(tui::Screen& screen) override;
  bool InputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) override;
  void Focus(const tui::SetFocusFn& set_focus) override { grid_->Focus(set_focus); }
  void Blur() override { grid_->Blur(); }
  bool HasFocus() const override { return grid_->HasFocus(); }

 private:
  void DrawTitles(tui::Screen& screen, const std::vector<GridTitle>& titles, bool below);

  std::shared_ptr<tui::Grid> grid_;
  tui::Application* app_;
  std::vector<GridTitle> titles_;
  std::vector<GridTitle> sub_titles_;
  std::array<std::string, 10> commands_;
  std::function<std::optional<Error>()> error_;
  Delegate delegate_;
  bool esc_pending_ = false;
};

}  // namespace qo::termui
