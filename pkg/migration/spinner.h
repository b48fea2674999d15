// Progress reports of the migration library, and the short retry its steps
// share.
//
//   auto s = migration::NewSpinner("Scanning control plane for types to export... ");
//   s->Start();
//   ...
//   s->UpdateText("done");
//   s->Success();
//
// The library is silent until a command replaces the factory
// (SetSpinnerFactory), for example with one that draws spinners on the
// terminal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/sprintf.h"

namespace qo::migration {

// One step's progress line. Implementations may be called from the step's
// task only, except UpdateText, which any task may call.
class Spinner {
 public:
  virtual ~Spinner() = default;
  // The step failed.
  virtual void Fail() = 0;
  // Adds a log line under the step.
  virtual void AddLog(std::string line) = 0;
  template <typename... Args>
  void Logf(std::string_view format, const Args&... args) {
    AddLog(gofmt::Sprintf(format, args...));
  }
  // Shows the step.
  virtual void Start() = 0;
  // The step succeeded.
  virtual void Success() = 0;
  // Replaces the step's title.
  virtual void UpdateText(std::string text) = 0;
  // The current title.
  virtual const std::string& Text() const = 0;
};

// A spinner that only keeps its title.
class NoopSpinner : public Spinner {
 public:
  explicit NoopSpinner(std::string title) : title_(std::move(title)) {}
  void Fail() override {}
  void AddLog(std::string) override {}
  void Start() override {}
  void Success() override {}
  void UpdateText(std::string text) override { title_ = std::move(text); }
  const std::string& Text() const override { return title_; }

 private:
  std::string title_;
};

using SpinnerFactory = std::function<std::unique_ptr<Spinner>(std::string title)>;

// A new spinner from the current factory (at first one that gives
// noopSpinners).
std::unique_ptr<Spinner> NewSpinner(std::string title);
// Replaces the factory for the rest of the process; an empty one restores
// the silent default.
void SetSpinnerFactory(SpinnerFactory factory);

// The short retry: at most five attempts of `fn`, 10 ms apart (plus at most
// 10% jitter). An error `retriable` rejects ends the loop at once; when the
// attempts run out the last error is returned. A cancelled context ends the
// loop with its error.
Status ShortRetry(const ctx::Ctx& ctx, const std::function<bool(const Error&)>& retriable,
                  const std::function<Status()>& fn);

// Whether the chain holds the operating system's "connection refused".
bool IsConnectionRefused(const Error& err);

}  // namespace qo::migration
