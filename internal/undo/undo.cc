/*
 * Collects reversals in a Tx while the work runs, and replays them backwards if it fails. Close
 * ends registration and hands the steps to Do, which runs them without the lock. Flatten merges
 * the errors of both phases into one list.
 */
#include "internal/undo/undo.h"

#include <cstdio>
#include <cstdlib>

namespace qo::undo {
namespace {

class Tx : public Undoer {
 public:
  void Undo(Step step) override {
    std::lock_guard lock(mu_);
    if (done_) {
      std::fputs("Do func completed\n", stderr);
      std::abort();
    }
    steps_.push_back(std::move(step));
  }

  // Sets the flag and takes the steps under one lock, so a concurrent Undo either gets into the
  // returned list or aborts.
  std::vector<Step> Close() {
    std::lock_guard lock(mu_);
    done_ = true;
    return std::move(steps_);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::vector<Step> steps_;
};

void Flatten(const Error& err, std::vector<Error>& out) {
  if (&err.Kind() == &kAggregateError) {
    for (const Error& c : err.Causes()) Flatten(c, out);
    return;
  }
  out.push_back(err);
}

}  // namespace

Status Do(const std::function<Status(Undoer&)>& work, std::chrono::milliseconds timeout) {
  Tx tx;
  Status st = work(tx);
  if (st) return Ok();
  std::vector<Step> steps = tx.Close();
  if (steps.empty()) return st;
  std::vector<Error> errs;
  Flatten(st.error(), errs);
  // The reversals share one deadline: of 120 s, a step taking 100 s leaves 20 s for the rest.
  auto [undo_ctx, cancel] = ctx::WithTimeout(ctx::Background(), timeout);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    Status undone = (*it)(undo_ctx);
    if (!undone) Flatten(undone.error(), errs);
  }
  cancel();
  return Fail(*Aggregate(std::move(errs)));
}

}  // namespace qo::undo
