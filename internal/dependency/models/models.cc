/*
 * Joins the API-dependency code to the schema code, which each have a source interface of their
 * own. Two small adapters translate between them: a factory builds schema sources and hands them
 * out as dependency sources, and a generator takes dependency sources back and feeds them to a
 * schema manager. The manager is built from a project's languages and image configs and works
 * below the project's `.qo` folder. Errors from the schema side pass through unchanged, apart from
 * a bad image reference, which gets a prefix.
 */
#include "internal/dependency/models/models.h"

#include <mutex>
#include <utility>

#include "internal/schemas/golang/generator.h"
#include "internal/schemas/jsonschema/json_generator.h"
#include "internal/schemas/kcl/generator.h"
#include "internal/schemas/manager/manager.h"
#include "internal/schemas/python/generator.h"
#include "internal/schemas/runner/runner.h"
#include "internal/schemas/sources/sources.h"
#include "lib/oci/name/name.h"

namespace qo::dependency::models {

namespace {

namespace sources = schemas::sources;

// A schema source seen as an API-dependency source.
class AsDependencySource : public apideps::Source {
 public:
  explicit AsDependencySource(sources::SourcePtr s) : s_(std::move(s)) {}
  std::string ID() const override { return s_->ID(); }
  Result<std::string> Version(const ctx::Ctx& ctx) override { return s_->Version(ctx); }
  Result<fs::FsPtr> Resources(const ctx::Ctx& ctx) override { return s_->Resources(ctx); }
  std::string Type() const override { return s_->Type(); }

 private:
  sources::SourcePtr s_;
};

// An API-dependency source (a cached one, say) seen as a schema source.
class AsSchemaSource : public sources::Source {
 public:
  explicit AsSchemaSource(apideps::SourcePtr s) : s_(std::move(s)) {}
  std::string ID() const override { return s_->ID(); }
  Result<fs::FsPtr> Resources(const ctx::Ctx& ctx) override { return s_->Resources(ctx); }
  // The type is handed on as it is, so both interfaces have to agree on the meaning of its values;
  // nothing is mapped here.
  sources::SourceType Type() const override { return s_->Type(); }
  Result<std::string> Version(const ctx::Ctx& ctx) override { return s_->Version(ctx); }

 private:
  // Shared with the caller, whose own pointer stays usable after the source has been wrapped.
  apideps::SourcePtr s_;
};

// Holds what image sources need; git and HTTP sources take everything from their arguments. The
// methods are const and pass the members on without moving from them, so one factory can make many
// sources.
class SourceFactory : public apideps::SourceFactory {
 public:
  SourceFactory(std::shared_ptr<const xpkg::dep::Fetcher> fetcher, std::vector<project::v2alpha1::ImageConfig> configs)
      : fetcher_(std::move(fetcher)), configs_(std::move(configs)) {}

  Result<apideps::SourcePtr> NewGitSource(const project::v2alpha1::APIGitReference& ref,
                                          std::shared_ptr<const git::Cloner> cloner,
                                          std::shared_ptr<const git::AuthProvider> auth, const std::string& proxy_url,
                                          const std::string& source_type) const override {
    return Wrap(sources::NewGitSource(ref, std::move(cloner), std::move(auth), proxy_url, source_type));
  }

  Result<apideps::SourcePtr> NewHTTPSource(const project::v2alpha1::APIHTTPReference& ref,
                                           const std::string& source_type) const override {
    return Wrap(sources::NewHTTPSource(ref, source_type));
  }

  Result<apideps::SourcePtr> NewImagesSource(
      const std::vector<std::pair<std::string, std::string>>& images) const override {
    // The pairs are parsed up front, in order, and end up in one source. The first reference that
    // does not parse fails the whole call, so no source with a part of the images is ever
    // returned.
    std::vector<sources::ImageSource> list;
    for (const auto& [image, path] : images) {
      auto ref = name::ParseReference(image);
      // The `qo::` is needed: inside this class a plain `Wrap` finds the static member below,
      // which takes a source and not an error.
      if (!ref) return Fail(qo::Wrap(ref.error(), "invalid image reference"));
      list.push_back({std::move(*ref), path});
    }
    return Wrap(sources::NewImagesSource(std::move(list), fetcher_, configs_));
  }

