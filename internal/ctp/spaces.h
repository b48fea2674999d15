// The development control plane in a Space: a ControlPlane object in a group
// of the current Space, and the two entries every caller uses, which choose
// between it and the local variant.
//
//   auto cp = QO_TRY(ctp::EnsureDevControlPlane(ctx, qctx, {ctp::WithControlPlaneName("dev"),
//                                                            ctp::WithSpacesCrossplaneVersionConstraint(">=1.19")}));
//   auto [found, ok] = QO_TRY(ctp::FindDevControlPlane(ctx, qctx, {ctp::FindWithControlPlaneName("dev")}));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/ctp/ctp.h"
#include "lib/kube/kubeconfig/model.h"

namespace qo::ctp {

// Creates what is missing and reuses what exists. Errors: "cannot create
// local dev control plane: ...", "cannot create dev control plane in Spaces:
// ...".
Result<DevControlPlanePtr> EnsureDevControlPlane(const ctx::Ctx& ctx, const morvane::Context& qctx,
                                                 const std::vector<EnsureDevControlPlaneOption>& options);
// Never creates anything; not found is (null, no error).
Result<DevControlPlanePtr> FindDevControlPlane(const ctx::Ctx& ctx, const morvane::Context& qctx,
                                               const std::vector<FindDevControlPlaneOption>& options);

// What the Spaces path needs of the current Space.
struct SpaceAccess {
  // The Space's kubeconfig, its namespace the current group when the
  // context is inside one.
  kubeconfig::Config space_kubeconfig;
  // The kubeconfig of a control plane of the Space.
  std::function<Result<kubeconfig::Config>(const std::string& group, const std::string& name)> control_plane_kubeconfig;
  // The Space's path parts, as `qo ctx` takes them.
  std::vector<std::string> breadcrumbs;
};
// The access of the current kubeconfig context's Space.
Result<SpaceAccess> CurrentSpaceAccess(const ctx::Ctx& ctx, const morvane::Context& qctx);

inline constexpr std::string_view kBeingDeleted =
    "control plane exists but is being deleted - retry after it finishes deleting";
inline constexpr std::string_view kNotDevelopment = "control plane exists but is not a development control plane";

class SpacesDevControlPlane : public DevControlPlaneBase {
 public:
  SpacesDevControlPlane(kube::Client space_client, std::string group, std::string name, kube::Client client,
                        kubeconfig::Config kubeconfig, std::string breadcrumbs)
      : DevControlPlaneBase(std::move(kubeconfig), std::move(client)),
        space_client_(std::move(space_client)),
        group_(std::move(group)),
        name_(std::move(name)),
        breadcrumbs_(std::move(breadcrumbs)) {}
  std::string Info() const override;
  std::string ShortDescription() const override { return "Spaces control plane " + breadcrumbs_; }
  // Deletes the ControlPlane (without `force`, only one marked as a
  // development control plane); does not wait for it to go.
  Status Teardown(const ctx::Ctx& ctx, bool force) override;

  const std::string& group() const { return group_; }
  const std::string& breadcrumbs() const { return breadcrumbs_; }

 private:
  kube::Client space_client_;
  std::string group_;
  std::string name_;
  std::string breadcrumbs_;
};

// Timing of the create's retries and the readiness poll (tests shorten it).
struct SpacesTiming {
  std::chrono::milliseconds first_retry{500};
  int attempts = 6;
  std::chrono::milliseconds ready_poll{1000};
  // The bound of the readiness wait.
  std::chrono::milliseconds ready_limit{std::chrono::seconds(600)};
};
SpacesTiming& SpacesTimings();

Result<std::shared_ptr<SpacesDevControlPlane>> EnsureSpacesDevControlPlane(const ctx::Ctx& ctx,
                                                                            const SpaceAccess& space,
                                                                            const EnsureDevControlPlaneConfig& cfg);
// Not found is (null, no error).
Result<std::shared_ptr<SpacesDevControlPlane>> FindSpacesDevControlPlane(const ctx::Ctx& ctx, const SpaceAccess& space,
                                                                          const FindDevControlPlaneConfig& cfg);

// The Crossplane spec of a new control plane: the explicit one, else the
// highest version of the Space's list that the constraint admits (channel
// "None"), else channel "Rapid".
Result<spaces::v1beta1::CrossplaneSpec> DetermineCrossplaneVersion(const ctx::Ctx& ctx, const kube::Client& space,
                                                                    const SpacesConfig& cfg);
// The ControlPlane object for `cfg` in `group`.
Result<json::Value> BuildSpacesControlPlane(const EnsureDevControlPlaneConfig& cfg, const std::string& group);
// Whether an existing control plane fits the settings.
Status CompatibleWithExistingControlPlane(const EnsureDevControlPlaneConfig& cfg, const std::string& group,
                                          const json::Value& existing);
// "-" lines of `want`, "+" lines of `got` (their indented JSON), common lines
// with two spaces.
std::string StructuralDiff(const json::Value& want, const json::Value& got);

}  // namespace qo::ctp
