// Requirements a command places on the current kubeconfig context: a
// control plane, a control plane inside a Space, or a Space (or one of its
// groups). A command group embeds one of the records; its after-apply hook
// finds the nearest Checker on the command path, calls it and binds the
// kube::Client it returns, or the command ends with a message pointing to
// `qo ctx`.
//
//   struct Cmd {
//     controlplane::ControlPlane requirement;
//     static void Describe(cli::Schema<Cmd>& s) { s.Embed(&Cmd::requirement); ... }
//   };
#pragma once

#include <string>
#include <string_view>

#include "internal/morvane/context.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::cmd::controlplane {

inline constexpr std::string_view kNotAControlPlane =
    "current kubeconfig context is not a control plane. Use 'qo ctx' to set a control plane context";
inline constexpr std::string_view kNotASpacesControlPlane =
    "current kubeconfig context is not a Spaces control plane. Use 'qo ctx' to set a control plane context";
inline constexpr std::string_view kNotInASpace =
    "current kubeconfig context is not in an Morvane Space. Use 'qo ctx' to set an Morvane context";

// Checks the current kubeconfig context and gives a client of it.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual Result<kube::Client> Check(const ctx::Ctx& ctx, const morvane::Context& mctx) = 0;
};

// Any control plane: the current context's client, unless the context is a
// Space or a group of one (kNotAControlPlane). A context that cannot be
// placed in a Space (an ordinary cluster, a profile of an unknown type)
// counts as a control plane.
struct ControlPlane : Checker {
  static void Describe(qo::cli::Schema<ControlPlane>& s) { s.Provide<Checker>(&s.object()); }
  Result<kube::Client> Check(const ctx::Ctx& ctx, const morvane::Context& mctx) override;
};

// A control plane of a Space: the current context's client only when it is
// a Space control-plane context (kNotASpacesControlPlane).
struct SpacesControlPlane : Checker {
  static void Describe(qo::cli::Schema<SpacesControlPlane>& s) { s.Provide<Checker>(&s.object()); }
  Result<kube::Client> Check(const ctx::Ctx& ctx, const morvane::Context& mctx) override;
};

// A client of a Space and the group it is confined to: every namespaced
// request of the command goes to `group` when it is not empty.
struct SpaceClient {
  kube::Client client;
  std::string group;
  // The namespace a namespaced request uses: the group when confined, else
  // `requested`.
  const std::string& Namespace(const std::string& requested) const { return group.empty() ? requested : group; }
};

// A Space: a client of the Space of the current context (kNotInASpace
// otherwise). Check gives the client; Client also the group the context
// lies in, to which the command confines its namespaced requests.
struct Space : Checker {
  static void Describe(qo::cli::Schema<Space>& s) { s.Provide<Checker>(&s.object()); }
  Result<kube::Client> Check(const ctx::Ctx& ctx, const morvane::Context& mctx) override;
  static Result<SpaceClient> Client(const ctx::Ctx& ctx, const morvane::Context& mctx);
};

}  // namespace qo::cmd::controlplane
