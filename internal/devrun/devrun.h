// The steps that every development run of a project shares, whether it ends
// with a control plane left running for the user (`qo project run`) or with
// end-to-end tests run against it (`qo test run --e2e`): the project moved
// to its repository in a copy-on-write view, built once with its layers
// cached, its packages side-loaded into or pushed for a development control
// plane, resources applied, and a kubeconfig of the control plane written.
//
//   auto view = QO_TRY(devrun::OverlayProject(ctx, proj, proj_dir, repository));
//   images = QO_TRY(builder->Build(ctx, qctx, proj, view.fs, {..., BuildWithProjectBasePath(view.base_path)}));
//   QO_TRY(devrun::UseLayerCache(ctx, images, build_cache_dir));
//   std::string tag = QO_TRY(devrun::PushOrLoadPackages(ctx, proj, images, *cp, *pusher, {.events = events}));
//   QO_TRY(kube_helpers::InstallConfiguration(ctx, cp->Client(), proj.metadata.name, tag, events));
//   std::string context = QO_TRY(devrun::PointKubeconfig(ctx, qctx, *cp, kubeconfig_flag));
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/ctp/ctp.h"
#include "internal/devrun/layers.h"
#include "internal/morvane/context.h"
#include "internal/project/push/push.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "lib/kube/kubeconfig/model.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::devrun {

inline constexpr std::string_view kLoadingPackages = "Loading packages into control plane";

// The project as a build sees it: a copy-on-write view of its folder (reads
// from the folder, writes kept in memory, rooted at "/") and the folder
// itself, the base path the builder resolves local paths against.
struct ProjectView {
  fs::FsPtr fs;
  std::string base_path;
};

// The view of the project folder `dir`. When `repository` differs from the
// project's spec.repository the project is moved to it inside the view
// (the disk never sees the change): "failed to update project repository:
// CAUSE".
Result<ProjectView> OverlayProject(const ctx::Ctx& ctx, project::v2alpha1::Project& project, const std::string& dir,
                                   const std::string& repository);

struct PackageOptions {
  // The configuration's tag; empty: "v0.0.0-" and the Unix time in seconds.
  std::string tag;
  // Repositories a push creates are public.
  bool public_repositories = false;
  async::EventChannel* events = nullptr;
};

// Gets the packages into `cp`: a control plane that side-loads gets them
// under "<spec.repository>:<tag>" (event "Loading packages into control
// plane"; a tag that is no strict reference fails with "failed to
// construct image tag: CAUSE"); any other gets them pushed by `pusher`.
// Gives the configuration's reference to install.
Result<std::string> PushOrLoadPackages(const ctx::Ctx& ctx, const project::v2alpha1::Project& project,
                                       const ImageTagMap& images, ctp::DevControlPlane& cp,
                                       const project::push::Pusher& pusher, const PackageOptions& options);

// The objects of the YAML files at `paths` (a file, or the .yaml and .yml
// files of a folder), in order, as JSON texts. `what` names them in the
// errors: "failed to read WHAT resources from PATH: CAUSE", "failed to
// unmarshal WHAT resource from PATH: CAUSE".
Result<std::vector<std::string>> LoadResources(const std::vector<std::string>& paths, std::string_view what);

// Chart values of a local control plane: the project file's
// devControlPlane.local.helmValues with `values` merged over them key by
// key ("failed to unmarshal project helm values: CAUSE" when they are not
// a map); `values` alone when the project has none.
Result<std::optional<json::Value>> MergeProjectHelmValues(const project::v2alpha1::Project& project,
                                                          std::optional<json::Value> values);

// Writes the control plane's kubeconfig context into the user's kubeconfig
// (`file` when not empty, else where the Context read it) as its current
// context, after checking that its server answers; gives the context name.
// A current context of that name is kept as "<name>-previous".
Result<std::string> PointKubeconfig(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qctx,
                                    const ctp::DevControlPlane& cp, const std::string& file);

// Writes `config` as "kubeconfig.yaml" in `dir` (mode 0600: it holds the
// control plane's credentials); gives its path. "failed to write
// kubeconfig to file: CAUSE".
Result<std::string> WriteClientConfig(const kubeconfig::Config& config, const std::string& dir);

}  // namespace qo::devrun
