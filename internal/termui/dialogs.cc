/*
 * Shows confirmation and text input dialogs on top of whatever the application displays. ShowModal
 * makes a Modal the new root and keeps the old root as its background, which is drawn first and
 * put back on Escape or Hide. Each dialog works out its own place inside the area it is given and
 * draws only between Display and Hide. Keys reach its form or input field, and the outcome goes to
 * the cancel and select callbacks, which must be set before keys arrive, because calling an empty
 * std::function throws.
 */
#include "internal/termui/dialogs.h"

#include <algorithm>
#include <cctype>

#include "internal/termui/frame.h"

namespace qo::termui {
namespace {

const tui::Color kButtonColor = tui::Color::Ansi256(241);
const tui::Color kFieldBackground = tui::ParseColor("#D3D3D3");
const tui::Color kBlack = tui::ParseColor("black");

// Works byte by byte; the cast to unsigned char is needed because toupper is undefined for
// negative values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::shared_ptr<tui::Box> Spacer() {
  auto b = std::make_shared<tui::Box>();
  b->SetBackgroundColor(kDialogBackground);
  return b;
}

// The buttons start without actions. The constructors attach them by index, 0 for Cancel and 1 for
// the second button, so the order here matters.
std::shared_ptr<tui::Form> MakeForm(const std::string& second) {
  auto form = std::make_shared<tui::Form>();
  form->AddButton("Cancel", nullptr).AddButton(second, nullptr);
  form->SetButtonsAlign(tui::kAlignRight).SetButtonStyle(kButtonColor, kWhite, kButtonColor);
  form->SetBackgroundColor(kDialogBackground);
  return form;
}

std::shared_ptr<tui::Flex> MakeLayout() {
  auto layout = std::make_shared<tui::Flex>();
  layout->SetDirection(tui::Flex::kRow);
  layout->SetBorder(true).SetBorderColor(kWhite).SetBackgroundColor(kDialogBackground);
  return layout;
}

// Puts a one-column margin on both sides of the widget, which takes the remaining width.
std::shared_ptr<tui::Flex> Row(tui::PrimitivePtr middle) {
  auto row = std::make_shared<tui::Flex>();
  row->SetDirection(tui::Flex::kColumn).SetBackgroundColor(kDialogBackground);
  row->AddItem(Spacer(), 1, 0).AddItem(std::move(middle), 0, 1).AddItem(Spacer(), 1, 0);
  return row;
}

}  // namespace

tui::PrimitivePtr GetRoot(const tui::Application& app) { return app.GetRoot(); }

void Modal::Hide() {
  // Acts only while this modal is still the root, so a view that has replaced it in the meantime
  // is not thrown away.
  if (app_->GetRoot().get() == this) app_->SetRoot(background_, true);
}

// Background and dialog both get the full area; the dialogs shrink and centre themselves in their
// own SetRect.
void Modal::SetRect(int x, int y, int w, int h) {
  Primitive::SetRect(x, y, w, h);
  if (background_) background_->SetRect(x, y, w, h);
  dialog_->SetRect(x, y, w, h);
}

void Modal::Draw(tui::Screen& screen) {
  if (background_) background_->Draw(screen);
  dialog_->Draw(screen);
}

bool Modal::InputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) {
  // The key is still passed on after the background is back, so the dialog's cancel callback runs
  // as well.
  if (key.type == term::KeyType::kEscape) app_->SetRoot(background_, true);
  return dialog_->InputHandler(key, set_focus);
}

std::shared_ptr<Modal> ShowModal(tui::Application& app, tui::PrimitivePtr dialog) {
  // The current root is read before SetRoot replaces it. A modal opened over another one therefore
  // has the first as its background and returns to it.
  auto modal = std::make_shared<Modal>(std::move(dialog), &app, app.GetRoot());
  app.SetRoot(modal, true);
  return modal;
}

ConfirmDialog::ConfirmDialog() {
  SetBackgroundColor(kDialogBackground);
  layout_ = MakeLayout();
  layout_->SetTitleColor(kDialogTitleColor);
  text_view_ = std::make_shared<tui::TextView>();
  text_view_->SetDynamicColors(true).SetTextColor(kDialogTitleColor).SetBackgroundColor(kDialogBackground);
  form_ = MakeForm("  OK  ");
  // The lambdas read the callbacks when a button is pressed, so the setters may be called after
  // construction.
  form_->SetButtonAction(0, [this] { cancel_(); });
  form_->SetButtonAction(1, [this] { select_(); });
}

ConfirmDialog& ConfirmDialog::Display() {
  form_->SetFocusedButton(1);
  display_ = true;
  return *this;
}

