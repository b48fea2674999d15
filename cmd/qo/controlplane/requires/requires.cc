#include "cmd/qo/controlplane/requires/requires.h"

#include "internal/morvane/space_extension.h"

namespace qo::cmd::controlplane {

Result<kube::Client> ControlPlane::Check(const ctx::Ctx&, const morvane::Context& mctx) {
  morvane::Context::SpaceContextScope scope = mctx.GetCurrentSpaceContextScope();
  if (scope.found && scope.control_plane.empty()) {
    // A context made for a Space (or a group in it) carries the Space
    // extension; any other context is an ordinary cluster.
    morvane::Context::CurrentKubeContext current = mctx.GetCurrentContext();
    auto ext = morvane::GetSpaceExtension(current.context ? &*current.context : nullptr);
    if (!ext || ext->has_value()) return Fail(std::string(kNotAControlPlane));
  }
  return mctx.BuildCurrentContextClient();
}

}  // namespace qo::cmd::controlplane
