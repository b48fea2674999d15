// Runs a further command line of the program in the same process.
#pragma once

#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::runner {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Parses `args` (without the program name) on a fresh command tree and runs
  // the selected command. Parse failures are returned, not printed; errors
  // carry exit statuses as they would for the program (80 for the command
  // line, 1 for hooks).
  virtual Status RunCommand(const ctx::Ctx& ctx, const std::vector<std::string>& args) = 0;
};

}  // namespace qo::runner
