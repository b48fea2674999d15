/*
 * Finds a chart version and downloads its archive, either from an OCI registry or from an HTTP
 * repository that publishes an index.yaml. Both routes have the same shape: settle on a version,
 * with ResolveVersion choosing one when the caller gave no exact version, fetch the bytes under
 * the size limit, and return them with the version used. The OCI route goes through tags, a
 * manifest and a blob, while the HTTP route parses the index into entries and downloads the first
 * URL of the matching one.
 */
#include "lib/chart/pull.h"

#include <fmt/format.h>

#include "lib/chart/chart.h"
#include "lib/crypto/sha256.h"
#include "lib/json/base64.h"
#include "lib/http/url.h"
#include "lib/oci/name/name.h"
#include "lib/oci/v1/io.h"
#include "lib/oci/v1/manifest.h"
#include "lib/semver/semver.h"
#include "lib/yaml/reader.h"

namespace qo::chart {
namespace {

std::string_view StripOCI(std::string_view ref) {
  // substr clamps to the length of the view, so a reference shorter than six characters compares
  // unequal instead of throwing. The result still points into the caller's characters.
  if (ref.substr(0, 6) == "oci://") ref.remove_prefix(6);
  return ref;
}

// The version is non-empty in what ReadIndex returns, while urls and digest may be empty and are
// tested by PullFromRepo.
struct IndexEntry {
  std::string version;
  std::vector<std::string> urls;
  std::string digest;
};

Result<std::vector<IndexEntry>> ReadIndex(const ctx::Ctx& ctx, std::string_view repo_url, std::string_view chart,
                                          const PullOptions& opts, std::string* index_url) {
  if (repo_url.empty()) return Fail("repository URL not set");
  std::string url(repo_url);
  // "repo" and "repo/" both become "repo/index.yaml". The caller gets this URL back because
  // relative archive URLs are resolved against it.
  if (url.back() != '/') url += '/';
  url += "index.yaml";
  *index_url = url;
  http::Request req;
  req.url = url;
  if (!opts.username.empty() && !opts.password.empty()) {
    std::string raw = opts.username + ":" + opts.password;
    std::string cred;
    json::AppendBase64(cred, reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    req.header.Set("Authorization", "Basic " + cred);
  }
  auto resp = opts.http.Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "failed to download repository index"));
  if (resp->status_code != 200) {
    return Fail(Wrap(New(fmt::format("failed to fetch {} : {}", url, resp->status)), "failed to download repository index"));
  }
  auto j = yaml::YAMLToJSON(resp->body);
  if (!j || !j->is_object()) {
    return Fail(Wrap(j ? New("no API version specified") : j.error(), "failed to parse repository index"));
  }
  auto entries = j->find("entries");
  // The contains test has to come before the subscript, which on a mutable JSON object would
  // insert a null under a missing key.
  if (entries == j->end() || !entries->is_object() || !entries->contains(std::string(chart)) ||
      !(*entries)[std::string(chart)].is_array()) {
    return Fail(fmt::format("chart {} not found in repository", chart));
  }
  std::vector<IndexEntry> out;
  for (const auto& e : (*entries)[std::string(chart)]) {
    // A malformed entry is skipped rather than failing the whole index, and so is one without a
    // version, as nothing could select it.
    if (!e.is_object()) continue;
    IndexEntry ie;
    if (auto v = e.find("version"); v != e.end() && v->is_string()) ie.version = v->get<std::string>();
    if (ie.version.empty()) continue;
    if (auto u = e.find("urls"); u != e.end() && u->is_array()) {
      for (const auto& x : *u) {
        if (x.is_string()) ie.urls.push_back(x.get<std::string>());
      }
    }
    if (auto d = e.find("digest"); d != e.end() && d->is_string()) ie.digest = d->get<std::string>();
    out.push_back(std::move(ie));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> ListOCIVersions(const ctx::Ctx& ctx, std::string_view repository,
                                                 const PullOptions& opts) {
  auto repo = name::Repository::New(StripOCI(repository));
  if (!repo) return Fail(Wrap(repo.error(), "failed to list tags from OCI registry"));
  auto tags = remote::List(ctx, *repo, opts.oci);
  if (!tags) return Fail(Wrap(tags.error(), "failed to list tags from OCI registry"));
  // A tag "1.2.3_build.5" is listed as "1.2.3+build.5". Pull makes the reverse change before it
  // asks the registry.
  for (auto& t : *tags) std::replace(t.begin(), t.end(), '_', '+');
  return *tags;
}

Result<std::vector<std::string>> ListRepoVersions(const ctx::Ctx& ctx, std::string_view repo_url,
                                                  std::string_view chart, const PullOptions& opts) {
  std::string index_url;
  auto entries = QO_TRY(ReadIndex(ctx, repo_url, chart, opts, &index_url));
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.version);
  return out;
}

Result<std::string> ResolveVersion(const std::vector<std::string>& versions, std::string_view constraint,
                                   std::string_view what) {
  // The "-0" is what lets pre-releases in: a range that names no pre-release leaves them out by
  // the usual range rules.
  auto c = semver::Constraints::Parse(constraint.empty() ? ">0.0.0-0" : constraint);
  if (!c) return Fail(c.error());
  std::optional<semver::Version> best;
  std::string best_text;
  for (const auto& v : versions) {
    auto sv = semver::Version::Parse(v);
    // Tags that are not versions, such as "latest", are passed over without an error.
    if (!sv || !c->Check(*sv)) continue;
    // Versions are compared by precedence and not as text, so "1.10.0" beats "1.9.0". Of versions
    // that compare equal the first listed stays. The original spelling is kept, since callers look
    // the result up as a tag or an index entry.
    if (!best || *sv > *best) {
      best = *sv;
      best_text = v;
    }
  }
  if (!best) {
    return Fail(fmt::format("could not locate a version matching provided version string {} for {}",
                            constraint.empty() ? std::string(">0.0.0-0") : std::string(constraint), what));
  }
  return best_text;
}

Result<std::pair<std::string, std::string>> Pull(const ctx::Ctx& ctx, std::string_view ref, std::string_view version,
                                                 const PullOptions& opts) {
  std::string_view repo_text = StripOCI(ref);
  auto repo_name = name::Repository::New(repo_text);
  if (!repo_name) return Fail(repo_name.error());
  std::string tag(version);
  // An exact version skips the tag listing and is requested directly. Text that is not a
  // constraint either is used as a literal tag, so only an empty version or a range costs the
  // extra request.
  if (tag.empty() || (semver::Constraints::Parse(tag) && !semver::Version::ParseStrict(tag))) {
    auto tags = QO_TRY(ListOCIVersions(ctx, repo_text, opts));
    tag = QO_TRY(ResolveVersion(tags, version, std::string(repo_text)));
  }
  // OCI tags cannot contain "+", so "1.2.3+build.5" is requested as "1.2.3_build.5". The tag
  // itself keeps the "+" for messages and for the returned version.
  std::string wire_tag = tag;
  std::replace(wire_tag.begin(), wire_tag.end(), '+', '_');
  auto repo = QO_TRY(remote::Repo::Open(ctx, *repo_name, "pull", opts.oci));
  auto desc = QO_TRY(repo.Get(ctx, wire_tag));
  auto manifest = oci::v1::ParseManifest(desc.manifest);
  if (!manifest) return Fail(Wrapf(manifest.error(), "{}:{} is not a chart manifest", repo_text, tag));
  if (manifest->config.media_type != kConfigMediaType) {
    return Fail(fmt::format("{}:{} is not a Helm chart: config media type {}", repo_text, tag,
                            manifest->config.media_type));
  }
  const oci::v1::Descriptor* layer = nullptr;
  for (const auto& l : manifest->layers) {
    // There is no break, so the last layer with either media type is taken.
    if (l.media_type == kChartLayerMediaType || l.media_type == kLegacyChartLayerMediaType) layer = &l;
  }
  if (!layer) return Fail(fmt::format("manifest does not contain a layer with mediatype {}", kChartLayerMediaType));
  // The declared size is refused before any blob is requested; ReadAll then applies the same limit
  // to the bytes read.
  if (layer->size > kMaxDecompressedChartSize) {
    return Fail(fmt::format("chart archive of {}:{} is too large ({} bytes)", repo_text, tag, layer->size));
  }
  auto blob = QO_TRY(repo.Blob(ctx, layer->digest, layer->size));
  auto data = QO_TRY(oci::v1::ReadAll(*blob, kMaxDecompressedChartSize));
  return std::make_pair(std::move(data), tag);
}

Result<std::pair<std::string, std::string>> PullFromRepo(const ctx::Ctx& ctx, std::string_view repo_url,
                                                         std::string_view chart, std::string_view version,
                                                         const PullOptions& opts) {
  std::string index_url;
  auto entries = QO_TRY(ReadIndex(ctx, repo_url, chart, opts, &index_url));
  std::vector<std::string> versions;
  for (const auto& e : entries) versions.push_back(e.version);
  std::string want(version);
  // Here everything but an exact version goes through ResolveVersion, so text that is neither a
  // version nor a constraint is an error, unlike in Pull.
  if (want.empty() || !semver::Version::ParseStrict(want)) {
    want = QO_TRY(ResolveVersion(versions, version, std::string(chart)));
  }
  const IndexEntry* entry = nullptr;
  for (const auto& e : entries) {
    // The match is by exact text, and if the index lists a version twice the later entry is used.
    if (e.version == want) entry = &e;
  }
  if (!entry) return Fail(fmt::format("chart \"{}\" version \"{}\" not found in {} repository", chart, want, repo_url));
  if (entry->urls.empty()) return Fail(fmt::format("chart {} has no downloadable URLs", chart));
  // With the index at "repo/index.yaml", an entry URL "app-1.2.3.tgz" resolves to
  // "repo/app-1.2.3.tgz"; an absolute URL stands as it is.
  auto url = http::ResolveReference(index_url, entry->urls[0]);
  if (!url) return Fail(url.error());
  http::Request req;
  req.url = *url;
  int64_t size = 0;
  std::string data;
  auto resp = opts.http.Stream(ctx, req, [&](std::string_view chunk) -> Status {
    // The running total is tested before the append, so the buffer does not grow past the limit
    // whatever length the server announces.
    size += static_cast<int64_t>(chunk.size());
    if (size > kMaxDecompressedChartSize) return Fail(fmt::format("chart archive at {} is too large", *url));
    data.append(chunk);
    return Ok();
  });
  if (!resp) return Fail(resp.error());
  if (resp->status_code != 200) return Fail(fmt::format("failed to fetch {} : {}", *url, resp->status));
  if (!entry->digest.empty() && crypto::Sha256Hex(data) != entry->digest) {
    return Fail(fmt::format("chart archive at {} does not match the digest {} of the index", *url, entry->digest));
  }
  return std::make_pair(std::move(data), want);
}

}  // namespace qo::chart
