// `qo alpha trace`: the resources of a Space, a group or a control plane as
// a live tree with the history of their Synced and Ready conditions.
#pragma once

#include <string>
#include <vector>

#include "internal/morvane/context.h"
#include "internal/trace/model.h"
#include "lib/cli/schema.h"
#include "lib/ctx/ctx.h"

namespace qo::cmd::tracecmd {

struct Cmd {
  morvane::RequiresContextAllowMissingProfile requirer;
  std::string ControlPlane;
  std::string Group;
  std::string Namespace;
  bool AllGroups = false;
  std::vector<std::string> Resources;

  static void Describe(qo::cli::Schema<Cmd>& s);
  std::string Help() const;
  Status Run(const ctx::Ctx& ctx, morvane::Context& c) const;
};

// The type and name arguments as the two maps the queries are built from;
// several problems become one error ("[a, b]").
Result<std::pair<trace::GroupKindNames, trace::CategoryNames>> ParseTypes(const std::vector<std::string>& args);

}  // namespace qo::cmd::tracecmd
