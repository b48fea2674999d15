/*
 * Reads and writes images, indexes and layers over a registry's HTTP API. The free functions at
 * the end open a Repo, which pairs a repository with a transport authorised for given actions, and
 * pass the manifests it fetches to MakeImage or MakeIndex. The objects made there fetch blobs and
 * child manifests only when asked. Writing goes bottom up: blobs first, then the manifest naming
 * them, then any index above it. Each layer remembers its repository, so a write within one
 * registry can mount a blob instead of sending it.
 */
#include "lib/oci/remote/remote.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/ctx/task_group.h"
#include "lib/http/url.h"
#include "lib/tar/gzip.h"

namespace qo::remote {

// AcceptHeader sends these in this order with each manifest request. The schema 1 types are
// included so that such a manifest arrives and MakeImage can refuse it with a clear message.
const std::vector<std::string_view> kManifestMediaTypes = {
    v1::kOCIManifestSchema1,    v1::kOCIImageIndex,         v1::kDockerManifestSchema2,
    v1::kDockerManifestList,    v1::kDockerManifestSchema1, v1::kDockerManifestSchema1Signed,
};

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Joins the types with ", " into one header value; the check for an empty string keeps a separator
// from leading the list.
std::string AcceptHeader() {
  std::string out;
  for (std::string_view mt : kManifestMediaTypes) {
    if (!out.empty()) out += ", ";
    out += mt;
  }
  return out;
}

// A reply body as a Source.
class StreamSource : public v1::Source {
 public:
  // Takes ownership of the stream, so the reply stays open for as long as the source lives.
  explicit StreamSource(std::unique_ptr<http::ResponseStream> s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override { return s_->Read(buf.data(), buf.size()); }

 private:
  std::unique_ptr<http::ResponseStream> s_;
};

// Passes a Source through and remembers whether it failed.
class WatchedSource : public v1::Source {
 public:
  // Holds only a reference, so the inner source must outlive this object.
  explicit WatchedSource(v1::Source& inner) : inner_(inner) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_.Read(buf);
    // Sticky: once a read has failed, failed() stays true. GunzipSource uses it to tell a source
    // that failed from bytes that do not decompress.
    if (!n) failed_ = true;
    return n;
  }
  bool failed() const { return failed_; }

 private:
  v1::Source& inner_;
  bool failed_ = false;
};

// The tar of a gzipped blob (a verifying stream), owning what it reads.
class GunzipSource : public v1::Source {
 public:
  // Members are initialised in the order they are declared: inner_ must own the blob before
  // watched_ refers to it, and watched_ must exist before reader_ reads through it.
  GunzipSource(v1::SourcePtr inner, v1::Hash digest)
      : inner_(std::move(inner)), digest_(std::move(digest)), watched_(*inner_), reader_(watched_) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = reader_.Read(buf);
    // When the blob itself failed, by a broken connection or a digest mismatch, that error is
    // already the real reason and is passed on as it is.
    if (n || watched_.failed()) return n;
    // The gzip stream is broken. Bytes altered on the way break it long
    // before the blob's end shows that its digest is wrong: the rest of the
    // blob is read, and a digest that does not match is the reason given.
    if (auto st = v1::Drain(*inner_); !st) return Fail(st.error());
    // The whole blob matched its digest, so it was stored this way: the gzip error itself is
    // reported, with the layer's digest for context.
    return Fail(Wrapf(n.error(), "layer {}", digest_));
  }

 private:
  v1::SourcePtr inner_;  // before the readers, which read from it
  v1::Hash digest_;
  WatchedSource watched_;
  tar::GzipReader reader_;
};

