// Platforms, descriptors, image manifests and indexes as they appear on the
// wire (OCI image spec and Docker schema 2; both use the same fields).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "lib/oci/v1/hash.h"
#include "lib/oci/v1/media_types.h"

namespace qo::oci::v1 {

// A manifest or index that cannot be read.
inline constexpr ErrorKind kBadManifest{"oci.badManifest"};

// What an image runs on.
struct Platform {
  std::string architecture;
  std::string os;
  std::string os_version;
  std::vector<std::string> os_features;
  std::string variant;
  std::vector<std::string> features;

  // Reads "os[/arch[/variant]][:osversion]" as --platform flags are written
  // ("linux/arm64/v8", "windows/amd64:10.0.17763.1"). An empty part or more
  // than three parts is an error.
  static Result<Platform> Parse(std::string_view text);
  // "os/arch[/variant][:osversion]".
  std::string String() const;

  // True when this platform satisfies `want`: every field `want` sets is
  // equal here (features and os.features: a subset), with arm64's default
  // variant "v8" and arm's default "v7" standing in for an empty variant.
  bool Satisfies(const Platform& want) const;

  bool operator==(const Platform&) const = default;

  static constexpr auto kFields = json::Fields(
      json::Field(&Platform::architecture, "architecture"), json::Field(&Platform::os, "os"),
      json::Field(&Platform::os_version, "os.version", json::kOmitEmpty),
      json::Field(&Platform::os_features, "os.features", json::kOmitEmpty),
      json::Field(&Platform::variant, "variant", json::kOmitEmpty),
      json::Field(&Platform::features, "features", json::kOmitEmpty));
};

// A reference to a blob: what it is, how long, its digest, and where else
// it may be found.
struct Descriptor {
  std::string media_type;
  int64_t size = 0;
  Hash digest;
  std::vector<uint8_t> data;  // embedded content (base64 on the wire)
  std::vector<std::string> urls;
  std::map<std::string, std::string> annotations;
  std::optional<Platform> platform;
  std::string artifact_type;

  bool operator==(const Descriptor&) const = default;

  static constexpr auto kFields = json::Fields(
      json::Field(&Descriptor::media_type, "mediaType"), json::Field(&Descriptor::size, "size"),
      json::Field(&Descriptor::digest, "digest"), json::Field(&Descriptor::data, "data", json::kOmitEmpty),
      json::Field(&Descriptor::urls, "urls", json::kOmitEmpty),
      json::Field(&Descriptor::annotations, "annotations", json::kOmitEmpty),
      json::Field(&Descriptor::platform, "platform", json::kOmitEmpty),
      json::Field(&Descriptor::artifact_type, "artifactType", json::kOmitEmpty));
};

// An image manifest: the config blob and the layers, bottom first.
struct Manifest {
  int64_t schema_version = 2;
  std::string media_type;
  std::string artifact_type;
  Descriptor config;
  std::vector<Descriptor> layers;
  std::map<std::string, std::string> annotations;
  std::optional<Descriptor> subject;

  bool operator==(const Manifest&) const = default;

  static constexpr auto kFields = json::Fields(
      json::Field(&Manifest::schema_version, "schemaVersion"),
      json::Field(&Manifest::media_type, "mediaType", json::kOmitEmpty),
      json::Field(&Manifest::artifact_type, "artifactType", json::kOmitEmpty),
      json::Field(&Manifest::config, "config"), json::Field(&Manifest::layers, "layers", json::kNonNil),
      json::Field(&Manifest::annotations, "annotations", json::kOmitEmpty),
      json::Field(&Manifest::subject, "subject", json::kOmitEmpty));
};

// An OCI image index or a Docker manifest list.
struct IndexManifest {
  int64_t schema_version = 2;
  std::string media_type;
  std::string artifact_type;
  std::vector<Descriptor> manifests;
  std::map<std::string, std::string> annotations;
  std::optional<Descriptor> subject;

  bool operator==(const IndexManifest&) const = default;

  static constexpr auto kFields = json::Fields(
      json::Field(&IndexManifest::schema_version, "schemaVersion"),
      json::Field(&IndexManifest::media_type, "mediaType", json::kOmitEmpty),
      json::Field(&IndexManifest::artifact_type, "artifactType", json::kOmitEmpty),
      json::Field(&IndexManifest::manifests, "manifests", json::kNonNil),
      json::Field(&IndexManifest::annotations, "annotations", json::kOmitEmpty),
      json::Field(&IndexManifest::subject, "subject", json::kOmitEmpty));
};

// Reads a manifest. Text that is not a JSON object with the fields above, a
// schema version other than 2, or a media type that names something else (a
// schema 1 manifest, an index) is an error of kind kBadManifest.
Result<Manifest> ParseManifest(std::string_view text);
// Reads an index or manifest list, with the same checks.
Result<IndexManifest> ParseIndexManifest(std::string_view text);

// The compact JSON text of a manifest or index (Go's json.Marshal).
std::string MarshalManifest(const Manifest& m);
std::string MarshalIndexManifest(const IndexManifest& m);

// The media type a manifest or index text declares: its "mediaType" member,
// or, when it has none, what its members suggest ("manifests" for an OCI
// index, "config" for an OCI manifest). Empty when neither tells.
std::string SniffMediaType(std::string_view text);

}  // namespace qo::oci::v1
