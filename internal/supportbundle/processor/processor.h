// Post-processing steps over an unpacked support bundle (see
// archive/archive.h for Apply and the layout names). Each is a Func taking
// the bundle root; files are rewritten with mode 0600 as indented JSON.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "internal/supportbundle/archive/archive.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::supportbundle::processor {

inline constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

// Keeps only Crossplane CRDs, their custom resources and the essential
// files: CRDs whose group ends in ".crossplane.io" or ".morvane.io" or that
// are in a category "composites", "crossplane" or "managed"; the custom
// resources of the kept CRDs (error files stay); in cluster-resources only
// the CRD list, custom-resources, namespaces.json and resources.json; at the
// root only the folders cluster-resources, execution-data and cluster-info
// (and the files). A bundle without cluster-resources is left as it is.
Status FilterCrossplaneResources(const ctx::Ctx& ctx, const std::string& root);

// Empties data and binaryData of every ConfigMap in the ".json" files below
// cluster-resources/configmaps, and drops their last-applied-configuration
// annotation.
Status RedactConfigMaps(const ctx::Ctx& ctx, const std::string& root);

// Empties data of every EnvironmentConfig and drops its last-applied-
// configuration annotation, in custom-resources/environmentconfigs.
// apiextensions.crossplane.io.{json,yaml} and in the per-namespace files of
// the folder of that name. A ".yaml" file becomes a ".json" file.
Status RedactEnvironmentConfigs(const ctx::Ctx& ctx, const std::string& root);

// In Kubernetes-provider Objects (custom-resources/objects.kubernetes.
// crossplane.io, files and per-namespace folder alike) whose manifest is a
// Secret: empties data and stringData of the desired and observed manifests
// and drops the last-applied-configuration annotation of the object and of
// both manifests.
Status RedactProviderKubernetesObjects(const ctx::Ctx& ctx, const std::string& root);

// Whether a CRD stays in a Crossplane-only bundle.
bool IsCrossplaneCRD(const json::Value& crd);

// Rewrites a JSON or YAML list file through `transform` (each object of the
// list) as indented JSON with mode 0600; a ".yaml" file is replaced by the
// ".json" file of the same base name. Errors: "failed to read file "P"",
// "failed to unmarshal supportbundle data from "P"", "failed to marshal
// redacted data for "P"", "failed to remove old file "P"", "failed to
// write redacted file "P"", each with ": CAUSE".
Status RedactYAMLOrJSONFile(const std::string& path, const std::function<void(json::Value&)>& transform);

}  // namespace qo::supportbundle::processor