 private:
  static apideps::SourcePtr Wrap(sources::SourcePtr s) { return std::make_shared<AsDependencySource>(std::move(s)); }

  std::shared_ptr<const xpkg::dep::Fetcher> fetcher_;
  std::vector<project::v2alpha1::ImageConfig> configs_;
};

// Owns the manager, and each operation goes to that same one. The methods differ only in how they
// present their input as a schema source before calling Add or Generate.
class ManagerGenerator : public SchemaGenerator {
 public:
  explicit ManagerGenerator(std::unique_ptr<schemas::manager::Manager> m) : manager_(std::move(m)) {}

  Status AddPackage(const ctx::Ctx& ctx, const xpkg::ParsedPackage& pkg) override {
    auto source = sources::NewXpkgSource(pkg);
    return manager_->Add(ctx, *source);
  }

  Status AddSource(const ctx::Ctx& ctx, const apideps::SourcePtr& source) override {
    // The adapter lives on the stack and is passed by reference, so it is gone once this method
    // returns. Add must therefore be done with it by then; a manager that kept a reference or
    // worked on in the background would need an adapter on the heap.
    AsSchemaSource s(source);
    return manager_->Add(ctx, s);
  }

  Result<std::map<std::string, fs::FsPtr>> GenerateFromFS(const ctx::Ctx& ctx, fs::FsPtr docs) override {
    auto source = sources::NewFSSource(std::move(docs));
    // Goes through Generate rather than Add: the caller gets the resulting file systems back in a
    // map instead of a bare status.
    return manager_->Generate(ctx, *source);
  }

  Status AddMetaAPIs(const ctx::Ctx& ctx) override { return schemas::manager::GenerateSchema(ctx, *manager_); }

 private:
  std::unique_ptr<schemas::manager::Manager> manager_;
};

}  // namespace

std::shared_ptr<const apideps::SourceFactory> NewSourceFactory(
    std::shared_ptr<const xpkg::dep::Fetcher> fetcher, std::vector<project::v2alpha1::ImageConfig> image_configs) {
  return std::make_shared<SourceFactory>(std::move(fetcher), std::move(image_configs));
}

std::vector<schemas::GeneratorPtr> AllLanguages() {
  return {schemas::golang::NewGoGenerator(), schemas::jsonschema::NewJSONGenerator(),
          std::make_shared<schemas::kcl::KclGenerator>(), std::make_shared<schemas::python::PythonGenerator>()};
}

std::unique_ptr<schemas::manager::Manager> NewSchemaManager(fs::FsPtr project_fs,
                                                            const project::v2alpha1::Project& project) {
  // Both lists stay empty for a project without a spec. An empty language list does not mean "no
  // languages": Filter then keeps all four generators.
  std::vector<std::string> languages;
  std::vector<project::v2alpha1::ImageConfig> configs;
  if (project.spec) {
    languages = project::v2alpha1::GetLanguages(project.spec->schemas);
    configs = project.spec->image_config;
  }
  std::vector<schemas::GeneratorPtr> all = AllLanguages();
  // The image configs go to the runner only; the manager itself gets just the folder, the
  // generators and the runner.
  auto runner = schemas::runner::NewRealSchemaRunner({schemas::runner::WithImageConfig(std::move(configs))});
  // Rooted at `.qo`, so a path the manager writes as "x/y" lands in ".qo/x/y" of the project
  // folder.
  return std::make_unique<schemas::manager::Manager>(fs::NewBasePathFs(std::move(project_fs), ".qo"),
                                                     schemas::Filter(all, languages), std::move(runner));
}

std::shared_ptr<SchemaGenerator> NewSchemaGenerator(fs::FsPtr project_fs, const project::v2alpha1::Project& project) {
  return std::make_shared<ManagerGenerator>(NewSchemaManager(std::move(project_fs), project));
}

}  // namespace qo::dependency::models
