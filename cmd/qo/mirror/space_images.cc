// qo mirror space-images: every chart and image a self-hosted Space of one
// version installs, from the compiled-in artifact list refined by the
// Spaces chart's own mirrors.yaml.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/qo/mirror/mirror.h"
#include "internal/kvd/versions.h"
#include "lib/fs/fs.h"
#include "lib/oci/name/name.h"
#include "lib/semver/semver.h"
#include "lib/yaml/reader.h"

namespace qo::cmd::mirror {

namespace {

// What a self-hosted Space installs. Images without a tag are mirrored at
// the Spaces version; `compatibleChartVersion` limits an entry to the Spaces
// versions it was shipped with, newest first, the first match winning.
constexpr std::string_view kArtifacts = R"(# Charts and images of a self-hosted Space.
oci:
  - chart: xpkg.morvane.io/spaces-artifacts/spaces
    subResources:
      - pathNavigatorType: kvdVersionsPath
        chart: xpkg.morvane.io/spaces-artifacts/kevard-crossplane
        image: xpkg.morvane.io/spaces-artifacts/crossplane
      - pathNavigatorType: kubeVersionPath
        image: xpkg.morvane.io/spaces-artifacts/kube-apiserver
      - pathNavigatorType: kubeVersionPath
        image: xpkg.morvane.io/spaces-artifacts/kube-controller-manager
      - pathNavigatorType: tesselVersionPath
        image: xpkg.morvane.io/spaces-artifacts/tessel
      - pathNavigatorType: routerProxyImageTagPath
        image: xpkg.morvane.io/spaces-artifacts/envoy
        tagAsSpecified: true
    spacesImages:
      - image: xpkg.morvane.io/spaces-artifacts/hyperspace
      - image: xpkg.morvane.io/spaces-artifacts/spaces-router
        compatibleChartVersion: ">=1.6.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/mxp-controller
    images:
      - image: xpkg.morvane.io/spaces-artifacts/coredns:1.11.3
        compatibleChartVersion: ">=1.10.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/coredns:1.10.1
        compatibleChartVersion: "<1.10.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/etcd:3.5.15-0
        compatibleChartVersion: ">=1.10.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/etcd:3.5.9-0
        compatibleChartVersion: "<1.10.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/external-secrets:v0.10.4
        compatibleChartVersion: ">=1.11.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/external-secrets:v0.9.20
        compatibleChartVersion: "<1.11.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/external-secrets-chart:0.10.4
        compatibleChartVersion: ">=1.11.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/external-secrets-chart:0.9.20
        compatibleChartVersion: "<1.11.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/kube-state-metrics:v2.13.0
        compatibleChartVersion: ">=1.10.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/kube-state-metrics:v2.10.1
        compatibleChartVersion: "<1.10.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/kyverno:v1.12.5
        compatibleChartVersion: ">=1.10.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/kyverno:v1.11.4
        compatibleChartVersion: "<1.10.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/kvd-bootstrapper:v1.14.0
        compatibleChartVersion: ">=1.14.0"
      - image: xpkg.morvane.io/spaces-artifacts/kvd-bootstrapper:v1.13.0
        compatibleChartVersion: ">=1.13.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/vcluster:0.21.1
        compatibleChartVersion: ">=1.12.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/vcluster:0.15.7
        compatibleChartVersion: "<1.12.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/vcluster-chart:0.21.1
        compatibleChartVersion: ">=1.12.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/vcluster-chart:0.15.7
        compatibleChartVersion: "<1.12.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/distroless-base:nonroot
        compatibleChartVersion: ">=1.6.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/fluent-bit:3.1.9
        compatibleChartVersion: ">=1.12.0-0"
      - image: xpkg.morvane.io/spaces-artifacts/fluent-bit:2.2.3
        compatibleChartVersion: "<1.12.0-0"
  - chart: xpkg.morvane.io/spaces-artifacts/agent:0.0.0-441.g68777b9
    subResources:
      - pathNavigatorType: imageTag
        image: xpkg.morvane.io/spaces-artifacts/agent
      - pathNavigatorType: registerImageTag
        image: xpkg.morvane.io/spaces-artifacts/register-init
)";

// A text or a list of texts at one path of the chart values.
class ValuesPath : public oci_chart::PathNavigator {
 public:
  // The path lists object keys from the root of the values downwards. The second argument is the
  // error text Extractor gives when nothing was found.
  ValuesPath(std::vector<std::string> path, std::string missing) : path_(std::move(path)), missing_(std::move(missing)) {}

