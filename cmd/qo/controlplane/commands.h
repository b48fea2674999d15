// `qo controlplane create|delete|list|get`: the ControlPlane objects of the
// groups of the Space that the current kubeconfig context points into.
// Each command needs a Space context; the group's hook binds the Space's
// client together with the group the context lies in (SpaceClient).
#pragma once

#include <string>
#include <vector>

#include "cmd/qo/controlplane/requires/requires.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/gofmt/time.h"
#include "sdk/apis/spaces/v1beta1/types.h"

namespace qo::cmd::controlplane {

// GROUP, NAME, CROSSPLANE, READY, HEALTHY, MESSAGE, AGE.
extern const std::vector<std::string> kControlPlaneHeaders;
// The table row of a control plane, its age measured at `now`.
std::vector<std::string> ExtractSpaceFields(const spaces::v1beta1::ControlPlane& ctp, const gofmt::Time& now);

// The namespace a command works in: `group` (--group), else the current
// context's namespace; with `all` every namespace (""). A client confined
// to a group serves that group only: an empty --group (or `all`) means the
// bound group, another group is refused.
Result<std::string> GroupNamespace(const std::string& group, const SpaceClient& space, const morvane::Context& mctx,
                                   bool all = false);

struct CreateCmd {
  Space requirement;
  std::string Name;
  std::string Group;
  std::string CrossplaneVersion;
  std::string Channel;
  std::string SecretName;

  static void Describe(qo::cli::Schema<CreateCmd>& s);
  Status Validate() const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceClient& space, morvane::Context& mctx) const;
};

struct DeleteCmd {
  Space requirement;
  std::string Name;
  std::string Group;

  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceClient& space, morvane::Context& mctx) const;
};

struct ListCmd {
  Space requirement;
  bool AllGroups = false;
  std::string Group;

  static void Describe(qo::cli::Schema<ListCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceClient& space, morvane::Context& mctx) const;
};

struct GetCmd {
  Space requirement;
  std::string Name;
  std::string Group;

  static void Describe(qo::cli::Schema<GetCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const SpaceClient& space,
             morvane::Context& mctx) const;
};

}  // namespace qo::cmd::controlplane
