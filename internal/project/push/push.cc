/*
 * Publishes built images to a registry, one repository per function and one for the configuration.
 * A push first sorts the images by repository, then makes sure managed repositories exist, pushes
 * the functions in parallel and, once all have succeeded, pushes the configuration. Both kinds of
 * push end in the same upload routine, which fixes the order of blobs, manifests and tag. Settings
 * arrive as closures applied in order over defaults, so a later option overrides an earlier one.
 * Choosing the repository name is a separate step that a push does not call itself.
 */
#include "internal/project/push/push.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/morvane/helpers.h"
#include "internal/xpkg/build.h"
#include "internal/xpkg/index.h"
#include "lib/ctx/task_group.h"
#include "lib/gofmt/quote.h"
#include "lib/oci/remote/remote.h"
#include "sdk/errors/errors.h"
#include "sdk/service/repositories/repositories.h"

namespace qo::project::push {

// Only the pointer is kept, so the channel must live until the Push call has returned.
PushOption PushWithEventChannel(async::EventChannel* ch) {
  return [ch](PushOptions& o) { o.event_chan = ch; };
}
// The captured tag is copied on each use, not moved out, so one option value can serve several
// Push calls.
PushOption PushWithTag(std::string tag) {
  return [tag = std::move(tag)](PushOptions& o) { o.tag = tag; };
}
PushOption PushWithCreatePublicRepositories(bool pub) {
  return [pub](PushOptions& o) { o.create_public_repositories = pub; };
}

PusherOption PushWithMorvaneContext(const morvane::Context* c) {
  return [c](RealPusherOptions& o) { o.qo_ctx = c; };
}
PusherOption PushWithTransport(remote::TransportOptions transport) {
  return [transport = std::move(transport)](RealPusherOptions& o) { o.transport = transport; };
}
PusherOption PushWithAuthKeychain(authn::KeychainPtr keychain) {
  return [keychain = std::move(keychain)](RealPusherOptions& o) { o.keychain = keychain; };
}
PusherOption PushWithMaxConcurrency(unsigned n) {
  return [n](RealPusherOptions& o) { o.max_concurrency = n; };
}

namespace {

// The host of a registry text or URL authority, without its port ("[::1]"
// keeps its brackets).
std::string_view HostOf(std::string_view registry) {
  // An IPv6 host contains colons itself, so the cut is made after the bracket: "[::1]:5000" gives
  // "[::1]", while "localhost:5000" gives "localhost" below. Text with no closing bracket is
  // returned whole.
  if (registry.starts_with("[")) {
    size_t end = registry.find(']');
    return end == std::string_view::npos ? registry : registry.substr(0, end + 1);
  }
  return registry.substr(0, registry.find(':'));
}

// Ignores case, as host names do. Texts of different length are unequal, so a host that is merely
// a prefix of another does not match.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Keeps nothing but its settings between calls. The methods are const, and Push runs them from
// several tasks at once, so any mutable state added here would need its own locking.
class RealPusher : public Pusher {
 public:
  explicit RealPusher(RealPusherOptions o) : o_(std::move(o)) {}

  Result<name::Tag> Push(const ctx::Ctx& ctx, const v2alpha1::Project& project, const ImageTagMap& images,
                         const std::vector<PushOption>& options) const override;

 private:
  // The order of the two tests matters: IsMorvaneRepository is false for a null context, which
  // keeps the second test from dereferencing it.
  bool ManagesRepositories(const name::Repository& repo) const {
    return IsMorvaneRepository(o_.qo_ctx, repo) && o_.qo_ctx->Profile.TokenType != profile::kTokenTypeRobot;
  }
  Status CreateRepository(const ctx::Ctx& ctx, const name::Repository& repo, bool pub) const;
  Status PushIndex(const ctx::Ctx& ctx, const std::vector<v1::ImagePtr>& images, const name::Tag& tag) const;
  Status PushImage(const ctx::Ctx& ctx, const name::Tag& tag, const v1::ImagePtr& img) const;
  remote::Options RemoteOptions() const {
    remote::Options r;
    r.keychain = o_.keychain;
    r.transport = o_.transport;
    // hardware_concurrency() may return 0 when the count is unknown, and the floor of 4 covers
    // that. The limit applies to each repository, not to a whole push with several functions
    // running.
    r.jobs = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    return r;
  }

