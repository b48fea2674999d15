/*
 * Turns a project folder into a map of tagged package images: one for the configuration, plus
 * those of its embedded functions. Build gathers the manifests in an in-memory folder, generates
 * language schemas from it, adds the dependencies, builds the functions and finally packs the
 * configuration. The order matters, since the last step needs the schemas and the function
 * dependencies found before it. Each stage reports its start and outcome through a Step, and the
 * first failure ends the build.
 */
#include "internal/project/builder/builder.h"

#include <utility>

#include "internal/project/builder/internal.h"
#include "internal/xpkg/build.h"
#include "internal/xpkg/parser.h"
#include "internal/xpkg/schema_tar.h"
#include "internal/xpkg/source.h"
#include "lib/fs/walk.h"
#include "lib/gofmt/sprintf.h"
#include "lib/json/record.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/name/name.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::project::builder {

// "reg/org/app" gives "reg/org/app:configuration". The result is not checked here; Build parses it
// as a tag.
std::string ConfigurationTag(std::string_view repository) { return std::string(repository) + ":configuration"; }

// The function becomes part of the repository name, not a tag: "reg/org/app" and "fn" give
// "reg/org/app_fn".
std::string FunctionRepository(std::string_view repository, std::string_view function) {
  return std::string(repository) + "_" + std::string(function);
}

// The option keeps the bare pointer, so the channel must outlive the Build call that uses it.
BuildOption BuildWithEventChannel(async::EventChannel* ch) {
  return [ch](BuildOptions& o) { o.event_chan = ch; };
}
BuildOption BuildWithImageLabels(std::map<std::string, std::string> labels) {
  return [labels = std::move(labels)](BuildOptions& o) {
    o.image_labels = labels;
    // A separate flag, so that an empty map given on purpose still counts as set and goes through
    // AddLabels.
    o.has_image_labels = true;
  };
}
// The manager stays owned by the caller and must outlive the build. Build refuses to run when it
// is null.
BuildOption BuildWithDependencyManager(dependency::DependencyManager* m) {
  return [m](BuildOptions& o) { o.dep_manager = m; };
}
BuildOption BuildWithProjectBasePath(std::string path) {
  return [path = std::move(path)](BuildOptions& o) { o.project_base_path = path; };
}

BuilderOption BuildWithMaxConcurrency(uint32_t n) {
  // Zero would allow no work at all, so it is raised to one.
  return [n](RealBuilderOptions& o) { o.max_concurrency = n == 0 ? 1 : n; };
}
BuilderOption BuildWithFunctionIdentifier(FunctionIdentifierPtr identifier) {
  return [identifier = std::move(identifier)](RealBuilderOptions& o) { o.function_identifier = identifier; };
}