// The error for a streamed reply with an unexpected status (its body is
// small: a registry's error document).
Status StreamStatus(http::ResponseStream& s, std::string_view method, std::initializer_list<int> expected) {
  // On an expected status nothing is read, so the caller still finds the whole body in the stream.
  if (std::find(expected.begin(), expected.end(), s.head().status_code) != expected.end()) return Ok();
  http::Response resp = s.head();
  std::string body;
  char buf[4096];
  // The limit is tested before each read, so the body can pass 64 KiB by less than one buffer. A
  // read error just ends the loop: the status matters more than a complete error text.
  while (body.size() < 64 * 1024) {
    auto n = s.Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  resp.body = std::move(body);
  return CheckStatus(resp, method, expected);
}

// Strips parameters and the blanks before them: "application/json ; charset=utf-8" is cut at the
// ";" to "application/json " and then loses the trailing space.
std::string MediaTypeOf(const http::Header& h) {
  std::string mt = h.Get("Content-Type");
  if (size_t semi = mt.find(';'); semi != std::string::npos) mt.resize(semi);
  while (!mt.empty() && mt.back() == ' ') mt.pop_back();
  return mt;
}

// Schema 1 counts as a manifest here, although MakeImage refuses it later, so that Head and Get
// can still describe one.
bool IsManifestType(std::string_view mt) { return v1::IsImage(mt) || v1::IsIndex(mt) || v1::IsSchema1(mt); }

// The "next" target of a Link header (`<url>; rel="next"`), resolved against
// the request's URL; empty when there is none.
Result<std::string> NextLink(const http::Response& resp) {
  for (const std::string& link : resp.header.Values("Link")) {
    size_t open = link.find('<');
    // Searching from "<" keeps a stray ">" in front of it from being taken as the end. When there
    // is no "<", the search starts at 0 and the next line skips the link.
    size_t close = link.find('>', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string params = link.substr(close + 1);
    if (params.find("rel=\"next\"") == std::string::npos && params.find("rel=next") == std::string::npos) continue;
    return http::ResolveReference(resp.url, link.substr(open + 1, close - open - 1));
  }
  return std::string();
}

// Reads every page of a listing: the strings under `key` of each page.
Result<std::vector<std::string>> Paginate(const ctx::Ctx& ctx, const Transport& t, std::string url,
                                          const std::string& key) {
  std::vector<std::string> out;
  // URLs already requested. The registry decides which page comes next, so without this set a link
  // back to an earlier page would keep the loop running forever.
  std::set<std::string> seen;
  while (!url.empty()) {
    if (!seen.insert(url).second) return Fail(Errorf("listing {}: the registry's pages lead in a circle", url));
    auto resp = QO_TRY(t.Do(ctx, {.method = "GET", .url = url}));
    QO_TRY(CheckStatus(resp, "GET", {200}));
    // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
    // and so fails the next check.
    auto body = nlohmann::json::parse(resp.body, nullptr, false);
    if (!body.is_object()) return Fail(Errorf("GET {}: the reply is not a JSON object", url));
    auto it = body.find(key);
    // A missing or null list counts as an empty page, not as an error, and its next link is still
    // followed.
    if (it != body.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(Errorf("GET {}: \"{}\" is not a list", url, key));
      for (const auto& v : *it) {
        if (!v.is_string()) return Fail(Errorf("GET {}: \"{}\" holds a value that is not a string", url, key));
        out.push_back(v.get<std::string>());
      }
    }
    // An empty string, returned when no Link header names a next page, ends the loop.
    url = QO_TRY(NextLink(resp));
  }
  return out;
}

// Appends to the query already in the URL and does not replace it, because upload locations often
// carry the registry's own state there. A base that cannot be parsed comes back unchanged.
std::string WithQuery(const std::string& base, std::initializer_list<std::pair<std::string, std::string>> params) {
  auto u = http::ParseURL(base);
  if (!u) return base;
  for (const auto& [k, v] : params) u->params().append({k, v});
  return std::string(u->buffer());
}

class RemoteImage;

// What the layers of a remote image share: the repository, the manifest and
// the config, fetched once.
struct ImageState {
  Repo repo;
  Descriptor desc;
  v1::Manifest manifest;
  std::mutex mu;
  std::optional<std::string> config;  // guarded by mu

  // The lock is held during the download, so layers asking at the same time wait for one fetch and
  // share its result. A failed fetch is not stored, and the next call tries again. The config is
  // limited to 64 MiB (64 << 20 bytes).
  Result<std::string> Config(const ctx::Ctx& ctx) {
    std::lock_guard lock(mu);
    if (config) return *config;
    auto src = QO_TRY(repo.Blob(ctx, manifest.config.digest, manifest.config.size));
    std::string data = QO_TRY(v1::ReadAll(*src, 64 << 20));
    config = data;
    return data;
  }
};

// A blob of a remote image: one of its layers, or its config (index -1).
class RemoteLayer : public v1::Layer {
 public:
  RemoteLayer(std::shared_ptr<ImageState> st, int index) : st_(std::move(st)), index_(index) {}
  // The reference points into the shared manifest, which st_ keeps alive. A negative index selects
  // the config, so each use of index_ as a position must come after this test.
  const v1::Descriptor& Desc() const {
    return index_ < 0 ? st_->manifest.config : st_->manifest.layers[static_cast<size_t>(index_)];
  }
  // Read by OriginOf, which lets a write to another repository of the same registry ask for a
  // mount.
  const name::Repository& Origin() const { return st_->repo.Name(); }

  Result<v1::Hash> Digest(const ctx::Ctx&) const override { return Desc().digest; }
  Result<int64_t> Size(const ctx::Ctx&) const override { return Desc().size; }
  Result<std::string> MediaType(const ctx::Ctx&) const override { return Desc().media_type; }
  Result<v1::Descriptor> Descriptor(const ctx::Ctx&) const override { return Desc(); }
  Result<v1::Hash> DiffID(const ctx::Ctx& ctx) const override {
    // A blob stored uncompressed is its own tar, so its digest is the diff ID and the config need
    // not be fetched.
    if (index_ < 0 || v1::IsUncompressedLayer(Desc().media_type)) return Desc().digest;
    auto cfg = QO_TRY(v1::ConfigFile::Parse(QO_TRY(st_->Config(ctx))));
    auto ids = cfg.DiffIDs();
    // Diff IDs match layers by position. The config comes from the registry and may list fewer:
    // with two IDs, the layer at index 2 fails here and does not read past the end.
    if (static_cast<size_t>(index_) >= ids.size()) {
      return Fail(Errorf("layer {}: the config lists {} diff IDs for {} layers", Desc().digest, ids.size(),
                         st_->manifest.layers.size()));
    }
    return ids[static_cast<size_t>(index_)];
  }
  // Every call starts a new download, so a caller can read the blob again by calling this again.
  Result<v1::SourcePtr> Compressed(const ctx::Ctx& ctx) const override {
    return st_->repo.Blob(ctx, Desc().digest, Desc().size);
  }
  Result<v1::SourcePtr> Uncompressed(const ctx::Ctx& ctx) const override {
    auto blob = QO_TRY(Compressed(ctx));
    if (index_ < 0 || v1::IsUncompressedLayer(Desc().media_type)) return blob;
    // Only gzip can be unpacked here. Other compressed layers can still be copied, since
    // Compressed passes their bytes through untouched.
    if (!v1::IsGzipLayer(Desc().media_type)) {
      return Fail(Errorf("layer {}: cannot decompress media type {}", Desc().digest, Desc().media_type));
    }
    return v1::SourcePtr(std::make_unique<GunzipSource>(std::move(blob), Desc().digest));
  }

 private:
  std::shared_ptr<ImageState> st_;
  int index_;
};

class RemoteImage : public v1::Image {
 public:
  explicit RemoteImage(std::shared_ptr<ImageState> st) : st_(std::move(st)) {}
  Result<std::string> MediaType(const ctx::Ctx&) const override { return st_->desc.descriptor.media_type; }
  // The bytes as received, not the parsed manifest written out again: any change in spacing or key
  // order would alter the digest.
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return st_->desc.manifest; }
  Result<std::string> RawConfigFile(const ctx::Ctx& ctx) const override { return st_->Config(ctx); }
  Result<std::vector<v1::LayerPtr>> Layers(const ctx::Ctx&) const override {
    std::vector<v1::LayerPtr> out;
    for (size_t i = 0; i < st_->manifest.layers.size(); ++i) {
      out.push_back(std::make_shared<RemoteLayer>(st_, static_cast<int>(i)));
    }
    return out;
  }
  // The config blob as a layer that remembers where it came from.
  v1::LayerPtr ConfigBlob() const { return std::make_shared<RemoteLayer>(st_, -1); }
  Result<v1::Hash> Digest(const ctx::Ctx&) const override { return st_->desc.descriptor.digest; }
  Result<int64_t> Size(const ctx::Ctx&) const override { return st_->desc.descriptor.size; }
  Result<v1::Manifest> Manifest(const ctx::Ctx&) const override { return st_->manifest; }

 private:
  std::shared_ptr<ImageState> st_;
};

// Turns a fetched manifest into an image without contacting the registry. Schema 1 is tested
// before the general check so that it gets a message of its own.
Result<v1::ImagePtr> MakeImage(const Repo& repo, Descriptor desc) {
  const std::string& mt = desc.descriptor.media_type;
  if (v1::IsSchema1(mt)) {
    return Fail(Errorf("{}@{}: Docker schema 1 manifests ({}) are not supported", repo.Name().Name(),
                       desc.descriptor.digest, mt));
  }
  if (!v1::IsImage(mt)) {
    return Fail(Errorf("{}@{}: media type {} is not an image", repo.Name().Name(), desc.descriptor.digest, mt));
  }
  auto m = v1::ParseManifest(desc.manifest);
  if (!m) return Fail(Wrapf(m.error(), "{}@{}", repo.Name().Name(), desc.descriptor.digest));
  auto st = std::make_shared<ImageState>();
  st->repo = repo;
  // The reference mt points into desc and must not be used from here on.
  st->desc = std::move(desc);
  st->manifest = std::move(*m);
  return v1::ImagePtr(std::make_shared<RemoteImage>(std::move(st)));
}

class RemoteIndex : public v1::ImageIndex {
 public:
  RemoteIndex(Repo repo, Descriptor desc, v1::IndexManifest im)
      : repo_(std::move(repo)), desc_(std::move(desc)), im_(std::move(im)) {}
  Result<std::string> MediaType(const ctx::Ctx&) const override { return desc_.descriptor.media_type; }
  Result<std::string> RawManifest(const ctx::Ctx&) const override { return desc_.manifest; }
  Result<v1::Hash> Digest(const ctx::Ctx&) const override { return desc_.descriptor.digest; }
  Result<int64_t> Size(const ctx::Ctx&) const override { return desc_.descriptor.size; }
  Result<v1::IndexManifest> IndexManifest(const ctx::Ctx&) const override { return im_; }
  // Children are requested by digest, so Repo::Get checks the bytes received against the digest
  // the index lists.
  Result<v1::ImagePtr> Image(const ctx::Ctx& ctx, const v1::Hash& h) const override {
    QO_TRY(Child(h));
    return MakeImage(repo_, QO_TRY(repo_.Get(ctx, h.String())));
  }
  Result<v1::IndexPtr> Index(const ctx::Ctx& ctx, const v1::Hash& h) const override;

 private:
  // Keeps callers from reaching manifests outside this index. The error carries v1::kNotFound, so
  // they can tell an unknown child from a failed request.
  Status Child(const v1::Hash& h) const {
    for (const v1::Descriptor& d : im_.manifests) {
      if (d.digest == h) return Ok();
    }
    return Fail(Error::Make(fmt::format("index {} lists no manifest {}", desc_.descriptor.digest, h), {},
                            v1::kNotFound));
  }
  Repo repo_;
  Descriptor desc_;
  v1::IndexManifest im_;
};

// Accepts index media types only. The raw manifest stays in desc, so writing the index elsewhere
// keeps its digest.
Result<v1::IndexPtr> MakeIndex(const Repo& repo, Descriptor desc) {
  const std::string& mt = desc.descriptor.media_type;
  if (!v1::IsIndex(mt)) {
    return Fail(Errorf("{}@{}: media type {} is not an index", repo.Name().Name(), desc.descriptor.digest, mt));
  }
  auto im = v1::ParseIndexManifest(desc.manifest);
  if (!im) return Fail(Wrapf(im.error(), "{}@{}", repo.Name().Name(), desc.descriptor.digest));
  return v1::IndexPtr(std::make_shared<RemoteIndex>(repo, std::move(desc), std::move(*im)));
}

// Defined outside the class because it calls MakeIndex, which in turn needs RemoteIndex to be
// complete.
Result<v1::IndexPtr> RemoteIndex::Index(const ctx::Ctx& ctx, const v1::Hash& h) const {
  QO_TRY(Child(h));
  return MakeIndex(repo_, QO_TRY(repo_.Get(ctx, h.String())));
}

// Separates "not there yet", which a write may go on to fix, from failures such as a refused
// login, which must stop it.
bool Absent(const Error& err) { return IsStatus(err, 404); }

// Uploads every distributable blob before the manifest, because registries commonly refuse a
// manifest that names blobs they do not hold. If a blob fails, the manifest is not sent and the
// reference keeps its earlier meaning.
Status WriteImageTo(const ctx::Ctx& ctx, const Repo& repo, const v1::Image& img, std::string_view reference) {
  // The config first: it is small, and it should not wait for a free
  // slot behind the layers.
  std::vector<v1::LayerPtr> blobs;
  std::set<v1::Hash> seen;
  v1::LayerPtr config;
  // A remote image gives its config as a RemoteLayer, which OriginOf recognises, so the config can
  // be mounted like any other layer.
  if (const auto* remote = dynamic_cast<const RemoteImage*>(&img)) {
    config = remote->ConfigBlob();
  } else {
    config = QO_TRY(v1::ConfigLayer(ctx, img));
  }
  // Images may repeat a layer, often an empty one. Each digest goes into blobs once, so two
  // parallel jobs do not upload the same content.
  seen.insert(QO_TRY(config->Digest(ctx)));
  blobs.push_back(config);
  for (const v1::LayerPtr& l : QO_TRY(img.Layers(ctx))) {
    std::string mt = QO_TRY(l->MediaType(ctx));
    // Foreign and non-distributable layers stay where their URLs say.
    if (!v1::IsDistributable(mt)) continue;
    if (seen.insert(QO_TRY(l->Digest(ctx))).second) blobs.push_back(l);
  }
  // At least one job runs even when the option is zero or negative.
  QO_TRY(ctx::ParallelFor(ctx, blobs.size(), std::max(1, repo.options().jobs),
                          [&](const ctx::Ctx& c, size_t i) { return repo.WriteLayer(c, *blobs[i]); }));
  QO_TRY(repo.Put(ctx, reference, QO_TRY(img.RawManifest(ctx)), QO_TRY(img.MediaType(ctx))));
  return Ok();
}

// Writes the children, then the index that lists them, calling itself for nested indexes. Children
// are written under their digests, so only the outermost index takes the caller's reference.
Status WriteIndexTo(const ctx::Ctx& ctx, const Repo& repo, const v1::ImageIndex& idx, std::string_view reference) {
  v1::IndexManifest im = QO_TRY(idx.IndexManifest(ctx));
  for (const v1::Descriptor& child : im.manifests) {
    // A child already present is skipped with everything below it, so repeating an interrupted
    // write only does the remaining work.
    auto have = repo.Head(ctx, child.digest.String());
    if (have) continue;
    if (!Absent(have.error())) return Fail(have.error());
    if (v1::IsIndex(child.media_type)) {
      auto sub = QO_TRY(idx.Index(ctx, child.digest));
      QO_TRY(WriteIndexTo(ctx, repo, *sub, child.digest.String()));
    } else if (v1::IsImage(child.media_type)) {
      auto img = QO_TRY(idx.Image(ctx, child.digest));
      QO_TRY(WriteImageTo(ctx, repo, *img, child.digest.String()));
    } else {
      return Fail(Errorf("index {}: cannot write a child of media type {}", reference, child.media_type));
    }
  }
  QO_TRY(repo.Put(ctx, reference, QO_TRY(idx.RawManifest(ctx)), QO_TRY(idx.MediaType(ctx))));
  return Ok();
}

}  // namespace

