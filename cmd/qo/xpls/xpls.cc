#include "cmd/qo/xpls/xpls.h"

#include "internal/logging/logging.h"
#include "internal/xpls/handler/handler.h"
#include "internal/xpls/stdrwc.h"

namespace qo::cmd::xpls {

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::serve, "serve").Help("run a server for Crossplane definitions using the Language Server Protocol.");
}

void ServeCmd::Describe(qo::cli::Schema<ServeCmd>& s) {
  // The dependency manager always reads the user's package cache, which is
  // this folder; the flag is kept for editors that pass it.
  s.Flag(&ServeCmd::cache, "cache").Default("~/.qo/cache").Help("Directory path for dependency schema cache.");
  s.Flag(&ServeCmd::verbose, "verbose").Help("Run server with verbose logging.");
}

Status ServeCmd::Run(const qo::ctx::Ctx& ctx) const {
  // Standard output carries the protocol alone: every log line goes to
  // standard error.
  logging::Logger log = logging::NewJSONLogger(
      logging::JSONOptions{.level = verbose ? logging::Level::kDebug : logging::Level::kInfo, .name = "xpls", .clock = {}});
  auto handler = QO_TRY(qo::xpls::handler::Handler::New({qo::xpls::handler::WithLogger(log)}));
  return handler->Serve(ctx, qo::xpls::StdRWC());
}

std::string ServeCmd::Help() const {
  return R"(Run a Language Server Protocol server for the Crossplane package or project folder an editor opens.
It validates YAML sources while they are edited: every object against the schema of its kind (from the
folder's CRDs and XRDs and the packages it depends on in the local package cache), compositions against
the functions they use, and the package metadata against the cache. Messages go over standard input and
output; log lines go to standard error.

## Usage

```shell
qo xpls serve [flags]
```

### Examples

```shell
# Serve an editor, with debug lines on standard error
qo xpls serve --verbose
```
)";
}

}  // namespace qo::cmd::xpls