namespace {

constexpr std::string_view kMetaAPIVersion = "meta.pkg.crossplane.io/v1";
constexpr fs::FileMode kFileMode = 0644;

// The identifier used when the caller supplies none; it passes straight on to the functions
// library and holds no state.
class StandardIdentifier : public FunctionIdentifier {
 public:
  Result<std::unique_ptr<xpkg::functions::Builder>> Identify(
      fs::FsPtr project_fs, const std::string& fn_path,
      const xpkg::functions::BuilderSettings& settings) const override {
    return xpkg::functions::Identify(std::move(project_fs), fn_path, settings);
  }
};

// The kinds a folder's files must have to be packaged.
struct Kind {
  std::string_view api_version;
  std::string_view kind;
};
// Version and kind must both match one row exactly, so a Composition at
// apiextensions.crossplane.io/v2 is not collected, though a CompositeResourceDefinition at v2 is.
constexpr Kind kAPIKinds[] = {
    {"apiextensions.crossplane.io/v1", "CompositeResourceDefinition"},
    {"apiextensions.crossplane.io/v2", "CompositeResourceDefinition"},
    {"apiextensions.crossplane.io/v1", "Composition"},
    {"apiextensions.crossplane.io/v1alpha1", "ManagedResourceActivationPolicy"},
};
constexpr Kind kOperationKinds[] = {
    {"ops.crossplane.io/v1alpha1", "Operation"},
    {"ops.crossplane.io/v1alpha1", "WatchOperation"},
    {"ops.crossplane.io/v1alpha1", "CronOperation"},
};

// The type header of a YAML file's first document.
struct TypeHeader {
  std::string api_version;
  std::string kind;
  static constexpr std::string_view kName = "TypeMeta";
  static constexpr auto kFields = json::Fields(json::Field(&TypeHeader::api_version, "apiVersion", json::kOmitEmpty),
                                               json::Field(&TypeHeader::kind, "kind", json::kOmitEmpty));
};

// Looks at the last path element alone, so a dot in a folder name does not count: "v1.yaml/readme"
// is false. The match is case-sensitive, so "a.YAML" is false too.
bool HasYAMLExtension(std::string_view path) {
  std::string base = fs::Base(path);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(base).substr(dot);
  return ext == ".yaml" || ext == ".yml";
}

// Copies the files of `dir` whose first document is one of `kinds` into
// the package folder, at their paths relative to the project folder.
Status CollectFolder(fs::Fs& project_fs, fs::Fs& pkg_fs, const std::string& dir, std::span<const Kind> kinds,
                     const IgnoreMatcherPtr& matcher) {
  // The callback's return value steers the walk: Ok goes on, SkipDir leaves out one folder, and
  // other errors end the collection.
  return fs::WalkFollowingLinks(project_fs, dir, [&](const std::string& path, const fs::FileInfo* info,
                                                      const Error* err) -> Status {
    if (err != nullptr) return Fail(*err);
    std::string rel = fs::Clean(path);
    if (Ignored(matcher, rel, info->IsDir())) {
      // Skipping the whole folder means its files are not visited, so no pattern can bring back a
      // file below an ignored folder.
      if (info->IsDir()) return Fail(fs::SkipDir());
      return Ok();
    }
    if (info->IsDir() || !HasYAMLExtension(rel)) return Ok();
    auto data = fs::ReadFile(project_fs, path);
    if (!data) return Fail(Wrap(data.error(), gofmt::Sprintf("failed to read file %q", path)));
    // Parsing comes before the kind check, so a broken YAML file fails the build even if it would
    // not have been packaged.
    auto doc = yaml::YAMLToJSON(*data);
    if (!doc) return Fail(Wrap(doc.error(), gofmt::Sprintf("failed to parse file %q", path)));
    TypeHeader header;
    if (auto st = json::DecodeInto(*doc, header); !st) {
      return Fail(Wrap(st.error(), gofmt::Sprintf("failed to parse file %q", path)));
    }
    bool chosen = false;
    for (const Kind& k : kinds) chosen = chosen || (k.api_version == header.api_version && k.kind == header.kind);
    // Other kinds are passed over silently, so a folder may hold unrelated YAML files.
    if (!chosen) return Ok();
    std::string target = "/" + rel;
    auto st = pkg_fs.MkdirAll(fs::Dir(target), 0755);
    // Stores the bytes as read, not the converted JSON, which keeps comments and further documents
    // of the file. The write runs only if the folder could be made.
    if (st) st = fs::WriteFile(pkg_fs, target, *data, kFileMode);
    if (!st) return Fail(Wrap(st.error(), gofmt::Sprintf("failed to write file %q to package", target)));
    return Ok();
  });
}

// The APIs folder is required, the operations folder optional. Both go into the same package
// folder at their project-relative paths, so "apis/x.yaml" becomes "/apis/x.yaml".
Status CollectResources(fs::Fs& project_fs, fs::Fs& pkg_fs, const std::string& project_name,
                        const v2alpha1::ProjectPaths& paths, const IgnoreMatcherPtr& matcher) {
  std::string apis = fs::Clean(paths.apis);
  // A new project has no APIs yet; say which folder the build looks in.
  if (auto info = project_fs.Stat(apis); !info && Is(info.error(), fs::kNotExist)) {
    return Fail(Wrap(info.error(), gofmt::Sprintf("project %q has no APIs folder %q (spec.paths.apis): make it and put "
                                                  "the project's XRDs and compositions there, with \"qo xrd "
                                                  "generate\" for instance",
                                                  project_name, apis)));
  }
  QO_TRY(CollectFolder(project_fs, pkg_fs, apis, kAPIKinds, matcher));
  std::string ops = fs::Clean(paths.operations);
  auto info = project_fs.Stat(ops);
  if (!info) {
    // A missing folder just means no operations; a failure to look, such as denied access, must
    // not pass for that.
    if (Is(info.error(), fs::kNotExist)) return Ok();
    return Fail(info.error());
  }
  if (!info->IsDir()) return Ok();
  return CollectFolder(project_fs, pkg_fs, ops, kOperationKinds, matcher);
}

// Sends the step's events: "started" now, then "success" or "failure" as
// the step's outcome is known.
class Step {
 public:
  // The title is kept as a view, so its text must outlive the Step.
  Step(async::EventChannel* ch, std::string_view title) : ch_(ch), title_(title) {
    async::SendEvent(ch_, title_, async::EventStatusStarted);
  }
  // Works for a Status and a Result alike, as both test true on success, and hands the outcome
  // back for QO_TRY to act on. Call it once per Step: the destructor sends nothing, so a Step
  // dropped without it would leave "started" with no outcome.
  template <typename T>
  T Finish(T result) {
    async::SendEvent(ch_, title_, result ? async::EventStatusSuccess : async::EventStatusFailure);
    return result;
  }