  // Follows path_ key by key and stores what it finds. A missing key, a null or a non-object on
  // the way is no error here: values_ stays empty and Extractor decides whether that matters.
  // Clearing first lets one navigator serve several charts without keeping values of the previous
  // one.
  Status Decode(std::string_view values_json) override {
    values_.clear();
    // With exceptions switched off by the last argument, malformed text yields a discarded value,
    // which has to be tested before use.
    auto doc = nlohmann::json::parse(values_json, nullptr, false);
    if (doc.is_discarded()) return Fail(New("chart values are not JSON"));
    const nlohmann::json* at = &doc;
    for (const auto& key : path_) {
      if (!at->is_object()) return Ok();
      auto it = at->find(key);
      if (it == at->end()) return Ok();
      at = &*it;
    }
    if (at->is_null()) return Ok();
    if (at->is_string()) {
      values_.push_back(at->get<std::string>());
      return Ok();
    }
    if (at->is_array()) {
      for (const auto& v : *at) {
        // An unquoted YAML number such as 1.30 is not a string and fails the decode. Strings
        // stored before it remain in values_, so the contents count only after an Ok.
        if (!v.is_string()) return Fail(New("data is neither a string nor an array of strings"));
        values_.push_back(v.get<std::string>());
      }
      return Ok();
    }
    return Fail(New("data is neither a string nor an array of strings"));
  }
  // An empty result is an error only when a message was supplied. With one, an empty list such as
  // "supportedVersions: []" fails just like an absent key.
  Result<std::vector<std::string>> Extractor() const override {
    if (values_.empty() && !missing_.empty()) return Fail(New(missing_));
    return values_;
  }

 private:
  std::vector<std::string> path_;
  std::string missing_;  // empty: no values is no error
  std::vector<std::string> values_;
};

// Maps a pathNavigatorType of the artifact list to a place in the chart values. An unknown type is
// an error, so a misspelt one stops the parsing of the list instead of dropping its images
// unnoticed.
Result<std::unique_ptr<oci_chart::PathNavigator>> NewNavigator(const std::string& kind) {
  using P = std::vector<std::string>;
  auto make = [](P path, std::string missing) -> std::unique_ptr<oci_chart::PathNavigator> {
    return std::make_unique<ValuesPath>(std::move(path), std::move(missing));
  };
  if (kind == "kvdVersionsPath") {
    return make({"controller", "crossplane", "supportedVersions"}, "no supported versions found in KVDVersionsPath");
  }
  if (kind == "kubeVersionPath") return make({"controlPlanes", "k8sVersion"}, "no supported versions found in KubeVersionPath");
  if (kind == "brindleVersionPath") return make({"controlPlanes", "kvd", "brindle", "version"}, "");
  // The empty message makes this tag optional: a chart without it yields no values, and the loop
  // over them in MirrorEntry then mirrors nothing.
  if (kind == "tesselVersionPath") return make({"tessel", "tessel", "syncer", "image", "tag"}, "");
  if (kind == "routerProxyImageTagPath") return make({"router", "proxy", "image", "tag"}, "no tag found in routerProxyImageTagPath");
  if (kind == "imageTag") return make({"image", "tag"}, "no supported versions found in ImageTag");
  if (kind == "registerImageTag") return make({"registration", "image", "tag"}, "no supported versions found in RegisterImageTag");
  return Fail(Errorf("unknown PathNavigatorType: {}", kind));
}

// Returns an empty string both for a missing key and for a value that is not a string. Callers
// treat empty as "not given", so an unquoted number reads as absent.
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Adds the "v" only when it is missing, so 1.16.2 and v1.16.2 both give v1.16.2.
std::string WithV(const std::string& tag) { return tag.starts_with("v") ? tag : "v" + tag; }

}  // namespace

