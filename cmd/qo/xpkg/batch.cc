/*
 * Builds a package image for each service and platform on top of family base images from the
 * Docker daemon, then stores them as files, pushes them, or both. BatchCmd::Run checks the
 * platforms, loads the bases and hands over to Run_, which works on the services in parallel,
 * taking each through Build, Store and Push. The package layers are built once per service, on the
 * first platform, and reused for the others; only the provider binary is added for each platform.
 * A failing service does not stop the rest: the errors are folded into one under a mutex and
 * returned at the end.
 */
#include "cmd/qo/xpkg/batch.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "cmd/qo/xpkg/xpkg.h"
#include "internal/xpkg/build.h"
#include "internal/xpkg/parser.h"
#include "lib/ctx/task_group.h"
#include "lib/gofmt/sprintf.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/tarball/tarball.h"
#include "lib/template/template.h"

namespace qo::cmd::xpkg {

namespace xp = ::qo::xpkg;

// Splits names at their one underscore: linux_arm64 gives linux and arm64, while "linux" and
// "linux_arm_v7" are refused. The first bad name fails the whole list. The full text is kept as
// well, since it later serves as map key and folder name.
Result<std::vector<BatchPlatform>> ParsePlatforms(const std::vector<std::string>& platforms) {
  std::vector<BatchPlatform> out;
  for (const std::string& p : platforms) {
    auto sep = p.find('_');
    if (sep == std::string::npos || p.find('_', sep + 1) != std::string::npos) {
      return Fail(Errorf("failed to parse platform name. Expected syntax is <OS>_<arch>: {}", p));
    }
    out.push_back({p, p.substr(0, sep), p.substr(sep + 1)});
  }
  return out;
}

void BatchCmd::Describe(qo::cli::Schema<BatchCmd>& s) {
  s.Embed(&BatchCmd::requirer);
  s.Flag(&BatchCmd::family_base_image, "family-base-image")
      .Required()
      .Help("Family image used as the base for the smaller provider packages.");
  s.Flag(&BatchCmd::provider_name, "provider-name")
      .Required()
      .Help("Provider name, such as provider-aws to be used while formatting smaller provider package repositories.");
  s.Flag(&BatchCmd::family_package_url_format, "family-package-url-format")
      .Required()
      .Help(
          "Family package URL format to be used for the smaller provider packages. Must be a valid OCI image URL "
          "with the format specifier \"%s\", which will be substituted with <provider name>-<service name>.");
  s.Flag(&BatchCmd::smaller_providers, "smaller-providers")
      .Default("monolith")
      .Help("Smaller provider names to build and push, such as ec2, eks or config.");
  s.Flag(&BatchCmd::concurrency, "concurrency")
      .Default("0")
      .Help(
          "Maximum number of packages to process concurrently. Setting it to 0 puts no limit on the concurrency, "
          "i.e., all packages are processed in parallel.");
  s.Flag(&BatchCmd::push_retry, "push-retry")
      .Default("3")
      .Help("Number of retries when pushing a provider package fails.");
  s.Flag(&BatchCmd::platform, "platform")
      .Default("linux_amd64,linux_arm64")
      .Help(
          "Platforms to build the packages for. Each platform should use the <OS>_<arch> syntax. An example is: "
          "linux_arm64.");
  // The binary of a service is looked for at <root>/<platform>/<service>, for example
  // bin/linux_amd64/ec2.
  s.Flag(&BatchCmd::provider_bin_root, "provider-bin-root")
      .Short('p')
      .Type("existingdir")
      .Help(
          "Provider binary paths root. Smaller provider binaries should reside under the platform directories in "
          "this folder.");
  s.Flag(&BatchCmd::output_dir, "output-dir").Short('o').Help("Path of the package output directory.");
  s.Flag(&BatchCmd::store_packages, "store-packages")
      .Help(
          "Smaller provider names whose provider package should be stored under the package output directory "
          "specified with the --output-dir option.");
  s.Flag(&BatchCmd::package_metadata_template, "package-metadata-template")
      .Type("path")
      .Default("./package/crossplane.yaml.tmpl")
      .Help(
          "Smaller provider metadata template. The template variables {{ .Service }} and {{ .Name }} will be "
          "substituted when the template is executed among with the supplied template variable substitutions.");
  s.Flag(&BatchCmd::template_var, "template-var")
      .Help("Smaller provider metadata template variables to be used for the specified template.");
  s.Flag(&BatchCmd::examples_group_override, "examples-group-override")
      .Help("Overrides for the location of the example manifests folder of a smaller provider.");
  s.Flag(&BatchCmd::crd_group_override, "crd-group-override")
      .Help("Overrides for the locations of the CRDs folder of the smaller providers.");
  s.Flag(&BatchCmd::package_repo_override, "package-repo-override")
      .Help("Overrides for the package repository names of the smaller providers.");
  s.Flag(&BatchCmd::providers_with_auth_ext, "providers-with-auth-ext")
      .Default("monolith,config")
      .Help("Smaller provider names for which we need to configure the authentication extension.");
  s.Flag(&BatchCmd::examples_root, "examples-root")
      .Short('e')
      .Type("path")
      .Default("./examples")
      .Help("Path to package examples directory.");
  s.Flag(&BatchCmd::crd_root, "crd-root")
      .Type("path")
      .Default("./package/crds")
      .Help("Path to package CRDs directory.");
  s.Flag(&BatchCmd::auth_ext, "auth-ext")
      .Type("path")
      .Default("./package/auth.yaml")
      .Help("Path to an authentication extension file.");
  s.Flag(&BatchCmd::ignore, "ignore").Help("Paths to exclude from the smaller provider packages.");
  s.Flag(&BatchCmd::create, "create").Default("false").Help("Create repository on push if it does not exist.");
  s.Flag(&BatchCmd::build_only, "build-only")
      .Default("false")
      .Help("Only build the smaller provider packages and do not attempt to push them to a package repository.");
  // The variable is read under exactly this name, without the prefix of the program's other
  // variables.
  s.Flag(&BatchCmd::provider_name_suffix_for_push, "provider-name-suffix-for-push")
      .EnvUnprefixed({"PROVIDER_NAME_SUFFIX_FOR_PUSH"})
      .Help(
          "Suffix for provider name during pushing the packages. This suffix is added to the end of the provider "
          "name. If there is a service name for the corresponded provider, then the suffix will be added to the "
          "base provider name and the service-scoped name will be after this suffix.");
}

// Nothing is prepared here; platforms and base images are checked at the start of Run.
Status BatchCmd::AfterApply() { return Ok(); }

// An override that is not empty is taken whole, without the provider name in front. Otherwise
// provider-aws and ec2 give provider-aws-ec2. This name, without the push suffix, is also the
// template's `Name`.
std::string BatchCmd::RepositoryName(const std::string& service) const {
  if (auto it = package_repo_override.find(service); it != package_repo_override.end() && !it->second.empty()) {
    return it->second;
  }
  return provider_name + "-" + service;
}

// The suffix goes between provider and service, so with "dev" provider-aws-ec2 becomes
// provider-aws-dev-ec2. An override such as my-repo has no separate service part and becomes
// my-repo-dev. Without a suffix this is the same as RepositoryName.
std::string BatchCmd::PushRepositoryName(const std::string& service) const {
  if (provider_name_suffix_for_push.empty()) return RepositoryName(service);
  if (auto it = package_repo_override.find(service); it != package_repo_override.end()) {
    return it->second + "-" + provider_name_suffix_for_push;
  }
  return provider_name + "-" + provider_name_suffix_for_push + "-" + service;
}

// With the format acme/%s:v1.2.0 and the service ec2 of provider-aws this gives
// acme/provider-aws-ec2:v1.2.0. The tag is part of the format, so the services of one run share
// it.
std::string BatchCmd::PackageURL(const std::string& service) const {
  return gofmt::Sprintf(family_package_url_format, PushRepositoryName(service));
}

std::string BatchCmd::Version() const {
  // The last colon is taken because a registry port may come before the tag: reg:5000/%s:v1.2.0
  // gives v1.2.0. Store uses the result in its file names.
  auto colon = family_package_url_format.rfind(':');
  if (colon == std::string::npos) return "latest";
  return family_package_url_format.substr(colon + 1);
}

// The start that a CRD file name must have to belong to the service. The added dot keeps one
// service from catching another with a longer name: "ec." does not match "ec2.aws_vpcs.yaml". An
// override of "*" gives the empty prefix, which fits every name and so takes in the CRDs of all
// services.
std::string BatchCmd::CRDPrefix(const std::string& service) const {
  std::string prefix = service;
  if (auto it = crd_group_override.find(service); it != crd_group_override.end() && !it->second.empty()) {
    prefix = it->second;
  }
  if (prefix == "*") return "";
  return prefix + ".";
}

// ec2 normally maps to <examples root>/ec2. An override names another folder below the root, and
// "*" stands for the root itself.
std::string BatchCmd::ExamplesFolder(const std::string& service) const {
  if (auto it = examples_group_override.find(service); it != examples_group_override.end() && !it->second.empty()) {
    return it->second == "*" ? examples_root : fs::Join(examples_root, it->second);
  }
  return fs::Join(examples_root, service);
}

Result<std::string> BatchCmd::RenderMetadata(const std::string& service) const {
  std::map<std::string, std::string> data = {{"Service", service}, {"Name", RepositoryName(service)}};
  // The user's variables are applied last, so one named Service or Name replaces the built-in
  // value.
  for (const auto& [k, v] : template_var) data[k] = v;
  lib_template::Template tmpl(fs::Base(package_metadata_template));
  auto osfs = fs::NewOsFs();
  auto text = fs::ReadFile(*osfs, package_metadata_template);
  if (!text) return Fail(Wrap(text.error(), "smaller provider metadata template is not valid"));
  if (auto st = tmpl.Parse(*text); !st)
    return Fail(Wrap(st.error(), "smaller provider metadata template is not valid"));
  nlohmann::json obj = nlohmann::json::object();
  // Collects the variables for the error message in the way Go prints a map, such as
  // map[Name:provider-aws-ec2 Service:ec2]. The keys come out sorted because `data` is a std::map.
  std::string shown = "map[";
  for (const auto& [k, v] : data) {
    obj[k] = v;
    // 4 is the length of "map[", so the first entry gets no space before it.
    if (shown.size() > 4) shown += " ";
    shown += k + ":" + v;
  }
  shown += "]";
  auto out = tmpl.ExecuteToString(lib_template::Value::FromJson(obj));
  if (!out) return Fail(Wrapf(out.error(), "failed to execute the provider metadata template using: {}", shown));
  return *out;
}

namespace {

// The stream of one smaller provider's package: the rendered metadata, then
// the CRD files, with nothing in between.
class JoinedStream : public xp::Stream {
 public:
  explicit JoinedStream(std::string text) : text_(std::move(text)) {}
  // Hands out the whole text on each call; there is no read position to keep.
  Result<std::string> ReadAll() override { return text_; }