// An explicit authenticator wins over the keychain, and the keychain is asked only for this
// registry. With neither, requests are anonymous.
Result<authn::AuthenticatorPtr> Authenticator(const ctx::Ctx& ctx, const name::Registry& registry,
                                              const Options& options) {
  if (options.auth) return options.auth;
  if (options.keychain) return options.keychain->Resolve(ctx, registry.RegistryStr());
  return authn::Anonymous();
}

// The actions, such as "pull" or "push,pull", become the scope of the transport, so they must
// cover every method the caller will use on the Repo.
Result<Repo> Repo::Open(const ctx::Ctx& ctx, const name::Repository& repo, std::string_view actions,
                        const Options& options) {
  auto auth = QO_TRY(Authenticator(ctx, repo.Registry(), options));
  Repo r;
  r.repo_ = repo;
  r.options_ = options;
  r.transport_ =
      QO_TRY(Transport::New(ctx, repo.Registry(), auth, {RepositoryScope(repo, actions)}, options.transport));
  return r;
}

Result<std::string> Repo::ManifestPath(std::string_view reference) const {
  // A tag cannot contain ":", so a colon means a digest. Both forms are validated before they
  // become part of the URL path; for example, "v1" in library/alpine gives
  // /v2/library/alpine/manifests/v1.
  if (reference.find(':') != std::string_view::npos) {
    QO_TRY(v1::Hash::Parse(reference));
  } else {
    QO_TRY(name::Tag::New(repo_.Name() + ":" + std::string(reference), {.strict = true}));
  }
  return fmt::format("/v2/{}/manifests/{}", repo_.RepositoryStr(), reference);
}

