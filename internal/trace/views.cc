/*
 * Draws the parts of the trace screen from one shared tree of objects. The Tree widget owns
 * selection and scrolling, and after each key it pushes its offset and current line to the
 * registered scrollers, so the time line and the status column stay level with it. The table
 * contents read objects through the Scrolling interface each time a cell is asked for, so they
 * hold no copy of the data. The cells functions turn conditions into coloured text for both
 * tables. The rest formats ages and renders a resource as coloured YAML.
 */
#include "internal/trace/views.h"

#include <fmt/format.h>

#include <cmath>

#include "lib/yaml/writer.h"

namespace qo::trace::views {
namespace {

using std::chrono::nanoseconds;

tui::Style Fg(std::string_view c) { return tui::Style().Foreground(tui::ParseColor(c)); }
tui::Style Bg(std::string_view c) { return tui::Style().Background(tui::ParseColor(c)); }

const tui::Color kGridGrey = tui::Color::Ansi256(8);
const tui::Color kGridWhite = tui::Color::Ansi256(15);

int64_t Nanos(Time t) { return t.time_since_epoch().count(); }

// Floor division for the grid phase (times before the epoch never occur,
// but the arithmetic stays exact either way).
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// sRGB <-> CIE L*u*v* (D65), for the progress bar's gradient.
struct Luv {
  // Lightness runs from 0 for black to 100 for white; u and v are offsets from the white point,
  // both 0 for a neutral grey.
  double l, u, v;
};

// Takes a channel scaled to 0..1. The matrices below need linear light, so the sRGB curve is
// undone first and applied again by FromLinear at the end.
double ToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double FromLinear(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

constexpr double kWhiteX = 0.95047, kWhiteY = 1.0, kWhiteZ = 1.08883;
// The bounds where the cube-root and linear branches of lightness meet: at y = 216/24389 both give
// 8.
constexpr double kEpsilon = 216.0 / 24389.0, kKappa = 24389.0 / 27.0;

Luv ToLuv(const tui::Color& c) {
  double r = ToLinear(c.r() / 255.0), g = ToLinear(c.g() / 255.0), b = ToLinear(c.b() / 255.0);
  double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  double yr = y / kWhiteY;
  double l = yr > kEpsilon ? 116 * std::cbrt(yr) - 16 : kKappa * yr;
  double d = x + 15 * y + 3 * z;
  double dn = kWhiteX + 15 * kWhiteY + 3 * kWhiteZ;
  // Black makes the divisor 0, so the ratios are set to 0 instead of dividing.
  double up = d == 0 ? 0 : 4 * x / d, vp = d == 0 ? 0 : 9 * y / d;
  double upn = 4 * kWhiteX / dn, vpn = 9 * kWhiteY / dn;
  return {l, 13 * l * (up - upn), 13 * l * (vp - vpn)};
}

tui::Color FromLuv(const Luv& c) {
  double dn = kWhiteX + 15 * kWhiteY + 3 * kWhiteZ;
  double upn = 4 * kWhiteX / dn, vpn = 9 * kWhiteY / dn;
  // The branch limit is kKappa * kEpsilon = 8, the lightness at which ToLuv changes formula.
  double y = c.l > kKappa * kEpsilon ? std::pow((c.l + 16) / 116, 3) : c.l / kKappa;
  double x = 0, z = 0;
  // Lightness 0 is black whatever u and v are; skipping it avoids dividing by 13 * l.
  if (c.l != 0) {
    double up = c.u / (13 * c.l) + upn, vp = c.v / (13 * c.l) + vpn;
    x = y * 9 * up / (4 * vp);
    z = y * (12 - 3 * up - 20 * vp) / (4 * vp);
  }
  double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  double b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  // Mixed colours can land slightly outside what sRGB can show, so each channel is clamped to 0..1
  // before it is scaled to a byte.
  auto q = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(FromLinear(v), 0.0, 1.0) * 255)); };
  return tui::Color::Rgb(q(r), q(g), q(b));
}

std::string Hex(const tui::Color& c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r(), c.g(), c.b()); }