 private:
  std::string text_;
};

// Makes the rendered metadata and the CRD folder look like one source to the package builder. Both
// parts are initialised before either is read, so an error tells which of them could not be
// opened. As no separator is added, how the two YAML texts meet depends on the end of the metadata
// and the start of the CRD stream.
class BatchParserBackend : public xp::Backend {
 public:
  BatchParserBackend(std::string metadata, xp::BackendPtr crds)
      : metadata_(std::move(metadata)), crds_(std::move(crds)) {}
  Result<xp::StreamPtr> Init(const ctx::Ctx& ctx) override {
    auto meta = xp::NewEchoSource(metadata_)->Init(ctx);
    if (!meta) return Fail(Wrap(meta.error(), "failed to initialize the package metadata parser backend"));
    auto crds = crds_->Init(ctx);
    if (!crds) return Fail(Wrap(crds.error(), "failed to initialize the CRD parser backend"));
    std::string text = QO_TRY((*meta)->ReadAll());
    text += QO_TRY((*crds)->ReadAll());
    return xp::StreamPtr(std::make_unique<JoinedStream>(std::move(text)));
  }

 private:
  std::string metadata_;
  xp::BackendPtr crds_;
};

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A layer of the first platform's build that the other platforms' images
// reuse, with the role label the built image gave it.
struct Addendum {
  v1::LayerPtr layer;
  std::string label_key;
  // Empty when the built image has no label for this layer; Build then sets none on the other
  // platforms either.
  std::string label_value;
};

}  // namespace

// One run: the parsed platforms, the base images and the output.
class BatchCmd::Run_ {
 public:
  // The command, printer and context are held by reference and must outlive this object.
  // BatchCmd::Run keeps it on its own stack for the length of the run.
  Run_(const BatchCmd& cmd, qoterm::Printer& printer, morvane::Context& c, std::vector<BatchPlatform> platforms,
       std::map<std::string, v1::ImagePtr> bases, bool pretty)
      : cmd_(cmd),
        printer_(printer),
        c_(c),
        platforms_(std::move(platforms)),
        bases_(std::move(bases)),
        pretty_(pretty) {}