// There is no body to examine, so media type and digest must come from the headers, and a reply
// lacking either is an error. A missing Content-Length gives size 0.
Result<v1::Descriptor> Repo::Head(const ctx::Ctx& ctx, std::string_view reference) const {
  std::string url = transport_->URL(QO_TRY(ManifestPath(reference)));
  http::Request req{.method = "HEAD", .url = url};
  req.header.Set("Accept", AcceptHeader());
  auto resp = QO_TRY(transport_->Do(ctx, req));
  QO_TRY(CheckStatus(resp, "HEAD", {200}));
  v1::Descriptor d;
  d.media_type = MediaTypeOf(resp.header);
  if (!IsManifestType(d.media_type)) {
    return Fail(Errorf("HEAD {}: unexpected media type \"{}\" of a manifest", url, d.media_type));
  }
  std::string digest = resp.header.Get("Docker-Content-Digest");
  if (digest.empty()) return Fail(Errorf("HEAD {}: the registry announced no digest (Docker-Content-Digest)", url));
  d.digest = QO_TRY_WRAP(v1::Hash::Parse(digest), fmt::format("HEAD {}", url));
  // The answer to a request by digest must name that same digest; for a tag, the announced digest
  // is what the caller learns.
  if (reference.find(':') != std::string_view::npos && d.digest.String() != reference) {
    return Fail(v1::DigestMismatch("manifest", QO_TRY(v1::Hash::Parse(reference)), d.digest));
  }
  std::string len = resp.header.Get("Content-Length");
  d.size = len.empty() ? 0 : std::strtoll(len.c_str(), nullptr, 10);
  return d;
}

