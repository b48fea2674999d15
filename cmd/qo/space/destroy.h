// `qo space destroy`: uninstalls the Spaces release and, unless --orphan,
// deletes the namespace "morvane-system" with everything in it, after a
// typed confirmation.
#pragma once

#include <memory>
#include <optional>

#include "internal/input/input.h"
#include "internal/install/install.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "internal/registry/registry.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::cmd::space {

struct DestroyCmd {
  morvane::RequiresContext requirer;
  registry::Flags Registry;
  bool Confirmed = false;
  bool Orphan = false;

  std::optional<kube::Client> k_client;
  std::unique_ptr<install::Manager> helm_mgr;
  // Asks for the typed confirmation; the terminal's when null.
  std::shared_ptr<input::Prompter> prompter;

  static void Describe(qo::cli::Schema<DestroyCmd>& s);
  // Binds the clients, then asks; declining ends the program with status 10,
  // a question that cannot be asked with status 1.
  Status AfterApply(morvane::Context& c, qoterm::Printer& printer);
  Status Run(const ctx::Ctx& ctx) const;

 private:
  void Confirm(qoterm::Printer& printer);
};

}  // namespace qo::cmd::space