  // Runs every smaller provider and folds their errors.
  Status All(async::EventChannel* events) {
    // Set before the first task starts; after that the tasks only read it.
    events_ = events;
    std::mutex mu;
    std::optional<Error> agg;
    {
      // A limit of 0 means no limit, and a negative setting is treated the same way.
      ctx::TaskGroup group(ctx::Background(), cmd_.concurrency > 0 ? cmd_.concurrency : 0);
      for (const std::string& service : cmd_.smaller_providers) {
        // The service name is captured by value because the task may run after the loop has moved
        // on. The rest is captured by reference, which holds because the group is waited for
        // inside this block.
        group.Go([&, service](const ctx::Ctx&) -> Status {
          Status st = Service(service);
          if (!st) {
            Line(gofmt::Sprintf("Publishing of smaller provider package has failed for service %q: %s", service,
                                st.error().Message()),
                 async::EventStatusFailure);
            Error e = Wrapf(st.error(), "\nfailed to process smaller provider package for {:?}", service);
            std::lock_guard lock(mu);
            // The lock guards `agg`, which parallel tasks may update. Errors are folded in the
            // order in which services fail, not in the order of the list, so the combined message
            // can differ from run to run.
            agg = agg ? Wrap(*agg, e.Message()) : e;
          }
          // Success is returned even after a failure. The error is already kept in `agg`, and the
          // group sees nothing that could make it give up on the other services.
          return Ok();
        });
      }
      (void)group.Wait();
    }
    if (agg) return Fail(Wrap(*agg, "processing of at least one smaller provider has failed"));
    return Ok();
  }

