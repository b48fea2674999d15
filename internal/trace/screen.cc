/*
 * Builds the trace screen's widgets around one model and drives them from keys and polls. Run
 * makes the first poll, starts a clock thread and a poll thread, then blocks in the UI loop. Both
 * threads hand their work to that loop through QueueUpdateDraw, so merging an answer into the tree
 * happens there. Keys reach TopLevelInputHandler, which changes the time line and the zoom state
 * or opens the types dialog and the YAML view. The drawing callbacks read that same model state
 * back at the next frame.
 */
#include "internal/trace/screen.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/termui/dialogs.h"

namespace qo::trace {
namespace {

const tui::Color kGrey = tui::ParseColor("#A9A9A9");
const tui::Color kYellow = tui::Color::Ansi256(11);

// Sleeps for `d`, or less when `st` asks to stop; true when asked.
bool SleepFor(std::chrono::milliseconds d, std::stop_token st) {
  // Nothing notifies this condition variable and the predicate stays false, so only the timeout or
  // a stop request ends the wait. The comma operator drops the wait's result, and the return value
  // is the state of the stop token alone.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, st, d, [] { return false; }), st.stop_requested();
}

// Cuts at each single blank, so "a  b" gives "a", "" and "b", and an empty text gives one empty
// piece. Tabs do not separate.
std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t sp = text.find(' ', start);
    out.push_back(text.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return out;
}

// A text of blanks and tabs alone becomes empty, which the types dialog reports as no resources.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// The initializers for model_ and app_ read options_, so options_ has to stay declared before
// them. The tree comes first among the body's widgets because the time line, status and details
// each take a reference to it.
Screen::Screen(std::string title, std::vector<std::string> resources, GroupKindNames group_kinds,
               CategoryNames categories, PollFn poll, FetchFn fetch, ParseFn parse, Options options)
    : options_(std::move(options)),
      model_(std::move(resources), std::move(group_kinds), std::move(categories), options_.error_clock),
      poll_(std::move(poll)),
      fetch_(std::move(fetch)),
      parse_(std::move(parse)),
      app_(options_.app) {
  header_ = views::NewHeader();
  tree_ = std::make_shared<views::Tree>(model_.tree);
  timeline_ = std::make_shared<views::TimeLine>(model_, *tree_, options_.now);
  status_ = std::make_shared<views::Status>(*tree_);
  details_ = std::make_shared<views::Details>(*tree_, options_.now);
  // The tree keeps plain pointers to these two, and the shared pointers held by the screen keep
  // the widgets alive.
  tree_->AddScroller({timeline_.get(), status_.get()});

  grid_ = std::make_shared<tui::Grid>();
  // Row 0 holds the header, row 1 the tree with its time line and status, and row 2 the details,
  // whose table has 4 rows.
  grid_->SetRows({1, 0, 4}).SetColumns({40, 0, 75}).SetBorders(true).SetBordersColor(kGrey);
  grid_->AddItem(header_, 0, 0, 1, 3);
  grid_->AddItem(tree_, 1, 0, 1, 1, true);
  grid_->AddItem(details_, 2, 0, 1, 3);
  // This also gives the time line and the status column their first place in the grid.
  Unzoom();

  top_level_ = std::make_shared<termui::TopLevel>(title, grid_, &app_);
  top_level_->SetTitles({
      termui::GridTitle{1, 1, "", [this](tui::Screen& s, int x, int y, int w) { DrawTimeLabels(s, x, y, w); }, {},
                        tui::kAlignLeft},
      termui::GridTitle{2, 1, "── Progress ── Synced Ready  Message ", nullptr, kGrey, tui::kAlignLeft},
      termui::GridTitle{0, 2, " Details ", nullptr, kGrey, tui::kAlignCenter},
      termui::GridTitle{0, 2, "", [this](tui::Screen& s, int x, int y, int w) { DrawModeFlags(s, x, y, w); }, {},
                        tui::kAlignLeft},
  });
  top_level_->SetError([this] { return model_.top_level.GetError(); });
  top_level_->SetCommands({"Help", "Kind", "View", "", "", "", "", "", "", "Quit"});
  top_level_->SetDelegateInputHandler(
      [this](const term::Key& k, const tui::SetFocusFn& f) { return TopLevelInputHandler(k, f); });
  app_.SetRoot(top_level_, true);
  app_.SetFocus(tree_);
}

// The time line is taken out and put back spanning columns 1 and 2. Removing it first keeps it
// from being in the grid twice.
void Screen::Zoom() {
  grid_->RemoveItem(timeline_).RemoveItem(status_);
  grid_->AddItem(timeline_, 1, 1, 1, 2);
  model_.zoomed = true;
}

// Starts by removing both items, so a call while already unzoomed ends in the same layout.
void Screen::Unzoom() {
  grid_->RemoveItem(timeline_).RemoveItem(status_);
  grid_->AddItem(timeline_, 1, 1, 1, 1).AddItem(status_, 1, 2, 1, 1);
  model_.zoomed = false;
}

// Prints ages from right to left. A column stands for a tenth of the scale, so labels 10 columns
// apart differ by one whole scale. In live mode with a 10 s scale they read 10s, 20s, 30s and so
// on.
void Screen::DrawTimeLabels(tui::Screen& screen, int x, int y, int w) {
  const TimeLine& tl = model_.time_line;
  auto d = tl.scale;
  if (tl.fixed_time != kZeroTime) {
    int64_t step = tl.scale.count() / 10;
    int64_t fixed = tl.fixed_time.time_since_epoch().count();
    // Rounds down to a whole column step, also for a negative remainder. With a 1 s step, a fixed
    // time of 69.6 s becomes 69 s; if now is 100 s, the first label at a 10 s scale is 10 + 31 =
    // 41s.
    int64_t rounded = fixed - ((fixed % step) + step) % step;
    d += options_.now() - Time(std::chrono::nanoseconds(rounded));
  }
  tui::Style st = tui::Style().Foreground(kGrey);
  // With x = 0 and w = 60 the labels start at columns 46, 36, 26, 16 and 6.
  for (int col = x + w - 14; col > x - 4; col -= 10) {
    tui::Print(screen, views::ShortAge(d), col, y, 9, tui::kAlignCenter, st);
    d += tl.scale;
  }
  if (tl.fixed_time == kZeroTime) {
    tui::Print(screen, "Now", x + w - 2, y, 3, tui::kAlignLeft, st);
  } else {
    screen.SetContent(x + w, y, U'>', st);
  }
}

void Screen::DrawModeFlags(tui::Screen& screen, int x, int y, int w) {
  std::string text;
  if (model_.tree.auto_collapse) text += "AutoCollapse ";
  if (model_.zoomed) text += "Zoomed ";
  if (text.empty()) return;
  tui::Print(screen, " [::b]" + text, x, y, w, tui::kAlignRight, tui::Style().Foreground(kYellow));
}

// Shortcuts that change the time line edit the model only, and the next draw shows the effect. End
// and q act but still return false, so the key counts as unused.
bool Screen::TopLevelInputHandler(const term::Key& key, const tui::SetFocusFn& set_focus) {
  using term::KeyType;
  TimeLine& tl = model_.time_line;
  // One key press moves by one column: 1 s at the 10 s scale, 3 min at the 30 min scale.
  auto step = std::chrono::nanoseconds(tl.scale.count() / 10);
  switch (key.type) {
    case KeyType::kEscape:
      // Outside zoom, Esc is left unused so that Esc followed by a digit can still work as a
      // function key.
      if (!model_.zoomed) return false;
      Unzoom();
      return true;
    case KeyType::kRight: {
      Time now = options_.now();
      // From live mode this sets now, adds a step, finds itself past now and ends live again. A
      // fixed time equal to now stays fixed, because only a later one resets it.
      if (tl.fixed_time == kZeroTime) tl.fixed_time = now;
      tl.fixed_time += step;
      if (tl.fixed_time > now) tl.fixed_time = kZeroTime;
      return true;
    }
    case KeyType::kLeft:
      if (tl.fixed_time == kZeroTime) tl.fixed_time = options_.now();
      tl.fixed_time -= step;
      return true;
    case KeyType::kEnd:
      tl.fixed_time = kZeroTime;
      return false;
    case KeyType::kUp:
    case KeyType::kDown: {
      // The tree gets the arrows even when the focus is on the frame around it. With the focus
      // elsewhere the key is left alone.
      tui::PrimitivePtr focused = app_.GetFocus();
      if (focused == top_level_ || focused == tree_) {
        tree_->InputHandler(key, set_focus);
        return true;
      }
      return false;
    }
    case KeyType::kF2: ShowTypesDialog(); return true;
    case KeyType::kF3: return ShowYAML();
    case KeyType::kRune:
      if (key.alt) return false;
      switch (key.rune) {
        case U'f':
          if (model_.zoomed) {
            Unzoom();
          } else {
            Zoom();
          }
          return true;
        case U't':
          // Starting at 1 leaves the shortest scale unchanged, since it has no predecessor.
          for (size_t i = 1; i < std::size(kScales); ++i) {
            if (tl.scale == kScales[i]) {
              tl.scale = kScales[i - 1];
              break;
            }
          }
          return true;
        case U'T':
          for (size_t i = 0; i + 1 < std::size(kScales); ++i) {
            if (tl.scale == kScales[i]) {
              tl.scale = kScales[i + 1];
              // Without this break the next round would match the scale just set, and one press
              // would run on to the longest.
              break;
            }
          }
          return true;
        case U'q': top_level_->InteractiveQuit(); return false;
        default: return false;
      }
    default: return false;
  }
}

void Screen::ShowTypesDialog() {
  // Remembered before the dialog replaces it, so that both cancelling and accepting can bring it
  // back.
  tui::PrimitivePtr root = termui::GetRoot(app_);
  std::string joined;
  for (const auto& r : *model_.Resources()) joined += (joined.empty() ? "" : " ") + r;
  auto dialog = std::make_shared<termui::SimpleInputDialog>(joined);
  dialog->SetTitle("TYPES").SetLabel("Kind");
  dialog->SetDescription("Format: TYPE[.GROUP][,TYPE[.GROUP]...] [NAME ...] | TYPE[.GROUP]/NAME ...");
  dialog->SetCancelFunc([this, root] { app_.SetRoot(root, true); });
  dialog->SetSelectedFunc([this, root](const std::string& input) {
    std::string text = Trim(input);
    if (text.empty()) {
      model_.top_level.SetError(Error("No resources specified"));
      return;
    }
    std::vector<std::string> pieces = SplitBlanks(text);
    // Parsing comes before any change to the model, so bad input leaves the traced types as they
    // were and the dialog open. The poll thread reads the new maps at its next round.
    auto parsed = parse_(pieces);
    if (!parsed) {
      model_.top_level.SetError(parsed.error());
      return;
    }
    model_.SetResources(std::move(pieces));
    model_.SetGroupKindNames(std::move(parsed->first));
    model_.SetCategoryNames(std::move(parsed->second));
    app_.SetRoot(root, true);
    app_.SetFocus(tree_);
  });
  dialog->Display();
  termui::ShowModal(app_, dialog);
}

bool Screen::ShowYAML() {
  tui::TreeNodePtr node = tree_->GetCurrentNode();
  ObjectPtr o = node ? ObjectOf(*node) : nullptr;
  if (!o) return false;
  // Runs inside the key handler, so the UI loop waits for the answer. It uses the context stored
  // by FirstPoll or Run.
  auto obj = fetch_(ctx_, o->id);
  if (!obj) {
    model_.top_level.SetError(Error(" Error: " + obj.error().Message() + " "));
    return false;
  }
  auto view = views::NewYAML(*o, views::RenderYAML(*obj));
  view->SetDoneFunc([this](const term::Key&) {
    app_.SetRoot(top_level_, true);
    app_.SetFocus(tree_);
  });
  app_.SetRoot(view, true);
  return true;
}

Status Screen::FirstPoll(const ctx::Ctx& ctx) {
  ctx_ = ctx;
  auto first = poll_(ctx, *model_.GetGroupKindNames(), *model_.GetCategoryNames());
  if (!first) return Fail(first.error());
  // Merges directly, without the queue, because Run calls this before the UI loop and the threads
  // start.
  Merge(std::move(*first));
  return Ok();
}

Status Screen::Run(const ctx::Ctx& parent) {
  // A context of its own lets Run cancel polls and fetches without ending the caller's context.
  auto [ctx, cancel] = ctx::WithCancel(parent);
  ctx_ = ctx;
  // The watcher: the screen closes when the command's context ends.
  auto watcher = ctx.OnCancel([this] { app_.Stop(); });
  if (Status st = FirstPoll(ctx); !st) {
    cancel();
    return st;
  }
  ctx_ = ctx;
  // The queued update is empty: the redraw alone keeps ages and the time line moving between
  // polls.
  std::jthread clock([this](std::stop_token st) {
    while (!SleepFor(options_.interval, st)) {
      if (!app_.QueueUpdateDraw([] {}, st)) return;
    }
  });
  std::jthread poller([this, ctx](std::stop_token st) {
    while (!SleepFor(options_.interval, st)) {
      // Read again each round because the types dialog may have replaced them.
      auto gk = model_.GetGroupKindNames();
      auto cats = model_.GetCategoryNames();
      auto answer = poll_(ctx, *gk, *cats);
      // An answer that arrives after the stop is dropped, so the error of a cancelled poll does
      // not show up as a message.
      if (st.stop_requested()) return;
      if (!answer) {
        model_.top_level.SetError(Error(" Error: " + answer.error().Message() + " "));
        continue;
      }
      // The shared pointer keeps the answer alive until the UI loop runs the closure, and copying
      // the closure does not copy the objects.
      auto objects = std::make_shared<std::vector<v1alpha2::QueryResponseObject>>(std::move(*answer));
      if (!app_.QueueUpdateDraw([this, objects] { Merge(std::move(*objects)); }, st)) return;
    }
  });
  Status result = app_.Run();
  // Stop the tasks (a poll in flight is cancelled) before anything they
  // use goes away.
  cancel();
  // Both threads are asked to stop before either is joined, so the two waits overlap. They use
  // this screen's members and must end before Run returns.
  clock.request_stop();
  poller.request_stop();
  clock.join();
  poller.join();
  return result;
}

}  // namespace qo::trace
