// Layers made from tar archives: bytes in memory, files, streams, or a
// function that opens the archive each time it is needed. The stored blob is
// gzip made on demand at the level the caller chooses (or the tar itself);
// nothing holds a whole archive in memory unless it was given in memory.
//
//   auto l = QO_TRY(layer::FromFile("rootfs.tar", {.gzip_level = 1}));
//   v1::Hash digest = QO_TRY(l->Digest(ctx));   // compresses once, streaming
//   v1::Hash diff_id = QO_TRY(l->DiffID(ctx));  // computed in the same pass
//   v1::SourcePtr blob = QO_TRY(l->Compressed(ctx));
//
// An input that already is gzip (recognised by its first bytes) is stored as
// it is; its diff ID is the digest of what it decompresses to.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/v1/v1.h"

namespace qo::oci::layer {

struct Options {
  // zlib's level for the stored blob: 1 (fastest) .. 9 (smallest), -1 for
  // zlib's default (6).
  int gzip_level = -1;
  // Store the tar itself instead of gzip.
  bool uncompressed = false;
  // The input is the stored blob whatever it holds (a layer read from a
  // layout or a registry): Compressed returns it unchanged and Uncompressed
  // decompresses it when it is gzip. Overrides `uncompressed`.
  bool as_is = false;
  // When the layer compresses its input, keep the blob made while computing
  // the digest in a temporary file (fs::UserTempDir) for as long as the layer lives,
  // so that Compressed() reads it instead of compressing again. Off: every
  // Compressed() compresses anew (no disk used).
  bool spool = true;
  // The media type written in manifests; by default the OCI layer type that
  // matches the storage (gzip or plain tar).
  std::string media_type;
  // What the caller already knows about the blob (say, from a manifest or a
  // config it read): when set, the value is trusted for Digest/DiffID/Size
  // without a pass over the data, and every stream the layer hands out is
  // checked against it while it is read (a mismatch fails the read with
  // kind v1::kDigestMismatch).
  std::optional<v1::Hash> digest;
  std::optional<v1::Hash> diff_id;
  std::optional<int64_t> size;
  // Extra descriptor fields for manifests.
  std::map<std::string, std::string> annotations;
  std::vector<std::string> urls;
};

// Opens the input from its start; called once per pass over the data.
using Opener = std::function<Result<v1::SourcePtr>(const ctx::Ctx& ctx)>;

// A layer whose input comes from `open`.
v1::LayerPtr FromOpener(Opener open, Options opts = {});
// A layer over an archive (tar or gzip) in memory.
v1::LayerPtr FromBytes(std::string data, Options opts = {});
// A layer over a tar or tar.gz file, read each time it is needed (it must
// not change meanwhile). A file that cannot be opened is an error now.
Result<v1::LayerPtr> FromFile(const std::string& path, Options opts = {});
// A layer from a stream that can be read only once: the stream is copied to
// a temporary file (in fs::UserTempDir) that goes away with the layer.
Result<v1::LayerPtr> FromStream(const ctx::Ctx& ctx, v1::Source& in, Options opts = {});

// One file in a layer made by FromEntries.
struct Entry {
  std::string path;          // relative, '/'-separated; folders end in '/'
  std::string content;       // regular files
  int64_t mode = 0644;       // permission bits
  std::string link;          // symlink target (when set, the entry is a symlink)
};
// A layer whose tar holds `entries` in the order given, with the folders
// leading to them, owner 0:0 and no times, so equal entries give equal
// digests. A path that is absolute or contains ".." is an error.
Result<v1::LayerPtr> FromEntries(const std::vector<Entry>& entries, Options opts = {});
// The tar FromEntries stores, for callers that want the archive itself.
Result<std::string> TarOf(const std::vector<Entry>& entries);

// The same layer, described with `annotations` (merged over its own) and,
// when not empty, `media_type` in manifests.
v1::LayerPtr WithDescriptor(v1::LayerPtr base, std::map<std::string, std::string> annotations,
                            std::string media_type = "");

// Computes digests (and so compresses) `layers` in parallel, at most `limit`
// at a time (0: one per core), so that later calls return at once.
Status Precompute(const ctx::Ctx& ctx, const std::vector<v1::LayerPtr>& layers, int limit = 0);

}  // namespace qo::oci::layer
