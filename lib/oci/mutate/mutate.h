// New images and indexes from old ones. Nothing is computed until asked for:
// the result's manifest and config follow from the base and the changes the
// first time a caller reads them (new layers are compressed then, in
// parallel with a bound), and are kept.
//
//   v1::ImagePtr img = mutate::Append(empty::Image(), {{.layer = l, .history = {.created_by = "qo build"}}});
//   img = QO_TRY(mutate::Config(ctx, img, [](v1::ConfigFile& c) { c.SetEntrypoint({"/bin/sh"}); }));
//   v1::IndexPtr idx = mutate::AppendManifests(empty::Index(),
//       {{.image = img, .platform = v1::Platform{.architecture = "amd64", .os = "linux"}}});
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/v1/v1.h"

namespace qo::oci::mutate {

// A layer to add, with what the config and manifest should say about it.
struct Addendum {
  v1::LayerPtr layer;
  // The history entry for the layer; without a creation time it takes the
  // config's.
  v1::History history;
  // Merged over the layer's own descriptor annotations.
  std::map<std::string, std::string> annotations;
  // Replaces the layer's media type in the manifest when set.
  std::string media_type;
  std::vector<std::string> urls;
};

// `base` with `adds` on top (their diff IDs and history appended to the
// config, their descriptors to the manifest).
v1::ImagePtr Append(v1::ImagePtr base, std::vector<Addendum> adds);
v1::ImagePtr AppendLayers(v1::ImagePtr base, std::vector<v1::LayerPtr> layers);

// `base` with the config `cfg` (layers and manifest otherwise the same).
v1::ImagePtr ConfigFile(v1::ImagePtr base, v1::ConfigFile cfg);
// `base` with its config changed by `edit`. Reads the base config now.
Result<v1::ImagePtr> Config(const ctx::Ctx& ctx, v1::ImagePtr base,
                            const std::function<void(v1::ConfigFile&)>& edit);
// Shorthands for Config.
Result<v1::ImagePtr> Labels(const ctx::Ctx& ctx, v1::ImagePtr base, const std::map<std::string, std::string>& labels);
Result<v1::ImagePtr> Env(const ctx::Ctx& ctx, v1::ImagePtr base, const std::vector<std::string>& env);
Result<v1::ImagePtr> Entrypoint(const ctx::Ctx& ctx, v1::ImagePtr base, const std::vector<std::string>& entrypoint);
Result<v1::ImagePtr> Cmd(const ctx::Ctx& ctx, v1::ImagePtr base, const std::vector<std::string>& cmd);
Result<v1::ImagePtr> Platform(const ctx::Ctx& ctx, v1::ImagePtr base, const v1::Platform& platform);
// Sets the config's creation time (RFC 3339 text, see v1::FormatTime).
Result<v1::ImagePtr> CreatedAt(const ctx::Ctx& ctx, v1::ImagePtr base, const std::string& created);

// `base` with `annotations` merged over its manifest's.
v1::ImagePtr Annotations(v1::ImagePtr base, std::map<std::string, std::string> annotations);
// `base` with another manifest media type (and the config media type that
// goes with it: Docker or OCI). Layer media types are left alone.
v1::ImagePtr MediaType(v1::ImagePtr base, std::string media_type);
// `base` with another config media type in its manifest.
v1::ImagePtr ConfigMediaType(v1::ImagePtr base, std::string media_type);

// An image or index to add to an index, with what the index says about it.
struct IndexAddendum {
  v1::ImagePtr image;  // one of image and index
  v1::IndexPtr index;
  // The platform in the index entry; for images, by default the platform
  // their config declares.
  std::optional<v1::Platform> platform;
  std::map<std::string, std::string> annotations;
};

v1::IndexPtr AppendManifests(v1::IndexPtr base, std::vector<IndexAddendum> adds);
// `base` with annotations merged over its own.
v1::IndexPtr IndexAnnotations(v1::IndexPtr base, std::map<std::string, std::string> annotations);
// `base` as another kind of index (OCI index or Docker manifest list).
v1::IndexPtr IndexMediaType(v1::IndexPtr base, std::string media_type);

// Writes the file system the image's layers make, top layer winning, as one
// tar stream: whiteout files (".wh.NAME") remove NAME from the layers below,
// opaque markers (".wh..wh..opq") hide a folder's lower contents, and the
// markers themselves are not written. An entry whose name climbs out of the
// root ("../x") is an error. Every layer is read to its end, so a layer that
// does not match its digest fails the extract (before `out` is closed): keep
// nothing written to `out` unless Extract succeeded.
Status Extract(const ctx::Ctx& ctx, const v1::Image& img, v1::Sink& out);

}  // namespace qo::oci::mutate
