// The program's output for commands: information lines and results. This is
// the minimal form the frame needs; the terminal-output library extends it
// with tables, JSON/YAML results and spinners.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qo::cmd {

class Printer {
 public:
  // `info` and `result` are where information lines and results go; null
  // discards them. `format` is "default", "json" or "yaml".
  Printer(std::FILE* info, std::FILE* result, std::string format, bool pretty)
      : info_(info), result_(result), format_(std::move(format)), pretty_(pretty) {}
  virtual ~Printer() = default;

  // Writes one information line.
  virtual void Info(std::string_view line) {
    if (!info_) return;
    std::fwrite(line.data(), 1, line.size(), info_);
    std::fputc('\n', info_);
    std::fflush(info_);
  }
  // Writes result text as given.
  virtual void Result(std::string_view text) {
    if (!result_) return;
    std::fwrite(text.data(), 1, text.size(), result_);
    std::fflush(result_);
  }
  // Stops anything animating on the terminal and restores the cursor. Safe to
  // call from another thread.
  virtual void ReleaseTerminal() {}

  const std::string& format() const { return format_; }
  bool pretty() const { return pretty_; }

 private:
  std::FILE* info_;
  std::FILE* result_;
  std::string format_;
  bool pretty_;
};

}  // namespace qo::cmd
