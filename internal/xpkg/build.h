// Package images: every part of a package is one layer, and the image
// configuration's labels name each layer's role.
//
//   Builder b(NewFolderSource(fsys, "pkg", {SkipNotYAML(), SkipContains("examples/")}),
//             NewFolderSource(fsys, "pkg/examples", {SkipNotYAML()}), nullptr, nullptr,
//             QO_TRY(NewPackageParser()), ExamplesParser{});
//   Built built = QO_TRY(b.Build(ctx));                // linted, layers made
//   v1::ImagePtr pushed = QO_TRY(AnnotateImage(ctx, built.image));  // roles as layer annotations
//
// Layout of a package image (labels "io.crossplane.xpkg:<layer digest>" =
// role): the base image's layers, layers added by mutators, then
// "package.yaml" ("base"), ".qo/examples.yaml" ("morvane", when examples
// exist) and "helm/chart.tgz" ("helm", Controller and AddOn only). Each
// layer is a gzip (level 1, compressed in 128 KiB pieces on several threads:
// tar::GzipParallel) tar of one regular file with owner 0, no names and the
// epoch as time, so equal content gives equal digests anywhere.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/xpkg/object.h"
#include "internal/xpkg/parser.h"
#include "internal/xpkg/schema_tar.h"
#include "internal/xpkg/source.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "lib/oci/v1/v1.h"

namespace qo::xpkg {

namespace v1 = qo::oci::v1;

// The label and layer-annotation key of layer roles.
inline constexpr std::string_view kAnnotationKey = "io.crossplane.xpkg";
// Layer roles.
inline constexpr std::string_view kPackageAnnotation = "base";
inline constexpr std::string_view kExamplesAnnotation = "morvane";
inline constexpr std::string_view kHelmAnnotation = "helm";
inline constexpr std::string_view kSchemaAnnotationPrefix = "schema.";
// Files of the layers.
inline constexpr std::string_view kStreamFile = "package.yaml";
inline constexpr std::string_view kExamplesFile = ".qo/examples.yaml";
inline constexpr std::string_view kHelmChartFile = "helm/chart.tgz";
// The provider authentication extension: the group of the provider's
// ProviderConfig, and where the extension is embedded.
inline constexpr std::string_view kAuthGroupAnnotation = "auth.morvane.io/group";
inline constexpr std::string_view kAuthConfigAnnotation = "auth.morvane.io/config";

// "io.crossplane.xpkg:" followed by a layer's digest text.
std::string Label(std::string_view digest);

// A layer holding one file `name` of `size` bytes (which must be the length
// of `data`) and `mode`. When `annotation` is not empty, the label
// Label(digest) = annotation is set in `cfg`. Errors: "failed to create tar
// from stream: ...".
Result<v1::LayerPtr> Layer(const ctx::Ctx& ctx, std::string_view data, std::string_view name,
                           std::string_view annotation, int64_t size, int64_t mode, v1::ConfigFile& cfg);

// `img` rebuilt so that every layer named by a role label carries the
// annotation "io.crossplane.xpkg" = role, with Docker schema 2 media types
// throughout. An image without layers is returned as it is.
Result<v1::ImagePtr> AnnotateImage(const ctx::Ctx& ctx, const v1::ImagePtr& img);

// The image packages are built on by default: no layers, a Docker schema 2
// manifest and a configuration of only the root file system type.
v1::ImagePtr EmptyBase();

// Changes a package image while it is built. The configuration carries the
// labels; only its "config" section ends up in the image, set by the caller
// after the last mutation.
class Mutator {
 public:
  struct Mutated {
    v1::ImagePtr image;
    v1::ConfigFile config;
  };
  virtual ~Mutator() = default;
  virtual Result<Mutated> Mutate(const ctx::Ctx& ctx, v1::ImagePtr img, v1::ConfigFile cfg) const = 0;
};
using MutatorPtr = std::shared_ptr<const Mutator>;

// Adds a language schema tree as one layer labelled `annotation`
// ("schema.go", say). Without a parser or a file system it changes nothing.
class SchemaMutator : public Mutator {
 public:
  SchemaMutator(std::shared_ptr<const SchemaParser> schema, std::string annotation)
      : schema_(std::move(schema)), annotation_(std::move(annotation)) {}
  // Errors: "failed to generate Schema tarball", "failed to convert tarball
  // to v1.Layer", "failed to calculate layer digest", "failed to append
  // Schema layer to image", each wrapping its cause.
  Result<Mutated> Mutate(const ctx::Ctx& ctx, v1::ImagePtr img, v1::ConfigFile cfg) const override;

