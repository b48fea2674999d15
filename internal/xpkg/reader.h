// The package reader: a package image pulled from a registry, or an entry
// of the package cache, as a ParsedPackage.
//
//   Marshaler m = QO_TRY(NewMarshaler());
//   ParsedPackage p = QO_TRY(m.FromImage(ctx, {.meta = meta, .image = img}));
//   ParsedPackage c = QO_TRY(m.FromDir(fsys, "xpkg.example.io/acme/provider@v1.0.0"));
//   p.Dependencies(); p.Objects(); p.Schemas().at("go");
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/xpkg/ndjson.h"
#include "internal/xpkg/object.h"
#include "internal/xpkg/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/oci/v1/v1.h"
#include "lib/tar/tar.h"

namespace qo::xpkg {

// The largest file of a package layer (package.yaml, a schema file) that
// any reader of packages takes.
inline constexpr int64_t kMaxLayerFileSize = int64_t{1} << 30;

// Refuses an entry of a package layer larger than kMaxLayerFileSize, from
// its header: "file NAME of layer DIGEST is larger than 1 GiB, the limit
// of a file in a package layer" (kind fs::kTooLarge).
Status CheckLayerFileSize(const tar::Header& h, const v1::Hash& layer);

// A package dependency as Crossplane's pkg.crossplane.io/v1beta1 records it.
struct Dependency {
  std::string package;  // reference without version
  std::optional<std::string> api_version;
  std::optional<std::string> kind;
  std::optional<std::string> type;  // "Provider", "Configuration" or "Function"
  std::string constraints;          // a semantic-version constraint, a tag or a digest
  std::vector<std::string> parent_constraints;

  bool operator==(const Dependency&) const = default;
  static constexpr std::string_view kName = "Dependency";
  static constexpr auto kFields = json::Fields(
      json::Field(&Dependency::package, "package"),
      json::Field(&Dependency::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&Dependency::kind, "kind", json::kOmitEmpty), json::Field(&Dependency::type, "type", json::kOmitEmpty),
      json::Field(&Dependency::constraints, "constraints"),
      json::Field(&Dependency::parent_constraints, "parentConstraints", json::kOmitEmpty));
};

// A metadata dependency as a Dependency: apiVersion, kind and package when
// all three are set; else the provider, configuration or function reference
// with its type; else the package alone (never dropped).
Dependency ConvertToV1beta1(const pkgmeta::Dependency& d);

// A package read from an image or the cache. Never changed by the reader
// once returned.
struct ParsedPackage {
  std::vector<Dependency> Deps;
  Object MetaObj;
  std::string DepName;  // the repository
  std::vector<Object> Objs;
  std::string APIVersion;  // the metadata's apiVersion without "meta."
  std::string Kind;
  std::string Reg;
  std::string SHA;
  std::string Ver;
  std::map<std::string, fs::FsPtr> Schema;  // language -> schema tree

  const std::vector<Dependency>& Dependencies() const { return Deps; }
  const Object& Meta() const { return MetaObj; }
  const std::string& Name() const { return DepName; }
  const std::vector<Object>& Objects() const { return Objs; }
  const std::string& PVersion() const { return APIVersion; }
  const std::string& PKind() const { return Kind; }
  const std::string& Registry() const { return Reg; }
  const std::string& Digest() const { return SHA; }
  const std::string& Version() const { return Ver; }
  const std::map<std::string, fs::FsPtr>& Schemas() const { return Schema; }
};

// A package image and its identity.
struct Image {
  ImageMeta meta;
  v1::ImagePtr image;
};

class Marshaler {
 public:
  Marshaler(PackageParser yp, NDJSONParser jp) : yp_(std::move(yp)), jp_(std::move(jp)) {}

  // Reads the layer annotated "base" (the last one) as package.yaml and every
  // layer annotated "schema.<language>" into an in-memory tree. Errors:
  // "failed to get image manifest", "package layer with specified annotation
  // not found", "failed to find the package layer", "failed to extract
  // package layer", "failed to open package stream file", "failed to parse
  // package yaml", "not exactly one package meta type", "failed to lint
  // package", "failed to get layer %s", "failed to extract target layer",
  // "failed to read tar header", "failed to write file %s", "failed to
  // create directory %s", "failed to convert meta to package". A file larger
  // than 1 GiB is refused, naming the file and the limit.
  Result<ParsedPackage> FromImage(const ctx::Ctx& ctx, const Image& img) const;

  // Reads the cache entry at `path` ("registry/repository@version"): its
  // package.ndjson and its "schema.<language>" folders (views of the cache,
  // nothing copied). A Configuration keeps only its v1 XRDs and
  // Compositions. Errors: "invalid path provided for package lookup", the
  // open error of package.ndjson unchanged, "failed to parse package yaml",
  // "not exactly one package meta type", "failed to lint package", "failed
  // to load schema directories", "failed to convert meta to package".
  Result<ParsedPackage> FromDir(const fs::FsPtr& fsys, std::string_view path) const;

 private:
  PackageParser yp_;
  NDJSONParser jp_;
};

// The reader over fresh parsers; their errors are returned unchanged.
Result<Marshaler> NewMarshaler();

}  // namespace qo::xpkg