// The gradient's colour tags at positions 0/11 .. 11/11, made once.
const std::vector<std::string>& GradientTags() {
  // The language runs this initializer once, at the first call, even with several threads.
  static const std::vector<std::string> tags = [] {
    std::vector<std::string> out;
    Luv a = ToLuv(kGradientStart), b = ToLuv(kGradientEnd);
    // 23 tags in steps of 1/22: an even index 2i is position i/11, and index 11 is the exact
    // middle. Mixing happens in Luv, so the colours change evenly to the eye.
    for (int i = 0; i <= 22; ++i) {
      double t = i / 22.0;
      out.push_back("[" + Hex(FromLuv({a.l + (b.l - a.l) * t, a.u + (b.u - a.u) * t, a.v + (b.v - a.v) * t})) + "]");
    }
    return out;
  }();
  return tags;
}

// Fills the status table with one row per visible tree line: progress, synced, ready and a
// message.
class StatusContent : public tui::TableContent {
 public:
  explicit StatusContent(Scrolling& s) : scrolling_(s) {}
  int GetRowCount() override { return scrolling_.GetRowCount(); }
  int GetColumnCount() override { return 4; }
  tui::TableCell GetCell(int row, int column) override {
    tui::TableCell cell;
    ObjectPtr o = scrolling_.ObjectAt(row - scrolling_.GetScrollOffset());
    if (!o || column > 3) return cell;
    switch (column) {
      case 0: cell.text = cells::Progress(*o); break;
      case 1: cell.text = cells::Status(cells::FirstSet(*o, cells::kSyncedTypes), 7); break;
      case 2: cell.text = cells::Status(cells::FirstSet(*o, cells::kReadyTypes), 7); break;
      case 3: {
        std::string text;
        // Only a False condition explains itself here. Synced comes before Ready, and a False
        // Synced without message or reason lets Ready supply the text.
        for (std::string_view type : {"Synced", "Ready"}) {
          crossplane::Condition c = o->GetCondition(type);
          if (c.status != crossplane::kConditionFalse) continue;
          text = c.message.empty() ? c.reason : c.message;
          if (!text.empty()) break;
        }
        // Messages come from the cluster; escaping keeps square brackets in them from being read
        // as colour tags.
        cell.text = tui::Escape(text);
        break;
      }
    }
    return cell;
  }

 private:
  Scrolling& scrolling_;
};

// Describes the current tree node in four rows. The node is looked up again for each cell, so the
// panel follows the selection without being told; with no object all cells stay blank.
class DetailsContent : public tui::TableContent {
 public:
  DetailsContent(Scrolling& s, Clock now) : scrolling_(s), now_(std::move(now)) {}
  int GetRowCount() override { return 4; }
  int GetColumnCount() override { return 8; }
  tui::TableCell GetCell(int row, int column) override {
    tui::TableCell cell;
    tui::TreeNodePtr node = scrolling_.GetCurrentNode();
    ObjectPtr o = node ? ObjectOf(*node) : nullptr;
    if (!o) return cell;
    if (column == 0) {
      static const char* kLabels[] = {"Kind", "Object", "ControlPlane", "Created"};
      cell.text = kLabels[row];
      cell.align = tui::kAlignRight;
      cell.color = kLabelColor;
      return cell;
    }
    // Row 0 shows the synced condition and row 1 the ready one. The lower rows leave the condition
    // columns empty.
    std::span<const std::string_view> types = row == 0 ? cells::kSyncedTypes : cells::kReadyTypes;
    switch (column) {
      case 1: cell.text = Value(*o, row); break;
      case 2:
        if (row < 2) cell.text = cells::Type(cells::FirstSet(*o, types), types);
        break;
      case 3:
        if (row < 2) cell.text = cells::Status(cells::FirstSet(*o, types), 7);
        break;
      case 6:
        if (row < 2) cell.text = tui::Escape(cells::Message(cells::FirstSet(*o, types)));
        break;
      default: break;
    }
    return cell;
  }

 private:
  std::string Value(const Object& o, int row) const {
    switch (row) {
      case 0: return o.group.empty() ? o.kind : fmt::format("{} [darkgrey]Group[-] {}", o.kind, o.group);
      case 1: return o.namespace_.empty() ? o.name : fmt::format("{}/{}", o.namespace_, o.name);
      case 2: return fmt::format("{:<60}", fmt::format("{}/{}", o.control_plane.namespace_, o.control_plane.name));
      case 3: {
        // Read once, so that both ages in the row are measured from the same instant.
        Time now = now_();
        if (o.deletion_timestamp != kZeroTime) {
          return fmt::format("{} ago   [darkgrey]Deleted[-] {} [darkgrey]ago", ShortAge(now - o.creation_timestamp),
                             ShortAge(now - o.deletion_timestamp));
        }
        return fmt::format("{} [darkgrey]ago", ShortAge(now - o.creation_timestamp));
      }
      default: return "";
    }
  }

