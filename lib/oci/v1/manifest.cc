/*
 * Turns JSON text into checked manifests and indexes and back, and reads, prints and matches
 * platforms. Both manifest parsers climb the same steps: a JSON object, the typed record, the
 * schema version, the media type, then each descriptor. The first step that fails ends the parse
 * with an error of kind kBadManifest, so callers never see a half-checked record. Sniffing a media
 * type stands apart: it validates nothing and answers with an empty string where the parsers would
 * fail.
 */
#include "lib/oci/v1/manifest.h"

#include <algorithm>

#include "lib/json/json.h"

namespace qo::oci::v1 {

namespace {

std::string_view DefaultVariant(std::string_view arch) {
  if (arch == "arm64") return "v8";
  if (arch == "arm") return "v7";
  return "";
}

// Order and repeats do not matter, and an empty `want` is met by any list.
bool Subset(const std::vector<std::string>& want, const std::vector<std::string>& have) {
  return std::all_of(want.begin(), want.end(),
                     [&](const std::string& w) { return std::find(have.begin(), have.end(), w) != have.end(); });
}

// Keeps the decoder's error as the cause and sets the kind that callers test for.
Error BadManifest(std::string_view what, const Error& cause) {
  return Wrapf(cause, "invalid {}", what).WithKind(kBadManifest);
}

// A descriptor names its blob: it must carry a digest (the decoder has
// refused one that is not sha256) and a size that is not negative.
Status CheckDescriptor(const Descriptor& d, std::string_view doc, std::string_view what) {
  if (d.digest.empty()) return Fail(Errorf("invalid {}: {} has no digest", doc, what).WithKind(kBadManifest));
  // Zero is accepted, as an empty blob is still a blob.
  if (d.size < 0) return Fail(Errorf("invalid {}: {} has a negative size", doc, what).WithKind(kBadManifest));
  return Ok();
}

Result<json::Value> ParseObject(std::string_view text, std::string_view what) {
  auto v = json::Parse(text);
  if (!v) return Fail(BadManifest(what, v.error()));
  // Arrays, strings and numbers are valid JSON too, so a successful parse is not enough.
  if (!v->is_object()) return Fail(Errorf("invalid {}: not a JSON object", what).WithKind(kBadManifest));
  return std::move(*v);
}

}  // namespace

Result<Platform> Platform::Parse(std::string_view text) {
  Platform p;
  std::string_view rest = text;
  // The version is cut off at the first colon, before the slashes are split:
  // "windows/amd64:10.0.17763.1" leaves "windows/amd64" and the version "10.0.17763.1".
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    p.os_version = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  std::vector<std::string_view> parts;
  // At least one part is always pushed, so parts[0] below exists. Empty text gives one empty part
  // and "linux/" gives "linux" and an empty one; both are refused by the check that follows.
  for (;;) {
    auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (parts.size() > 3 || std::any_of(parts.begin(), parts.end(), [](std::string_view s) { return s.empty(); })) {
    return Fail(Errorf("failed to parse platform {:?}: expected format os[/arch[/variant]][:osversion]", text));
  }
  p.os = std::string(parts[0]);
  if (parts.size() > 1) p.architecture = std::string(parts[1]);
  if (parts.size() > 2) p.variant = std::string(parts[2]);
  return p;
}

std::string Platform::String() const {
  std::string out = os;
  if (!architecture.empty()) out += "/" + architecture;
  if (!variant.empty()) out += "/" + variant;
  if (!os_version.empty()) out += ":" + os_version;
  return out;
}

// The comparison is one-sided: an empty field in `want` matches anything, but an empty field here
// does not meet a value that `want` sets, apart from the variant defaults.
bool Platform::Satisfies(const Platform& want) const {
  if (!want.os.empty() && want.os != os) return false;
  if (!want.architecture.empty() && want.architecture != architecture) return false;
  if (!want.variant.empty()) {
    // Only this side needs the default, since an empty wanted variant has been skipped already. An
    // arm64 platform without a variant meets "v8" but not "v9"; an amd64 one without a variant
    // meets no named variant.
    std::string_view have = variant.empty() ? DefaultVariant(architecture) : std::string_view(variant);
    std::string_view need = want.variant;
    if (have != need) return false;
  }
  if (!want.os_version.empty() && want.os_version != os_version) return false;
  return Subset(want.features, features) && Subset(want.os_features, os_features);
}

Result<Manifest> ParseManifest(std::string_view text) {
  auto v = QO_TRY(ParseObject(text, "manifest"));
  auto m = json::FromJSON<Manifest>(std::move(v));
  if (!m) return Fail(BadManifest("manifest", m.error()));
  if (m->schema_version != 2) {
    return Fail(Errorf("invalid manifest: schema version {}, only 2 is supported", m->schema_version)
                    .WithKind(kBadManifest));
  }
  // The media type is optional in OCI manifests, so only one that is present and names something
  // else is refused.
  if (!m->media_type.empty() && !IsImage(m->media_type)) {
    return Fail(Errorf("invalid manifest: media type {:?} is not an image manifest", m->media_type)
                    .WithKind(kBadManifest));
  }
  // CheckDescriptor would refuse this as well; testing it here gives a missing config its own
  // message.
  if (m->config.digest.empty()) {
    return Fail(New("invalid manifest: no config digest").WithKind(kBadManifest));
  }
  QO_TRY(CheckDescriptor(m->config, "manifest", "the config"));
  for (const auto& l : m->layers) QO_TRY(CheckDescriptor(l, "manifest", "a layer"));
  if (m->subject) QO_TRY(CheckDescriptor(*m->subject, "manifest", "the subject"));
  return std::move(*m);
}

Result<IndexManifest> ParseIndexManifest(std::string_view text) {
  auto v = QO_TRY(ParseObject(text, "index"));
  auto m = json::FromJSON<IndexManifest>(std::move(v));
  if (!m) return Fail(BadManifest("index", m.error()));
  if (m->schema_version != 2) {
    return Fail(Errorf("invalid index: schema version {}, only 2 is supported", m->schema_version)
                    .WithKind(kBadManifest));
  }
  if (!m->media_type.empty() && !IsIndex(m->media_type)) {
    return Fail(Errorf("invalid index: media type {:?} is not an index", m->media_type).WithKind(kBadManifest));
  }
  // Only digest and size are checked. An entry's media type is left alone, so nested indexes pass.
  for (const auto& d : m->manifests) QO_TRY(CheckDescriptor(d, "index", "an entry"));
  if (m->subject) QO_TRY(CheckDescriptor(*m->subject, "index", "the subject"));
  return std::move(*m);
}

std::string MarshalManifest(const Manifest& m) {
  auto s = json::Marshal(m);
  return s ? std::move(*s) : std::string();  // records of strings and integers always encode
}

std::string MarshalIndexManifest(const IndexManifest& m) {
  auto s = json::Marshal(m);
  return s ? std::move(*s) : std::string();
}

std::string SniffMediaType(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return "";
  // A declared string wins over any guess. A "mediaType" that is not a string is passed over, and
  // text with both "manifests" and "config" counts as an index because that member is looked for
  // first.
  if (auto it = v->find("mediaType"); it != v->end() && it->is_string()) return it->get<std::string>();
  if (v->contains("manifests")) return std::string(kOCIImageIndex);
  if (v->contains("config")) return std::string(kOCIManifestSchema1);
  return "";
}

}  // namespace qo::oci::v1