 private:
  // A line of the run: printed as it is on a plain output, a spinner line
  // with its outcome on a terminal.
  void Line(const std::string& text, std::string_view status) {
    if (!pretty_) {
      printer_.Println(text);
      return;
    }
    // The spinner line has to be started before it can be given an outcome, so a line that is
    // already decided sends two events in a row.
    async::SendEvent(events_, text, async::EventStatusStarted);
    if (status != async::EventStatusStarted) async::SendEvent(events_, text, status);
  }
  // An event carries only a text and a status, so a caller must end a step with exactly the text
  // it started it with.
  void Step(const std::string& text, std::string_view status) { async::SendEvent(events_, text, status); }

  // Takes one service through all its stages. Storing comes before pushing, so the archives are
  // there even if the push fails, while a failure to store means that nothing is pushed.
  Status Service(const std::string& service) {
    std::string step = fmt::format("Building packages for {}", service);
    Step(step, async::EventStatusStarted);
    auto images = Build(service);
    // The outcome is sent before the error return, so that a failed build does not leave its
    // spinner running.
    Step(step, images ? async::EventStatusSuccess : async::EventStatusFailure);
    if (!images) return Fail(images.error());
    QO_TRY(Store(service, *images));
    if (cmd_.build_only) return Ok();
    return Push(service, *images);
  }