 private:
  async::EventChannel* ch_;
  std::string_view title_;
};

// Existing labels of other names stay; one of the same name takes the new value.
Result<v1::ImagePtr> AddLabels(const ctx::Ctx& ctx, const v1::ImagePtr& img,
                               const std::map<std::string, std::string>& labels) {
  auto cfg = img->ConfigFile(ctx);
  if (!cfg) return Fail(Wrap(cfg.error(), "error getting config file"));
  for (const auto& [k, v] : labels) cfg->SetLabel(k, v);
  v1::ImagePtr out = oci::mutate::ConfigFile(img, std::move(*cfg));
  // The digest itself is dropped. Asking for it brings out an error in the changed image here,
  // where it can be reported as a labelling failure.
  if (auto d = out->Digest(ctx); !d) return Fail(Wrap(d.error(), "error updating config file with labels"));
  return out;
}

// Threads image and config through one mutator per language, each starting from the result of the
// one before. With "go" and "python", the second receives the image that already has the go layer
// and the config that already has its changes. The map is sorted, so the layer order is the same
// for the same set of languages.
Result<v1::ImagePtr> AddSchemaLayers(const ctx::Ctx& ctx, v1::ImagePtr img,
                                     const std::map<std::string, fs::FsPtr>& schemas) {
  auto cfg = img->ConfigFile(ctx);
  if (!cfg) return Fail(Wrap(cfg.error(), "failed to read config file from image"));
  v1::ConfigFile current = std::move(*cfg);
  for (const auto& [lang, tree] : schemas) {
    auto parser = std::make_shared<const xpkg::SchemaParser>(tree, "", kFileMode);
    auto mutator = xpkg::NewSchemaMutator(parser, "schema." + lang);
    auto m = mutator->Mutate(ctx, img, std::move(current));
    if (!m) return Fail(Wrap(m.error(), gofmt::Sprintf("failed to add schema layer for language %s", lang)));
    img = std::move(m->image);
    current = std::move(m->config);
  }
  // Just the "config" member collected along the way is written back, so the rest of the final
  // image's config file stays as the image has it. If the member is missing, an empty object takes
  // its place.
  json::OrderedValue section = json::OrderedValue::object();
  if (auto it = current.Raw().find("config"); it != current.Raw().end()) section = *it;
  auto out = oci::mutate::Config(ctx, img, [&](v1::ConfigFile& c) { c.MutableRaw()["config"] = section; });
  if (!out) return Fail(Wrap(out.error(), "failed to mutate config for image"));
  return out;
}

// Holds settings alone; what a build produces lives in locals of Build, which is const.
class RealBuilder : public Builder {
 public:
  explicit RealBuilder(RealBuilderOptions o) : o_(std::move(o)) {}

