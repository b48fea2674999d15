#include "internal/qoterm/forms.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "internal/qoterm/terminal.h"

namespace qo::qoterm {

namespace {

std::mutex g_exit_mu;
std::function<void(int)> g_exit;

void ExitProcess(int status) {
  std::function<void(int)> fn;
  {
    std::lock_guard lock(g_exit_mu);
    fn = g_exit;
  }
  if (fn) fn(status);
  std::fflush(nullptr);
  _exit(status);
}

// Themes: the accent marks the focused button, the list cursors, the prefix
// of chosen options and typed text.
Style AccentText() { return Style{.foreground = AccentColor}; }
Style FocusedButton() { return Style{.foreground = AdaptiveColor{"#ffffff", "#ffffff"}, .background = AccentColor}; }
Style BlurredButton() {
  Style s;
  s.reverse = !CurrentColorProfile().dark_background;
  return s;
}

// Cuts `line` to `width` display columns (escape sequences kept).
std::string Truncate(std::string_view line, int width) {
  if (width <= 0 || DisplayWidth(line) <= width) return std::string(line);
  std::string out;
  int w = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      size_t j = i + 1;
      if (j < line.size() && line[j] == '[') {
        ++j;
        while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
      }
      out.append(line.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    std::string_view ch = line.substr(i, len);
    int cw = DisplayWidth(ch);
    if (w + cw > width) break;
    out.append(ch);
    w += cw;
    i += len;
  }
  return out + "\x1b[0m";
}

std::string TruncateLines(std::string_view view, int width) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = view.find('\n', start);
    std::string_view line = view.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += Truncate(line, width);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// One question of a form.
class field {
 public:
  enum class Outcome { kContinue, kSubmit };
  virtual ~field() = default;
  // The view while the question is asked.
  virtual std::string View(int rows) const = 0;
  // The finished question with its answer.
  virtual std::string Echo() const = 0;
  virtual Outcome Update(const Key& key) = 0;
};

class confirmField : public field {
 public:
  confirmField(std::string title, bool value) : title_(std::move(title)), value_(value) {}
  std::string View(int) const override {
    auto button = [&](std::string_view label, bool focused) {
      std::string text = "  " + std::string(label) + "  ";
      return focused ? FocusedButton().Render(text) : BlurredButton().Render(text);
    };
    return title_ + " " + button("Yes", value_) + " " + button("No", !value_);
  }
  std::string Echo() const override { return title_ + " " + AccentText().Render(value_ ? "Yes" : "No"); }
  Outcome Update(const Key& key) override {
    switch (key.type) {
      case Key::kLeft:
      case Key::kRight:
      case Key::kTab:
      case Key::kShiftTab:
        value_ = !value_;
        return Outcome::kContinue;
      case Key::kEnter:
        return Outcome::kSubmit;
      case Key::kRune:
        if (key.text == "y" || key.text == "Y") {
          value_ = true;
          return Outcome::kSubmit;
        }
        if (key.text == "n" || key.text == "N") {
          value_ = false;
          return Outcome::kSubmit;
        }
        if (key.text == "h" || key.text == "l") value_ = !value_;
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

// UTF-8 characters of a string, one per element.
std::vector<std::string> Chars(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

class inputField : public field {
 public:
  inputField(std::string title, std::string_view value) : title_(std::move(title)), chars_(Chars(value)) {
    cursor_ = chars_.size();
  }
  std::string View(int) const override {
    std::string before, at = " ", after;
    for (size_t i = 0; i < chars_.size(); ++i) {
      if (i < cursor_) before += chars_[i];
      else if (i == cursor_) at = chars_[i];
      else after += chars_[i];
    }
    Style cursor;
    cursor.reverse = true;
    return title_ + " " + AccentText().Render(before) + cursor.Render(at, ColorProfile{ColorDepth::kANSI16}) +
           AccentText().Render(after);
  }
  std::string Echo() const override { return title_ + " " + AccentText().Render(value()); }
  Outcome Update(const Key& key) override {
    switch (key.type) {
      case Key::kEnter:
        return Outcome::kSubmit;
      case Key::kRune:
      case Key::kSpace:
        chars_.insert(chars_.begin() + static_cast<long>(cursor_), key.type == Key::kSpace ? " " : key.text);
        ++cursor_;
        break;
      case Key::kBackspace:
        if (cursor_ > 0) {
          chars_.erase(chars_.begin() + static_cast<long>(cursor_ - 1));
          --cursor_;
        }
        break;
      case Key::kDelete:
        if (cursor_ < chars_.size()) chars_.erase(chars_.begin() + static_cast<long>(cursor_));
        break;
      case Key::kLeft:
        if (cursor_ > 0) --cursor_;
        break;
      case Key::kRight:
        if (cursor_ < chars_.size()) ++cursor_;
        break;
      case Key::kHome:
        cursor_ = 0;
        break;
      case Key::kEnd:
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
class listField : public field {
 public:
  listField(std::string title, std::vector<std::string> options, bool multi)
      : title_(std::move(title)), options_(std::move(options)), chosen_(options_.size(), false), multi_(multi) {}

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
    if (rows > 2 && visible > static_cast<size_t>(rows - 2)) visible = static_cast<size_t>(rows - 2);
    size_t top = 0;
    if (cursor_ >= visible) top = cursor_ - visible + 1;
    for (size_t i = top; i < top + visible && i < options_.size(); ++i) {
      out += '\n';
      out += i == cursor_ ? AccentText().Render("> ") : "  ";
      if (multi_) out += chosen_[i] ? AccentText().Render("[•] ") : "[ ] ";
      out += (!multi_ && i == cursor_) ? AccentText().Render(options_[i]) : options_[i];
    }
    return out;
  }

  std::string Echo() const override {
    std::string out = title_;
    if (!multi_) {
      if (!options_.empty()) out += "\n" + AccentText().Render("> ") + options_[cursor_];
      return out;
    }
    for (size_t i = 0; i < options_.size(); ++i) {
      if (chosen_[i]) out += "\n" + AccentText().Render("[•] ") + options_[i];
    }
    return out;
  }

  Outcome Update(const Key& key) override {
    size_t n = options_.size();
    auto up = [&] {
      if (cursor_ > 0) --cursor_;
    };
    auto down = [&] {
      if (cursor_ + 1 < n) ++cursor_;
    };
    switch (key.type) {
      case Key::kUp:
      case Key::kShiftTab:
        up();
        break;
      case Key::kDown:
      case Key::kTab:
        down();
        break;
      case Key::kHome:
      case Key::kPageUp:
        cursor_ = 0;
        break;
      case Key::kEnd:
      case Key::kPageDown:
        cursor_ = n == 0 ? 0 : n - 1;
        break;
      case Key::kSpace:
        if (multi_ && n > 0) chosen_[cursor_] = !chosen_[cursor_];
        break;
      case Key::kEnter:
        return Outcome::kSubmit;
      case Key::kRune:
        if (key.text == "k") up();
        if (key.text == "j") down();
        if (key.text == "x" && multi_ && n > 0) chosen_[cursor_] = !chosen_[cursor_];
        break;
      default:
        break;
    }
    return Outcome::kContinue;
  }

  std::string Chosen() const { return options_.empty() ? std::string() : options_[cursor_]; }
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
  size_t cursor_ = 0;
  bool multi_;
};

FormIO Resolve(const FormIO& given) {
  FormIO io = given;
  if (!io.echo) io.echo = FileWriter(stdout);
  if (!io.draw) io.draw = IsConsole(STDOUT_FILENO) || !IsConsole(STDERR_FILENO) ? FileWriter(stdout) : FileWriter(stderr);
  if (!io.width) io.width = ConsoleWidth(STDOUT_FILENO);
  if (!io.rows) {
    struct winsize ws {};
    if (ioctl(io.draw->Fd(), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) io.rows = ws.ws_row;
  }
  return io;
}

// Erases the `lines` lines drawn last (the cursor on the last of them).
std::string EraseDrawn(int lines) {
  std::string buf;
  for (int i = 0; i < lines; ++i) {
    buf += kEraseLine;
    if (i + 1 < lines) buf += kCursorUp;
  }
  return buf + "\r";
}

int LineCount(std::string_view view) { return 1 + static_cast<int>(std::count(view.begin(), view.end(), '\n')); }

// Reads one chunk of bytes; false at end of input or on a read error.
bool ReadSome(int fd, std::string& bytes) {
  char buf[256];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Asks `f` on the console until it is answered. Aborting ends the process.
Status Run(field& f, const FormIO& given) {
  FormIO io = Resolve(given);
  if (!IsConsole(io.in_fd)) return Fail("refusing to prompt in non-interactive terminal");
  auto mode = TerminalMode::Enter(io.in_fd, TerminalMode::Kind::kRaw);
  if (!mode) return Fail(mode.error());
  int rows = io.rows.value_or(24);
  auto draw = [&](std::string_view text) { (void)io.draw->Write(text); };
  draw(kHideCursor);
  NoteCursorHidden(io.draw->Fd(), true);
  std::string view = f.View(rows);
  // Raw mode turns off the console's newline translation.
  auto crlf = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  draw(crlf(view));
  int lines = LineCount(view);
  auto finish = [&] {
    draw(EraseDrawn(lines));
    draw(kShowCursor);
    NoteCursorHidden(io.draw->Fd(), false);
    (*mode)->Restore();
  };
  std::string pending;
  bool submitted = false;
  bool eof = false;
  while (!submitted) {
    bool timed_out = false;
    if (!eof) {
      struct pollfd p{io.in_fd, POLLIN, 0};
      // A lone ESC is a key only when nothing follows it quickly.
      int wait = !pending.empty() ? 50 : -1;
      int r = poll(&p, 1, wait);
      if (r > 0) {
        if (!ReadSome(io.in_fd, pending)) eof = true;
      } else if (r == 0) {
        timed_out = true;
      } else if (r < 0 && errno != EINTR) {
        eof = true;
      }
    }
    bool final = eof || timed_out;
    for (const Key& key : DecodeKeys(pending, final)) {
      if (key.type == Key::kCtrlC) {
        finish();
        ExitProcess(1);
      }
      if (f.Update(key) == field::Outcome::kSubmit) {
        submitted = true;
        break;
      }
    }
    if (eof && !submitted) {
      finish();
      return Fail("EOF");
    }
    std::string next = f.View(rows);
    if (next != view) {
      draw(EraseDrawn(lines) + crlf(next));
      lines = LineCount(next);
      view = next;
    }
  }
  finish();
  (void)io.echo->Write(TruncateLines(f.Echo(), io.width ? *io.width - 2 : 78) + "\n");
  return Ok();
}

}  // namespace

void SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(g_exit_mu);
  g_exit = std::move(exit);
}

std::vector<Key> DecodeKeys(std::string& bytes, bool final) {
  std::vector<Key> keys;
  size_t i = 0;
  auto simple = [&](Key::Type t, size_t len) {
    keys.push_back(Key{t, ""});
    i += len;
  };
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b) {
      std::string_view rest = std::string_view(bytes).substr(i);
      if (rest.size() == 1) {
        if (!final) break;
        simple(Key::kEsc, 1);
        continue;
      }
      if (rest[1] == '[' || rest[1] == 'O') {
        size_t j = 2;
        while (j < rest.size() && !(rest[j] >= 0x40 && rest[j] <= 0x7e)) ++j;
        if (j >= rest.size()) {
          if (!final) break;
          simple(Key::kUnknown, rest.size());
          continue;
        }
        std::string_view seq = rest.substr(2, j - 1);
        Key::Type t = Key::kUnknown;
        if (seq == "A") t = Key::kUp;
        else if (seq == "B") t = Key::kDown;
        else if (seq == "C") t = Key::kRight;
        else if (seq == "D") t = Key::kLeft;
        else if (seq == "H" || seq == "1~" || seq == "7~") t = Key::kHome;
        else if (seq == "F" || seq == "4~" || seq == "8~") t = Key::kEnd;
        else if (seq == "5~") t = Key::kPageUp;
        else if (seq == "6~") t = Key::kPageDown;
        else if (seq == "3~") t = Key::kDelete;
        else if (seq == "Z") t = Key::kShiftTab;
        simple(t, j + 1);
        continue;
      }
      simple(Key::kEsc, 1);
      continue;
    }
    if (c == 0x03) { simple(Key::kCtrlC, 1); continue; }
    if (c == '\r' || c == '\n') { simple(Key::kEnter, 1); continue; }
    if (c == '\t') { simple(Key::kTab, 1); continue; }
    if (c == 0x7f || c == 0x08) { simple(Key::kBackspace, 1); continue; }
    if (c == ' ') { simple(Key::kSpace, 1); continue; }
    if (c < 0x20) { simple(Key::kUnknown, 1); continue; }
    size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len > bytes.size()) {
      if (!final) break;
      len = bytes.size() - i;
    }
    keys.push_back(Key{Key::kRune, bytes.substr(i, len)});
    i += len;
  }
  bytes.erase(0, i);
  return keys;
}

Result<bool> Confirm(std::string_view title, bool default_answer, const FormIO& io) {
  confirmField f(std::string(title), default_answer);
  QO_TRY(Run(f, io));
  return f.value();
}

Result<std::string> Prompt(std::string_view title, std::string_view default_text, const FormIO& io) {
  inputField f(std::string(title), default_text);
  QO_TRY(Run(f, io));
  return f.value();
}

Result<std::string> Selection(std::string_view title, const std::vector<std::string>& options,
                              std::string_view default_option, const FormIO& io) {
  listField f(std::string(title), options, false);
  f.Preselect(default_option);
  QO_TRY(Run(f, io));
  return f.Chosen();
}

Result<std::vector<std::string>> MultiSelection(std::string_view title, const std::vector<std::string>& options,
                                                const std::vector<std::string>& default_options,
                                                const FormIO& io) {
  listField f(std::string(title), options, true);
  for (const auto& d : default_options) f.Preselect(d);
  QO_TRY(Run(f, io));
  return f.ChosenAll();
}

}  // namespace qo::qoterm
