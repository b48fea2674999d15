// Media types of manifests, indexes, configurations and layers, OCI and
// Docker (schema 2), and what each kind of blob is.
#pragma once

#include <string_view>

namespace qo::oci::v1 {

// Indexes (lists of manifests).
inline constexpr std::string_view kOCIImageIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";
// Image manifests.
inline constexpr std::string_view kOCIManifestSchema1 = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kDockerManifestSchema2 = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kDockerManifestSchema1 = "application/vnd.docker.distribution.manifest.v1+json";
inline constexpr std::string_view kDockerManifestSchema1Signed =
    "application/vnd.docker.distribution.manifest.v1+prettyjws";
// Image configurations.
inline constexpr std::string_view kOCIConfigJSON = "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view kDockerConfigJSON = "application/vnd.docker.container.image.v1+json";
// The config of artifacts that have none of their own.
inline constexpr std::string_view kOCIEmptyJSON = "application/vnd.oci.empty.v1+json";
// Layers.
inline constexpr std::string_view kOCILayer = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr std::string_view kOCIUncompressedLayer = "application/vnd.oci.image.layer.v1.tar";
inline constexpr std::string_view kOCILayerZStd = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr std::string_view kOCIRestrictedLayer = "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip";
inline constexpr std::string_view kOCIUncompressedRestrictedLayer =
    "application/vnd.oci.image.layer.nondistributable.v1.tar";
inline constexpr std::string_view kDockerLayer = "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr std::string_view kDockerUncompressedLayer = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr std::string_view kDockerForeignLayer = "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";

// An index or a Docker manifest list.
constexpr bool IsIndex(std::string_view mt) { return mt == kOCIImageIndex || mt == kDockerManifestList; }
// An OCI or Docker schema 2 image manifest.
constexpr bool IsImage(std::string_view mt) { return mt == kOCIManifestSchema1 || mt == kDockerManifestSchema2; }
// A Docker schema 1 manifest (read by nothing here; recognised to refuse it clearly).
constexpr bool IsSchema1(std::string_view mt) {
  return mt == kDockerManifestSchema1 || mt == kDockerManifestSchema1Signed;
}
// An image configuration.
constexpr bool IsConfig(std::string_view mt) { return mt == kOCIConfigJSON || mt == kDockerConfigJSON; }
// A layer of any kind.
constexpr bool IsLayer(std::string_view mt) {
  return mt == kOCILayer || mt == kOCIUncompressedLayer || mt == kOCILayerZStd || mt == kOCIRestrictedLayer ||
         mt == kOCIUncompressedRestrictedLayer || mt == kDockerLayer || mt == kDockerUncompressedLayer ||
         mt == kDockerForeignLayer;
}
// Layers that registries may refuse to hold (foreign and non-distributable).
constexpr bool IsDistributable(std::string_view mt) {
  return mt != kDockerForeignLayer && mt != kOCIRestrictedLayer && mt != kOCIUncompressedRestrictedLayer;
}
// A layer whose blob is the tar itself, not compressed.
constexpr bool IsUncompressedLayer(std::string_view mt) {
  return mt == kOCIUncompressedLayer || mt == kOCIUncompressedRestrictedLayer || mt == kDockerUncompressedLayer;
}
// A gzip-compressed layer.
constexpr bool IsGzipLayer(std::string_view mt) {
  return mt == kOCILayer || mt == kOCIRestrictedLayer || mt == kDockerLayer || mt == kDockerForeignLayer;
}
// A media type of the Docker family (manifest, list, config, layer).
constexpr bool IsDocker(std::string_view mt) { return mt.starts_with("application/vnd.docker."); }

}  // namespace qo::oci::v1
