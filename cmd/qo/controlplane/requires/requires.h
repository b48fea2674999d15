// The control-plane requirement: what a command group embeds so that its
// commands run only against a control plane.
//
//   struct Cmd {
//     controlplane::ControlPlane requirement;
//     static void Describe(cli::Schema<Cmd>& s) { s.Embed(&Cmd::requirement); ... }
//   };
//
// The control-plane group's after-apply hook finds the nearest Checker on the
// command path, calls it and binds the kube::Client it returns.
#pragma once

#include "internal/morvane/context.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::cmd::controlplane {

inline constexpr std::string_view kNotAControlPlane =
    "current kubeconfig context is not a control plane. Use 'qo ctx' to set a control plane context";

// Checks the current kubeconfig context and gives a client of it.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual Result<kube::Client> Check(const ctx::Ctx& ctx, const morvane::Context& mctx) = 0;
};

// Passes when the current kubeconfig context belongs to no Space (an
// ordinary cluster), or is the context of a control plane in a Space; fails
// with kNotAControlPlane when it points at a Space or one of its groups.
struct ControlPlane : Checker {
  static void Describe(qo::cli::Schema<ControlPlane>& s) { s.Provide<Checker>(&s.object()); }
  Result<kube::Client> Check(const ctx::Ctx& ctx, const morvane::Context& mctx) override;
};

}  // namespace qo::cmd::controlplane
