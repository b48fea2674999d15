/*
 * Asks a single question on the console, as yes or no, a line of text or a choice from a list, and
 * returns the answer or an error. Each public function builds a Field and hands it to Run, which
 * puts the terminal into raw mode, feeds the decoded keys to the field and redraws its view until
 * a key submits it. Run then erases the view, restores the terminal and leaves the echoed answer
 * behind. The field keeps the answer, so callers read it only after Run has succeeded. Ctrl-C does
 * not return to the caller: it ends the process through the function set with SetExitFunc.
 */
#include "internal/qoterm/forms.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "internal/qoterm/terminal.h"
#include "internal/style/style.h"
#include "lib/term/keys.h"
#include "lib/term/raw.h"
#include "lib/term/width.h"

namespace qo::qoterm {

namespace {

// Guards g_exit, which may be set on one thread while another is asking a question.
std::mutex g_exit_mu;
std::function<void(int)> g_exit;

// Does not return. The function is copied under the lock but called without it, because a function
// that itself called SetExitFunc would otherwise deadlock. If none is set, or if it returns, the
// process ends here.
void ExitProcess(int status) {
  std::function<void(int)> fn;
  {
    std::lock_guard lock(g_exit_mu);
    fn = g_exit;
  }
  if (fn) fn(status);
  // _exit skips the flushing that a normal exit does, so buffered output has to be written first.
  std::fflush(nullptr);
  _exit(status);
}

// Themes: the accent marks the focused button, the list cursors, the prefix
// of chosen options and typed text; on light backgrounds the button that is
// not focused is drawn in reverse video.
std::string Accent(std::string_view text) {
  return term::Style().Foreground(style::AccentColor).Render(text, OutputRenderer());
}
std::string FocusedButton(std::string_view text) {
  return term::Style()
      .Foreground(term::Color::Parse("#ffffff"))
      .Background(style::AccentColor)
      .Render(text, OutputRenderer());
}
std::string BlurredButton(std::string_view text) {
  term::Renderer r = OutputRenderer();
  return term::Style().Reverse(!r.dark_background).Render(text, r);
}

// Each line of `view` cut to `width` columns.
std::string TruncateLines(std::string_view view, int width) {
  std::string out;
  size_t start = 0;
  // Runs at least once and also handles the empty piece after a final line break, so the result
  // has as many line breaks as the input.
  while (true) {
    size_t nl = view.find('\n', start);
    std::string_view line = view.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A width of zero or less means that nothing is cut.
    out += width > 0 ? term::Truncate(line, width, "") : std::string(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// One question of a form.
class Field {
 public:
  enum class Outcome { kContinue, kSubmit };
  virtual ~Field() = default;
  // The view while the question is asked.
  virtual std::string View(int rows) const = 0;
  // The finished question with its answer.
  virtual std::string Echo() const = 0;
  // Handles one key. The answer must be stored before kSubmit is returned, since Run calls Echo
  // right after that and never calls Update again.
  virtual Outcome Update(const term::Key& key) = 0;
};

class ConfirmField : public Field {
 public:
  ConfirmField(std::string title, bool value) : title_(std::move(title)), value_(value) {}
  std::string View(int) const override {
    auto button = [&](std::string_view label, bool focused) {
      std::string text = "  " + std::string(label) + "  ";
      return focused ? FocusedButton(text) : BlurredButton(text);
    };
    return title_ + " " + button("Yes", value_) + " " + button("No", !value_);
  }
  std::string Echo() const override { return title_ + " " + Accent(value_ ? "Yes" : "No"); }
  Outcome Update(const term::Key& key) override {
    switch (key.type) {
      case term::KeyType::kLeft:
      case term::KeyType::kRight:
      case term::KeyType::kTab:
      case term::KeyType::kShiftTab:
        // With two buttons, a move in either direction is a toggle.
        value_ = !value_;
        return Outcome::kContinue;
      case term::KeyType::kEnter:
        return Outcome::kSubmit;
      case term::KeyType::kRune:
        if (key.rune == U'y' || key.rune == U'Y') {
          // The letters answer at once, without Enter, whichever button has the focus.
          value_ = true;
          return Outcome::kSubmit;
        }
        if (key.rune == U'n' || key.rune == U'N') {
          value_ = false;
          return Outcome::kSubmit;
        }
        if (key.rune == U'h' || key.rune == U'l') value_ = !value_;
        return Outcome::kContinue;
      default:
        return Outcome::kContinue;
    }
  }
  bool value() const { return value_; }

 private:
  std::string title_;
  bool value_;
};

// The UTF-8 text of one character.
std::string RuneText(char32_t c) {
  // Picks the shortest encoding for the value. For example U+2022 takes three bytes: 0xE0 | 2 =
  // E2, then 0x80 | 0 = 80, then 0x80 | 0x22 = A2.
  std::string out;
  auto u = static_cast<uint32_t>(c);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

// UTF-8 characters of a string, one per element.
std::vector<std::string> Chars(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The first byte gives the length: from F0 four bytes, from E0 three, from C0 two. Anything
    // lower is taken as one byte, so "é!" (C3 A9 21) gives two elements.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // substr stops at the end of the string, so a sequence that is cut off becomes a shorter last
    // element.
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// Keeps the text as whole characters, so that moving and deleting never split a UTF-8 sequence.
// cursor_ stays between 0 and chars_.size(), where the upper end means behind the last character.
class InputField : public Field {
 public:
  InputField(std::string title, std::string_view value) : title_(std::move(title)), chars_(Chars(value)) {
    cursor_ = chars_.size();
  }
  std::string View(int) const override {
    // `at` stays a space when the cursor is behind the text, which keeps it visible there. With
    // "abc" and cursor 1 the parts are "a", "b" and "c"; with cursor 3 they are "abc", a space and
    // nothing.
    std::string before, at = " ", after;
    for (size_t i = 0; i < chars_.size(); ++i) {
      if (i < cursor_) before += chars_[i];
      else if (i == cursor_) at = chars_[i];
      else after += chars_[i];
    }
    // The cursor is shown in reverse video whatever the colour support.
    std::string cursor = "\x1b[7m" + at + std::string(term::kReset);
    return title_ + " " + Accent(before) + cursor + Accent(after);
  }
  std::string Echo() const override { return title_ + " " + Accent(value()); }
  Outcome Update(const term::Key& key) override {
    switch (key.type) {
      case term::KeyType::kEnter:
        return Outcome::kSubmit;
      case term::KeyType::kRune:
      case term::KeyType::kSpace:
        // Inserting at the end position is valid and appends. The cursor then steps over the new
        // character, so typing goes on behind it.
        chars_.insert(chars_.begin() + static_cast<long>(cursor_), key.type == term::KeyType::kSpace ? std::string(" ") : RuneText(key.rune));
        ++cursor_;
        break;
      case term::KeyType::kBackspace:
        if (cursor_ > 0) {
          chars_.erase(chars_.begin() + static_cast<long>(cursor_ - 1));
          --cursor_;
        }
        break;
      case term::KeyType::kDelete:
        // The cursor may be behind the last character, and erasing at end() is undefined.
        if (cursor_ < chars_.size()) chars_.erase(chars_.begin() + static_cast<long>(cursor_));
        break;
      case term::KeyType::kLeft:
        if (cursor_ > 0) --cursor_;
        break;
      case term::KeyType::kRight:
        if (cursor_ < chars_.size()) ++cursor_;
        break;
      case term::KeyType::kHome:
        cursor_ = 0;
        break;
      case term::KeyType::kEnd:
        cursor_ = chars_.size();
        break;
      default:
        break;
    }
    return Outcome::kContinue;
  }
  std::string value() const {
    std::string s;
    for (const auto& c : chars_) s += c;
    return s;
  }

 private:
  std::string title_;
  std::vector<std::string> chars_;
  size_t cursor_ = 0;
};

// A list with a cursor; one choice (`multi` false) or any number.
class ListField : public Field {
 public:
  // chosen_ takes its size from the member options_, as the parameter has been moved from by then.
  // This relies on options_ being declared before chosen_.
  ListField(std::string title, std::vector<std::string> options, bool multi)
      : title_(std::move(title)), options_(std::move(options)), chosen_(options_.size(), false), multi_(multi) {}

  // With `multi_` this marks the matching options and can be called repeatedly. Otherwise it moves
  // the cursor to the first match. An unknown option changes nothing, so the cursor stays on the
  // first entry.
  void Preselect(std::string_view option) {
    for (size_t i = 0; i < options_.size(); ++i) {
      if (options_[i] == option) {
        if (multi_) {
          chosen_[i] = true;
        } else {
          cursor_ = i;
          return;
        }
      }
    }
  }

  std::string View(int rows) const override {
    std::string out = title_;
    size_t visible = options_.size();
    // Keeps two rows free, one of them for the title. With 24 rows, 22 options are visible. With
    // two rows or fewer the list is not limited.
    if (rows > 2 && visible > static_cast<size_t>(rows - 2)) visible = static_cast<size_t>(rows - 2);
    size_t top = 0;
    // The window follows from the cursor alone, without a stored scroll position. With 22 visible
    // rows and the cursor at 25, top is 25 - 22 + 1 = 4, so options 4 to 25 are shown and the
    // cursor is on the last row.
    if (cursor_ >= visible) top = cursor_ - visible + 1;
    for (size_t i = top; i < top + visible && i < options_.size(); ++i) {
      out += '\n';
      out += i == cursor_ ? Accent("> ") : "  ";
      if (multi_) out += chosen_[i] ? Accent("[•] ") : "[ ] ";
      out += (!multi_ && i == cursor_) ? Accent(options_[i]) : options_[i];
    }
    return out;
  }

  std::string Echo() const override {
    std::string out = title_;
    if (!multi_) {
      if (!options_.empty()) out += "\n" + Accent("> ") + options_[cursor_];
      return out;
    }
    // With nothing chosen only the title is echoed.
    for (size_t i = 0; i < options_.size(); ++i) {
      if (chosen_[i]) out += "\n" + Accent("[•] ") + options_[i];
    }
    return out;
  }

  Outcome Update(const term::Key& key) override {
    size_t n = options_.size();
    auto up = [&] {
      if (cursor_ > 0) --cursor_;
    };
    auto down = [&] {
      // Written as cursor_ + 1 < n because n - 1 would wrap around for an empty list. The cursor
      // stops at both ends and does not jump to the other one.
      if (cursor_ + 1 < n) ++cursor_;
    };
    switch (key.type) {
      case term::KeyType::kUp:
      case term::KeyType::kShiftTab:
        up();
        break;
      case term::KeyType::kDown:
      case term::KeyType::kTab:
        down();
        break;
      case term::KeyType::kHome:
      case term::KeyType::kPgUp:
        cursor_ = 0;
        break;
      case term::KeyType::kEnd:
      case term::KeyType::kPgDown:
        cursor_ = n == 0 ? 0 : n - 1;
        break;
      case term::KeyType::kSpace:
        // The check of n keeps an empty list from reading chosen_[0].
        if (multi_ && n > 0) chosen_[cursor_] = !chosen_[cursor_];
        break;
      case term::KeyType::kEnter:
        return Outcome::kSubmit;
      case term::KeyType::kRune:
        if (key.rune == U'k') up();
        if (key.rune == U'j') down();
        if (key.rune == U'x' && multi_ && n > 0) chosen_[cursor_] = !chosen_[cursor_];
        break;
      default:
        break;
    }
    return Outcome::kContinue;
  }

  std::string Chosen() const { return options_.empty() ? std::string() : options_[cursor_]; }
  // Returns the options in list order, not in the order in which they were marked.
  std::vector<std::string> ChosenAll() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < options_.size(); ++i) {
      if (chosen_[i]) out.push_back(options_[i]);
    }
    return out;
  }

 private:
  std::string title_;
  std::vector<std::string> options_;
  std::vector<bool> chosen_;
  // With a single choice the cursor is itself the answer, and chosen_ stays all false.
  size_t cursor_ = 0;
  bool multi_;
};

FormIO Resolve(const FormIO& given) {
  FormIO io = given;
  if (!io.echo) io.echo = FileWriter(stdout);
  // Drawing goes to stderr only when stdout is not a console and stderr is, so that redirected
  // output does not receive the redraws. The echoed answer still goes to stdout by default.
  if (!io.draw) io.draw = IsConsole(STDOUT_FILENO) || !IsConsole(STDERR_FILENO) ? FileWriter(stdout) : FileWriter(stderr);
  if (!io.width) io.width = ConsoleWidth(STDOUT_FILENO);
  if (!io.rows) {
    struct winsize ws {};
    // Measures the terminal that is drawn on. If that fails or reports zero rows, io.rows stays
    // unset and Run assumes 24.
    if (ioctl(io.draw->Fd(), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) io.rows = ws.ws_row;
  }
  return io;
}

int LineCount(std::string_view view) { return 1 + static_cast<int>(std::count(view.begin(), view.end(), '\n')); }

// Asks `f` on the console until it is answered. Aborting ends the process.
Status Run(Field& f, const FormIO& given) {
  FormIO io = Resolve(given);
  // Checked before anything is drawn or changed. ConfirmReplace relies on the kind kNoTerminal to
  // tell this case from other errors.
  if (!IsConsole(io.in_fd)) return Fail(New("refusing to prompt in non-interactive terminal").WithKind(kNoTerminal));
  auto mode = term::RawMode::Enter(io.in_fd);
  if (!mode) return Fail(mode.error());
  int rows = io.rows.value_or(24);
  auto draw = [&](std::string_view text) { (void)io.draw->Write(text); };
  std::string view = f.View(rows);
  draw(std::string(term::kHideCursor) + view);
  term::SetCursorHidden(io.draw->Fd(), true);
  // The number of lines now on the screen. It must be updated with each redraw, because EraseLines
  // removes exactly this many.
  int lines = LineCount(view);
  // Undoes the drawing, the hidden cursor and raw mode. It has to run before each way out of the
  // loop below.
  auto finish = [&] {
    draw(term::EraseLines(lines) + std::string(term::kShowCursor));
    term::SetCursorHidden(io.draw->Fd(), false);
    (void)mode->Restore();
  };
  term::KeyDecoder decoder;
  while (true) {
    char buf[256];
    ssize_t n = read(io.in_fd, buf, sizeof buf);
    // A signal may interrupt the read without any input being lost, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    // Any other read error is treated like the end of input.
    bool eof = n <= 0;
    std::vector<term::Key> keys = eof ? decoder.Flush() : decoder.Feed(std::string_view(buf, static_cast<size_t>(n)));
    // One read can bring several keys. Those after the submitting key are discarded.
    for (const term::Key& key : keys) {
      if (key.type == term::KeyType::kCtrlC) {
        // Must come before ExitProcess: no destructor runs after _exit, so the shell would be left
        // with a raw terminal and a hidden cursor.
        finish();
        ExitProcess(1);
      }
      if (f.Update(key) == Field::Outcome::kSubmit) {
        // Erases the view first, so that the echo takes its place. Echoed lines are cut to two
        // columns less than the console, or to 78 when the width is unknown.
        finish();
        (void)io.echo->Write(TruncateLines(f.Echo(), io.width ? *io.width - 2 : 78) + "\n");
        return Ok();
      }
    }
    // Tested after the flushed keys were handled, so a last key can still submit the answer.
    if (eof) {
      finish();
      return Fail("EOF");
    }
    // Built once for all keys of a read, so pasted text costs one redraw, and a key without effect
    // costs none.
    std::string next = f.View(rows);
    if (next != view) {
      draw(term::EraseLines(lines) + next);
      lines = LineCount(next);
      view = next;
    }
  }
}

}  // namespace

// Replaces the previous function. An empty one brings back the plain exit in ExitProcess.
void SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(g_exit_mu);
  g_exit = std::move(exit);
}

Result<bool> Confirm(std::string_view title, bool default_answer, const FormIO& io) {
  ConfirmField f(std::string(title), default_answer);
  QO_TRY(Run(f, io));
  return f.value();
}

Status ConfirmReplace(std::string_view question, std::string_view what, const FormIO& io) {
  // The default is no, so pressing Enter alone does not replace anything.
  auto yes = Confirm(question, false, io);
  if (!yes && Is(yes.error(), kNoTerminal)) {
    return Fail(Wrap(New(fmt::format("{} exists and there is no terminal to confirm replacing it", what)),
                     "operation cancelled by user"));
  }
  // A failed prompt, such as one that met the end of input, counts as a refusal just like the
  // answer No. The order matters, as *yes may only be read when there is a value.
  if (!yes || !*yes) return Fail("operation cancelled by user");
  return Ok();
}

// The default is text to edit, not a fallback: a user who deletes it and presses Enter gets an
// empty string.
Result<std::string> Prompt(std::string_view title, std::string_view default_text, const FormIO& io) {
  InputField f(std::string(title), default_text);
  QO_TRY(Run(f, io));
  return f.value();
}

Result<std::string> Selection(std::string_view title, const std::vector<std::string>& options,
                              std::string_view default_option, const FormIO& io) {
  ListField f(std::string(title), options, false);
  f.Preselect(default_option);
  QO_TRY(Run(f, io));
  // An empty list of options gives an empty string, not an error.
  return f.Chosen();
}

Result<std::vector<std::string>> MultiSelection(std::string_view title, const std::vector<std::string>& options,
                                                const std::vector<std::string>& default_options,
                                                const FormIO& io) {
  ListField f(std::string(title), options, true);
  // Defaults that are not among the options are ignored. The result may be empty, since Enter
  // submits without anything marked.
  for (const auto& d : default_options) f.Preselect(d);
  QO_TRY(Run(f, io));
  return f.ChosenAll();
}

}  // namespace qo::qoterm