  Scrolling& scrolling_;
  Clock now_;
};

// Monokai colours of the YAML view.
constexpr std::string_view kKeyTag = "[#f92672]";
constexpr std::string_view kStringTag = "[#e6db74]";
constexpr std::string_view kNumberTag = "[#ae81ff]";
constexpr std::string_view kConstantTag = "[#66d9ef]";
constexpr std::string_view kPunctTag = "[#f8f8f2]";
constexpr std::string_view kCommentTag = "[#75715e]";

// Chooses the colour by the look of the text alone. Any mix of digits, dots, signs and the letter
// e with at least one digit counts as a number, so 2024-05-01 does too, while a quoted "5" is a
// string because of its quotes.
std::string HighlightScalar(std::string_view v) {
  if (v.empty()) return "";
  std::string_view tag = kStringTag;
  if (v == "true" || v == "false" || v == "null" || v == "~") {
    tag = kConstantTag;
  } else if (v.find_first_not_of("0123456789.-+eE") == std::string_view::npos &&
             v.find_first_of("0123456789") != std::string_view::npos) {
    tag = kNumberTag;
  } else if (v == "|" || v == "|-" || v == ">" || v == ">-" || v == "{}" || v == "[]") {
    tag = kPunctTag;
  }
  return std::string(tag) + tui::Escape(v) + "[-]";
}

// Colours one line of block-style YAML as written by the YAML writer.
std::string HighlightLine(std::string_view line, bool in_block, size_t block_indent) {
  size_t indent = line.find_first_not_of(' ');
  // Blank lines have nothing to colour; past this point the line has at least one character, which
  // the line.back() call below relies on.
  if (indent == std::string_view::npos) return std::string(line);
  // Block text is painted whole, so a line such as "a: b" inside it is not split into key and
  // value.
  if (in_block && indent >= block_indent) return std::string(kStringTag) + tui::Escape(line) + "[-]";
  std::string out(line.substr(0, indent));
  std::string_view rest = line.substr(indent);
  if (rest.starts_with("#")) return out + std::string(kCommentTag) + tui::Escape(rest) + "[-]";
  // Loops because a line can open several nested lists, as in "- - x".
  while (rest.starts_with("- ") || rest == "-") {
    out += std::string(kPunctTag) + "-[-]";
    rest.remove_prefix(rest.size() >= 2 ? 2 : 1);
    if (!rest.empty() || line.back() != '-') out += " ";
  }
  // A key ends at the first ": " (or a final ":") outside quotes.
  size_t colon = std::string_view::npos;
  // A quoted start is coloured whole as a scalar, so a colon inside the quotes does not split it.
  if (!rest.starts_with("\"") && !rest.starts_with("'")) {
    // Needing the blank after the colon keeps a value such as "a:b" in one piece.
    size_t c = rest.find(": ");
    if (c != std::string_view::npos) {
      colon = c;
    } else if (rest.ends_with(":")) {
      colon = rest.size() - 1;
    }
  }
  if (colon != std::string_view::npos) {
    out += std::string(kKeyTag) + tui::Escape(rest.substr(0, colon)) + "[-]" + std::string(kPunctTag) + ":[-]";
    // Skips the colon and its blank. For "spec:" the colon is at 4 and colon + 2 would be 6, so
    // the minimum stops at the size, 5.
    rest.remove_prefix(std::min(rest.size(), colon + 2));
    if (colon + 1 < line.size() - indent) out += " ";
  }
  return out + HighlightScalar(rest);
}

}  // namespace

// TimeLine::Draw picks entries by index: 0 deleted before the window, 1 created after it, 2 not
// yet created, 3 deleted, 4 not synced, 5 synced but not ready, 6 synced and ready. The table for
// the selected row must keep the same order.
const tui::Style kTimeLineStyles[7] = {Fg("#17e1cf"), Fg("#17e1cf"), tui::Style(), Bg("#303030"),
                                       Bg("#805056"), Bg("#80672c"), Bg("#0c7568")};
