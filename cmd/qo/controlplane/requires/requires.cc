/*
 * Decides whether the current kubeconfig context suits a command and, if so, returns a client for
 * it. Two questions drive the checks: whether the context lies in a Space, answered by
 * GetCurrentGroup, and whether it names a control plane, answered by AtControlPlane.
 */
#include "cmd/qo/controlplane/requires/requires.h"

#include "internal/ctx/nav.h"
#include "internal/version/build.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::cmd::controlplane {

namespace {

// Whether the current context is a Space control-plane context.
bool AtControlPlane(const morvane::Context& mctx) {
  // A kubeconfig that cannot be merged counts as "not a control plane" here; the error itself is
  // not passed on.
  auto config = mctx.Kubecfg->MergedConfig();
  if (!config) return false;
  auto scope = morvane::SpaceContextScopeOf(*config);
  // A Space or group context is also found, but with an empty control plane name.
  return scope.found && !scope.control_plane.empty();
}

}  // namespace

Result<kube::Client> ControlPlane::Check(const ctx::Ctx& ctx, const morvane::Context& mctx) {
  auto group = navctx::GetCurrentGroup(ctx, mctx);
  // Failure to find a group means the context is outside a Space, so it is accepted as an ordinary
  // cluster.
  if (!group || AtControlPlane(mctx)) return mctx.BuildCurrentContextClient();
  return Fail(std::string(kNotAControlPlane));
}

Result<kube::Client> SpacesControlPlane::Check(const ctx::Ctx& ctx, const morvane::Context& mctx) {
  auto group = navctx::GetCurrentGroup(ctx, mctx);
  if (group && AtControlPlane(mctx)) return mctx.BuildCurrentContextClient();
  return Fail(std::string(kNotASpacesControlPlane));
}

Result<SpaceClient> Space::Client(const ctx::Ctx& ctx, const morvane::Context& mctx) {
  auto group = navctx::GetCurrentGroup(ctx, mctx);
  if (!group) return Fail(std::string(kNotInASpace));
  kubeconfig::Config config =
      QO_TRY_WRAP(navctx::GetSpacesKubeconfig(ctx, mctx), "cannot get kubeconfig for current spaces context");
  auto fsys = fs::NewOsFs();
  kubeconfig::RestConfig rc =
      QO_TRY_WRAP(kubeconfig::BuildClientConfig(*fsys, config, {}), "cannot get rest config for spaces client");
  rc.user_agent = version::UserAgent();
  kube::Client client = QO_TRY(kube::Client::New(rc));
  // Inside a Space but in no group, the name is empty, which leaves requests unconfined.
  return SpaceClient{std::move(client), group->group ? group->group->Name : ""};
}

Result<kube::Client> Space::Check(const ctx::Ctx& ctx, const morvane::Context& mctx) {
  SpaceClient c = QO_TRY(Client(ctx, mctx));
  return std::move(c.client);
}

}  // namespace qo::cmd::controlplane