  RealPusherOptions o_;
};

// Writes `images` into `repo`: every blob of every image first (several
// at once), then each manifest by its digest, then `top` (the index or the
// one image's manifest) under `tag`.
Status WriteBlobsFirst(const ctx::Ctx& ctx, const remote::Repo& repo, const std::vector<v1::ImagePtr>& images,
                       const name::Tag& tag, std::string_view top_manifest, std::string_view top_media_type,
                       bool images_by_digest) {
  std::vector<v1::LayerPtr> blobs;
  // Digests seen so far across all images. A layer shared by the amd64 and arm64 images is queued
  // once.
  std::set<v1::Hash> seen;
  for (const v1::ImagePtr& img : images) {
    // The config is uploaded like a layer, since the manifest refers to it by digest as well.
    v1::LayerPtr config = QO_TRY(v1::ConfigLayer(ctx, *img));
    if (seen.insert(QO_TRY(config->Digest(ctx))).second) blobs.push_back(config);
    for (const v1::LayerPtr& l : QO_TRY(img->Layers(ctx))) {
      // Layers that may not be redistributed are not uploaded; the manifest still lists them.
      if (!v1::IsDistributable(QO_TRY(l->MediaType(ctx)))) continue;
      if (seen.insert(QO_TRY(l->Digest(ctx))).second) blobs.push_back(l);
    }
  }
  // An upload error returns here, before any manifest has been written.
  QO_TRY(ctx::ParallelFor(ctx, blobs.size(), std::max(1, repo.options().jobs),
                          [&](const ctx::Ctx& c, size_t i) { return repo.WriteLayer(c, *blobs[i]); }));
  // An index refers to its images by digest, so their manifests must be present before it. For a
  // single image the manifest is itself `top`, and the flag is false to avoid writing it twice.
  if (images_by_digest) {
    for (const v1::ImagePtr& img : images) {
      QO_TRY(repo.Put(ctx, QO_TRY(img->Digest(ctx)).String(), QO_TRY(img->RawManifest(ctx)),
                      QO_TRY(img->MediaType(ctx))));
    }
  }
  QO_TRY(repo.Put(ctx, tag.TagStr(), top_manifest, top_media_type));
  return Ok();
}

// Needs a non-null `qo_ctx`; Push calls it only after ManagesRepositories has said yes. The path
// is split at its first slash, so "acme/team/demo" means organization "acme" and name "team/demo".
Status RealPusher::CreateRepository(const ctx::Ctx& ctx, const name::Repository& repo, bool pub) const {
  std::string path = repo.RepositoryStr();
  size_t slash = path.find('/');
  if (slash == std::string::npos) return Fail("invalid repository: must be of the form <organization>/<name>");
  std::string org = path.substr(0, slash);
  std::string rname = path.substr(slash + 1);
  sdk::repositories::Client client(o_.qo_ctx->BuildSDKConfig());
  auto got = client.Get(ctx, org, rname);
  if (got) return Ok();  // an existing repository keeps its visibility
  // Only a definite "not found" leads on to creation. Any other lookup error says nothing about
  // whether the repository exists, so it ends the call.
  if (!sdk::errors::IsNotFound(got.error())) return Fail(Wrap(got.error(), "failed to search repository"));
  auto visibility = pub ? sdk::repositories::WithPublic() : sdk::repositories::WithPrivate();
  if (auto st = client.CreateOrUpdateWithOptions(ctx, org, rname, {visibility}); !st) {
    return Fail(Wrap(st.error(), "failed to create repository"));
  }
  return Ok();
}

Status RealPusher::PushIndex(const ctx::Ctx& ctx, const std::vector<v1::ImagePtr>& images,
                             const name::Tag& tag) const {
  // What is written below comes from this result, not from the `images` argument, so the index and
  // the manifests pushed by digest belong to the same build.
  xpkg::IndexResult built = QO_TRY(xpkg::BuildIndex(ctx, images));
  remote::Repo repo = QO_TRY(remote::Repo::Open(ctx, tag.Context(), "push,pull", RemoteOptions()));
  return WriteBlobsFirst(ctx, repo, built.images, tag, QO_TRY(built.index->RawManifest(ctx)),
                         QO_TRY(built.index->MediaType(ctx)), true);
}

Status RealPusher::PushImage(const ctx::Ctx& ctx, const name::Tag& tag, const v1::ImagePtr& img) const {
  // Manifest, media type and blobs must all be taken from the annotated image; mixing in `img`
  // could publish a manifest under a digest that differs.
  v1::ImagePtr annotated = QO_TRY(xpkg::AnnotateImage(ctx, img));
  remote::Repo repo = QO_TRY(remote::Repo::Open(ctx, tag.Context(), "push,pull", RemoteOptions()));
  return WriteBlobsFirst(ctx, repo, {annotated}, tag, QO_TRY(annotated->RawManifest(ctx)),
                         QO_TRY(annotated->MediaType(ctx)), false);
}

Result<name::Tag> RealPusher::Push(const ctx::Ctx& ctx, const v2alpha1::Project& project, const ImageTagMap& images,
                                   const std::vector<PushOption>& options) const {
  PushOptions po;
  // Set before the options run, so PushWithTag replaces it. A call at second 1700000000 would get
  // "v0.0.0-1700000000".
  po.tag = fmt::format("v0.0.0-{}", std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  for (const auto& opt : options) opt(po);

  std::string repository = project.spec ? project.spec->repository : std::string();
  auto cfg_tag = name::Tag::New(repository + ":" + po.tag, {.strict = true});
  if (!cfg_tag) return Fail(Wrap(cfg_tag.error(), "failed to construct image tag"));
  // Sorting comes before the first event and the first network call, so images built for another
  // repository fail with nothing created.
  SortedImages sorted = QO_TRY(SortImages(images, repository));

  // The configuration's repository is ensured first although its image goes up last, so a problem
  // with it shows before any function is pushed.
  if (ManagesRepositories(cfg_tag->Context())) {
    async::SendEvent(po.event_chan, kEnsuringRepository, async::EventStatusStarted);
    if (auto st = CreateRepository(ctx, cfg_tag->Context(), po.create_public_repositories); !st) {
      async::SendEvent(po.event_chan, kEnsuringRepository, async::EventStatusFailure);
      return Fail(st.error());
    }
    async::SendEvent(po.event_chan, kEnsuringRepository, async::EventStatusSuccess);
  }

  {
    ctx::TaskGroup group(ctx, static_cast<int>(std::max(1u, o_.max_concurrency)));
    for (const auto& [full, fn] : sorted.functions) {
      // `po` and `fn` are captured by reference, which holds because group.Wait() runs before
      // either goes away. The title is built from the repository name, not from the
      // per-architecture tags.
      group.Go([this, &po, &fn = fn, full = full](const ctx::Ctx& gctx) -> Status {
        std::string text = fmt::format("Pushing function package {}", full);
        async::SendEvent(po.event_chan, text, async::EventStatusStarted);
        // Each function repository is judged by its own registry host, independently of the
        // configuration's.
        if (ManagesRepositories(fn.repository)) {
          if (auto st = CreateRepository(gctx, fn.repository, po.create_public_repositories); !st) {
            async::SendEvent(po.event_chan, text, async::EventStatusFailure);
            return Fail(Wrapf(st.error(), "failed to create repository for function {}", gofmt::Quote(full)));
          }
        }
        // The architecture tags of the build are dropped here: images built as "demo_a:amd64" and
        // "demo_a:arm64" go up as one index "demo_a:v0.1.0". A tag that does not parse is folded
        // into `st` so that it too sends the failure event.
        auto tag = name::Tag::New(full + ":" + po.tag, {.strict = true});
        Status st = tag ? PushIndex(gctx, fn.images, *tag) : Status(Fail(tag.error()));
        if (!st) {
          async::SendEvent(po.event_chan, text, async::EventStatusFailure);
          return Fail(Wrapf(st.error(), "failed to push function {}", gofmt::Quote(full)));
        }
        async::SendEvent(po.event_chan, text, async::EventStatusSuccess);
        return Ok();
      });
    }
    // Returns on a function's error, which is what keeps the configuration from being written
    // without its functions.
    QO_TRY(group.Wait());
  }

  std::string text = fmt::format("Pushing configuration image {}", cfg_tag->Name());
  async::SendEvent(po.event_chan, text, async::EventStatusStarted);
  if (auto st = PushImage(ctx, *cfg_tag, sorted.configuration); !st) {
    async::SendEvent(po.event_chan, text, async::EventStatusFailure);
    return Fail(Wrap(st.error(), "failed to push configuration package"));
  }
  async::SendEvent(po.event_chan, text, async::EventStatusSuccess);
  return *cfg_tag;
}

}  // namespace

std::unique_ptr<Pusher> NewPusher(const std::vector<PusherOption>& options) {
  RealPusherOptions o;
  for (const auto& opt : options) opt(o);
  return std::make_unique<RealPusher>(std::move(o));
}

bool IsMorvaneRepository(const morvane::Context* c, const name::Repository& repo) {
  if (c == nullptr) return false;
  std::string endpoint_host(c->RegistryEndpoint.encoded_host());
  if (endpoint_host.empty()) return false;
  return EqualFold(HostOf(repo.Registry().RegistryStr()), endpoint_host);
}

Result<SortedImages> SortImages(const ImageTagMap& images, std::string_view repository) {
  // Strict parsing demands that the registry be spelled out, so "acme/demo" fails here instead of
  // being given a default registry.
  auto cfg_tag = name::Tag::New(std::string(repository) + ":configuration", {.strict = true});
  if (!cfg_tag) return Fail(Wrap(cfg_tag.error(), "failed to construct configuration tag"));
  SortedImages out;
  for (const auto& [tag_text, img] : images) {
    auto tag = name::Tag::New(tag_text);
    if (!tag) return Fail(Wrapf(tag.error(), "failed to parse image tag {}", gofmt::Quote(tag_text)));
    // Compares parsed full names rather than the map's raw keys.
    if (tag->Name() == cfg_tag->Name()) {
      out.configuration = img;
      continue;
    }
    // The first image of a repository creates the entry and later ones join it, in the order the
    // map yields them.
    auto& fn = out.functions.try_emplace(tag->Context().Name(), SortedImages::Function{tag->Context(), {}})
                   .first->second;
    fn.images.push_back(img);
  }
  if (!out.configuration) return Fail("failed to find configuration image");
  return out;
}

Result<std::string> DetermineRepository(const morvane::Context& c, const v2alpha1::Project& project,
                                        std::string_view override_repository) {
  // The port is included here, unlike in IsMorvaneRepository, so the same host on another port
  // counts as a different registry.
  std::string host(c.RegistryEndpoint.encoded_host_and_port());
  if (!override_repository.empty()) {
    // An override without a registry gets this host: with xpkg.morvane.io, "acme/other" becomes
    // "xpkg.morvane.io/acme/other". One that names a different registry skips the organization
    // check.
    auto repo = name::Repository::New(override_repository, {.default_registry = host});
    if (!repo) return Fail(Wrap(repo.error(), "failed to parse repository"));
    if (repo->Registry().RegistryStr() == host) {
      morvane::RepositoryRef ref = QO_TRY(morvane::ParseRepository(override_repository, host));
      if (ref.Organization != c.Organization) {
        return Fail(
            "specified repository does not belong to your current organization; use `qo profile use` to select a "
            "different organization");
      }
    }
    return repo->Name();
  }
  std::string own = project.spec ? project.spec->repository : std::string();
  auto repo = name::Repository::New(own, {.default_registry = host});
  if (!repo) return Fail(Wrap(repo.error(), "failed to parse repository"));
  // On another registry the project's text is returned exactly as written, not in its parsed form.
  if (repo->Registry().RegistryStr() != host) return own;
  morvane::RepositoryRef ref = QO_TRY(morvane::ParseRepository(own, host));
  // The project's own organization is replaced rather than checked: "xpkg.morvane.io/zeta/demo"
  // becomes ".../acme/demo" under "acme", and "localhost/demo" when no organization is set.
  if (!c.Organization.empty()) return fmt::format("{}/{}/{}", host, c.Organization, ref.Repository);
  return fmt::format("{}/{}", kLocalRegistryHost, ref.Repository);
}

}  // namespace qo::project::push