const tui::Style kTimeLineSelectedStyles[7] = {Fg("#17e1cf"), Fg("#17e1cf"), tui::Style(), Bg("#737373"),
                                               Bg("#996067"), Bg("#997b34"), Bg("#0e8c7c")};

Time SystemNow() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

// The longer the age, the coarser the text: 90 s is "90s", 125 s is "2m5s", 7500 s is "125m", and
// 800 days is "2y70d" with years of 365 days. Fractions are cut toward zero, so a time up to just
// under two seconds in the future, as from a clock slightly ahead, still reads "0s"; anything
// later is "<invalid>".
std::string ShortAge(nanoseconds d) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < -1) return "<invalid>";
  if (secs < 0) return "0s";
  if (secs < 120) return fmt::format("{}s", secs);
  int64_t mins = secs / 60, hours = secs / 3600, days = secs / 86400, years = days / 365;
  if (secs < 600) return secs % 60 == 0 ? fmt::format("{}m", mins) : fmt::format("{}m{}s", mins, secs % 60);
  if (secs < 3 * 3600) return fmt::format("{}m", mins);
  if (secs < 8 * 3600) return mins % 60 == 0 ? fmt::format("{}h", hours) : fmt::format("{}h{}m", hours, mins % 60);
  if (secs < 48 * 3600) return fmt::format("{}h", hours);
  if (secs < 8 * 86400) return hours % 24 == 0 ? fmt::format("{}d", days) : fmt::format("{}d{}h", days, hours % 24);
  if (days < 730) return fmt::format("{}d", days);
  if (years < 8) return days % 365 == 0 ? fmt::format("{}y", years) : fmt::format("{}y{}d", years, days % 365);
  return fmt::format("{}y", years);
}

// The root is only a container: the top level of 1 keeps it off the screen, and it is current
// until a real line is chosen. The selected callback toggles a node, and InputHandler relies on
// that when it sends Enter to expand one.
Tree::Tree(trace::Tree& model) : model_(model) {
  SetRoot(model.Root());
  SetCurrentNode(model.Root());
  SetTopLevel(1);
  SetGraphics(true);
  SetGraphicsColor(kTreeGraphicsColor);
  SetSelectedFunc([](const tui::TreeNodePtr& n) { n->SetExpanded(!n->IsExpanded()); });
}

// Processes at once, so that the lines and scroll offset are worked out for the new size before
// other widgets ask for them.
void Tree::SetRect(int x, int y, int w, int h) {
  tui::TreeView::SetRect(x, y, w, h);
  Process();
}

// The pointers are not owned and must outlive their use here. New scrollers get the current
// position right away instead of waiting for the next key.
void Tree::AddScroller(std::vector<Scroller*> scrollers) {
  for (Scroller* s : scrollers) scrollers_.push_back(s);
  UpdateScrollers();
}

void Tree::UpdateScrollers() {
  int offset = GetScrollOffset();
  int line = GetCurrentLine();
  for (Scroller* s : scrollers_) {
    s->SetOffset(offset);
    s->Select(line);
  }
}

int Tree::GetCurrentLine() const {
  const tui::TreeNodePtr& current = tui::TreeView::GetCurrentNode();
  int count = -1;
  bool found = false;
  // A std::function because the lambda calls itself.
  std::function<void(const tui::TreeNodePtr&)> walk = [&](const tui::TreeNodePtr& n) {
    if (found) return;
    if (n == current) {
      found = true;
      return;
    }
    ++count;
    if (!n->IsExpanded()) return;
    for (const auto& c : n->Children()) {
      walk(c);
      if (found) return;
    }
  };
  walk(GetRoot());
  return count;
}

// Takes a row of the visible part, not a line of the whole tree. Rows outside the tree give null,
// so painters can ask for every row of their area.
ObjectPtr Tree::ObjectAt(int i) const {
  int line = GetScrollOffset() + i;
  const auto& lines = Lines();
  if (line < 0 || line >= static_cast<int>(lines.size())) return nullptr;
  return ObjectOf(*lines[line]);
}

