/*
 * Pushes the images of an already built package file; nothing is built here. AfterApply settles
 * the folder to search, the concurrency and the registry credentials, then Run loads the project,
 * applies --repository, reads the images and hands them to the pusher. Run and LoadPackages depend
 * on the fields AfterApply sets.
 */
#include "cmd/qo/project/push/push.h"

#include <fmt/format.h>

#include "cmd/qo/project/flags.h"
#include "internal/project/output/output.h"
#include "internal/project/load.h"
#include "internal/project/push/push.h"
#include "lib/oci/name/name.h"

namespace qo::cmd::project::push {

namespace pusher = qo::project::push;

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  ProjectFileFlag(s, &Cmd::ProjectFile);
  s.Flag(&Cmd::Repository, "repository")
      .Help("Repository to push to. Overrides the repository specified in the project file.");
  s.Flag(&Cmd::Tag, "tag").Short('t').Default("").Help(
      "Tag for the built package. If not provided, a semver tag will be generated.");
  s.Flag(&Cmd::PackageFile, "package-file")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Package file to push. Discovered by default based on repository and tag.");
  MaxConcurrencyFlag(s, &Cmd::MaxConcurrency);
  s.Flag(&Cmd::Public, "public").Default("false").Help("Create new repositories with public visibility.");
}

Status Cmd::AfterApply(morvane::Context& c) {
  // Keeps at least one worker: 0 becomes 1, and the default 8 stays 8.
  concurrency = std::max<uint32_t>(1, MaxConcurrency);
  std::string abs = QO_TRY(fs::Abs(ProjectFile));
  // Empty means that the package path is used as given. Otherwise the folder follows the project
  // file, so /w/demo/morvane.yaml leads to /w/demo/_output from any working folder.
  package_dir_ = PackageFile.empty() ? fs::Join(fs::Dir(abs), "_output") : "";
  transport = remote::TransportOptions{};
  keychain = c.RegistryKeychain();
  return Ok();
}

Result<qo::project::builder::ImageTagMap> Cmd::LoadPackages(const std::string& package_file) const {
  std::string path = package_dir_.empty() ? package_file : fs::Join(package_dir_, package_file);
  return qo::project::output::Load(path);
}

Status Cmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, qoterm::Printer& printer) const {
  internal_project::WithVersion proj = QO_TRY(internal_project::LoadProject(ProjectFile, pctx.Stderr())).project;
  if (!Repository.empty()) {
    std::string host(c.RegistryEndpoint.encoded_host_and_port());
    auto repo = name::Repository::New(Repository, {.default_registry = host});
    if (!repo) return Fail(Wrap(repo.error(), "failed to parse repository"));
    // Changes the loaded project in memory, not the file. The images keep the tags they were built
    // with, so a package built for another repository fails later with "failed to find
    // configuration image".
    proj.spec->repository = repo->Name();
  }
  // Without --package-file the name comes from the project's metadata: a project called demo is
  // looked up as demo.qopkg.
  std::string package_file = PackageFile.empty() ? qo::project::output::FileName(proj.metadata.name) : PackageFile;

  qo::project::builder::ImageTagMap images;
  QO_TRY(printer.WrapWithSuccessSpinner(fmt::format("Loading packages from {}", package_file), [&]() -> Status {
    // The callback can return just a Status, so the images leave it through the captured variable.
    images = QO_TRY(LoadPackages(package_file));
    return Ok();
  }));

  auto p = pusher::NewPusher({pusher::PushWithMorvaneContext(&c), pusher::PushWithTransport(transport),
                              pusher::PushWithAuthKeychain(keychain), pusher::PushWithMaxConcurrency(concurrency)});
  return printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) -> Status {
    std::vector<pusher::PushOption> opts = {pusher::PushWithEventChannel(events),
                                            pusher::PushWithCreatePublicRepositories(Public)};
    // An empty tag is left out instead of being passed on, which leaves the choice of a generated
    // tag to the pusher.
    if (!Tag.empty()) opts.push_back(pusher::PushWithTag(Tag));
    QO_TRY(p->Push(ctx, proj, images, opts));
    return Ok();
  });
}

std::string Cmd::Help() const {
  return "The `push` command pushes the packages of a project build to a registry: each embedded function as a "
         "multi-architecture package in its own repository, then the project's configuration package. Repositories "
         "on the Morvane registry are created first when they do not exist.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Push the packages built by `qo project build` with a generated tag:\n"
         "qo project push\n"
         "\n"
         "# Push with a tag of your own:\n"
         "qo project push --tag v0.1.0\n"
         "\n"
         "# Push to another repository, creating it as public when it does not exist:\n"
         "qo project push --repository acme/other --public\n"
         "```\n";
}

}  // namespace qo::cmd::project::push