ConfirmDialog& ConfirmDialog::Hide() {
  text_view_->SetText("");
  // Cleared along with the view because SetRect measures message_.
  message_.clear();
  display_ = false;
  return *this;
}

ConfirmDialog& ConfirmDialog::SetTitle(const std::string& title) {
  layout_->SetTitle(Upper(title));
  layout_->SetTitleColor(kDialogTitleColor);
  return *this;
}

ConfirmDialog& ConfirmDialog::SetText(const std::string& message) {
  // Kept without the leading newline shown in the view; SetRect counts its lines and adds the
  // extra room itself.
  message_ = message;
  text_view_->SetText("\n" + message);
  text_view_->ScrollToBeginning();
  SetRect(rect_.x, rect_.y, rect_.width, rect_.height);
  return *this;
}

ConfirmDialog& ConfirmDialog::SetCancelFunc(std::function<void()> fn) {
  cancel_ = std::move(fn);
  return *this;
}

ConfirmDialog& ConfirmDialog::SetSelectedFunc(std::function<void()> fn) {
  select_ = std::move(fn);
  return *this;
}

// Sizes the box to the message inside a margin of 3 cells. For an 80 by 24 area at 0,0 and the
// text "Delete?\nSure?", W is 74, H is 18, n is 2 and m is 7. The height becomes 9 (two border
// rows, 4 for text, 3 for buttons) at row 7, and the width 42 at column 19.
void ConfirmDialog::SetRect(int x, int y, int w, int h) {
  int rx = x + 3, ry = y + 3, W = w - 6, H = h - 6;
  int n = static_cast<int>(std::count(message_.begin(), message_.end(), '\n')) + 1;
  int m = 0;
  size_t start = 0;
  while (true) {
    size_t nl = message_.find('\n', start);
    m = std::max(m, static_cast<int>((nl == std::string::npos ? message_.size() : nl) - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  int height, text_height;
  if (n + 5 < H) {
    height = n + 7;
    text_height = n + 2;
  } else {
    // Too many lines: the box takes all of H, and the text gets what the border and the buttons
    // leave, H - 5.
    height = H;
    text_height = H - 5;
  }
  if (height < H) ry += (H - height) / 2;
  int width = W;
  if (W > 40) {
    if (m < 40) {
      width = 42;
    } else if (m < W) {
      width = m + 2;
    }
  }
  if (width < W) rx += (W - width) / 2;
  // Item heights are fixed when items are added, so the layout is rebuilt for each new size;
  // without Clear the items would pile up.
  layout_->Clear();
  layout_->AddItem(Row(text_view_), text_height, 0).AddItem(form_, 3, 0);
  tui::Box::SetRect(rx, ry, width, height);
}

void ConfirmDialog::Draw(tui::Screen& screen) {
  if (!display_) return;
  DrawBox(screen);
  tui::Rect in = GetInnerRect();
  // SetRect places only the outer box, so the layout gets the area inside the border here.
  layout_->SetRect(in.x, in.y, in.width, in.height);
  layout_->Draw(screen);
}

bool ConfirmDialog::InputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) {
  if (key.type == term::KeyType::kEscape) {
    cancel_();
    return true;
  }
  return form_->InputHandler(key, set_focus);
}

SimpleInputDialog::SimpleInputDialog(const std::string& text) {
  SetBackgroundColor(kDialogBackground);
  layout_ = MakeLayout();
  text_view_ = std::make_shared<tui::TextView>();
  text_view_->SetDynamicColors(true).SetTextColor(kWhite).SetBackgroundColor(kDialogBackground);
  input_ = std::make_shared<tui::InputField>();
  input_->SetText(text);
  input_->SetFieldColors(kBlack, kFieldBackground).SetLabelColor(kDialogTitleColor);
  input_->SetBackgroundColor(kDialogBackground);
  // Tab leaves the field for the Cancel button. set_focus_ is empty until Focus or InputHandler
  // has stored one, hence the check.
  input_->SetDoneFunc([this](const term::Key& key) {
    if (key.type != term::KeyType::kTab) return;
    focus_element_ = 2;
    form_->SetFocusedButton(0);
    if (set_focus_) set_focus_(form_);
  });
  form_ = MakeForm("Enter");
  form_->SetButtonAction(0, [this] { cancel_(); });
  form_->SetButtonAction(1, [this] { select_(input_->GetText()); });
  // Moving forward past the last button returns to the field, closing the Tab circle; moving
  // backward is left to the form.
  form_->SetWrapFunc([this](bool forward) {
    if (!forward) return false;
    focus_element_ = 1;
    if (set_focus_) set_focus_(input_);
    return true;
  });
  SetLayout(false);
}

void SimpleInputDialog::SetLayout(bool with_description) {
  layout_->Clear();
  layout_->AddItem(Row(text_view_), with_description ? 4 : 1, 0);
  layout_->AddItem(Row(input_), 1, 0);
  layout_->AddItem(form_, 3, 0);
  // The heights are the sums of the rows plus two for the border: 4 + 1 + 3 + 2 = 10 and 1 + 1 + 3
  // + 2 = 7.
  height_ = with_description ? 10 : 7;
}

SimpleInputDialog& SimpleInputDialog::Display() {
  focus_element_ = 1;
  display_ = true;
  return *this;
}

SimpleInputDialog& SimpleInputDialog::Hide() {
  focus_element_ = 0;
  // Also drops the text given to the constructor, so a dialog shown again starts with an empty
  // field.
  input_->SetText("");
  display_ = false;
  return *this;
}

SimpleInputDialog& SimpleInputDialog::SetDescription(const std::string& text) {
  text_view_->SetText("\n" + text);
  // An empty description selects the compact layout. The new height takes effect at the next
  // SetRect.
  SetLayout(!text.empty());
  return *this;
}

SimpleInputDialog& SimpleInputDialog::SetSelectButtonLabel(const std::string& label) {
  // Besides keeping the old label, this guards the access to the first character below.
  if (label.empty()) return *this;
  std::string l = label;
  l[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
  form_->SetButtonLabel(form_->GetButtonCount() - 1, l);
  return *this;
}

SimpleInputDialog& SimpleInputDialog::SetTitle(const std::string& title) {
  layout_->SetTitle(Upper(title));
  layout_->SetTitleColor(kWhite);
  return *this;
}

SimpleInputDialog& SimpleInputDialog::SetLabel(const std::string& text) {
  input_->SetLabel(text + ": ");
  // Label and field together stay 57 wide: "Name" makes a label of 6 and leaves 51 for the field.
  input_->SetFieldWidth(55 - static_cast<int>(text.size()));
  return *this;
}

SimpleInputDialog& SimpleInputDialog::SetSelectedFunc(std::function<void(const std::string&)> fn) {
  select_ = std::move(fn);
  return *this;
}

SimpleInputDialog& SimpleInputDialog::SetCancelFunc(std::function<void()> fn) {
  cancel_ = std::move(fn);
  return *this;
}

// At least 60 columns give a centred box of 60: a width of 100 starts it 20 columns in. A height
// of 24 puts the 7-row form 8 rows down. In a smaller area the box gives up one column or row
// instead.
void SimpleInputDialog::SetRect(int x, int y, int w, int h) {
  int dx, dw, dy, dh;
  if (w >= 60) {
    dw = 60;
    dx = x + (w - 60) / 2;
  } else {
    dw = w - 1;
    dx = x;
  }
  if (height_ < h) {
    dh = height_;
    dy = y + (h - height_) / 2;
  } else {
    dh = h - 1;
    dy = y + 1;
  }
  tui::Box::SetRect(dx, dy, dw, dh);
}

void SimpleInputDialog::Draw(tui::Screen& screen) {
  if (!display_) return;
  DrawBox(screen);
  tui::Rect in = GetInnerRect();
  layout_->SetRect(in.x, in.y, in.width, in.height);
  layout_->Draw(screen);
}

void SimpleInputDialog::Focus(const tui::SetFocusFn& set_focus) {
  // Stored because the field's done function and the form's wrap function are not handed a focus
  // setter.
  set_focus_ = set_focus;
  if (focus_element_ == 1) {
    set_focus(input_);
  } else if (focus_element_ == 2) {
    set_focus(form_);
  } else {
    Box::Focus(set_focus);
  }
}

// Counts focus on the field or the form as the dialog's own.
bool SimpleInputDialog::HasFocus() const { return has_focus_ || input_->HasFocus() || form_->HasFocus(); }

bool SimpleInputDialog::InputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) {
  set_focus_ = set_focus;
  if (key.type == term::KeyType::kEscape) {
    cancel_();
    return true;
  }
  // Enter submits from the field, but with the form in focus it goes to the form, so that Enter on
  // Cancel does not submit.
  if (key.type == term::KeyType::kEnter && !form_->HasFocus()) {
    select_(input_->GetText());
    return true;
  }
  if (input_->HasFocus()) return input_->InputHandler(key, set_focus);
  return form_->InputHandler(key, set_focus);
}

}  // namespace qo::termui