// Right and + open a node; Left and - close it, or else close its parent and move there. Other
// keys go to the base widget. Each path ends by updating the scrollers.
bool Tree::InputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) {
  tui::TreeNodePtr current = tui::TreeView::GetCurrentNode();
  if (!current) return false;
  term::Key k = key;
  bool handled = true;
  bool is_right = k.type == term::KeyType::kRight || (k.type == term::KeyType::kRune && k.rune == U'+');
  bool is_left = k.type == term::KeyType::kLeft || (k.type == term::KeyType::kRune && k.rune == U'-');
  if (is_right) {
    // An expanded node with children is left alone, because the Enter sent below toggles and would
    // close it.
    if (!(current->IsExpanded() && !current->Children().empty())) {
      tui::TreeView::InputHandler(term::Key{term::KeyType::kEnter, U' ', false}, set_focus);
    }
  } else if (is_left) {
    // Brings the lines, levels and parents up to date before they are read below.
    Process();
    if (!current->Children().empty() && current->IsExpanded()) {
      current->SetExpanded(false);
    } else if (current->GetLevel() > 1 && current->GetParent()) {
      // The node knows its parent only by plain pointer, so the matching shared pointer is looked
      // up among the lines.
      for (const auto& line : Lines()) {
        if (line.get() == current->GetParent()) {
          SetCurrentNode(line);
          line->SetExpanded(false);
          break;
        }
      }
    }
    // Collapsing changes the lines, and the scrollers must receive the position that results.
    Process();
  } else {
    // The key is still passed on after the switch, so the base widget's answer decides whether it
    // counts as handled.
    if (k.type == term::KeyType::kRune && k.rune == U'a') model_.auto_collapse = !model_.auto_collapse;
    handled = tui::TreeView::InputHandler(k, set_focus);
  }
  UpdateScrollers();
  return handled;
}

// The time at the right edge: the fixed time while travelling, otherwise the present.
Time TimeLine::Reference() const {
  return model_.time_line.fixed_time != kZeroTime ? model_.time_line.fixed_time : now_();
}

// Ten columns make one scale. With x = 0, width 100 and a 10 s scale, a time 25 s before the
// reference lands on column 99 - 25 = 74. The result is not clipped, so it can lie outside the
// area.
int TimeLine::MapTS(Time ts, int x, int width) const {
  int64_t d = Nanos(Reference()) - Nanos(ts);
  int64_t c = d * 10 / model_.time_line.scale.count();
  return static_cast<int>(x + width - 1 - c);
}

// The inverse of MapTS: in the same setting column 74 gives k = -25, and so the reference minus 25
// s.
Time TimeLine::MapY(int column, int x, int width) const {
  int64_t k = column - x - width + 1;
  return Reference() + nanoseconds(k * model_.time_line.scale.count() / 10);
}

