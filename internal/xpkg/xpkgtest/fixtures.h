// Package folders for tests and benchmarks, in the style of community
// packages: a provider with many CRDs and an authentication extension, a
// configuration with dependencies, XRDs and compositions, a function and a
// Controller with its chart.
//
//   auto fsys = fs::NewMemMapFs();
//   QO_TRY(xpkgtest::WriteProvider(*fsys, "provider", {.crds = 40}));
//   Builder b = QO_TRY(xpkgtest::FolderBuilder(fsys, "provider"));
#pragma once

#include <string>
#include <string_view>

#include "internal/xpkg/build.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::xpkg::xpkgtest {

// A v1 CRD of `kind` in `group` whose schema has `properties` string
// properties under spec.forProvider (about 330 bytes each).
std::string CRD(std::string_view group, std::string_view kind, int properties);

struct ProviderOptions {
  int crds = 40;         // managed resource CRDs, besides ProviderConfig
  int properties = 12;   // per CRD
  bool auth = true;      // auth.yaml and the metadata's auth group annotation
  bool examples = true;  // examples/*.yaml
};
// crossplane.yaml (Provider provider-acme), crds/*.yaml, and what the options add.
Status WriteProvider(fs::Fs& fsys, std::string_view dir, const ProviderOptions& opts = {});
// crossplane.yaml (Configuration with three dependencies), apis/*/definition.yaml and
// composition.yaml, examples/.
Status WriteConfiguration(fs::Fs& fsys, std::string_view dir);
// crossplane.yaml (Function) and its input CRD.
Status WriteFunction(fs::Fs& fsys, std::string_view dir);
// crossplane.yaml (Controller), one CRD and, when `chart`, helm/chart.tgz.
Status WriteController(fs::Fs& fsys, std::string_view dir, bool chart);

// A builder over a package folder as the package commands read one: the
// YAML files (without examples/ and auth.yaml) as the package,
// examples/ as the examples, auth.yaml as the authentication extension and
// helm/chart.tgz as the chart.
Result<Builder> FolderBuilder(fs::FsPtr fsys, std::string dir, std::vector<MutatorPtr> mutators = {});

// A package pushed to a test registry: its reference and the digests
// ("sha256:...") of its base layer (package.yaml) and of its schema layer
// (empty when it has none).
struct PushedPackage {
  std::string ref;
  std::string base;
  std::string schema;
};

// Builds the provider of WriteProvider (with `crds` CRDs) and pushes it as
// `ref` ("127.0.0.1:PORT/acme/provider-acme:v1.0.0"), with a layer of JSON
// schema files ("schema.json") when `schema`.
Result<PushedPackage> PushProvider(const ctx::Ctx& ctx, const std::string& ref, int crds, bool schema);

// Pushes as `ref` a package whose one layer, labelled and annotated as its
// base, is the gzipped tar `blob` as it is (a decompression bomb, say).
Result<PushedPackage> PushBaseLayer(const ctx::Ctx& ctx, const std::string& ref, std::string blob);

}  // namespace qo::xpkg::xpkgtest
