// `qo controlplane pull-secret create`: an image pull secret for the
// Morvane registry in the control plane of the current kubeconfig context,
// with the credentials of a token file or of the current profile's session.
#pragma once

#include <string>

#include "cmd/qo/controlplane/requires/requires.h"
#include "internal/feature/maturity.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/client.h"

namespace qo::cmd::pullsecret {

// The Docker configuration document of the secret: one entry under "auths"
// for `registry`, laid out with tabs as the registry tools write it. Every
// value is a JSON string, escaped as JSON requires.
std::string DockerConfigJSON(std::string_view registry, std::string_view user, std::string_view pass);

struct CreateCmd {
  std::string Name;
  std::string File;
  std::string Namespace;

  // Decided by AfterApply.
  std::string user;
  std::string pass;

  static void Describe(qo::cli::Schema<CreateCmd>& s);
  Status AfterApply(const morvane::Context& mctx, qoterm::Printer& printer);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const morvane::Context& mctx,
             const kube::Client& client) const;
};

struct Cmd {
  controlplane::ControlPlane requirement;
  CreateCmd Create;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const;
};

}  // namespace qo::cmd::pullsecret
