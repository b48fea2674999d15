// A line prompter: prints a label, reads one line (or a password without
// echo) and refuses to run when standard input is not a terminal, so a
// command run from a script fails instead of waiting for input.
//
//   auto answer = QO_TRY(prompter.Prompt("Delete it? [y/n]", false));
//   if (!input::InputYes(answer)) return qo::Fail("operation canceled");
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace qo::input {

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Writes "label: " and reads the answer: for `sensitive` input a password
  // read without echo, kept as typed; otherwise a line with surrounding
  // white space removed.
  virtual Result<std::string> Prompt(std::string_view label, bool sensitive) = 0;
};

// A stream the prompter reads or writes.
class File {
 public:
  virtual ~File() = default;
  virtual int Fd() const = 0;
  // Bytes read (0 at end of input) or an error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Write(std::string_view data) = 0;
};

// The console operations the prompter needs.
class Tty {
 public:
  virtual ~Tty() = default;
  virtual bool IsTerminal(int fd) = 0;
  // One line typed with echo off, without its line break.
  virtual Result<std::string> ReadPassword(int fd) = 0;
};

// The console: IsTerminal asks the terminal driver; ReadPassword turns echo
// off for the line (put back afterwards, and by the terminal restore of an
// interrupted program).
class DefaultTTY : public Tty {
 public:
  bool IsTerminal(int fd) override;
  Result<std::string> ReadPassword(int fd) override;
};

// The process's standard input (0) or output (1) as a `file`.
std::shared_ptr<File> StdFile(int fd);

class DefaultPrompter : public Prompter {
 public:
  DefaultPrompter(std::shared_ptr<File> in, std::shared_ptr<File> out, std::shared_ptr<Tty> t)
      : in_(std::move(in)), out_(std::move(out)), tty_(std::move(t)) {}
  Result<std::string> Prompt(std::string_view label, bool sensitive) override;

 private:
  std::shared_ptr<File> in_;
  std::shared_ptr<File> out_;
  std::shared_ptr<Tty> tty_;
};

// A prompter over standard input, standard output and the console.
std::unique_ptr<Prompter> NewPrompter();

// True exactly when `answer` is not empty and starts with "y" or "Y".
bool InputYes(std::string_view answer);

}  // namespace qo::input
