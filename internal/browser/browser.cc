/*
 * Tries candidate program names in order and runs the first one that LookPath resolves.
 */
#include "internal/browser/browser.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "lib/proc/proc.h"

namespace qo::browser {

Status OpenBrowser(const ctx::Ctx& ctx, const std::string& url) {
  std::vector<std::string> candidates;
  if (const char* b = std::getenv("BROWSER"); b != nullptr && *b != '\0') {
    candidates.emplace_back(b);
  } else {
    candidates = {"xdg-open", "x-www-browser", "www-browser"};
  }
  std::optional<Error> last;
  for (const auto& program : candidates) {
    auto path = proc::LookPath(program);
    if (!path) {
      // Kept so that, when no candidate resolves, the caller sees the error of the last lookup.
      last = path.error();
      continue;
    }
    proc::Command cmd{.args = {program, url}};
    cmd.path = *path;
    cmd.stdout_sink = proc::Sink::Discard();
    cmd.stderr_sink = proc::Sink::Discard();
    // A program that was found settles the outcome: if it fails, the remaining names are not
    // tried.
    auto done = QO_TRY(proc::Run(ctx, cmd));
    return done.Check();
  }
  return Fail(last ? *last : New("no browser found"));
}

}  // namespace qo::browser
