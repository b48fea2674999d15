/*
 * Passes console queries to the shared terminal service and turns its answers into this
 * namespace's types.
 */
#include "internal/qoterm/terminal.h"

#include <unistd.h>

#include "lib/term/raw.h"
#include "lib/term/terminal.h"

namespace qo::qoterm {

// A negative descriptor is answered without asking the service.
bool IsConsole(int fd) { return fd >= 0 && term::Default().IsConsole(fd); }

std::optional<int> ConsoleWidth(int fd) {
  int w = fd >= 0 ? term::Default().Width(fd) : 0;
  if (w <= 0) return std::nullopt;
  return w;
}

term::Renderer OutputRenderer() { return term::Default().RendererFor(STDOUT_FILENO); }

Result<std::unique_ptr<NoEchoMode>> NoEchoMode::Enter(int fd) {
  auto mode = QO_TRY(term::RawMode::EnterNoEcho(fd));
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<NoEchoMode>(new NoEchoMode(std::move(mode)));
}

}  // namespace qo::qoterm