  // Returns one image for each platform, in the order of `platforms_`; Store pairs the two lists
  // by index. The first platform goes through the full package build, and the later ones get its
  // layers appended to their own base.
  Result<std::vector<v1::ImagePtr>> Build(const std::string& service) {
    const ctx::Ctx bg = ctx::Background();
    std::vector<v1::ImagePtr> images;
    std::optional<std::vector<Addendum>> addendum;
    for (const BatchPlatform& p : platforms_) {
      // The map is shared by the parallel tasks and only read. at() throws for an unknown key, but
      // BatchCmd::Run fills an entry for each platform beforehand.
      const v1::ImagePtr& base = bases_.at(p.text);
      v1::ImagePtr img;
      if (!addendum) {
        xp::Builder builder = QO_TRY(MakeBuilder(service));
        auto built = builder.Build(bg, {xp::WithController(base)});
        if (!built) return Fail(Wrapf(built.error(), "failed to build smaller provider package: {}", service));
        // The binary must be the last layer added, because Addenda takes the layers between the
        // base and the last one as those to be shared.
        img = QO_TRY(AddBinary(bg, built->image, service, p));
        addendum = QO_TRY(Addenda(bg, base, img, service, p));
      } else {
        std::vector<v1::LayerPtr> layers;
        for (const Addendum& a : *addendum) layers.push_back(a.layer);
        img = oci::mutate::AppendLayers(base, layers);
        // The config is read after the layers were appended, so that it already lists them. Only
        // labels are then changed, and the result is put back into the image.
        auto cfg = img->ConfigFile(bg);
        if (!cfg) {
          return Fail(Wrapf(cfg.error(), "failed to get config file from {} image for service {:?}", p.text, service));
        }
        auto labels = cfg->Labels();
        // A layer keeps its digest when it is reused, and the label key is made from the digest,
        // so the pairs from the first platform also hold here.
        for (const Addendum& a : *addendum) {
          if (!a.label_value.empty()) labels[a.label_key] = a.label_value;
        }
        cfg->SetLabels(labels);
        img = oci::mutate::ConfigFile(img, *cfg);
        img = QO_TRY(AddBinary(bg, img, service, p));
      }
      images.push_back(img);
    }
    return images;
  }

  Result<xp::Builder> MakeBuilder(const std::string& service) {
    std::string examples = QO_TRY(fs::Abs(cmd_.ExamplesFolder(service)));
    auto auth = fs::Abs(cmd_.auth_ext);
    if (!auth)
      return Fail(Wrapf(auth.error(), "failed to get the absolute path for the authentication extension file: {}",
                        cmd_.auth_ext));
    auto osfs = fs::NewOsFs();
    xp::BackendPtr auth_source;
    // Only the listed services get the extension. If the file cannot be opened, `auth_source`
    // stays null and the package is built without it; a file that opens but cannot be read is an
    // error.
    if (Contains(cmd_.providers_with_auth_ext, service)) {
      if (auto f = osfs->Open(*auth)) {
        (void)(*f)->Close();
        auto text = fs::ReadFile(*osfs, *auth);
        if (!text) return Fail(Wrapf(text.error(), "failed to read the authentication extension file at: {}", *auth));
        auth_source = xp::NewEchoSource(std::move(*text));
      }
    }
    xp::PackageParser parser = QO_TRY(xp::NewPackageParser());
    std::string metadata = QO_TRY(cmd_.RenderMetadata(service));

    // A filter that returns true leaves the file out. These filters apply to the CRD folder only;
    // the examples get their own set below.
    std::vector<xp::FilterFn> filters = BuildFilters(cmd_.crd_root, cmd_.ignore);
    std::string examples_root = cmd_.examples_root;
    std::string auth_path = *auth;
    // Keeps example manifests out of the CRD stream when their folder lies below the CRD root. The
    // test looks for the text of the path anywhere in the file's path.
    filters.push_back([examples_root](const std::string& p, const fs::FileInfo& info) -> Result<bool> {
      return !info.IsDir() && p.find(examples_root) != std::string::npos;
    });
    filters.push_back([auth_path](const std::string& p, const fs::FileInfo& info) -> Result<bool> {
      return !info.IsDir() && p.find(auth_path) != std::string::npos;
    });
    // Leaves out CRDs of other services: with the prefix "ec2." the file ec2.aws_vpcs.yaml stays
    // and eks.aws_clusters.yaml goes. With an empty prefix this filter drops nothing.
    filters.push_back([prefix = cmd_.CRDPrefix(service)](const std::string&, const fs::FileInfo& info) -> Result<bool> {
      return !info.IsDir() && !info.name.starts_with(prefix);
    });
    // The source starts at the CRD root rather than at a folder for the service, so the name
    // filter above is what narrows it down.
    auto crds = xp::NewFolderSource(osfs, cmd_.crd_root, std::move(filters));
    auto pkg = std::make_shared<BatchParserBackend>(std::move(metadata), crds);
    auto examples_source = xp::NewFolderSource(osfs, examples, BuildFilters(examples, cmd_.ignore));
    return xp::Builder(pkg, examples_source, auth_source, nullptr, std::move(parser), xp::ExamplesParser{});
  }

