// The kubeconfig context extension that records which Space a context
// points to: a Morvane cloud Space (organization and Space name) or a
// disconnected Space (the kubeconfig context of the Space's own cluster).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/kubeconfig/model.h"

namespace qo::morvane {

// The name the extension is stored under in a kubeconfig context.
inline constexpr std::string_view kSpaceExtensionKey = "spaces.morvane.io/space";
inline constexpr std::string_view kSpaceExtensionKind = "SpaceExtension";
// apiVersion of the extension of a cloud Space and of a disconnected Space.
inline constexpr std::string_view kCloudSpaceExtensionAPIVersion = "morvane.io/v1alpha1";
inline constexpr std::string_view kDisconnectedSpaceExtensionAPIVersion = "spaces.morvane.io/v1alpha1";

struct DisconnectedConfiguration {
  // The kubeconfig context of the Space's own cluster.
  std::string HubContext;

  bool operator==(const DisconnectedConfiguration&) const = default;
  static constexpr std::string_view kName = "DisconnectedConfiguration";
  static constexpr auto kFields = json::Fields(json::Field(&DisconnectedConfiguration::HubContext, "hubContext"));
};

struct CloudConfiguration {
  std::string Organization;
  std::string SpaceName;

  bool operator==(const CloudConfiguration&) const = default;
  static constexpr std::string_view kName = "CloudConfiguration";
  static constexpr auto kFields = json::Fields(json::Field(&CloudConfiguration::Organization, "organization"),
                                               json::Field(&CloudConfiguration::SpaceName, "space"));
};

struct SpaceExtensionSpec {
  std::optional<DisconnectedConfiguration> Disconnected;
  std::optional<CloudConfiguration> Cloud;

  bool operator==(const SpaceExtensionSpec&) const = default;
  static constexpr std::string_view kName = "SpaceExtensionSpec";
  static constexpr auto kFields =
      json::Fields(json::Field(&SpaceExtensionSpec::Disconnected, "disconnected", json::kOmitEmpty),
                   json::Field(&SpaceExtensionSpec::Cloud, "cloud", json::kOmitEmpty));
};

// The extension itself. Copies are deep.
struct SpaceExtension {
  std::string Kind;
  std::string APIVersion;
  std::optional<SpaceExtensionSpec> Spec;

  // The type-metadata accessors of a Kubernetes object.
  const std::string& GetKind() const { return Kind; }
  const std::string& GetAPIVersion() const { return APIVersion; }
  void SetKind(std::string kind) { Kind = std::move(kind); }
  void SetAPIVersion(std::string api_version) { APIVersion = std::move(api_version); }

  bool operator==(const SpaceExtension&) const = default;
  static constexpr std::string_view kName = "SpaceExtension";
  static constexpr auto kFields =
      json::Fields(json::Field(&SpaceExtension::Kind, "kind", json::kOmitEmpty),
                   json::Field(&SpaceExtension::APIVersion, "apiVersion", json::kOmitEmpty),
                   json::Field(&SpaceExtension::Spec, "spec", json::kOmitEmpty));
};

// The Space extension of a kubeconfig context: none when `context` is null
// or carries no extension under kSpaceExtensionKey. An extension that does
// not decode fails with "unable to parse space extension to go struct: CAUSE".
Result<std::optional<SpaceExtension>> GetSpaceExtension(const kubeconfig::Context* context);

}  // namespace qo::morvane