void TimeLine::Draw(tui::Screen& screen) {
  DrawBox(screen);
  tui::Rect in = GetInnerRect();
  int x = in.x, w = in.width, e = x + w - 1;
  if (w <= 0) return;
  // Read once per frame, so that all rows and the grid share the same right edge even while the
  // clock moves.
  Time r = Reference();
  int64_t scale = model_.time_line.scale.count();
  int64_t step = scale / 10;
  int64_t ref = Nanos(r);
  for (int j = 0; j < in.height; ++j) {
    ObjectPtr o = scrolling_.ObjectAt(j);
    if (!o) continue;
    const tui::Style* st = j == selected_ - offset_ ? kTimeLineSelectedStyles : kTimeLineStyles;
    int y = in.y + j;
    // The same mapping as MapTS, but against the reference taken above.
    auto mapts = [&](Time t) { return static_cast<int>(x + w - 1 - (ref - Nanos(t)) * 10 / scale); };
    int c = mapts(o->creation_timestamp);
    // An object that is not deleted gets the column just past the edge, which leaves the deleted
    // part below empty.
    int d = o->deletion_timestamp != kZeroTime ? mapts(o->deletion_timestamp) : x + w;
    // Created after the right edge, which happens when travelling back in time: the row is empty
    // but for a marker pointing right.
    if (c > e) {
      for (int col = x; col < e; ++col) screen.SetContent(col, y, U' ', st[2]);
      screen.SetContent(e, y, U'>', st[1]);
      continue;
    }
    // Deleted before the left edge: a marker pointing left, then the deleted colour.
    if (d < x) {
      screen.SetContent(x, y, U'<', st[0]);
      for (int col = x + 1; col <= e; ++col) screen.SetContent(col, y, U' ', st[3]);
      continue;
    }
    for (int col = x; col < c; ++col) screen.SetContent(col, y, U' ', st[2]);
    // The object's life covers columns c to d - 1, cut to the area. With x = 0, w = 100 and a 10 s
    // scale, creation 25 s ago and deletion 5 s ago give c = 74 and d = 94: columns 74 to 93 show
    // states and 94 to 99 the deleted colour.
    int from = std::max(x, c), to = std::min(e, d - 1);
    if (from <= to) {
      // Turns the first visible column back into its time; each further column then adds one step.
      Time t = r + nanoseconds((static_cast<int64_t>(from - x - w + 1) * scale) / 10);
      for (int col = from; col <= to; ++col, t += nanoseconds(step)) {
        // Not synced takes priority, so readiness is asked only for times at which the object was
        // synced.
        int style = !o->IsSynced(t) ? 4 : (o->IsReady(t) ? 6 : 5);
        screen.SetContent(col, y, U' ', st[style]);
      }
    }
    for (int col = std::max(x, d); col <= e; ++col) screen.SetContent(col, y, U' ', st[3]);
  }
  // Grid lines on the multiples of the scale.
  int64_t p = (FloorDiv(ref, scale) * scale - ref) * 10 / scale;
  for (int j = 0; j < in.height; ++j) {
    int y = in.y + j;
    tui::Color fg = j == selected_ - offset_ ? kGridWhite : kGridGrey;
    // p is zero or negative, the distance back to the last multiple of the scale. With the
    // reference at 1234 s and a 10 s scale it is -4, so lines fall 4, 14, 24 columns left of the
    // edge and move left as time passes.
    for (int64_t col = e + p; col >= x; col -= 10) {
      const tui::Cell& cell = screen.GetContent(static_cast<int>(col), y);
      // The grid goes on last and only over blanks, so the edge markers survive. The cell keeps
      // its background, and with it the state colour.
      if (cell.rune != U' ') continue;
      screen.SetContent(static_cast<int>(col), y, U'│', cell.style.Foreground(fg));
    }
  }
}

namespace cells {

// Width 0 means no limit. Longer text is cut to make room for two dots, which needs a width of at
// least 2; shorter text is centred with the odd blank on the right. At width 7, "abcdefghij"
// becomes "abcde.." and "True" gets one blank before and two after. Lengths are counted in bytes.
std::string Shorten(int width, std::string_view text) {
  if (width == 0) return std::string(text);
  int len = static_cast<int>(text.size());
  if (len > width) return std::string(text.substr(0, width - 2)) + "..";
  int before = (width - len) / 2;
  return std::string(before, ' ') + std::string(text) + std::string(width - len - before, ' ');
}

// The order of types is their priority. A condition that is Unknown with neither reason nor
// message counts as not set, while an Unknown that explains itself is returned.
std::optional<crossplane::Condition> FirstSet(const Object& o, std::span<const std::string_view> types) {
  for (std::string_view t : types) {
    crossplane::Condition c = o.GetCondition(t);
    if (c.status != crossplane::kConditionUnknown || !c.reason.empty() || !c.message.empty()) return c;
  }
  return std::nullopt;
}

// Keeps two cases apart: a condition that reports Unknown, and none set at all, shown as "n/a".
std::string Status(const std::optional<crossplane::Condition>& c, int width) {
  if (c && c->status == crossplane::kConditionTrue) return "[#17e1cf]" + Shorten(width, "True");
  if (c && c->status == crossplane::kConditionFalse) return "[violet]" + Shorten(width, "False");
  if (c && c->status == crossplane::kConditionUnknown) return "[#626262]" + Shorten(width, "Unknown");
  return "[#626262]" + Shorten(width, "n/a");
}

// With no condition set the first type serves as the label, so types must not be empty.
std::string Type(const std::optional<crossplane::Condition>& c, std::span<const std::string_view> types) {
  return "[darkgrey]" + (c ? c->type : std::string(types.front()));
}

std::string Message(const std::optional<crossplane::Condition>& c) {
  if (!c) return "";
  if (c->message.empty()) return c->reason;
  return fmt::format("{} ({})", c->message, c->reason);
}

// A blank and a bar of 12 cells for the share of ready objects among this one and its direct
// children; deeper descendants are not counted. Not ready itself, with 2 of 3 children ready,
// gives 2/4 and 6 filled cells. Without children it returns 13 blanks, as wide as a bar.
std::string Progress(const Object& o) {
  if (o.children.empty()) return std::string(13, ' ');
  int ready = o.GetCondition("Ready").status == crossplane::kConditionTrue ? 1 : 0;
  for (const auto& c : o.children) {
    if (c->GetCondition("Ready").status == crossplane::kConditionTrue) ++ready;
  }
  double fraction = static_cast<double>(ready) / static_cast<double>(o.children.size() + 1);
  // Rounds to the nearest cell, so 1 ready of 30 gives 0.4 and an empty bar.
  int filled = std::clamp(static_cast<int>(std::lround(12 * fraction)), 0, 12);
  const auto& tags = GradientTags();
  std::string out = " ";
  for (int i = 0; i < filled; ++i) {
    // Position i/11 of the gradient (0.5 for a single cell); the table of
    // tags holds the positions in steps of 1/22.
    int at = filled == 1 ? 11 : i * 2;
    out += tags[at] + "█";
  }
  if (filled < 12) {
    out += "[#606060]";
    for (int i = filled; i < 12; ++i) out += "░";
  }
  return out;
}

}  // namespace cells