  // Picks out the layers that the package build put on top of the base, each with its label. This
  // requires that `built` starts with the layers of `base` and ends with the binary's layer.
  Result<std::vector<Addendum>> Addenda(const ctx::Ctx& ctx, const v1::ImagePtr& base, const v1::ImagePtr& built,
                                        const std::string& service, const BatchPlatform& p) {
    auto base_layers = base->Layers(ctx);
    if (!base_layers) {
      return Fail(
          Wrapf(base_layers.error(), "failed to get base layers from {} image for service {:?}", p.text, service));
    }
    auto layers = built->Layers(ctx);
    if (!layers)
      return Fail(Wrapf(layers.error(), "failed to get layers from {} image for service {:?}", p.text, service));
    auto cfg = built->ConfigFile(ctx);
    if (!cfg)
      return Fail(Wrapf(cfg.error(), "failed to get config file from {} image for service {:?}", p.text, service));
    auto labels = cfg->Labels();
    std::vector<Addendum> out;
    // With 3 base layers and 6 in all, indexes 3 and 4 are taken and 5, the binary, is left out
    // because it differs by platform. Writing i + 1 < size() avoids the unsigned wrap that size()
    // - 1 would give for an empty list.
    for (size_t i = base_layers->size(); i + 1 < layers->size(); ++i) {
      auto d = (*layers)[i]->Digest(ctx);
      if (!d)
        return Fail(Wrapf(d.error(), "failed to get layer's digest from {} image for service {:?}", p.text, service));
      std::string key = xp::Label(d->String());
      auto it = labels.find(key);
      out.push_back({(*layers)[i], key, it == labels.end() ? "" : it->second});
    }
    return out;
  }

  // Adds the binary for one service and platform as a new top layer. It is the one part of the
  // package that is read anew for each platform.
  Result<v1::ImagePtr> AddBinary(const ctx::Ctx& ctx, const v1::ImagePtr& img, const std::string& service,
                                 const BatchPlatform& p) {
    auto cfg = img->ConfigFile(ctx);
    if (!cfg)
      return Fail(Wrapf(cfg.error(), "failed to get config file from {} image for service {:?}", p.text, service));
    std::string path = fs::Clean(fs::Join({cmd_.provider_bin_root, p.text, service}));
    auto osfs = fs::NewOsFs();
    auto data = fs::ReadFile(*osfs, path);
    if (!data) {
      return Fail(Wrapf(data.error(), "failed to read {:?} provider binary for {} platform from path: {}", service,
                        p.text, path));
    }
    // The path in the image is the same for each service, so it does not depend on the name of the
    // source file. 0755 makes the file executable for any user in the container.
    auto layer = xp::Layer(ctx, *data, "/usr/local/bin/provider", "", static_cast<int64_t>(data->size()), 0755, *cfg);
    if (!layer) {
      return Fail(Wrapf(layer.error(), "failed to initialize a new image layer for {} platform for service {:?}",
                        p.text, service));
    }
    return oci::mutate::AppendLayers(img, {*layer});
  }

  Status Store(const std::string& service, const std::vector<v1::ImagePtr>& images) {
    if (!Contains(cmd_.store_packages, service)) return Ok();
    auto osfs = fs::NewOsFs();
    // images[i] belongs to platforms_[i], since Build fills its list in that order.
    for (size_t i = 0; i < platforms_.size(); ++i) {
      // Gives names such as provider-aws-ec2-v1.2.0.xpkg. The platform is not in the name but in
      // the folder, so the files of two platforms do not collide. Repository overrides and the
      // push suffix have no effect here.
      std::string file = fmt::format("{}-{}-{}.xpkg", cmd_.provider_name, service, cmd_.Version());
      auto path = fs::Abs(fs::Join({cmd_.output_dir, platforms_[i].text, file}));
      if (!path) {
        return Fail(Wrapf(path.error(), "failed to get the absolute path for the package archive to store: {}/{}/{}",
                          cmd_.output_dir, platforms_[i].text, file));
      }
      // The archive appears only once complete; its folder must exist.
      if (auto st = osfs->Stat(fs::Dir(*path)); !st || !st->IsDir()) {
        // The error is made by hand: ENOTDIR when the parent exists but is something else, ENOENT
        // when it could not be looked up.
        return Fail(Wrapf(fs::PathError("open", *path, st ? ENOTDIR : ENOENT),
                          "failed to open package file for writing: {}", *path));
      }
      auto written = oci::tarball::WriteToFile(ctx::Background(), *path, {{images[i], {}}});
      if (!written) return Fail(Wrapf(written.error(), "failed to store package archive in: {}", *path));
      Line(gofmt::Sprintf("xpkg for service %q saved to %s", service, *path), async::EventStatusSuccess);
    }
    return Ok();
  }

