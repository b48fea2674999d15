#include "internal/project/builder/builder.h"

namespace qo::project::builder {

std::string ConfigurationTag(std::string_view repository) {
  return std::string(repository) + ":configuration";
}

std::string FunctionRepository(std::string_view repository, std::string_view function) {
  return std::string(repository) + "_" + std::string(function);
}

BuildOption BuildWithEventChannel(async::EventChannel* ch) {
  return [ch](buildOptions& o) { o.eventChan = ch; };
}
BuildOption BuildWithImageLabels(std::map<std::string, std::string> labels) {
  return [labels = std::move(labels)](buildOptions& o) {
    o.imageLabels = labels;
    o.hasImageLabels = true;
  };
}
BuildOption BuildWithDependencyManager(dependency::DependencyManager* m) {
  return [m](buildOptions& o) { o.depManager = m; };
}
BuildOption BuildWithProjectBasePath(std::string path) {
  return [path = std::move(path)](buildOptions& o) { o.projectBasePath = path; };
}

BuilderOption BuildWithMaxConcurrency(uint32_t n) {
  return [n](realBuilderOptions& o) { o.maxConcurrency = n == 0 ? 1 : n; };
}
BuilderOption BuildWithFunctionIdentifier(FunctionIdentifierPtr identifier) {
  return [identifier = std::move(identifier)](realBuilderOptions& o) { o.functionIdentifier = identifier; };
}

namespace {

class StandardIdentifier : public FunctionIdentifier {
 public:
  Result<std::unique_ptr<xpkg::functions::Builder>> Identify(
      fs::FsPtr project_fs, const std::string& fn_path,
      const xpkg::functions::BuilderSettings& settings) const override {
    return xpkg::functions::Identify(std::move(project_fs), fn_path, settings);
  }
};

class realBuilder : public Builder {
 public:
  explicit realBuilder(realBuilderOptions o) : o_(std::move(o)) {}
  Result<ImageTagMap> Build(const ctx::Ctx&, const morvane::Context&, v2alpha1::Project&, fs::FsPtr,
                            const std::vector<BuildOption>&) const override {
    return Fail("not built yet");
  }

 private:
  realBuilderOptions o_;
};

}  // namespace

FunctionIdentifierPtr DefaultFunctionIdentifier() { return std::make_shared<StandardIdentifier>(); }

std::unique_ptr<Builder> NewBuilder(const std::vector<BuilderOption>& opts) {
  realBuilderOptions o;
  for (const auto& opt : opts) opt(o);
  if (!o.functionIdentifier) o.functionIdentifier = DefaultFunctionIdentifier();
  if (o.maxConcurrency == 0) o.maxConcurrency = 1;
  return std::make_unique<realBuilder>(std::move(o));
}

}  // namespace qo::project::builder
