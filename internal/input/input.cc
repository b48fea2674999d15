/*
 * Asks a question on the terminal and returns the typed answer. Prompt checks that the input is a
 * terminal, writes the label, then either hands the descriptor to the Tty for a password or reads
 * a line through File. NewPrompter connects this to the process's own streams.
 */
#include "internal/input/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/qoterm/terminal.h"

namespace qo::input {

namespace {

// Borrows the descriptor: nothing here closes it, so standard input and output outlive the object.
class FdFile : public File {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  int Fd() const override { return fd_; }
  Result<size_t> Read(char* buf, size_t n) override {
    // A signal can interrupt the call before any data arrives; that is retried, not reported.
    while (true) {
      ssize_t r = read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Fail(std::string("read: ") + std::strerror(errno));
    }
  }
  Status Write(std::string_view data) override {
    // write may accept only part of the data, so the rest is sent again until none is left.
    while (!data.empty()) {
      ssize_t w = write(fd_, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    return Ok();
  }

 private:
  int fd_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool DefaultTTY::IsTerminal(int fd) { return qoterm::IsConsole(fd); }

Result<std::string> DefaultTTY::ReadPassword(int fd) {
  // Held in a local so that no-echo mode lasts until the function returns, on the error paths too.
  auto mode = qoterm::NoEchoMode::Enter(fd);
  if (!mode) return Fail(mode.error());
  std::string line;
  char c;
  while (true) {
    ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(std::string("read: ") + std::strerror(errno));
    // Input that ends after some characters still counts as a password; only an empty one is an
    // error.
    if (r == 0) {
      if (!line.empty()) return line;
      return Fail("EOF");
    }
    if (c == '\n') return line;
    if (c == '\r') continue;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
}

std::shared_ptr<File> StdFile(int fd) { return std::make_shared<FdFile>(fd); }

Result<std::string> DefaultPrompter::Prompt(std::string_view label, bool sensitive) {
  if (!tty_->IsTerminal(in_->Fd())) return Fail("refusing to prompt in non-interactive terminal");
  QO_TRY(out_->Write(std::string(label) + ": "));
  if (sensitive) {
    std::string answer = QO_TRY(tty_->ReadPassword(in_->Fd()));
    // The user's Enter was not echoed, so the line break is written here.
    QO_TRY(out_->Write("\n"));
    return answer;
  }
  // Byte by byte, so nothing after the line is taken from the input.
  std::string line;
  char c;
  while (true) {
    size_t n = QO_TRY(in_->Read(&c, 1));
    // Unlike ReadPassword, a line cut off by the end of input is dropped and reported as an error.
    if (n == 0) return Fail("EOF");
    line.push_back(c);
    if (c == '\n') break;
  }
  return std::string(TrimSpace(line));
}

std::unique_ptr<Prompter> NewPrompter() {
  return std::make_unique<DefaultPrompter>(StdFile(STDIN_FILENO), StdFile(STDOUT_FILENO),
                                           std::make_shared<DefaultTTY>());
}

bool InputYes(std::string_view answer) { return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y'); }

}  // namespace qo::input