 private:
  std::shared_ptr<const SchemaParser> schema_;
  std::string annotation_;
};
MutatorPtr NewSchemaMutator(std::shared_ptr<const SchemaParser> schema, std::string annotation);

// The provider authentication extension, embedded in the provider's
// ProviderConfig CRD.
struct AuthAdditionalResource {
  std::string type;
  std::string ref;
  static constexpr auto kFields = json::Fields(json::Field(&AuthAdditionalResource::type, "type"),
                                               json::Field(&AuthAdditionalResource::ref, "ref"));
};
struct AuthSource {
  std::string name;
  std::string docs;
  std::vector<AuthAdditionalResource> additional_resources;
  std::vector<std::string> show_fields;
  static constexpr auto kFields =
      json::Fields(json::Field(&AuthSource::name, "name"), json::Field(&AuthSource::docs, "docs"),
                   json::Field(&AuthSource::additional_resources, "additionalResources", json::kNonNil),
                   json::Field(&AuthSource::show_fields, "showFields", json::kNonNil));
};
struct AuthExtension {
  std::string version;
  std::string discriminant;
  std::vector<AuthSource> sources;
  static constexpr auto kFields = json::Fields(json::Field(&AuthExtension::version, "version"),
                                               json::Field(&AuthExtension::discriminant, "discriminant"),
                                               json::Field(&AuthExtension::sources, "sources", json::kNonNil));
};

// The package.yaml of a package: "---", the metadata object, "---", then
// each object followed by "---", each line ending in a line feed; objects
// as YAML with sorted keys.
Result<std::string> Encode(const Package& pkg);

// Build options: the base image (EmptyBase by default).
struct BuildOptions {
  v1::ImagePtr base;
};
using BuildOpt = std::function<void(BuildOptions&)>;
// Builds on `img` (a function or provider runtime image).
BuildOpt WithController(v1::ImagePtr img);

// What Build returns.
struct Built {
  v1::ImagePtr image;
  Object meta;
};

class Builder {
 public:
  // `package_backend` is required; the others may be null (no examples, no
  // authentication extension, no chart). Null mutators are skipped.
  Builder(BackendPtr package_backend, BackendPtr examples_backend, BackendPtr auth_backend,
          BackendPtr helm_backend, PackageParser package_parser, ExamplesParser examples_parser,
          std::vector<MutatorPtr> mutators = {});

  // Reads, parses and lints the package and makes its image. Errors name the
  // step: "failed to initialize package parsing backend", "failed to
  // initialize helm backend", "failed to parse package", "not exactly one
  // package meta type", the error of a metadata kind without a linter,
  // "failed to parse auth", "failed to annotate auth", "failed to lint
  // package", "failed to get config file", "failed to parse examples",
  // "package requires a helm chart", "failed to read helm chart", "failed
  // to create helm layer", "failed to apply mutator", "failed to build
  // image", "failed to mutate config".
  Result<Built> Build(const ctx::Ctx& ctx, const std::vector<BuildOpt>& opts = {}) const;

 private:
  BackendPtr package_backend_;
  BackendPtr examples_backend_;
  BackendPtr auth_backend_;
  BackendPtr helm_backend_;
  PackageParser package_parser_;
  ExamplesParser examples_parser_;
  std::vector<MutatorPtr> mutators_;
};

}  // namespace qo::xpkg
