/*
 * Implements the shared steps of a development run, each as a free function that the caller
 * strings together. OverlayProject comes first, because it sets the repository in the project
 * object that PushOrLoadPackages later reads to form the package reference. Resources and chart
 * values are prepared as JSON, and the last two functions write a control plane's kubeconfig,
 * either into the user's own file or into a separate one. No state is kept between calls; failures
 * come back as results, mostly with a prefix naming the step.
 */
#include "internal/devrun/devrun.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/crossplane/render/loaders.h"
#include "internal/ctp/ctp.h"
#include "internal/kube/writer.h"
#include "internal/project/move.h"
#include "lib/kube/kubeconfig/codec.h"
#include "lib/oci/name/name.h"
#include "lib/yaml/reader.h"

namespace qo::devrun {

Result<ProjectView> OverlayProject(const ctx::Ctx& ctx, project::v2alpha1::Project& project, const std::string& dir,
                                   const std::string& repository) {
  // Reads fall through to the real folder while writes land in the memory layer, so whatever Move
  // rewrites is lost with the view.
  ProjectView view{fs::NewCopyOnWriteFs(fs::NewBasePathFs(fs::NewOsFs(), dir), fs::NewMemMapFs()), dir};
  std::string current = project.spec ? project.spec->repository : "";
  // A missing spec counts as an empty repository, so asking for "" on such a project skips the
  // move.
  if (repository != current) {
    if (auto st = internal_project::Move(ctx, project, view.fs, repository); !st) {
      return Fail(Wrap(st.error(), "failed to update project repository"));
    }
  }
  // Reached with or without a move. The caller's project always leaves here with a spec and the
  // wanted repository, in step with the files in the view.
  if (!project.spec) project.spec.emplace();
  project.spec->repository = repository;
  return view;
}

Result<std::string> PushOrLoadPackages(const ctx::Ctx& ctx, const project::v2alpha1::Project& project,
                                       const ImageTagMap& images, ctp::DevControlPlane& cp,
                                       const project::push::Pusher& pusher, const PackageOptions& options) {
  std::string repository = project.spec ? project.spec->repository : "";
  // Side-loading is a separate interface that a control plane may also implement, so the choice is
  // made by asking the object at run time. Any other kind falls through to the push below.
  if (auto* side = dynamic_cast<ctp::SideloadingControlPlane*>(&cp)) {
    // With repository "xpkg.example.io/acme/demo" and no tag, a run at Unix second 1700000000
    // gives "xpkg.example.io/acme/demo:v0.0.0-1700000000".
    std::string text =
        options.tag.empty()
            ? fmt::format("{}:v0.0.0-{}", repository,
                          std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count())
            : fmt::format("{}:{}", repository, options.tag);
    // Checked before the first event goes out, so a bad tag never leaves a started step without
    // its end.
    auto tag = name::Tag::New(text, {.strict = true});
    if (!tag) return Fail(Wrap(tag.error(), "failed to construct image tag"));
    async::SendEvent(options.events, kLoadingPackages, async::EventStatusStarted);
    if (auto st = side->Sideload(ctx, images, *tag); !st) {
      async::SendEvent(options.events, kLoadingPackages, async::EventStatusFailure);
      return Fail(st.error());
    }
    async::SendEvent(options.events, kLoadingPackages, async::EventStatusSuccess);
    return tag->String();
  }
  std::vector<project::push::PushOption> opts = {project::push::PushWithEventChannel(options.events),
                                                 project::push::PushWithCreatePublicRepositories(
                                                     options.public_repositories)};
  // Without a tag the option is left out altogether, and the pusher picks one. That is why the
  // result below is taken from what Push returns and not put together here.
  if (!options.tag.empty()) opts.push_back(project::push::PushWithTag(options.tag));
  name::Tag pushed = QO_TRY(pusher.Push(ctx, project, images, opts));
  return pushed.String();
}

Result<std::vector<std::string>> LoadResources(const std::vector<std::string>& paths, std::string_view what) {
  // Filled path by path and document by document. The first failure returns only the error, so
  // callers never see a partial list.
  std::vector<std::string> out;
  auto osfs = fs::NewOsFs();
  for (const std::string& path : paths) {
    auto docs = crossplane::render::LoadYAMLStream(*osfs, path);
    if (!docs) return Fail(Wrap(docs.error(), fmt::format("failed to read {} resources from {}", what, path)));
    for (const std::string& doc : *docs) {
      auto obj = yaml::YAMLToJSON(doc);
      if (!obj) return Fail(Wrap(obj.error(), fmt::format("failed to unmarshal {} resource from {}", what, path)));
      out.push_back(obj->dump());
    }
  }
  return out;
}

Result<std::optional<json::Value>> MergeProjectHelmValues(const project::v2alpha1::Project& project,
                                                          std::optional<json::Value> values) {
  const auto& spec = project.spec;
  // Each optional level is tested before the next one is read; the order of these tests matters.
  if (!spec || !spec->dev_control_plane || !spec->dev_control_plane->local ||
      !spec->dev_control_plane->local->helm_values) {
    return values;
  }
  // A copy, so that merging does not alter the project.
  json::Value base = *spec->dev_control_plane->local->helm_values;
  // A `helmValues` key with nothing under it reads as null and is treated as an empty map rather
  // than an error.
  if (base.is_null()) base = json::Value::object();
  if (!base.is_object()) {
    return Fail(Wrap(New("cannot unmarshal " + std::string(base.type_name()) + " into a map"),
                     "failed to unmarshal project helm values"));
  }
  // The second argument wins: nested maps are merged, but a list is replaced as a whole.
  if (values) ctp::MergeMaps(base, *values);
  return std::optional<json::Value>(std::move(base));
}

Result<std::string> PointKubeconfig(const ctx::Ctx& ctx, const std::shared_ptr<morvane::Context>& qctx,
                                    const ctp::DevControlPlane& cp, const std::string& file) {
  const kubeconfig::Config& raw = cp.Kubeconfig();
  // Copied out because it serves twice: as the name the writer stores the context under and as the
  // result.
  std::string name = raw.current_context;
  auto writer = kubewriter::NewFileWriter(qctx, file, name);
  QO_TRY(writer->Write(ctx, raw));
  return name;
}

Result<std::string> WriteClientConfig(const kubeconfig::Config& config, const std::string& dir) {
  std::string path = fs::Join(dir, "kubeconfig.yaml");
  // The text is complete before the disk is touched, so a config that cannot be serialized leaves
  // an earlier file as it was.
  auto text = kubeconfig::Write(config);
  if (!text) return Fail(Wrap(text.error(), "cannot read the raw kubeconfig"));
  auto osfs = fs::NewOsFs();
  if (auto st = fs::WriteFileAtomic(*osfs, path, *text, 0600); !st) {
    return Fail(Wrap(st.error(), "failed to write kubeconfig to file"));
  }
  return path;
}

}  // namespace qo::devrun
