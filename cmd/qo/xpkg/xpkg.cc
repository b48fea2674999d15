/*
 * Builds a package file from a folder of YAML and pushes package files to a registry, and
 * registers these two next to the other package commands. For a build, AfterApply resolves the
 * folders and hands filtered sources for manifests, examples, auth text and chart to a Builder;
 * Run then adds an optional controller base, picks the output path and writes an image archive.
 * For a push, Run reads such archives back and passes them to PushImages, which uploads them in
 * parallel. The filters share one convention: true means the file is left out. Both Run methods
 * read members that AfterApply fills, so AfterApply has to come first.
 */
#include "cmd/qo/xpkg/xpkg.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/xpkg/names.h"
#include "internal/xpkg/parser.h"
#include "lib/ctx/task_group.h"
#include "lib/http/client.h"
#include "lib/oci/daemon/daemon.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/remote/remote.h"
#include "lib/oci/tarball/tarball.h"
#include "sdk/service/repositories/repositories.h"

namespace qo::cmd::xpkg {

namespace xp = ::qo::xpkg;

namespace {

// A filter applied to files only: folders are always entered and never
// streamed by a folder reader.
xp::FilterFn FilesOnly(std::function<Result<bool>(const std::string&, const fs::FileInfo&)> skip) {
  return [skip = std::move(skip)](const std::string& path, const fs::FileInfo& info) -> Result<bool> {
    // False means keep. Without this a folder such as "crds" would fail the ".yaml" test like a
    // file, and everything below it would be lost.
    if (info.IsDir()) return false;
    return skip(path, info);
  };
}

// Pushes run with every core moving blobs.
int PushJobs() { return std::max(4, static_cast<int>(std::thread::hardware_concurrency())); }

// The search runs in Init, not in the constructor, so each Init looks at the folder as it is then.
// Nothing found is stored in the object.
class ChartSource : public xp::Backend {
 public:
  ChartSource(fs::FsPtr fsys, std::string root, std::vector<xp::FilterFn> filters)
      : fsys_(std::move(fsys)), root_(std::move(root)), filters_(std::move(filters)) {}

  Result<xp::StreamPtr> Init(const ctx::Ctx& ctx) override {
    // A missing root fails here with the error of Stat, before the walk starts.
    QO_TRY(fsys_->Stat(root_));
    std::vector<std::string> charts;
    QO_TRY(fs::Walk(*fsys_, root_, [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
      if (err) return Fail(*err);
      // Checked at every entry so that a cancelled build also stops in the middle of a large
      // folder tree.
      QO_TRY(ctx.Check());
      if (info->IsDir() || !info->IsRegular()) return Ok();
      for (const xp::FilterFn& f : filters_) {
        // The first filter that answers true drops the file, and the later ones are not asked. An
        // error from a filter ends the whole walk.
        if (QO_TRY(f(path, *info))) return Ok();
      }
      // The walk goes on after a first match, because the error for several charts lists them all.
      charts.push_back(path);
      return Ok();
    }));
    // Built as a failed open of root/chart.tgz with ENOENT, so an existing folder without a chart
    // gives the same kind of error as a missing file.
    if (charts.empty()) return Fail(fs::PathError("open", fs::Join(root_, "chart.tgz"), ENOENT));
    if (charts.size() > 1) {
      return Fail(Errorf("more than one helm chart below {}: {}", root_, fmt::join(charts, ", ")));
    }
    return xp::NewFileSource(fsys_, charts.front())->Init(ctx);
  }

