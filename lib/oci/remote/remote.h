// Images and indexes in OCI registries: read lazily, written with blobs in
// parallel, listed, tagged and deleted.
//
//   namespace v1 = qo::oci::v1;
//   remote::Options opts{.keychain = authn::DefaultKeychain()};
//   auto ref = QO_TRY(name::ParseReference("registry.example.com/acme/app:v1"));
//   v1::ImagePtr img = QO_TRY(remote::Image(ctx, ref, opts));    // manifest only; blobs on demand
//   QO_TRY(remote::Write(ctx, *dst_ref, *img, opts));             // blobs the target lacks, then the manifest
//   auto tags = QO_TRY(remote::List(ctx, ref.Context(), opts));
//
// Every call takes a ctx::Ctx and stops with its error once it ends.
// Everything read is checked against its digest before it is trusted: a
// manifest whose bytes do not hash to the digest asked for (or the one the
// registry announced) is refused, and a blob stream fails at its end when
// its bytes do not match; nothing here keeps what did not check out.
//
// Authentication, schemes and retries are the Transport's (transport.h).
// Blob writes check first whether the target already has the blob, then
// try a cross-repository mount when the blob came from another repository
// of the same registry, and only then upload it (in one PUT, or in chunks of
// `chunk_size`). Blobs move `jobs` at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/authn/authn.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/transport.h"
#include "lib/oci/v1/v1.h"

namespace qo::remote {

namespace v1 = qo::oci::v1;

// The Accept list of manifest requests: OCI and Docker manifests and
// indexes (Docker schema 1 too, so that a registry does not convert it; it
// is refused clearly when read as an image).
extern const std::vector<std::string_view> kManifestMediaTypes;

// Blobs this process has written, by the repository that now holds them,
// so that a later write to another repository of the same registry mounts
// them instead of sending them again. Safe for use by several threads.
class BlobLocations {
 public:
  void Record(const v1::Hash& digest, const name::Repository& repo);
  // A repository of `registry` known to hold the blob.
  std::optional<name::Repository> Find(const v1::Hash& digest, const name::Registry& registry) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<name::Repository>> by_digest_;
};

struct Options {
  // The credentials; when empty, `keychain` resolves them per registry;
  // when both are empty, anonymous.
  authn::AuthenticatorPtr auth;
  authn::KeychainPtr keychain;
  TransportOptions transport;
  // Blobs moved at once.
  int jobs = 4;
  // Upload blobs in chunks of this many bytes (PATCH, then PUT); 0 sends
  // each blob in one PUT.
  int64_t chunk_size = 0;
  // Try cross-repository mounts for blobs that came from another repository
  // of the same registry.
  bool mount = true;
  // With `mount`: where blobs written earlier can be mounted from when their
  // origin is on another registry.
  std::shared_ptr<BlobLocations> written;
  // The platform Image() picks from an index; linux/amd64 when empty.
  std::optional<v1::Platform> platform;
  // Entries asked per page of tag and catalog listings (the "n"
  // parameter); 0 leaves it to the registry.
  int page_size = 0;
  // Bytes of a manifest accepted at most.
  int64_t max_manifest_size = 4 << 20;
};

// A manifest or index as a registry served it.
struct Descriptor {
  v1::Descriptor descriptor;  // media type, size and digest of `manifest`
  std::string manifest;       // the bytes, exactly as served
};

// One repository on one registry, with an authenticated transport. Cheap
// to copy (copies share the transport); safe for use by several threads.
class Repo {
 public:
  // `actions`: "pull", or "push,pull" to write. Pings the registry and
  // gets a token as the Transport does.
  static Result<Repo> Open(const ctx::Ctx& ctx, const name::Repository& repo, std::string_view actions,
                           const Options& options);

  const name::Repository& Name() const { return repo_; }
  const Transport& transport() const { return *transport_; }
  const Options& options() const { return options_; }

  // Manifests, by tag or digest ("v1", "sha256:..."). A reference that is
  // neither is an error naming it.
  //
  // HEAD: media type, size and digest as the registry announces them.
  Result<v1::Descriptor> Head(const ctx::Ctx& ctx, std::string_view reference) const;
  // GET with the full Accept list; refused when the bytes do not hash to
  // the digest asked for or announced, or are no manifest or index.
  Result<Descriptor> Get(const ctx::Ctx& ctx, std::string_view reference) const;
  // PUT under a tag or a digest (which must be the bytes' own); returns the
  // bytes' digest.
  Result<v1::Hash> Put(const ctx::Ctx& ctx, std::string_view reference, std::string_view manifest,
                       std::string_view media_type) const;
  Status Delete(const ctx::Ctx& ctx, std::string_view reference) const;

