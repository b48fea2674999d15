/*
 * Resolves the image tags a KVD v2 chart runs with, and filters chart versions. GetV2RuntimeTags
 * pulls a chart and hands it to V2RuntimeTagsFromChart, which decodes the chart's values into a
 * small typed view and combines them with the chart's appVersion. The Crossplane tag is settled
 * first because the manager tag may fall back to it. Both tags leave with a leading "v", and if
 * either one ends up empty the call fails.
 */
#include "internal/kvd/versions.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/oci/chart.h"
#include "lib/json/record.h"
#include "lib/json/write.h"
#include "lib/semver/semver.h"

namespace qo::kvd {
namespace {

struct ImageValues {
  std::string tag;
  static constexpr std::string_view kName = "image";
  static constexpr auto kFields = json::Fields(json::Field(&ImageValues::tag, "tag", json::kOmitEmpty));
};
struct ManagerValues {
  ImageValues image;
  static constexpr std::string_view kName = "manager";
  static constexpr auto kFields = json::Fields(json::Field(&ManagerValues::image, "image", json::kOmitEmpty));
};
struct MorvaneValues {
  ManagerValues manager;
  static constexpr std::string_view kName = "morvane";
  static constexpr auto kFields = json::Fields(json::Field(&MorvaneValues::manager, "manager", json::kOmitEmpty));
};
// The typed view of a KVD v2 chart's values this file reads.
struct V2ChartValues {
  ImageValues image;
  MorvaneValues morvane;
  static constexpr std::string_view kName = "v2ChartValues";
  static constexpr auto kFields = json::Fields(json::Field(&V2ChartValues::image, "image", json::kOmitEmpty),
                                               json::Field(&V2ChartValues::morvane, "morvane", json::kOmitEmpty));
};

// An all-blank string gives "", so callers can treat blank and absent tags alike.
std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\n\r\v\f") - b + 1));
}

// Must not be given an empty string: it would return "v", which passes for a tag. The callers
// below test for empty first.
std::string WithV(const std::string& s) { return s.rfind('v', 0) == 0 ? s : "v" + s; }
std::string WithoutV(const std::string& s) { return s.rfind('v', 0) == 0 ? s.substr(1) : s; }

}  // namespace

const RepoURL& ChartRepoURL() {
  static const RepoURL kURL = [] {
    std::string_view rest = kChartRepoURL.substr(6);
    auto slash = rest.find('/');
    return RepoURL{"oci", std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
  }();
  return kURL;
}

bool StableVersionFilter(std::string_view version) {
  static const RE2 kStable("^[0-9]+\\.[0-9]+\\.[0-9]+-qo\\.[0-9]+$");
  return RE2::FullMatch(re2::StringPiece(version.data(), version.size()), kStable);
}

bool UnstableVersionFilter(std::string_view) { return true; }

Result<RuntimeTags> V2RuntimeTagsFromChart(std::string_view reference, std::string_view version,
                                           const std::shared_ptr<chart::Chart>& c) {
  if (!c) return Fail(fmt::format("chart {}:{} is nil", reference, version));
  std::string app_version = c->metadata ? c->metadata->app_version : "";
  auto text = json::Marshal(c->values);
  if (!text) return Fail(Wrap(text.error(), "failed to marshal chart values"));
  // Decoding into the typed view also checks types: a numeric image.tag such as 2 fails here
  // instead of being read as text.
  auto decoded = json::Unmarshal<V2ChartValues>(*text);
  if (!decoded) return Fail(Wrap(decoded.error(), "failed to unmarshal chart values"));
  const V2ChartValues& values = *decoded;

  std::string crossplane = Trim(values.image.tag);
  if (!crossplane.empty()) {
    crossplane = WithV(crossplane);
  } else if (std::string a = Trim(app_version); !a.empty()) {
    crossplane = WithV(a);
  }
  std::string manager = Trim(values.morvane.manager.image.tag);
  if (!manager.empty()) {
    manager = WithV(manager);
  } else if (std::string a = Trim(app_version); !a.empty()) {
    // Compares just major, minor and patch, so a suffix does not matter. With appVersion
    // 2.0.2-qo.1, image.tag v2.0.2 is the same release and the manager gets v2.0.2-qo.1; image.tag
    // 2.1.0 is another release and the manager follows it with v2.1.0. A version that does not
    // parse counts as different.
    auto xp = semver::Version::Parse(WithoutV(Trim(crossplane)));
    auto av = semver::Version::Parse(WithoutV(app_version));
    bool same = xp && av && xp->Major() == av->Major() && xp->Minor() == av->Minor() && xp->Patch() == av->Patch();
    manager = same ? WithV(app_version) : crossplane;
  }
  if (crossplane.empty()) {
    return Fail(fmt::format("failed to resolve crossplane image tag for chart {}:{} (empty image.tag and appVersion)",
                            reference, version));
  }
  // Reached only with a Crossplane tag but neither a manager tag nor an appVersion, because a
  // non-blank appVersion would have filled both.
  if (manager.empty()) {
    return Fail(fmt::format(
        "failed to resolve controller-manager image tag for chart {}:{} (empty morvane.manager.image.tag and "
        "appVersion)",
        reference, version));
  }
  return RuntimeTags{crossplane, manager};
}

Result<RuntimeTags> GetV2RuntimeTags(std::string_view reference, std::string_view version, std::string_view username,
                                     std::string_view password) {
  auto c = QO_TRY(oci_chart::LoadChart(reference, version, chart::Load, oci_chart::DefaultPullFunc, username,
                                       password));
  return V2RuntimeTagsFromChart(reference, version, c);
}

}  // namespace qo::kvd