// Computes digest and size from the bytes received, then compares the digest with the one
// requested, if any, and with the one announced, if any. A tag without an announced digest leaves
// nothing to compare with.
Result<Descriptor> Repo::Get(const ctx::Ctx& ctx, std::string_view reference) const {
  std::string url = transport_->URL(QO_TRY(ManifestPath(reference)));
  http::Request req{.method = "GET", .url = url};
  req.header.Set("Accept", AcceptHeader());
  auto stream = QO_TRY(transport_->Open(ctx, req));
  QO_TRY(StreamStatus(*stream, "GET", {200}));
  // Copied now because the next line moves the stream away, and the headers are needed after the
  // body has been read.
  http::Header header = stream->head().header;
  StreamSource src(std::move(stream));
  // Stops a reply larger than max_manifest_size from being held in memory.
  auto body = v1::ReadAll(src, options_.max_manifest_size);
  if (!body) return Fail(Wrapf(body.error(), "GET {}", url));
  Descriptor out;
  out.manifest = std::move(*body);
  out.descriptor.size = static_cast<int64_t>(out.manifest.size());
  out.descriptor.digest = v1::SHA256(out.manifest);
  if (reference.find(':') != std::string_view::npos) {
    v1::Hash want = QO_TRY(v1::Hash::Parse(reference));
    if (want != out.descriptor.digest) {
      return Fail(Wrapf(v1::DigestMismatch("manifest", want, out.descriptor.digest), "GET {}", url));
    }
  }
  if (std::string announced = header.Get("Docker-Content-Digest"); !announced.empty()) {
    auto want = v1::Hash::Parse(announced);
    if (!want) return Fail(Wrapf(want.error(), "GET {}", url));
    if (*want != out.descriptor.digest) {
      return Fail(Wrapf(v1::DigestMismatch("manifest", *want, out.descriptor.digest), "GET {}", url));
    }
  }
  std::string mt = MediaTypeOf(header);
  if (!IsManifestType(mt)) {
    // Some servers send a generic content type, so the manifest itself is asked what it is. The
    // request fails only if that gives no answer either.
    std::string sniffed = v1::SniffMediaType(out.manifest);
    if (sniffed.empty()) {
      return Fail(Errorf("GET {}: unexpected media type \"{}\" of a manifest{}", url, mt,
                         mt.starts_with("text/html") ? " (the reply is an HTML page, not a registry's answer)" : ""));
    }
    mt = sniffed;
  }
  out.descriptor.media_type = mt;
  return out;
}

// Returns the digest computed here, not one reported by the registry. A digest reference that does
// not fit the bytes is refused before anything is sent.
Result<v1::Hash> Repo::Put(const ctx::Ctx& ctx, std::string_view reference, std::string_view manifest,
                           std::string_view media_type) const {
  std::string url = transport_->URL(QO_TRY(ManifestPath(reference)));
  v1::Hash digest = v1::SHA256(manifest);
  if (reference.find(':') != std::string_view::npos && digest.String() != reference) {
    return Fail(Wrapf(v1::DigestMismatch("manifest", QO_TRY(v1::Hash::Parse(reference)), digest), "PUT {}", url));
  }
  http::Request req{.method = "PUT", .url = url, .body = std::string(manifest)};
  req.header.Set("Content-Type", media_type);
  auto resp = QO_TRY(transport_->Do(ctx, req));
  QO_TRY(CheckStatus(resp, "PUT", {200, 201, 202, 204}));
  return digest;
}

