// The OCI image model: digests, media types, descriptors, manifests,
// indexes, image configurations and the Layer / Image / ImageIndex
// interfaces. Producers and consumers live beside it:
//
//   lib/oci/layer     layers from bytes, files and tar streams (compressed on demand)
//   lib/oci/empty     the image and index with nothing in them
//   lib/oci/mutate    new images and indexes from old ones (layers, config, platform)
//   lib/oci/tarball   `docker save` / `docker load` archives, written and read
//   lib/oci/layout    OCI image layouts on disk, written and read
//   lib/oci/remote    registries
//   lib/oci/random    images of random content, for tests
//   lib/oci/validate  checks that an image's parts agree, for tests
//
// An image with one layer, as a tarball:
//
//   namespace v1 = qo::oci::v1;
//   v1::LayerPtr layer = QO_TRY(qo::oci::layer::FromTarFile("rootfs.tar", {.gzip_level = 1}));
//   v1::ImagePtr img = QO_TRY(qo::oci::mutate::AppendLayers(qo::oci::empty::Image(), {layer}));
//   img = QO_TRY(qo::oci::mutate::Config(ctx, img, [](v1::ConfigFile& c) {
//     c.SetPlatform({.architecture = "amd64", .os = "linux"});
//     c.SetEntrypoint({"/bin/sh"});
//   }));
//   v1::Hash digest = QO_TRY(img->Digest(ctx));     // the manifest's sha256
//   v1::Manifest m = QO_TRY(img->Manifest(ctx));    // config and layer descriptors
//   for (const v1::LayerPtr& l : QO_TRY(img->Layers(ctx))) {
//     v1::SourcePtr blob = QO_TRY(l->Compressed(ctx));  // streamed, never held whole
//     ...
//   }
//
// Digests are always sha256 ("sha256:<64 hex>"). Everything read from
// outside is checked against its digest before it is trusted.
#pragma once

#include "lib/oci/v1/config.h"      // IWYU pragma: export
#include "lib/oci/v1/io.h"          // IWYU pragma: export
#include "lib/oci/v1/hash.h"        // IWYU pragma: export
#include "lib/oci/v1/image.h"       // IWYU pragma: export
#include "lib/oci/v1/manifest.h"    // IWYU pragma: export
#include "lib/oci/v1/media_types.h" // IWYU pragma: export
