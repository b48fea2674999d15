// Package indexes: package images of several platforms under one OCI index,
// and the extensions image an index may carry beside them.
//
//   IndexResult r = QO_TRY(BuildIndex(ctx, {amd64, arm64}));   // annotated, sorted by digest
//   v1::ImagePtr ext = QO_TRY(ImageFromFiles(ctx, fsys, "extensions"));
//   Appender a(opts, "xpkg.example.io/acme/provider:v1");
//   auto [idx, converted] = QO_TRY(a.FetchIndex(ctx));
//   idx = QO_TRY(a.Append(ctx, idx, ext));
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/xpkg/build.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/oci/remote/remote.h"
#include "lib/oci/v1/v1.h"

namespace qo::xpkg {

// The annotation value of the extensions entry of an index.
inline constexpr std::string_view kExtensionsAnnotation = "xpkg-extensions";

struct IndexResult {
  v1::IndexPtr index;
  // The annotated images, in the order given.
  std::vector<v1::ImagePtr> images;
};

// An OCI index of the annotated `images`: one entry per image with its
// manifest's media type, digest, size and the platform of its configuration
// (architecture, os, os.version), entries ordered by digest text. Errors of
// annotating and reading are returned unchanged; failed digests are joined.
Result<IndexResult> BuildIndex(const ctx::Ctx& ctx, const std::vector<v1::ImagePtr>& images);

// The extensions image of `dir`: one layer per sub-folder (byte order of
// names), the folder's tree under its name, annotated "io.crossplane.xpkg"
// = the folder's name. Files directly in `dir` are left out; without
// sub-folders the image has no layers.
Result<v1::ImagePtr> ImageFromFiles(const ctx::Ctx& ctx, fs::FsPtr fsys, std::string_view dir);

// An index held in memory: its manifest, and the images it lists.
v1::IndexPtr NewIndex(v1::IndexManifest manifest, std::vector<v1::ImagePtr> images, v1::IndexPtr base = nullptr);

struct AppendOptions {
  remote::Options auth;
};
using AppendOpt = std::function<void(AppendOptions&)>;
// Records the registry credentials (Append itself contacts no registry).
AppendOpt WithAuth(remote::Options auth);

// Adds an extensions image to a package index in a registry.
class Appender {
 public:
  Appender(remote::Options keychain, std::string remote_img)
      : keychain_(std::move(keychain)), remote_img_(std::move(remote_img)) {}

  // The remote index, and whether it was a single image made into one.
  // Errors: "error fetching remote manifest", the schema 1 refusal, "error
  // reading remote image index", "error reading remote image", "error
  // converting single image to index", "cannot determine whether %s is an
  // image index or a single image (media type %q)".
  Result<std::pair<v1::IndexPtr, bool>> FetchIndex(const ctx::Ctx& ctx) const;
  // `index` with `extensions` as its one extensions entry (the image's
  // manifest media type, Docker schema 2 for ImageFromFiles, annotation "io.crossplane.xpkg" = "xpkg-extensions", no
  // platform), replacing an earlier one; the very same index when it already
  // lists the image. Errors: "error getting manifest digest", "error
  // retrieving manifest list".
  Result<v1::IndexPtr> Append(const ctx::Ctx& ctx, const v1::IndexPtr& index, const v1::ImagePtr& extensions,
                              const std::vector<AppendOpt>& opts = {}) const;
  // A one-entry OCI index of `img` (no platform, no annotations).
  Result<v1::IndexPtr> ConvertImageToIndex(const ctx::Ctx& ctx, const v1::ImagePtr& img) const;

 private:
  remote::Options keychain_;
  std::string remote_img_;
};

// The media type to act on for a fetched manifest: the descriptor's when it
// is a known one, else what the manifest's JSON says or suggests.
std::string ManifestMediaType(const remote::Descriptor& desc);

}  // namespace qo::xpkg