 private:
  fs::FsPtr fsys_;
  std::string root_;
  std::vector<xp::FilterFn> filters_;
};

}  // namespace

Result<v1::ImagePtr> RegistryFetch(const ctx::Ctx& ctx, const name::Reference& ref) {
  return remote::Image(ctx, ref, remote::Options{});
}

Result<v1::ImagePtr> DaemonFetch(const ctx::Ctx& ctx, const name::Reference& ref) {
  return oci::daemon::Image(ctx, ref);
}

FetchFn XpkgFetch(std::string path) {
  // The path is captured by value, and the archive is opened when the function is called. A bad
  // path therefore shows up at the fetch, not here.
  return [path = fs::Clean(path)](const ctx::Ctx&, const name::Reference&) -> Result<v1::ImagePtr> {
    return oci::tarball::ImageFromPath(path);
  };
}

std::vector<xp::FilterFn> BuildFilters(const std::string& root, const std::vector<std::string>& ignore) {
  std::vector<xp::FilterFn> filters;
  filters.push_back(FilesOnly([](const std::string& path, const fs::FileInfo&) -> Result<bool> {
    // The test looks at the end of the path and is case-sensitive: "a.yml" stays, while "a.YAML"
    // and "a.yaml.tmpl" are left out.
    return !(path.ends_with(".yaml") || path.ends_with(".yml"));
  }));
  filters.push_back(
      FilesOnly([](const std::string&, const fs::FileInfo& info) -> Result<bool> { return info.size == 0; }));
  for (const std::string& entry : ignore) {
    filters.push_back(
        FilesOnly([pattern = fs::Join(root, entry)](const std::string& path, const fs::FileInfo&) -> Result<bool> {
          return fs::Match(pattern, path);
        }));
  }
  return filters;
}

xp::FilterFn SkipNotNamed(std::string name) {
  return FilesOnly([name = std::move(name)](const std::string&, const fs::FileInfo& info) -> Result<bool> {
    // Compares the whole file name, not its ending: for "chart.tgz", a file "my-chart.tgz" is
    // skipped.
    return info.name != name;
  });
}

xp::BackendPtr NewChartSource(fs::FsPtr fsys, std::string root, std::vector<xp::FilterFn> filters) {
  return std::make_shared<ChartSource>(std::move(fsys), std::move(root), std::move(filters));
}

std::string RegistryAuthority(const morvane::Context& c) {
  std::string host(c.RegistryEndpoint.host());
  // A host "registry" with port 5000 gives "registry:5000"; without a port it stays "registry".
  // PushImages compares this text for equality, so the port counts.
  if (c.RegistryEndpoint.has_port()) host += ":" + std::string(c.RegistryEndpoint.port());
  return host;
}

Status PushImages(morvane::Context& c, const std::vector<v1::ImagePtr>& images, const std::string& tag_text,
                  bool create, async::EventChannel* events) {
  name::Options name_opts;
  name_opts.default_registry = std::string(c.RegistryEndpoint.host());
  name::Tag tag = QO_TRY(name::Tag::New(tag_text, name_opts));
  remote::Options opts;
  opts.keychain = c.RegistryKeychain();
  // At least 4: a machine with 2 cores gets 4 and one with 16 gets 16. The floor also covers
  // hardware_concurrency returning 0 when the count is unknown.
  opts.jobs = PushJobs();

  if (create) {
    // Only the Morvane registry's repositories can be created, and the host
    // must be exactly its own: "xpkg.morvane.io.example.com" is not it.
    if (tag.Context().Registry().RegistryStr() != RegistryAuthority(c)) {
      return Fail("cannot create repository for non-Morvane registry");
    }
    std::string path = tag.Context().RepositoryStr();
    auto slash = path.find('/');
    // Exactly one slash is accepted: "acme/app" splits into account "acme" and repository "app",
    // while "app" and "acme/team/app" are refused.
    if (slash == std::string::npos || path.find('/', slash + 1) != std::string::npos) {
      return Fail("cannot create repository without account and repository names");
    }
    sdk::repositories::Client repos(c.BuildSDKConfig());
    // Runs before any upload, so a failure here leaves the registry without a single blob from
    // this push.
    auto created = repos.CreateOrUpdate(ctx::Background(), path.substr(0, slash), path.substr(slash + 1));
    if (!created) return Fail(Wrap(created.error(), "failed to create repository"));
  }

  // The pushes are not stopped by an interrupt of the command: each runs to
  // its end, and the tag moves only once everything it names is there.
  const ctx::Ctx bg = ctx::Background();
  // Sized before the tasks start, so each one writes its own slot without a lock and the vector
  // never reallocates under them. The slots also keep the index in image order, whichever upload
  // ends first.
  std::vector<oci::mutate::IndexAddendum> entries(images.size());
  ctx::TaskGroup group(bg);
  for (size_t i = 0; i < images.size(); ++i) {
    // The locals are captured by reference and stay valid because the function waits for the group
    // below. The loop variable i is copied, since it changes while tasks run.
    group.Go([&, i](const ctx::Ctx& gctx) -> Status {
      // Annotating comes before the digest is taken. Annotations change the manifest and so its
      // digest, and the reference and the index entry must name the image that is really written.
      v1::ImagePtr img = QO_TRY(xp::AnnotateImage(gctx, images[i]));
      // A single image goes straight under the tag, with no index around it.
      if (images.size() == 1) {
        std::string step = fmt::format("Pushing package to {}", tag_text);
        async::SendEvent(events, step, async::EventStatusStarted);
        Status st = remote::Write(gctx, tag, *img, opts);
        async::SendEvent(events, step, st ? async::EventStatusSuccess : async::EventStatusFailure);
        return st;
      }
      v1::Hash digest = QO_TRY(img->Digest(gctx));
      // Written by digest, in the form repository@algorithm:hex, so no tag is touched while other
      // platforms are still uploading.
      name::Digest ref = QO_TRY(name::Digest::New(
          tag.Context().Name() + "@" + fmt::format("{}:{}", digest.Algorithm(), digest.Hex()), name_opts));
      v1::ConfigFile cfg = QO_TRY(img->ConfigFile(gctx));
      // The platform comes from the image's own config. Clients use it to choose their image from
      // the index.
      v1::Platform platform{.architecture = cfg.Architecture(), .os = cfg.OS(), .os_version = cfg.OSVersion()};
      entries[i] = oci::mutate::IndexAddendum{.image = img, .platform = platform};
      // The same text is sent for start and end of the step, and image 0 is shown as 1. A failure
      // before this point, such as an unreadable config, is returned without any event for this
      // image.
      std::string step = fmt::format("Pushing package image {} for {}", i + 1, platform.String());
      async::SendEvent(events, step, async::EventStatusStarted);
      Status st = remote::Write(gctx, ref, *img, opts);
      async::SendEvent(events, step, st ? async::EventStatusSuccess : async::EventStatusFailure);
      return st;
    });
  }
  // The index may name only images that are already in the registry, so a failed upload returns
  // here and the index is not written.
  QO_TRY(group.Wait());

  if (images.size() > 1) {
    // The entries can be moved out because all tasks have finished writing to them.
    v1::IndexPtr index = oci::mutate::AppendManifests(oci::empty::Index(), std::move(entries));
    std::string step = fmt::format("Pushing package index to {}", tag_text);
    async::SendEvent(events, step, async::EventStatusStarted);
    Status st = remote::WriteIndex(bg, tag, *index, opts);
    async::SendEvent(events, step, st ? async::EventStatusSuccess : async::EventStatusFailure);
    QO_TRY(st);
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// The group

std::string DeprecatedHelp() {
  return "**This command is deprecated and will be removed in a future release.**\n\n"
         "To build packages from a project, use the project commands of qo (`qo project build`). "
         "To build packages that are not part of a project, use the Crossplane CLI.";
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Cmd(&Cmd::build, "build").Help("Build a package, by default from the current directory.");
  s.Cmd(&Cmd::xp_extract, "xp-extract")
      .Maturity("alpha")
      .Help(
          "Extract package contents into a Crossplane cache compatible format. Fetches from a remote registry by "
          "default.");
  s.Cmd(&Cmd::push, "push").Help("Push a package.");
  s.Cmd(&Cmd::batch, "batch")
      .Maturity("alpha")
      .Help("Batch build and push a family of service-scoped provider packages.");
  s.Cmd(&Cmd::append, "append").Maturity("alpha").Help("Append additional files to an xpkg.");
}

std::string Cmd::Help() const { return DeprecatedHelp(); }

Status Cmd::BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
  return feature::HideMaturity(element, maturity);
}

// ---------------------------------------------------------------------------
// build

void BuildCmd::Describe(qo::cli::Schema<BuildCmd>& s) {
  // This flag and --output share one Xor group, so the command line can give only one of them.
  // Without either, Run forms the file name from the package metadata.
  s.Flag(&BuildCmd::name, "name")
      .Xor("xpkg-build-out")
      .Help(
          "[DEPRECATED: use --output] Name of the package to be built. Uses name in crossplane.yaml if not "
          "specified. Does not correspond to package tag.");
  s.Flag(&BuildCmd::output, "output").Short('o').Xor("xpkg-build-out").Help("Path for package output.");
  s.Flag(&BuildCmd::controller, "controller").Help("Controller image used as base for package.");
  s.Flag(&BuildCmd::package_root, "package-root").Short('f').Default(".").Help("Path to package directory.");
  s.Flag(&BuildCmd::examples_root, "examples-root")
      .Short('e')
      .Default("./examples")
      .Help("Path to package examples directory.");
  // No short form: -h is the help flag of every command.
  s.Flag(&BuildCmd::helm_root, "helm-root").Default("./helm").Help("Path to helm directory.");
  s.Flag(&BuildCmd::auth_ext, "auth-ext")
      .Short('a')
      .Default("auth.yaml")
      .Help("Path to an authentication extension file.");
  s.Flag(&BuildCmd::ignore, "ignore").Help("Paths, specified relative to --package-root, to exclude from the package.");
}

std::string BuildCmd::Help() const { return DeprecatedHelp(); }

Status BuildCmd::AfterApply() {
  fs_ = fs::NewOsFs();
  // All four paths are resolved against the working directory, not against the package root. With
  // --package-root=pkg the default auth file is still ./auth.yaml, not pkg/auth.yaml.
  root_ = QO_TRY(fs::Abs(package_root));
  std::string examples = QO_TRY(fs::Abs(examples_root));
  std::string helm = QO_TRY(fs::Abs(helm_root));
  std::string auth = QO_TRY(fs::Abs(auth_ext));

  xp::BackendPtr auth_source;
  // The auth file is optional: if it cannot be opened, auth_source stays null and set-up goes on.
  // A read error after a successful open does fail the command.
  if (auto f = fs_->Open(auth)) {
    std::string text;
    std::array<char, 64 * 1024> buf;
    for (;;) {
      size_t n = QO_TRY((*f)->Read(buf));
      if (n == 0) break;
      text.append(buf.data(), n);
    }
    (void)(*f)->Close();
    // The source holds the text as read during set-up, so later changes to the file do not reach
    // the build.
    auth_source = xp::NewEchoSource(std::move(text));
  }
  xp::PackageParser parser = QO_TRY(xp::NewPackageParser());

  // Examples and the auth file reach the builder through sources of their own. The two filters
  // added here keep them from also being read as package manifests.
  std::vector<xp::FilterFn> pkg_filters = BuildFilters(root_, ignore);
  pkg_filters.push_back(FilesOnly([examples](const std::string& p, const fs::FileInfo&) -> Result<bool> {
    return p.find(examples) != std::string::npos;
  }));
  // The text as typed: "auth.yaml" leaves out every such file below the root.
  pkg_filters.push_back(FilesOnly([typed = auth_ext](const std::string& p, const fs::FileInfo&) -> Result<bool> {
    return p.find(typed) != std::string::npos;
  }));
  auto pkg_source = xp::NewFolderSource(fs_, root_, std::move(pkg_filters));
  // The ignore entries are joined to the examples folder here, so an entry "a.yaml" drops a.yaml
  // directly below the package root and directly below the examples folder.
  auto examples_source = xp::NewFolderSource(fs_, examples, BuildFilters(examples, ignore));
  // BuildFilters is not used for the chart, because its YAML test would drop "chart.tgz".
  auto helm_source = NewChartSource(
      fs_, helm,
      {FilesOnly([](const std::string&, const fs::FileInfo& info) -> Result<bool> { return info.size == 0; }),
       SkipNotNamed("chart.tgz")});
  builder_ = std::make_shared<xp::Builder>(pkg_source, examples_source, auth_source, helm_source, std::move(parser),
                                           xp::ExamplesParser{});
  // A controller image is taken from the local Docker engine, so the build needs that engine only
  // when --controller is given.
  fetch_ = DaemonFetch;
  return Ok();
}

Status BuildCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  std::string out_path;
  QO_TRY(printer.WrapWithSuccessSpinner("Building package", [&]() -> Status {
    std::vector<xp::BuildOpt> opts;
    if (!controller.empty()) {
      name::Reference ref = QO_TRY(name::ParseReference(controller));
      v1::ImagePtr base = QO_TRY(fetch_(ctx, ref));
      opts.push_back(xp::WithController(base));
    }
    auto built = builder_->Build(ctx, opts);
    if (!built) return Fail(Wrap(built.error(), "failed to build package"));
    // Taken for every build, though only the default file name uses it, so a digest failure stops
    // the build even with --output.
    auto digest = built->image->Digest(ctx);
    if (!digest) return Fail(Wrap(digest.error(), "failed to get package digest"));

    // An output path is used as given, relative to the working directory, while a name is turned
    // into a path from the package root.
    if (!output.empty()) {
      out_path = fs::Clean(output);
    } else if (!name.empty()) {
      out_path = xp::BuildPath(root_, name);
    } else {
      const json::Value& doc = built->meta.JSON();
      // The shape is checked before Name() is called, so metadata that is missing or not an object
      // gives a clear error.
      if (!doc.is_object() || !doc.contains("metadata") || !doc["metadata"].is_object()) {
        return Fail("failed to get package name from crossplane.yaml");
      }
      out_path = xp::BuildPath(root_, xp::FriendlyID(built->meta.Name(), digest->Hex()));
    }
    // The file appears only once it is complete; the folder must exist.
    std::string dir = fs::Dir(out_path);
    // A bare file name may have an empty folder part, which stands for the current one. For
    // "out/a.xpkg", a missing "out" reports ENOENT, and an "out" that is a plain file reports
    // ENOTDIR.
    if (auto st = fs_->Stat(dir.empty() ? "." : dir); !st || !st->IsDir()) {
      return Fail(Wrap(fs::PathError("open", out_path, st ? ENOTDIR : ENOENT), "failed to create package file"));
    }
    // The empty list means the image is stored without a tag; the tag is chosen at push time.
    return oci::tarball::WriteToFile(ctx, out_path, {{built->image, {}}});
  }));
  printer.Printfln("xpkg saved to %s", out_path);
  return Ok();
}

// ---------------------------------------------------------------------------
// push

void PushCmd::Describe(qo::cli::Schema<PushCmd>& s) {
  s.Embed(&PushCmd::requirer);
  s.Arg(&PushCmd::tag, "tag").Help("Tag of the package to be pushed. Must be a valid OCI image tag.");
  s.Flag(&PushCmd::package, "package")
      .Short('f')
      .Help("Path to packages. If not specified and only one package exists in current directory it will be used.");
  s.Flag(&PushCmd::create, "create").Default("false").Help("Create repository on push if it does not exist.");
}

Status PushCmd::BeforeApply() const {
  http::PreloadCurl();
  return Ok();
}

Status PushCmd::AfterApply() {
  fs_ = fs::NewOsFs();
  return Ok();
}

Status PushCmd::Run(qoterm::Printer& printer, morvane::Context& c) const {
  std::vector<std::string> paths = package;
  // The working directory is searched only when no --package is given, and the search has to yield
  // one file.
  if (paths.empty()) {
    auto wd = fs::Abs(".");
    if (!wd) return Fail(Wrap(wd.error(), "failed to get working directory while searching for package"));
    auto found = xp::FindXpkgInDir(*fs_, *wd);
    if (!found) return Fail(Wrap(found.error(), "failed to find a package in current working directory"));
    paths.push_back(*found);
  }
  std::vector<v1::ImagePtr> images;
  // All files are opened before the push starts, so one that cannot be loaded stops the command
  // before a repository is created or anything is sent. Their order on the command line becomes
  // the order of the index.
  for (const std::string& p : paths) images.push_back(QO_TRY(oci::tarball::ImageFromPath(fs::Clean(p))));
  QO_TRY(printer.WrapAsyncWithSuccessSpinners(
      [&](async::EventChannel* events) -> Status { return PushImages(c, images, tag, create, events); }));
  printer.Printfln("xpkg pushed to %s", tag);
  return Ok();
}

}  // namespace qo::cmd::xpkg
