/*
 * Draws a grid of widgets with titles on its border lines and a command bar or error on the bottom
 * line, and routes keys. Drawing goes from back to front: titles overwrite grid borders, and the
 * bottom line covers both. A key passes the Esc-digit translation, the delegate and the F10 check
 * before the focused widget sees it. The quit question replaces the application root and keeps the
 * old one for Cancel.
 */
#include "internal/termui/frame.h"

#include <fmt/format.h>

#include <map>

#include "internal/termui/dialogs.h"

namespace qo::termui {

TopLevel::TopLevel(std::string title, std::shared_ptr<tui::Grid> grid, tui::Application* app)
    : grid_(std::move(grid)), app_(app) {
  titles_.push_back(GridTitle{0, 0, fmt::format(" [::b]{} ", title), nullptr, kTitleColor, tui::kAlignCenter});
  commands_[9] = "Quit";
}

void TopLevel::SetTitles(std::vector<GridTitle> titles) {
  // Element 0 is the frame's own title from the constructor; keeping it alone makes a second call
  // replace the earlier titles instead of adding to them.
  titles_.resize(1);
  for (auto& t : titles) titles_.push_back(std::move(t));
}

void TopLevel::SetRect(int x, int y, int w, int h) {
  Primitive::SetRect(x, y, w, h);
  grid_->SetRect(x, y, w, h);
}

void TopLevel::DrawTitles(tui::Screen& screen, const std::vector<GridTitle>& titles, bool below) {
  // The item that a cell shows: for a cell holding several, the last added.
  std::map<std::pair<int, int>, const tui::Grid::Item*> cells;
  for (const auto& item : grid_->Items()) {
    if (item.visible) cells[{item.row, item.col}] = &item;
  }
  for (const GridTitle& t : titles) {
    auto it = cells.find({t.row, t.col});
    if (it == cells.end()) continue;
    const tui::Rect& r = it->second->rect;
    // The border row lies just outside the cell: a cell at y 1 with height 3 gets titles on row 0
    // and sub-titles on row 4.
    int y = below ? r.y + r.height : r.y - 1;
    if (!t.text.empty()) tui::Print(screen, t.text, r.x, y, r.width, t.align, tui::Style().Foreground(t.color));
    if (t.fn) t.fn(screen, r.x, y, r.width);
  }
}

void TopLevel::Draw(tui::Screen& screen) {
  grid_->Draw(screen);
  DrawTitles(screen, titles_, false);
  DrawTitles(screen, sub_titles_, true);
  int w = screen.width();
  int y = screen.height() - 1;
  if (std::optional<Error> err = error_ ? error_() : std::nullopt) {
    tui::Style st = tui::Style().Foreground(kWhite).Background(kErrorBackground);
    screen.Fill(0, y, w, 1, U' ', st);
    tui::Print(screen, tui::Escape(err->Message()), 0, y, w, tui::kAlignCenter, st);
    return;
  }
  tui::Style st = tui::Style().Foreground(kWhite).Background(kCommandBarBackground);
  screen.Fill(0, y, w, 1, U' ', st);
  // At width 120 a slot is 12 columns, so F10 starts at 108; at width 125 the last 5 columns stay
  // blank.
  int slot = w / 10;
  for (int i = 0; i < 10; ++i) {
    tui::Print(screen, fmt::format("[lightgray::]F{}[-] {}", i + 1, commands_[i]), i * slot, y, slot, tui::kAlignLeft,
               st);
  }
}

bool TopLevel::InputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) {
  term::Key k = key;
  if (esc_pending_ && k.type == term::KeyType::kRune && !k.alt && k.rune >= U'0' && k.rune <= U'9') {
    static constexpr term::KeyType kF[] = {term::KeyType::kF10, term::KeyType::kF1, term::KeyType::kF2,
                                           term::KeyType::kF3,  term::KeyType::kF4, term::KeyType::kF5,
                                           term::KeyType::kF6,  term::KeyType::kF7, term::KeyType::kF8,
                                           term::KeyType::kF9};
    k = term::Key{kF[k.rune - U'0'], 0, false};
  }
  // Disarming before the delegate runs limits the prefix to one key; an Esc that the delegate uses
  // never arms it.
  esc_pending_ = false;
  if (delegate_ && delegate_(k, set_focus)) return true;
  if (k.type == term::KeyType::kEscape) esc_pending_ = true;
  if (k.type == term::KeyType::kF10) {
    app_->Stop();
    return true;
  }
  tui::PrimitivePtr focused = app_->GetFocus();
  // Forwarding to the frame itself would re-enter this method without end.
  if (focused && focused.get() != this) return focused->InputHandler(k, set_focus);
  return false;
}

void TopLevel::InteractiveQuit() {
  // Taken before ShowModal changes the root, so that Cancel can restore it.
  tui::PrimitivePtr root = GetRoot(*app_);
  auto dialog = std::make_shared<ConfirmDialog>();
  tui::Application* app = app_;
  dialog->SetTitle("Quit").SetText("Do you want to quit?");
  dialog->SetSelectedFunc([app] { app->Stop(); });
  dialog->SetCancelFunc([app, root] { app->SetRoot(root, true); });
  dialog->Display();
  ShowModal(*app_, dialog);
}

}  // namespace qo::termui