// Only rows can be selected, in step with the tree's current line. The content holds a reference
// to scrolling, which must outlive this table.
Status::Status(Scrolling& scrolling) {
  SetContent(std::make_shared<StatusContent>(scrolling));
  SetSelectable(true, false);
  SetSelectedStyle(tui::Style().Bold());
}

Details::Details(Scrolling& scrolling, Clock now) { SetContent(std::make_shared<DetailsContent>(scrolling, std::move(now))); }

std::shared_ptr<tui::TextView> NewHeader() {
  auto v = std::make_shared<tui::TextView>();
  v->SetTextAlign(tui::kAlignLeft).SetTextColor(tui::Color::Ansi256(241));
  // The grid gives the header a single row, so the text must stay on one line.
  v->SetWrap(false);
  v->SetText(std::string(kHeaderText));
  return v;
}

std::shared_ptr<tui::TextView> NewYAML(const Object& o, std::string text) {
  auto v = std::make_shared<tui::TextView>();
  // The text carries colour tags from RenderYAML, and these are read only with dynamic colours on.
  v->SetDynamicColors(true).SetWrap(false);
  v->SetText(std::move(text));
  v->SetBorder(true);
  // A resource without a namespace is shown with a leading slash, as in "/name".
  std::string name = o.namespace_.empty() ? "/" + o.name : o.namespace_ + "/" + o.name;
  v->SetTitle(fmt::format(" [::b]{}[::-] {} [darkgray]in ControlPlane[-] {}/{} ", o.kind, name,
                          o.control_plane.namespace_, o.control_plane.name));
  return v;
}

// Edits a copy, so the caller's object keeps its managedFields. The YAML text is then coloured
// line by line, with in_block carrying the one piece of state between lines. If the conversion
// fails the result is empty.
std::string RenderYAML(const json::Value& object) {
  json::Value copy = object;
  if (copy.is_object()) {
    auto md = copy.find("metadata");
    if (md != copy.end() && md->is_object()) md->erase("managedFields");
  }
  auto text = yaml::JSONToYAML(copy);
  if (!text) return "";
  std::string out;
  bool in_block = false;
  size_t block_indent = 0;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    std::string_view line(text->data() + start, (nl == std::string::npos ? text->size() : nl) - start);
    size_t indent = line.find_first_not_of(' ');
    // A block ends at the first line with text indented less than block_indent; blank lines inside
    // it do not end it.
    if (in_block && indent != std::string_view::npos && indent < block_indent) in_block = false;
    out += HighlightLine(line, in_block, block_indent);
    out += "\n";
    // Checked after colouring, so the line that opens a block is still shown as key and value.
    // Inside a block the check is skipped, because text there may end the same way.
    if (!in_block && (line.ends_with(": |") || line.ends_with(": |-") || line.ends_with(": >") ||
                      line.ends_with(": >-") || line.ends_with("- |") || line.ends_with("- |-"))) {
      in_block = true;
      // Block text is indented deeper than its key. For "  data: |" the limit is 3: text at 4
      // belongs to the block, and the next key at 2 ends it.
      block_indent = (indent == std::string_view::npos ? 0 : indent) + 1;
    }
    // The last line may lack a newline; it has been added to the output by now.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace qo::trace::views
