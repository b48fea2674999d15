// The records of the migration archive: the manifest `export.yaml`
// (`ExportMeta`) and the type record `<type>/metadata.yaml` (`TypeMeta`).
//
//   v1alpha1::ExportMeta meta{.Version = "v1alpha1", ...};
//   std::string text = QO_TRY(qo::yaml::JSONToYAML(json::ToJSON(meta)));
//
// Every key is left out when its value is empty, zero or false. The manifest
// is written with its keys in declaration order and map keys sorted; readers
// accept any order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record.h"

namespace qo::migration::v1alpha1 {

inline constexpr std::string_view kVersion = "v1alpha1";

// The export's selection flags.
struct ExportOptions {
  std::vector<std::string> IncludedNamespaces;
  std::vector<std::string> ExcludedNamespaces;
  std::vector<std::string> IncludedExtraResources;
  std::vector<std::string> ExcludedResources;
  bool PausedBeforeExport = false;

  static constexpr std::string_view kName = "ExportOptions";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExportOptions::IncludedNamespaces, "includedNamespaces", json::kOmitEmpty),
      json::Field(&ExportOptions::ExcludedNamespaces, "excludedNamespaces", json::kOmitEmpty),
      json::Field(&ExportOptions::IncludedExtraResources, "includedResources", json::kOmitEmpty),
      json::Field(&ExportOptions::ExcludedResources, "excludedResources", json::kOmitEmpty),
      json::Field(&ExportOptions::PausedBeforeExport, "pausedBeforeExport", json::kOmitEmpty));
};

// Facts about a cluster's Crossplane installation.
struct CrossplaneInfo {
  std::string Distribution;
  std::string Namespace;
  std::string Version;
  std::vector<std::string> FeatureFlags;

  bool operator==(const CrossplaneInfo&) const = default;
  static constexpr std::string_view kName = "CrossplaneInfo";
  static constexpr auto kFields =
      json::Fields(json::Field(&CrossplaneInfo::Distribution, "distribution", json::kOmitEmpty),
                   json::Field(&CrossplaneInfo::Namespace, "namespace", json::kOmitEmpty),
                   json::Field(&CrossplaneInfo::Version, "version", json::kOmitEmpty),
                   json::Field(&CrossplaneInfo::FeatureFlags, "featureFlags", json::kOmitEmpty));
  bool Empty() const { return Distribution.empty() && Namespace.empty() && Version.empty() && FeatureFlags.empty(); }
};

// Object counts: per extra type (spelt as in the flag) and per CRD type
// (its folder name).
struct ExportStats {
  int64_t Total = 0;
  std::map<std::string, int64_t> NativeResources;
  std::map<std::string, int64_t> CustomResources;

  static constexpr std::string_view kName = "ExportStats";
  static constexpr auto kFields =
      json::Fields(json::Field(&ExportStats::Total, "total", json::kOmitEmpty),
                   json::Field(&ExportStats::NativeResources, "nativeResources", json::kOmitEmpty),
                   json::Field(&ExportStats::CustomResources, "customResources", json::kOmitEmpty));
};

// The manifest. `ExportedAt` is RFC 3339 with up to nine fraction digits in
// the exporting machine's local zone. `Crossplane` is left out when the
// Crossplane deployment was not found.
struct ExportMeta {
  std::string Version;
  std::string ExportedAt;
  ExportOptions Options;
  std::optional<CrossplaneInfo> Crossplane;
  ExportStats Stats;

  static constexpr std::string_view kName = "ExportMeta";
  static constexpr auto kFields = json::Fields(json::Field(&ExportMeta::Version, "version", json::kOmitEmpty),
                                               json::Field(&ExportMeta::ExportedAt, "exportedAt", json::kOmitEmpty),
                                               json::Field(&ExportMeta::Options, "options", json::kOmitEmpty),
                                               json::Field(&ExportMeta::Crossplane, "crossplane", json::kOmitEmpty),
                                               json::Field(&ExportMeta::Stats, "stats", json::kOmitEmpty));
};

// The type record of a type exported from a CRD.
struct TypeMeta {
  std::vector<std::string> Categories;
  bool WithStatusSubresource = false;

  static constexpr std::string_view kName = "TypeMeta";
  static constexpr auto kFields =
      json::Fields(json::Field(&TypeMeta::Categories, "categories", json::kOmitEmpty),
                   json::Field(&TypeMeta::WithStatusSubresource, "withStatusSubresource", json::kOmitEmpty));
};

}  // namespace qo::migration::v1alpha1
