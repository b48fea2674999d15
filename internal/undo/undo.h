// A command's steps that each register how to reverse themselves; when the
// work fails, the registered reversals run newest first.
//
//   QO_TRY(undo::Do([&](undo::Undoer& u) -> Status {
//     QO_TRY(CreateRobot());
//     u.Undo([&] { return DeleteRobot(); });
//     return CreateToken();
//   }));
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::undo {

using Step = std::function<Status()>;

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
Status Do(const std::function<Status(Undoer&)>& work);

}  // namespace qo::undo
