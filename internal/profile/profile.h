// Profiles: named credentials and defaults for reaching the Morvane
// platform, as stored in the configuration file, and the helpers that parse
// and build the API addresses of control planes in a Space.
//
// A cloud profile holds a login session, its organization and domain; a
// disconnected profile holds the kubeconfig of a self-hosted Space.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/kubeconfig/model.h"

namespace qo::profile {

// "cloud" or "disconnected".
using Type = std::string;
inline constexpr std::string_view kTypeCloud = "cloud";
inline constexpr std::string_view kTypeDisconnected = "disconnected";

// The credential behind a session: "user", "token" or "robot".
using TokenType = std::string;
inline constexpr std::string_view kTokenTypeUser = "user";
inline constexpr std::string_view kTokenTypeToken = "token";
inline constexpr std::string_view kTokenTypeRobot = "robot";

struct Profile {
  // The identity that logged in (user name, or the access identifier of an
  // API or robot token).
  std::string ID;
  qo::profile::Type Type;
  qo::profile::TokenType TokenType;
  // The login session (a JSON Web Token).
  std::string Session;
  // Older name of the organization, kept for files of earlier versions.
  std::string Account;
  std::string Organization;
  // The Morvane domain URL; empty stands for the default domain.
  std::string Domain;
  // The stored form of SpaceKubeconfig as last read (JSON); written only
  // when SpaceKubeconfig is not set.
  json::Value RawSpaceKubeconfig;
  // The kubeconfig of the Space of a disconnected profile.
  std::optional<kubeconfig::Config> SpaceKubeconfig;
  // The last navigation path chosen with `qo ctx`, parts joined with "/".
  std::string CurrentKubeContext;
  // Read and written back unchanged.
  std::map<std::string, std::string> BaseConfig;

  // Reads the stored JSON form: unknown keys are ignored, an empty
  // organization takes the account, an empty type becomes "cloud", and a
  // "spaceKubeconfig" in the versioned file form or in the older keyed form
  // becomes SpaceKubeconfig. Fails on a member of the wrong type or an
  // unreadable kubeconfig.
  Status UnmarshalJSON(const json::Value& in);
  // The stored JSON form: "id", "profileType", "type" (always), "session",
  // "account", "organization", "domain", "spaceKubeconfig" (the versioned
  // kubeconfig, keys sorted), "currentKubeContext", "base"; the others only
  // when not empty.
  json::OrderedValue MarshalJSON() const;

  // "kubeconfig must not be set for cloud profiles", "organization must be
  // set for cloud profiles", "kubeconfig must be set for disconnected
  // profiles"; any other type passes.
  Status Validate() const;

  bool operator==(const Profile&) const = default;
};

// A profile as printed in listings: the session replaced by "REDACTED" (or
// "NONE" when there is none) and the kubeconfig's secrets by "REDACTED".
struct Redacted {
  Profile profile;

  Status UnmarshalJSON(const json::Value& in) { return profile.UnmarshalJSON(in); }
  json::OrderedValue MarshalJSON() const;
  Status Validate() const { return profile.Validate(); }
};

// The parts of a control plane's Kubernetes API address in a Space:
// "<base>/apis/spaces.morvane.io/v<version>/namespaces/<group>/controlplanes/<name>/k8s".
struct SpacesK8sURL {
  std::string base;  // scheme and host, everything before "/apis"
  std::string group;
  std::string name;
  bool matched = false;
};
SpacesK8sURL ParseSpacesK8sURL(std::string_view url);

// The older form "<base>/v1/controlPlanes/<account>/<group>/<name>/k8s" (the
// letter P in either case): its group and control-plane name.
struct MCPK8sURL {
  std::string group;
  std::string name;
  bool matched = false;
};
MCPK8sURL ParseMCPK8sURL(std::string_view url);

// "https://<host>/apis/spaces.morvane.io/v1beta1/namespaces/<group>/controlplanes/<ctp>/k8s",
// or "https://<host>" when `ctp` is empty. The host is used as given (it may
// carry a port).
std::string ToSpacesK8sURL(std::string_view host, std::string_view group, std::string_view ctp);

// True exactly for "https://127.0.0.1:" followed by five digits and nothing
// else (the address of a local development cluster).
bool ParseLocalHostURL(std::string_view url);

}  // namespace qo::profile

template <>
struct qo::json::Adapter<qo::profile::Profile> {
  static void Encode(const qo::profile::Profile& v, OrderedValue& out) { out = v.MarshalJSON(); }
  static Status Decode(const Value& in, qo::profile::Profile& out);
  static std::string TypeName() { return "profile.Profile"; }
};

template <>
struct qo::json::Adapter<qo::profile::Redacted> {
  static void Encode(const qo::profile::Redacted& v, OrderedValue& out) { out = v.MarshalJSON(); }
  static Status Decode(const Value& in, qo::profile::Redacted& out);
  static std::string TypeName() { return "profile.Redacted"; }
};