  Result<ImageTagMap> Build(const ctx::Ctx& ctx, const morvane::Context& qctx, v2alpha1::Project& proj,
                            fs::FsPtr project_fs, const std::vector<BuildOption>& opts) const override {
    BuildOptions bo;
    // Options apply in the order given, so a later one overrides an earlier one for the same
    // setting.
    for (const auto& opt : opts) opt(bo);
    if (bo.dep_manager == nullptr) return Fail("cannot build a project without a dependency manager");
    // Fills in the caller's project, not a copy. The reference to its spec is taken afterwards,
    // when there is surely one to refer to.
    if (!proj.spec) proj.Default();
    v2alpha1::ProjectSpec& spec = *proj.spec;
    // A copy, so the default paths filled in here are not written to the project.
    v2alpha1::ProjectPaths paths = spec.paths.value_or(v2alpha1::ProjectPaths{});
    paths.Default();

    IgnoreMatcherPtr matcher = NewIgnoreMatcher(spec.ignore);
    json::OrderedValue cfg_meta = CfgMetaFromProject(proj);
    // Shared by the steps below: the manifests go in first, the schema generator reads them, and
    // the package metadata is added just before packing.
    fs::FsPtr pkg_fs = fs::NewMemMapFs();
    async::EventChannel* ch = bo.event_chan;

    {
      Step step(ch, kStepCollectResources);
      // Finish runs inside QO_TRY, so the failure event is sent before the error leaves Build.
      QO_TRY(step.Finish(CollectResources(*project_fs, *pkg_fs, proj.metadata.name, paths, matcher)));
    }

    std::map<std::string, fs::FsPtr> schemas;
    {
      Step step(ch, kStepGenerateSchemas);
      QO_TRY(step.Finish([&]() -> Status {
        const auto& generator = bo.dep_manager->SchemaManager();
        // Without a generator `schemas` stays empty, and AddSchemaLayers later adds no layers.
        if (!generator) return Ok();
        // At this point the package folder holds the collected manifests and not yet
        // crossplane.yaml, so the generator does not meet the package metadata.
        auto generated = generator->GenerateFromFS(ctx, fs::NewBasePathFs(pkg_fs, "/"));
        if (!generated) return Fail(Wrap(generated.error(), "failed to generate language schemas"));
        schemas = std::move(*generated);
        if (auto st = generator->AddMetaAPIs(ctx); !st) {
          return Fail(Wrap(st.error(), "failed to generate language schemas for Morvane meta APIs"));
        }
        return Ok();
      }()));
    }

    {
      Step step(ch, kStepCheckDependencies);
      QO_TRY(step.Finish([&]() -> Status {
        // Copies: the manager rewrites the project's lists as entries finish.
        std::vector<pkgmeta::Dependency> deps = spec.depends_on;
        QO_TRY(bo.dep_manager->AddAll(ctx, deps));
        std::vector<v2alpha1::APIDependencies> api_deps = spec.api_dependencies;
        // Reached only when the package dependencies were all added; a failure there ends the step
        // first.
        return bo.dep_manager->AddAllAPIDependencies(ctx, api_deps);
      }()));
    }

    ImageTagMap result;
    std::vector<pkgmeta::Dependency> fn_deps;
    {
      Step step(ch, kStepBuildFunctions);
      QO_TRY(step.Finish([&]() -> Status {
        auto fns = ResolveFunctions(proj, project_fs, matcher);
        if (!fns) return Fail(Wrap(fns.error(), "failed to resolve functions"));
        FunctionBuildSettings settings;
        settings.identifier = o_.function_identifier;
        settings.max_concurrency = o_.max_concurrency;
        settings.builder.keychain = qctx.RegistryKeychain();
        settings.builder.image_configs = spec.image_config;
        settings.project_base_path = bo.project_base_path;
        // An explicit base path wins; otherwise the host path of the project folder is used, or an
        // empty string if it has none.
        settings.builder.project_dir =
            !bo.project_base_path.empty() ? bo.project_base_path : HostPath(project_fs, "/").value_or("");
        auto built = BuildFunctions(ctx, settings, project_fs, proj, *fns);
        if (!built) return Fail(built.error());
        result = std::move(built->images);
        // Kept apart from the project's own dependencies until the configuration metadata is
        // written.
        fn_deps = std::move(built->deps);
        return Ok();
      }()));
    }

    // The lambda's result passes through Finish as a whole, so an error at any point of the
    // packing sends "failure".
    Step step(ch, kStepBuildConfiguration);
    return step.Finish([&]() -> Result<ImageTagMap> {
      json::OrderedValue deps = json::OrderedValue::array();
      // Read from the spec now, not before the dependency step, so that entries the manager has
      // rewritten are the ones recorded. The project's entries come first, then those of the
      // functions.
      for (const auto& d : spec.depends_on) deps.push_back(json::ToJSON(d));
      for (const auto& d : fn_deps) deps.push_back(json::ToJSON(d));
      // With no dependencies the key is left out instead of being written as an empty list.
      if (!deps.empty()) cfg_meta["spec"]["dependsOn"] = std::move(deps);

      auto text = yaml::JSONToYAML(cfg_meta);
      if (!text) return Fail(Wrap(text.error(), "failed to marshal package metadata"));
      // Must be in place before the package is built, since the builder takes the folder as its
      // source.
      if (auto st = fs::WriteFile(*pkg_fs, "/crossplane.yaml", *text, kFileMode); !st) {
        return Fail(Wrap(st.error(), "failed to write package metadata"));
      }
      auto parser = xpkg::NewPackageParser();
      if (!parser) return Fail(Wrap(parser.error(), "failed to create parser"));

      // The package comes from the in-memory folder, but the examples are read directly from the
      // project, limited to YAML files.
      xpkg::Builder b(xpkg::NewFolderSource(pkg_fs, "/"),
                      xpkg::NewFolderSource(fs::NewBasePathFs(project_fs, fs::Clean(paths.examples)), "/",
                                            {xpkg::SkipNotYAML()}),
                      nullptr, nullptr, std::move(*parser), xpkg::ExamplesParser{});
      auto built = b.Build(ctx);
      if (!built) return Fail(Wrap(built.error(), "failed to build package"));
      v1::ImagePtr img = std::move(built->image);

      // Labels go on before the schema layers. AddSchemaLayers starts from the config of the image
      // it receives, so the labels are part of the section it writes back.
      if (bo.has_image_labels) {
        auto labelled = AddLabels(ctx, img, bo.image_labels);
        if (!labelled) return Fail(Wrap(labelled.error(), "failed add labels to package"));
        img = std::move(*labelled);
      }
      auto with_schemas = AddSchemaLayers(ctx, img, schemas);
      if (!with_schemas) return Fail(Wrap(with_schemas.error(), "failed to add schema layers to package"));
      img = std::move(*with_schemas);

      auto tag = name::Tag::New(ConfigurationTag(spec.repository));
      if (!tag) return Fail(Wrap(tag.error(), "failed to construct image tag"));
      // The key is the parsed tag's own text, not the string passed in. The configuration joins
      // the function images already in the map.
      result[tag->String()] = std::move(img);
      // The map belongs to the enclosing function and is captured by reference, so a plain return
      // would copy it.
      return std::move(result);
    }());
  }