std::string_view DefaultSpaceArtifacts() { return kArtifacts; }

// Turns the YAML list into SpaceArtifact values in file order. A document without "oci" gives an
// empty list and entries that are not objects are skipped, but unreadable YAML, an "oci" that is
// not a list or an unknown navigator type fails the whole parse.
Result<std::vector<SpaceArtifact>> ParseArtifactList(std::string_view yaml_text) {
  auto doc = yaml::YAMLToJSON(yaml_text);
  if (!doc) return Fail(Wrap(doc.error(), "error reading artifacts config"));
  std::vector<SpaceArtifact> out;
  const nlohmann::json& root = *doc;
  if (!root.is_object() || !root.contains("oci")) return out;
  const nlohmann::json& oci = root["oci"];
  if (!oci.is_array()) return Fail(New("error reading artifacts config: oci is not a list"));
  // Reads one image list and keeps its order, which MirrorImages depends on: of several matching
  // entries with a constraint for one repository, the first is taken. A missing key or a value
  // that is not a list gives no images.
  auto images_of = [](const nlohmann::json& entry, const char* key) {
    std::vector<SpaceArtifact::Image> images;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_array()) return images;
    for (const auto& i : *it) {
      if (i.is_object()) images.push_back({Str(i, "image"), Str(i, "compatibleChartVersion")});
    }
    return images;
  };
  for (const auto& entry : oci) {
    if (!entry.is_object()) continue;
    SpaceArtifact a{.chart = Str(entry, "chart"), .images = images_of(entry, "images"),
                    .spaces_images = images_of(entry, "spacesImages")};
    if (auto it = entry.find("subResources"); it != entry.end() && it->is_array()) {
      for (const auto& sr : *it) {
        if (!sr.is_object()) continue;
        SpaceArtifact::SubResource r{.navigator_type = Str(sr, "pathNavigatorType"), .chart = Str(sr, "chart"),
                                     .image = Str(sr, "image")};
        // Only a real boolean counts. A quoted "true" is ignored and leaves the member at its
        // default.
        if (auto t = sr.find("tagAsSpecified"); t != sr.end() && t->is_boolean()) r.tag_as_specified = t->get<bool>();
        // Without a type the navigator stays null, and MirrorEntry passes over such a
        // sub-resource.
        if (!r.navigator_type.empty()) r.navigator = QO_TRY(NewNavigator(r.navigator_type));
        a.sub_resources.push_back(std::move(r));
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Prepares credentials, defaults and the chart readers for DoRun. The registry flags are applied
// first because the token file, endpoint and user are read from them further down.
Status SpaceImagesCmd::DoAfterApply() {
  QO_TRY(registry.AfterApply());
  if (OutputDir.empty() && DestinationRegistry.empty()) {
    return Fail(New("either --output-dir or --destination-registry must be specified"));
  }
  // Version is kept without a "v" from here on: v1.10.0 becomes 1.10.0. Charts use that form as
  // their tag, and MirrorImages puts the "v" back for images without a tag of their own.
  if (Version.starts_with("v")) Version.erase(0, 1);
  std::vector<authn::KeychainPtr> keychains{authn::DefaultKeychain()};
  // The user and password join the keychains only when a token file is given, and they are bound
  // to the host of the configured endpoint, so they are not offered to other registries.
  if (!registry.TokenFile.empty()) {
    std::string endpoint = registry.flags.EndpointText();
    if (auto scheme = endpoint.find("://"); scheme != std::string::npos) endpoint.erase(0, scheme + 3);
    std::string host = endpoint.substr(0, endpoint.find('/'));
    keychains.push_back(std::make_shared<StaticKeychain>(
        std::map<std::string, StaticKeychain::Credentials>{{host, {registry.Username, registry.Password}}}));
  }
  m_ = QO_TRY(NewMirrorer(*this, authn::NewMultiKeychain(std::move(keychains))));
  // Defaults fill in only what is still empty, so a list or repository set beforehand is kept.
  if (artifacts_.empty()) artifacts_ = std::string(kArtifacts);
  if (artifact_repository_.empty()) artifact_repository_ = std::string(registry::kDefaultRepository);
  // MirrorEntry reaches the contents of a chart through these three callables, so they must be set
  // before DoRun. All of them receive the user and password with each call rather than the
  // keychain.
  get_values_ = [](std::string_view ref, std::string_view version, oci_chart::PathNavigator& nav, std::string_view user,
                   std::string_view pass) { return oci_chart::GetValuesFromChart(ref, version, nav, user, pass); };
  get_file_ = [](std::string_view ref, std::string_view version, std::string_view file, std::string_view user,
                 std::string_view pass) { return oci_chart::GetFileFromChart(ref, version, file, user, pass); };
  runtime_tags_ = [](std::string_view ref, std::string_view version, std::string_view user, std::string_view pass) {
    return kvd::GetV2RuntimeTags(ref, version, user, pass);
  };
  return Ok();
}

// Handles the entries in list order and stops at the first failure. What was mirrored before that
// is not undone.
Status SpaceImagesCmd::DoRun(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  auto list = ParseArtifactList(artifacts_);
  if (!list) return Fail(Wrap(list.error(), "unable to get artifact list"));
  for (const auto& entry : *list) {
    if (auto st = MirrorEntry(ctx, printer, entry); !st) return Fail(Wrap(st.error(), "mirror artifacts failed"));
  }
  return Ok();
}

// Mirrors one chart and what belongs to it, in this order: settle the version, confirm it exists,
// copy the chart, copy the sub-resources named by its values, then copy the images. The later
// steps read the chart at the same version, so that version must be settled first.
Status SpaceImagesCmd::MirrorEntry(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceArtifact& entry) const {
  auto chart_ref = name::ParseReference(entry.chart);
  if (!chart_ref) return Fail(Wrap(chart_ref.error(), "error parsing reference"));
  const std::string repository = chart_ref->Context().Name();
  std::string version = chart_ref->Identifier();
  // A reference without a tag parses as the default tag, and so takes the requested Spaces
  // version. The spaces chart therefore follows Version, while the agent chart keeps its own
  // 0.0.0-441.g68777b9. A digest gives way to Version as well.
  if (chart_ref->IsDigest() || version == name::kDefaultTag) version = Version;
  {
    // Fetching the chart up front turns a wrong version into a clear "unable to find spaces
    // version" before anything of this entry is copied.
    Status found = [&]() -> Status {
      auto ref = QO_TRY(name::ParseReference(repository + ":" + version));
      QO_TRY(m_.fetch(ctx, ref, m_.options));
      return Ok();
    }();
    if (!found) return Fail(Wrap(found.error(), "unable to find spaces version"));
  }
  if (auto st = m_.Mirror(ctx, printer, repository, version); !st) return Fail(Wrap(st.error(), "failed to mirror artifact"));

  const std::string& user = registry.Username;
  const std::string& pass = registry.Password;
  // Replaces the generic failure with a text for the case at hand. The text is only a view, which
  // is enough for the fmt::format temporaries below because they live until the call has returned.
  auto mirror = [&](const std::string& repo, const std::string& tag, std::string_view failure) -> Status {
    if (auto st = m_.Mirror(ctx, printer, repo, tag); !st) return Fail(Wrap(st.error(), failure));
    return Ok();
  };
  Status subs = [&]() -> Status {
    for (const auto& sr : entry.sub_resources) {
      if (!sr.navigator) continue;
      // The versions to mirror are not in the artifact list; they come from the values of this
      // very chart version, at the path the navigator stands for.
      auto values = get_values_(repository, version, *sr.navigator, user, pass);
      if (!values) return Fail(Wrap(values.error(), "unable to extract"));
      Status processed = [&]() -> Status {
        // Crossplane versions need their own branch because chart and image tags differ in form
        // and the source changes with major version 2.
        if (sr.navigator_type == "kvdVersionsPath") {
          for (const std::string& s : *values) {
            // The parser and the chart tags get the form without "v". For v1.16.2 the chart is
            // mirrored at 1.16.2 and the image at v1.16.2.
            std::string plain = s.starts_with("v") ? s.substr(1) : s;
            auto sv = semver::Version::Parse(plain);
            if (!sv) return Fail(Wrap(sv.error(), fmt::format("parse supported crossplane version \"{}\"", s)));
            if (sv->Major() < 2) {
              // Charts by their plain version, images with a "v".
              if (!sr.chart.empty()) QO_TRY(mirror(sr.chart, plain, fmt::format("mirroring chart image {}", sr.chart)));
              if (!sr.image.empty()) QO_TRY(mirror(sr.image, WithV(s), "unable to mirror artifact"));
              continue;
            }
            // From major version 2 on the chart comes from the artifact repository and not from
            // sr.chart, which then serves only as a switch for whether to copy it.
            const std::string kvd_chart = artifact_repository_ + "/crossplane";
            if (!sr.chart.empty()) QO_TRY(mirror(kvd_chart, plain, fmt::format("mirroring chart image {}", kvd_chart)));
            // For version 2 the image tags are read from the chart instead of being derived from
            // its version: the first of the pair tags the crossplane image, the second the
            // controller-manager image. The latter is copied even when the sub-resource names no
            // image.
            auto tags = runtime_tags_(kvd_chart, plain, user, pass);
            if (!tags) return Fail(Wrap(tags.error(), "kvd v2 runtime tags from chart"));
            if (!sr.image.empty()) QO_TRY(mirror(sr.image, tags->first, "unable to mirror crossplane image"));
            QO_TRY(mirror(artifact_repository_ + "/controller-manager", tags->second,
                          "unable to mirror controller-manager image"));
          }
          return Ok();
        }
        // For the other types every value found is one tag. The chart uses it unchanged, while the
        // image gets a "v" unless tagAsSpecified is set: 1.31.0 becomes v1.31.0 for
        // kube-apiserver, but an envoy tag stays as written.
        for (const std::string& v : *values) {
          if (!sr.chart.empty()) QO_TRY(mirror(sr.chart, v, fmt::format("mirroring chart image {}", sr.chart)));
          if (!sr.image.empty()) {
            QO_TRY(mirror(sr.image, sr.tag_as_specified ? v : WithV(v), "unable to mirror artifact"));
          }
        }
        return Ok();
      }();
      if (!processed) return Fail(Wrap(processed.error(), "unable to process sub resources"));
    }
    return Ok();
  }();
  if (!subs) return Fail(Wrap(subs.error(), "failed to mirror subresources"));

  // mirrors.yaml of the chart, when it has one.
  std::optional<std::map<std::string, std::string>> from_file;
  // Has three outcomes. Without a mirrors.yaml from_file stays unset and the built-in image list
  // applies; with a usable one from_file replaces that list; a file that is broken or lists no
  // images fails the entry.
  Status file = [&]() -> Status {
    auto text = get_file_(repository, version, "mirrors.yaml", user, pass);
    if (!text) {
      // Only "does not exist" counts as having no file. Any other error stops here, since falling
      // back to the built-in list after a failed download could mirror the wrong tags.
      if (Is(text.error(), fs::kNotExist)) return Ok();
      return Fail(Wrap(text.error(), "failed to fetch mirrors.yaml from chart"));
    }
    auto doc = yaml::YAMLToJSON(*text);
    if (!doc) return Fail(Wrap(doc.error(), "failed to unmarshal mirrors.yaml"));
    std::map<std::string, std::string> images;
    if (doc->is_object()) {
      if (auto it = doc->find("images"); it != doc->end()) {
        if (!it->is_object() && !it->is_null()) return Fail(New("failed to unmarshal mirrors.yaml: images is not a map"));
        if (it->is_object()) {
          for (const auto& [k, v] : it->items()) images[k] = v.is_object() ? Str(v, "tag") : std::string();
        }
      }
    }
    if (images.empty()) return Fail(New("mirrors.yaml exists in chart but contains no images"));
    from_file = std::move(images);
    return Ok();
  }();
  if (!file) return Fail(Wrap(file.error(), "failed to get images from mirrors.yaml"));

  std::vector<SpaceArtifact::Image> images;
  if (from_file) {
    // Takes out of the file's list what the sub-resource step has dealt with, so an image is not
    // mirrored a second time at another tag. The two Kubernetes images are the exception: they
    // stay, and the file's tags for them are mirrored in addition to those from the values.
    for (const auto& sr : entry.sub_resources) {
      if (sr.image.empty()) continue;
      // The last path segment is what the file uses as its key, so a repository ending in
      // spaces-artifacts/envoy gives "envoy". Without a slash rfind returns npos, and adding 1
      // wraps to 0, which keeps the whole text.
      std::string last = sr.image.substr(sr.image.rfind('/') + 1);
      if (last == "kube-apiserver" || last == "kube-controller-manager") continue;
      from_file->erase(last);
    }
    // The file comes with this chart version, so its images need no version constraint and get an
    // empty one.
    for (const auto& [n, tag] : *from_file) images.push_back({fmt::format("{}/{}:{}", artifact_repository_, n, tag), ""});
  } else {
    images = entry.images;
  }
  // The images that follow the Spaces version are appended in both cases; mirrors.yaml replaces
  // only entry.images.
  images.insert(images.end(), entry.spaces_images.begin(), entry.spaces_images.end());
  if (auto st = MirrorImages(ctx, printer, images); !st) return Fail(Wrap(st.error(), "failed to mirror images"));
  return Ok();
}

// Mirrors the images that fit the Spaces version. With 1.14.1 both kvd-bootstrapper entries match,
// but the first, v1.14.0, settles the repository and the second is skipped. With 1.13.2 the first
// fails ">=1.14.0" and the second supplies v1.13.0. This is why newer entries must come before
// older ones.
Status SpaceImagesCmd::MirrorImages(const ctx::Ctx& ctx, qoterm::Printer& printer,
                                    const std::vector<SpaceArtifact::Image>& images) const {
  auto spaces = semver::Version::Parse(Version);
  if (!spaces) return Fail(Wrap(spaces.error(), "error parsing space version"));
  std::set<std::string> settled;
  for (const auto& entry : images) {
    // The name is the repository: a registry port is no tag.
    const std::string image_name = RepoOf(entry.image);
    if (settled.contains(image_name)) continue;
    if (!entry.constraint.empty()) {
      auto c = semver::Constraints::Parse(entry.constraint);
      // A constraint that does not parse counts as no match. When the plain check fails, the
      // pre-release check gets a second say, and either one is enough.
      if (!c || !(c->Check(*spaces) || oci_chart::CheckPreReleaseConstraint(*c, *spaces))) continue;
    }
    // RepoOf cuts off the tag, so a shorter name means there was one, and the tag starts one
    // character after the name, past the colon. An image without a tag, such as hyperspace, is
    // taken at "v" plus Version: v1.10.0 for 1.10.0.
    const bool tagged = image_name.size() < entry.image.size();
    Status st = tagged ? m_.Mirror(ctx, printer, image_name, entry.image.substr(image_name.size() + 1))
                       : m_.Mirror(ctx, printer, image_name, "v" + Version);
    if (!st) return Fail(Wrap(st.error(), "unable to process image"));
    // Only an entry with a constraint closes its repository. Entries without one never do, so
    // several tags of the same repository can be listed side by side.
    if (!entry.constraint.empty()) settled.insert(image_name);
  }
  return Ok();
}

}  // namespace qo::cmd::mirror