  Status Push(const std::string& service, const std::vector<v1::ImagePtr>& images) {
    std::string url = cmd_.PackageURL(service);
    // Retries come on top of the first try: 3 gives 4 attempts, and a negative number counts as 0
    // and gives 1. As there is at least one attempt and the last one returns either way, the
    // return after the loop is not reached.
    int attempts = std::max(0, cmd_.push_retry) + 1;
    for (int k = 0; k < attempts; ++k) {
      // The first line ends in "to <url>." and a later one in "to <url>. Retry count: 1". As the
      // text differs, each attempt has a progress line of its own.
      std::string line =
          gofmt::Sprintf("Pushing xpkg to %s.%s", url, k == 0 ? std::string() : gofmt::Sprintf(" Retry count: %d", k));
      if (pretty_)
        Step(line, async::EventStatusStarted);
      else
        printer_.Println(line);
      // Each attempt pushes the images of all platforms again, and the next one follows without a
      // pause.
      Status st = PushImages(c_, images, url, cmd_.create, nullptr);
      if (pretty_) Step(line, st ? async::EventStatusSuccess : async::EventStatusFailure);
      if (st) {
        if (!pretty_) printer_.Println(gofmt::Sprintf("xpkg pushed to %s", url));
        return Ok();
      }
      // The last attempt reports the total and returns the error, which All then folds with those
      // of other services; earlier attempts only announce a retry.
      if (k + 1 == attempts) {
        Line(gofmt::Sprintf("Failed to push xpkg to %s. Total number of attempts: %d. Last error: %s", url, attempts,
                            st.error().Message()),
             async::EventStatusFailure);
        return Fail(Wrapf(st.error(), "failed to push smaller provider package: {}", service));
      }
      Line(gofmt::Sprintf("Failed to push xpkg to %s. Will retry...: %s", url, st.error().Message()),
           async::EventStatusFailure);
    }
    return Ok();
  }

  const BatchCmd& cmd_;
  qoterm::Printer& printer_;
  morvane::Context& c_;
  std::vector<BatchPlatform> platforms_;
  // Keyed by the full platform text, such as linux_amd64. It does not change after construction,
  // so the tasks read it without a lock.
  std::map<std::string, v1::ImagePtr> bases_;
  bool pretty_;
  // Null until All sets it, so Line and Step are meant to be called only from within All.
  async::EventChannel* events_ = nullptr;
};

Status BatchCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) const {
  // Every platform is checked and every base image read before anything is built.
  std::vector<BatchPlatform> platforms = QO_TRY(ParsePlatforms(platform));
  std::map<std::string, v1::ImagePtr> bases;
  for (const BatchPlatform& p : platforms) {
    // Only the architecture is added to the base name: "family" for linux_arm64 is looked up as
    // family-arm64.
    name::Reference ref = QO_TRY(name::ParseReference(family_base_image + "-" + p.arch));
    bases[p.text] = QO_TRY(DaemonFetch(ctx, ref));
  }
  // The kind of printer decides how lines are shown: a PrettyPrinter gets spinner events, and
  // others get plain text lines.
  bool pretty = dynamic_cast<const qoterm::PrettyPrinter*>(&printer) != nullptr;
  Run_ run(*this, printer, c, std::move(platforms), std::move(bases), pretty);
  // The callback refers to the local `run`, so it has to finish before this function returns. Its
  // status becomes the status of the command.
  return printer.WrapAsyncWithSuccessSpinners([&](async::EventChannel* events) { return run.All(events); });
}

}  // namespace qo::cmd::xpkg
