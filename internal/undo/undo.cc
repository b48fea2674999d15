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

Status Do(const std::function<Status(Undoer&)>& work) {
  Tx tx;
  Status st = work(tx);
  if (st) return Ok();
  std::vector<Step> steps = tx.Close();
  if (steps.empty()) return st;
  std::vector<Error> errs;
  Flatten(st.error(), errs);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    Status undone = (*it)();
    if (!undone) Flatten(undone.error(), errs);
  }
  return Fail(*Aggregate(std::move(errs)));
}

}  // namespace qo::undo