Status Repo::Delete(const ctx::Ctx& ctx, std::string_view reference) const {
  std::string url = transport_->URL(QO_TRY(ManifestPath(reference)));
  auto resp = QO_TRY(transport_->Do(ctx, {.method = "DELETE", .url = url}));
  return CheckStatus(resp, "DELETE", {200, 202, 204});
}

// Three outcomes: no value when the blob is absent, -1 when it exists but its length was not
// given, and otherwise its size. Only 404 means absent; other statuses are errors.
Result<std::optional<int64_t>> Repo::Stat(const ctx::Ctx& ctx, const v1::Hash& digest) const {
  std::string url = transport_->URL(fmt::format("/v2/{}/blobs/{}", repo_.RepositoryStr(), digest));
  auto resp = QO_TRY(transport_->Do(ctx, {.method = "HEAD", .url = url}));
  if (resp.status_code == 404) return std::optional<int64_t>();
  QO_TRY(CheckStatus(resp, "HEAD", {200}));
  std::string len = resp.header.Get("Content-Length");
  return std::optional<int64_t>(len.empty() ? -1 : std::strtoll(len.c_str(), nullptr, 10));
}

// The digest is checked while the blob is read, and a mismatch shows only at its end. A reader
// that stops early has not verified what it got.
Result<v1::SourcePtr> Repo::Blob(const ctx::Ctx& ctx, const v1::Hash& digest, int64_t size) const {
  std::string url = transport_->URL(fmt::format("/v2/{}/blobs/{}", repo_.RepositoryStr(), digest));
  auto stream = QO_TRY(transport_->Open(ctx, {.method = "GET", .url = url}));
  QO_TRY(StreamStatus(*stream, "GET", {200}));
  return v1::SourcePtr(
      std::make_unique<v1::VerifyingSource>(std::make_unique<StreamSource>(std::move(stream)), digest, size));
}

// Either mounts the blob from another repository, setting mounted and returning an empty string,
// or returns the URL to which the content must be sent.
Result<std::string> Repo::StartUpload(const ctx::Ctx& ctx, const v1::Hash& digest,
                                      const std::optional<name::Repository>& from, bool& mounted) const {
  mounted = false;
  std::string url = transport_->URL(fmt::format("/v2/{}/blobs/uploads/", repo_.RepositoryStr()));
  // A mount works only inside one registry, and mounting from the target itself would gain
  // nothing. In either case an ordinary upload is started.
  if (from && from->Registry() == repo_.Registry() && !(*from == repo_)) {
    // The transport was opened for the target repository only; the registry must also see the
    // right to pull from the source.
    QO_TRY(transport_->EnsureScope(ctx, RepositoryScope(*from, "pull")));
    url = WithQuery(url, {{"mount", digest.String()}, {"from", from->RepositoryStr()}});
  }
  auto resp = QO_TRY(transport_->Do(ctx, {.method = "POST", .url = url}));
  QO_TRY(CheckStatus(resp, "POST", {201, 202}));
  // 201 means the blob is in place. 202 means the registry opened an upload session, which is also
  // its normal way of declining a mount.
  if (resp.status_code == 201) {
    mounted = true;
    return std::string();
  }
  std::string location = resp.header.Get("Location");
  if (location.empty()) return Fail(Errorf("POST {}: the registry gave no upload location", url));
  return http::ResolveReference(resp.url, location);
}

Status Repo::PushBody(const ctx::Ctx& ctx, const v1::Hash& digest, int64_t size, std::string location,
                      const std::function<Result<v1::SourcePtr>(const ctx::Ctx&)>& open) const {
  // The reader shares ownership of the source, so the source lives as long as any copy of the
  // reader does.
  auto reader_of = [](std::shared_ptr<v1::Source> src) -> http::BodyReader {
    return [src](char* buf, size_t len) -> Result<size_t> { return src->Read(std::span<char>(buf, len)); };
  };
  // Without a chunk size the blob goes out as one streamed PUT of known length, never held whole
  // in memory.
  if (options_.chunk_size <= 0) {
    std::shared_ptr<v1::Source> src = QO_TRY(open(ctx));
    http::Request req{.method = "PUT",
                      .url = WithQuery(location, {{"digest", digest.String()}}),
                      .body_reader = reader_of(src),
                      .content_length = size};
    // A source that has been partly read cannot be rewound, so sending the body again needs a
    // newly opened one. The lambda refers to locals of this call and must not be used after it
    // returns.
    req.get_body = [&]() -> Result<http::BodyReader> { return reader_of(QO_TRY(open(ctx))); };
    req.header.Set("Content-Type", kOctetStream);
    auto resp = QO_TRY(transport_->Do(ctx, req));
    return CheckStatus(resp, "PUT", {201});
  }
  v1::SourcePtr src = QO_TRY(open(ctx));
  int64_t offset = 0;
  std::string chunk;
  while (true) {
    chunk.resize(static_cast<size_t>(options_.chunk_size));
    size_t have = 0;
    // A read may return fewer bytes than asked for. Filling the buffer makes every chunk but the
    // last full size, which the test at the end of the loop relies on.
    while (have < chunk.size()) {
      size_t n = QO_TRY(src->Read(std::span<char>(chunk.data() + have, chunk.size() - have)));
      if (n == 0) break;
      have += n;
    }
    // Reached when the size is an exact multiple of the chunk size, or zero: the previous chunk
    // was full, so only this empty read shows the end.
    if (have == 0) break;
    chunk.resize(have);
    http::Request req{.method = "PATCH", .url = location, .body = chunk};
    req.header.Set("Content-Type", kOctetStream);
    // Both ends are inclusive. Ten bytes in chunks of four give "0-3", "4-7" and "8-9".
    req.header.Set("Content-Range", fmt::format("{}-{}", offset, offset + static_cast<int64_t>(have) - 1));
    auto resp = QO_TRY(transport_->Do(ctx, req));
    QO_TRY(CheckStatus(resp, "PATCH", {202, 204}));
    offset += static_cast<int64_t>(have);
    // The registry may move the session after any chunk, and the next request must go to the
    // newest location. Without the header the old one stays in use.
    if (std::string next = resp.header.Get("Location"); !next.empty()) {
      location = QO_TRY(http::ResolveReference(resp.url, next));
    }
    if (have < static_cast<size_t>(options_.chunk_size)) break;
  }
  // Closes the session: the empty PUT names the digest under which the registry should store the
  // collected chunks.
  http::Request done{.method = "PUT", .url = WithQuery(location, {{"digest", digest.String()}}), .body = ""};
  done.header.Set("Content-Type", kOctetStream);
  auto resp = QO_TRY(transport_->Do(ctx, done));
  return CheckStatus(resp, "PUT", {201});
}

