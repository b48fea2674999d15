// A command's steps that each register how to reverse themselves; when the
// work fails, the registered reversals run newest first.
//
//   QO_TRY(undo::Do([&](undo::Undoer& u) -> Status {
//     QO_TRY(CreateRobot(ctx));
//     u.Undo([&](const ctx::Ctx& c) { return DeleteRobot(c); });
//     return CreateToken(ctx);
//   }));
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::undo {

// A reversal; it runs on the context Do gives it, not on the work's.
using Step = std::function<Status(const ctx::Ctx& ctx)>;

// How long all the reversals of a failed work may take together.
inline constexpr std::chrono::seconds kUndoTimeout{120};

class Undoer {
 public:
  virtual ~Undoer() = default;
  // Registers a reversal; safe from several tasks of the work at once.
  virtual void Undo(Step step) = 0;
};

// Runs `work`. On success the reversals are dropped. On failure each
// reversal runs, the last registered first, all of them whatever the
// others return; the result is the work's error alone when nothing was
// registered, else the aggregate of the work's error and the reversals'
// errors in that order ("[first, second]", a repeated message once), each
// still reachable as a cause. Registering after the work failed aborts the
// program.
//
// The reversals run on a context of their own, detached from the work's:
// a work that failed because its context was cancelled (an interrupt) or
// ran out of time is still reversed. That context ends `timeout` after the
// reversals start.
Status Do(const std::function<Status(Undoer&)>& work, std::chrono::milliseconds timeout = kUndoTimeout);

}  // namespace qo::undo