  // Blobs.
  //
  // The size of the blob when the repository has it, nothing when not.
  Result<std::optional<int64_t>> Stat(const ctx::Ctx& ctx, const v1::Hash& digest) const;
  // The blob as a stream that fails at its end (or at byte `size` + 1 when
  // `size` >= 0) unless its bytes match; redirects are followed.
  Result<v1::SourcePtr> Blob(const ctx::Ctx& ctx, const v1::Hash& digest, int64_t size = -1) const;
  // Asks the registry to link a blob of repository `from` (same registry)
  // into this one. True when it did; false when it started an upload
  // instead (which is then abandoned).
  Result<bool> Mount(const ctx::Ctx& ctx, const v1::Hash& digest, const name::Repository& from) const;
  // Writes a blob of `size` bytes (-1: unknown) unless the repository has
  // it: a mount from `from` when given, else an upload of what `open`
  // returns (called again for a retry).
  Status Upload(const ctx::Ctx& ctx, const v1::Hash& digest, int64_t size,
                const std::function<Result<v1::SourcePtr>(const ctx::Ctx&)>& open,
                const std::optional<name::Repository>& from = std::nullopt) const;
  // Upload for a layer; a layer read from another repository of this
  // registry is mounted from there when `options.mount` is on.
  Status WriteLayer(const ctx::Ctx& ctx, const v1::Layer& layer) const;

  // Tags, following Link pagination.
  Result<std::vector<std::string>> Tags(const ctx::Ctx& ctx) const;

 private:
  Result<std::string> ManifestPath(std::string_view reference) const;
  Status PushBody(const ctx::Ctx& ctx, const v1::Hash& digest, int64_t size, std::string location,
                  const std::function<Result<v1::SourcePtr>(const ctx::Ctx&)>& open) const;
  Result<std::string> StartUpload(const ctx::Ctx& ctx, const v1::Hash& digest,
                                  const std::optional<name::Repository>& from, bool& mounted) const;

  name::Repository repo_;
  std::shared_ptr<Transport> transport_;
  Options options_;
};

// The credentials Options give for a registry.
Result<authn::AuthenticatorPtr> Authenticator(const ctx::Ctx& ctx, const name::Registry& registry,
                                              const Options& options);

// The manifest or index a reference names, as served (checked against its
// digest).
Result<Descriptor> Get(const ctx::Ctx& ctx, const name::Reference& ref, const Options& options = {});
// What a HEAD tells about it.
Result<v1::Descriptor> Head(const ctx::Ctx& ctx, const name::Reference& ref, const Options& options = {});

// An image read lazily: the manifest now, the config and blobs when asked
// for. An index reference gives its image for `options.platform`; an error
// names the platforms the index has when none matches.
Result<v1::ImagePtr> Image(const ctx::Ctx& ctx, const name::Reference& ref, const Options& options = {});
// An index read lazily: children are fetched when asked for.
Result<v1::IndexPtr> Index(const ctx::Ctx& ctx, const name::Reference& ref, const Options& options = {});

// Writes an image: its config and layers (those the repository lacks), then
// its manifest under the reference's tag or digest.
Status Write(const ctx::Ctx& ctx, const name::Reference& ref, const v1::Image& img, const Options& options = {});
// Writes an index: every child image and index the repository lacks (by
// digest), then the index under the reference.
Status WriteIndex(const ctx::Ctx& ctx, const name::Reference& ref, const v1::ImageIndex& idx,
                  const Options& options = {});
// Copies what `src` names, an image manifest or an index with every
// platform's image, to `dst` (a tag, or the same digest): the blobs and
// children the destination lacks (blobs of another repository of the same
// registry are mounted when `options.mount` is on), then the manifest
// bytes exactly as served, so the digest stays the same.
Status Copy(const ctx::Ctx& ctx, const name::Reference& src, const name::Reference& dst, const Options& options = {});
// Puts the manifest of `desc` (an image or index already in the tag's
// repository, or one to copy) under a tag.
Status Tag(const ctx::Ctx& ctx, const name::Tag& tag, const Descriptor& desc, const Options& options = {});
// Deletes a manifest (registries want a digest).
Status Delete(const ctx::Ctx& ctx, const name::Reference& ref, const Options& options = {});
// The tags of a repository, all pages.
Result<std::vector<std::string>> List(const ctx::Ctx& ctx, const name::Repository& repo, const Options& options = {});
// The repositories of a registry, all pages.
Result<std::vector<std::string>> Catalog(const ctx::Ctx& ctx, const name::Registry& registry,
                                         const Options& options = {});

// Where a layer read from a registry came from (nothing for other layers).
std::optional<name::Repository> OriginOf(const v1::Layer& layer);

}  // namespace qo::remote