// Gives false when the registry answers with an ordinary upload session. That is also the usual
// outcome when from is this repository or lies in another registry, since no mount is requested
// then.
Result<bool> Repo::Mount(const ctx::Ctx& ctx, const v1::Hash& digest, const name::Repository& from) const {
  bool mounted = false;
  QO_TRY(StartUpload(ctx, digest, from, mounted));
  return mounted;
}

// Tries the cheapest way first: nothing if the blob exists, then a mount, then sending the
// content. open is called only in the last case, so a skipped layer is never read.
Status Repo::Upload(const ctx::Ctx& ctx, const v1::Hash& digest, int64_t size,
                    const std::function<Result<v1::SourcePtr>(const ctx::Ctx&)>& open,
                    const std::optional<name::Repository>& from) const {
  auto have = QO_TRY(Stat(ctx, digest));
  if (have) return Ok();
  bool mounted = false;
  std::string location = QO_TRY(StartUpload(ctx, digest, from, mounted));
  if (mounted) return Ok();
  return PushBody(ctx, digest, size, std::move(location), open);
}

Status Repo::WriteLayer(const ctx::Ctx& ctx, const v1::Layer& layer) const {
  v1::Hash digest = QO_TRY(layer.Digest(ctx));
  int64_t size = QO_TRY(layer.Size(ctx));
  std::optional<name::Repository> from;
  if (options_.mount) from = OriginOf(layer);
  // The record of earlier writes is consulted only when the layer's own origin cannot serve as a
  // mount source, being unknown or in another registry.
  if (options_.mount && options_.written && (!from || !(from->Registry() == repo_.Registry()))) {
    if (auto here = options_.written->Find(digest, repo_.Registry()); here && !(*here == repo_)) from = here;
  }
  QO_TRY(Upload(
      ctx, digest, size, [&layer](const ctx::Ctx& c) { return layer.Compressed(c); }, from));
  // Recorded after success only, whether the blob was sent, mounted or already present, so Find
  // does not offer a repository that lacks it.
  if (options_.written) options_.written->Record(digest, repo_);
  return Ok();
}

// Repositories are kept in the order they were recorded, each once per digest. The lock allows
// parallel layer uploads to record at the same time.
void BlobLocations::Record(const v1::Hash& digest, const name::Repository& repo) {
  std::lock_guard lock(mu_);
  auto& repos = by_digest_[digest.String()];
  if (std::find(repos.begin(), repos.end(), repo) == repos.end()) repos.push_back(repo);
}