 private:
  RealBuilderOptions o_;
};

// Sets each package annotation, also when the project's value is empty.
void SetAnnotation(json::OrderedValue& meta, std::string_view key, const std::string& value) {
  meta["annotations"][std::string(key)] = value;
}

// Starts from the project's own metadata, so its name, labels and annotations carry over.
// Guarantees that "annotations" is an object, which SetAnnotation and AddAdditionalMetadata rely
// on when they index into it.
json::OrderedValue BaseMeta(const v2alpha1::Project& proj) {
  json::OrderedValue meta = json::ToJSON(proj.metadata);
  if (!meta.is_object()) meta = json::OrderedValue::object();
  if (!meta.contains("annotations") || !meta["annotations"].is_object()) {
    meta["annotations"] = json::OrderedValue::object();
  }
  return meta;
}

// Called after the fixed annotations are set, so an additional entry with the same key replaces
// the fixed one.
void AddAdditionalMetadata(json::OrderedValue& meta, const v2alpha1::ProjectPackageMetadata& pm) {
  for (const auto& [k, v] : pm.additional_metadata) meta["annotations"][k] = v;
}

}  // namespace

// Works on a project without a spec too, with an empty one in its place. The result has no
// dependencies yet; Build adds them once the functions are built.
json::OrderedValue CfgMetaFromProject(const v2alpha1::Project& proj) {
  v2alpha1::ProjectSpec spec = proj.spec.value_or(v2alpha1::ProjectSpec{});
  const auto& pm = spec.package_metadata;
  json::OrderedValue meta = BaseMeta(proj);
  SetAnnotation(meta, "meta.crossplane.io/maintainer", pm.maintainer);
  SetAnnotation(meta, "meta.crossplane.io/source", pm.source);
  SetAnnotation(meta, "meta.crossplane.io/license", pm.license);
  SetAnnotation(meta, "meta.crossplane.io/description", pm.description);
  SetAnnotation(meta, "meta.crossplane.io/readme", pm.readme);
  AddAdditionalMetadata(meta, pm);

  pkgmeta::CrossplaneConstraints xp{std::string(v2alpha1::kDefaultCrossplaneVersion)};
  // A constraint with an empty version counts as none, so the default version stays.
  if (spec.crossplane && !spec.crossplane->version.empty()) xp = *spec.crossplane;

  json::OrderedValue out = json::OrderedValue::object();
  out["apiVersion"] = kMetaAPIVersion;
  out["kind"] = "Configuration";
  out["metadata"] = std::move(meta);
  out["spec"]["crossplane"] = json::ToJSON(xp);
  return out;
}

