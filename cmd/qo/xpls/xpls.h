// `qo xpls`: the language server group; `qo xpls serve` runs a Language
// Server Protocol server on standard input and output.
#pragma once

#include <string>

#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"

namespace qo::cmd::xpls {

struct ServeCmd {
  std::string cache;
  bool verbose = false;

  static void Describe(qo::cli::Schema<ServeCmd>& s);
  Status Run(const qo::ctx::Ctx& ctx) const;
  std::string Help() const;
};

struct Cmd {
  ServeCmd serve;
  static void Describe(qo::cli::Schema<Cmd>& s);
};

}  // namespace qo::cmd::xpls