// Returns the first repository recorded in that registry, as a copy, so the result stays valid
// after the lock is released and the list grows.
std::optional<name::Repository> BlobLocations::Find(const v1::Hash& digest, const name::Registry& registry) const {
  std::lock_guard lock(mu_);
  auto it = by_digest_.find(digest.String());
  if (it == by_digest_.end()) return std::nullopt;
  for (const auto& r : it->second) {
    if (r.Registry() == registry) return r;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> Repo::Tags(const ctx::Ctx& ctx) const {
  std::string url = transport_->URL(fmt::format("/v2/{}/tags/list", repo_.RepositoryStr()));
  // A page size of zero or less leaves the choice to the registry; the result is the same, since
  // Paginate follows all pages.
  if (options_.page_size > 0) url = WithQuery(url, {{"n", std::to_string(options_.page_size)}});
  return Paginate(ctx, *transport_, url, "tags");
}

// Recognises only layers made here. A layer wrapped in another type has no known origin and is
// uploaded without a mount from it, unless the record of earlier writes offers one.
std::optional<name::Repository> OriginOf(const v1::Layer& layer) {
  if (const auto* r = dynamic_cast<const RemoteLayer*>(&layer)) return r->Origin();
  return std::nullopt;
}

Result<Descriptor> Get(const ctx::Ctx& ctx, const name::Reference& ref, const Options& options) {
  Repo repo = QO_TRY(Repo::Open(ctx, ref.Context(), "pull", options));
  return repo.Get(ctx, ref.Identifier());
}

Result<v1::Descriptor> Head(const ctx::Ctx& ctx, const name::Reference& ref, const Options& options) {
  Repo repo = QO_TRY(Repo::Open(ctx, ref.Context(), "pull", options));
  return repo.Head(ctx, ref.Identifier());
}

// A reference to a plain image is returned whatever its platform. Only an index leads to a choice,
// with linux/amd64 as the default.
Result<v1::ImagePtr> Image(const ctx::Ctx& ctx, const name::Reference& ref, const Options& options) {
  Repo repo = QO_TRY(Repo::Open(ctx, ref.Context(), "pull", options));
  Descriptor desc = QO_TRY(repo.Get(ctx, ref.Identifier()));
  if (!v1::IsIndex(desc.descriptor.media_type)) return MakeImage(repo, std::move(desc));
  auto im = v1::ParseIndexManifest(desc.manifest);
  if (!im) return Fail(Wrapf(im.error(), "{}", ref.Name()));
  v1::Platform want = options.platform.value_or(v1::Platform{.architecture = "amd64", .os = "linux"});
  std::vector<std::string> have;
  for (const v1::Descriptor& child : im->manifests) {
    // Entries without a platform can neither match nor help the reader of the error message, so
    // they are left out of both.
    if (!child.platform) continue;
    // The first match in index order wins. A nested index is not searched, even when its platform
    // fits.
    if (child.platform->Satisfies(want) && v1::IsImage(child.media_type)) {
      return MakeImage(repo, QO_TRY(repo.Get(ctx, child.digest.String())));
    }
    have.push_back(child.platform->String());
  }
  std::string list;
  for (const std::string& p : have) list += (list.empty() ? "" : ", ") + p;
  return Fail(Errorf("{}: no image for platform {} in the index (it has: {})", ref.Name(), want.String(),
                     list.empty() ? "none" : list));
}

Result<v1::IndexPtr> Index(const ctx::Ctx& ctx, const name::Reference& ref, const Options& options) {
  Repo repo = QO_TRY(Repo::Open(ctx, ref.Context(), "pull", options));
  return MakeIndex(repo, QO_TRY(repo.Get(ctx, ref.Identifier())));
}

// Writing needs pull as well as push, because existing blobs and manifests are looked up before
// anything is sent.
Status Write(const ctx::Ctx& ctx, const name::Reference& ref, const v1::Image& img, const Options& options) {
  Repo repo = QO_TRY(Repo::Open(ctx, ref.Context(), "push,pull", options));
  return WriteImageTo(ctx, repo, img, ref.Identifier());
}

Status WriteIndex(const ctx::Ctx& ctx, const name::Reference& ref, const v1::ImageIndex& idx,
                  const Options& options) {
  Repo repo = QO_TRY(Repo::Open(ctx, ref.Context(), "push,pull", options));
  return WriteIndexTo(ctx, repo, idx, ref.Identifier());
}

// An index is copied with all its children; options.platform plays no part. The layers keep src as
// their origin, so a copy within one registry can mount them.
Status Copy(const ctx::Ctx& ctx, const name::Reference& src, const name::Reference& dst, const Options& options) {
  Repo from = QO_TRY(Repo::Open(ctx, src.Context(), "pull", options));
  Descriptor desc = QO_TRY(from.Get(ctx, src.Identifier()));
  Repo to = QO_TRY(Repo::Open(ctx, dst.Context(), "push,pull", options));
  if (v1::IsIndex(desc.descriptor.media_type)) {
    auto idx = QO_TRY(MakeIndex(from, std::move(desc)));
    return WriteIndexTo(ctx, to, *idx, dst.Identifier());
  }
  auto img = QO_TRY(MakeImage(from, std::move(desc)));
  return WriteImageTo(ctx, to, *img, dst.Identifier());
}

// Sends the manifest bytes unchanged, so the tag gets the same digest. No blobs are uploaded: the
// content must already be in the tag's repository.
Status Tag(const ctx::Ctx& ctx, const name::Tag& tag, const Descriptor& desc, const Options& options) {
  Repo repo = QO_TRY(Repo::Open(ctx, tag.Context(), "push,pull", options));
  QO_TRY(repo.Put(ctx, tag.TagStr(), desc.manifest, desc.descriptor.media_type));
  return Ok();
}

Status Delete(const ctx::Ctx& ctx, const name::Reference& ref, const Options& options) {
  Repo repo = QO_TRY(Repo::Open(ctx, ref.Context(), "delete", options));
  return repo.Delete(ctx, ref.Identifier());
}

Result<std::vector<std::string>> List(const ctx::Ctx& ctx, const name::Repository& repo, const Options& options) {
  Repo r = QO_TRY(Repo::Open(ctx, repo, "pull", options));
  return r.Tags(ctx);
}

// The catalog belongs to the registry and not to a repository, so the transport is built directly
// with the catalog scope instead of through Repo::Open.
Result<std::vector<std::string>> Catalog(const ctx::Ctx& ctx, const name::Registry& registry,
                                         const Options& options) {
  auto auth = QO_TRY(Authenticator(ctx, registry, options));
  auto t = QO_TRY(Transport::New(ctx, registry, auth, {std::string(kCatalogScope)}, options.transport));
  std::string url = t->URL("/v2/_catalog");
  if (options.page_size > 0) url = WithQuery(url, {{"n", std::to_string(options.page_size)}});
  return Paginate(ctx, *t, url, "repositories");
}

}  // namespace qo::remote