// The counterpart of CfgMetaFromProject for one function: project "demo" and function "fn" give
// the name "demo-fn". It sets no readme annotation and no Crossplane constraint.
json::OrderedValue FnMetaFromProject(const v2alpha1::Project& proj, const std::string& fn) {
  v2alpha1::ProjectSpec spec = proj.spec.value_or(v2alpha1::ProjectSpec{});
  const auto& pm = spec.package_metadata;
  json::OrderedValue meta = BaseMeta(proj);
  meta["name"] = proj.metadata.name + "-" + fn;
  SetAnnotation(meta, "meta.crossplane.io/maintainer", pm.maintainer);
  SetAnnotation(meta, "meta.crossplane.io/source", pm.source);
  SetAnnotation(meta, "meta.crossplane.io/license", pm.license);
  // Generated from the names, as the project's description is about the whole. An additional
  // metadata entry can still replace it.
  SetAnnotation(meta, "meta.crossplane.io/description",
                "Function " + fn + " from project " + proj.metadata.name);
  AddAdditionalMetadata(meta, pm);

  json::OrderedValue out = json::OrderedValue::object();
  out["apiVersion"] = kMetaAPIVersion;
  out["kind"] = "Function";
  out["metadata"] = std::move(meta);
  out["spec"]["capabilities"] = json::OrderedValue::array({"composition", "operation"});
  return out;
}

FunctionIdentifierPtr DefaultFunctionIdentifier() { return std::make_shared<StandardIdentifier>(); }

std::unique_ptr<Builder> NewBuilder(const std::vector<BuilderOption>& opts) {
  RealBuilderOptions o;
  for (const auto& opt : opts) opt(o);
  // Checked after the options have run, so an option that passed a null identifier also ends up
  // with the default.
  if (!o.function_identifier) o.function_identifier = DefaultFunctionIdentifier();
  if (o.max_concurrency == 0) o.max_concurrency = 1;
  return std::make_unique<RealBuilder>(std::move(o));
}

}  // namespace qo::project::builder
