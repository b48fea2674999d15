// The kubeconfig model: clusters, users and contexts by name, the current
// context, preferences and extensions, as kubectl users know them.
//
// `Config` is the in-memory form (entries keyed by name, each remembering the
// file it was read from). The file form ("apiVersion: v1", "kind: Config",
// named lists) is `File`; codec.h converts between them. Every record keeps
// the keys it does not know in `unknown` and writes them back, and
// extensions are kept as the raw JSON they were read as, so entries written
// by other tools survive a read and a write.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/json.h"

namespace qo::kubeconfig {

// Binary data (certificates, keys): base64 text in the file.
using Bytes = std::vector<uint8_t>;

// Extensions by name, each the raw JSON object stored under it. In the file
// form a list of {name, extension} sorted by name.
struct Extensions : std::map<std::string, json::Value> {
  using std::map<std::string, json::Value>::map;
};

}  // namespace qo::kubeconfig

template <>
struct qo::json::Adapter<qo::kubeconfig::Extensions> {
  static void Encode(const qo::kubeconfig::Extensions& v, OrderedValue& out);
  static Status Decode(const Value& in, qo::kubeconfig::Extensions& out);
  static bool IsEmpty(const qo::kubeconfig::Extensions& v) { return v.empty(); }
  static std::string TypeName() { return "[]NamedExtension"; }
};

namespace qo::kubeconfig {

struct Cluster {
  // The file this entry was read from; empty for entries made in memory.
  // Never written.
  std::string location_of_origin;
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  // A file path; relative paths are relative to the file holding the entry.
  std::string certificate_authority;
  Bytes certificate_authority_data;
  std::string proxy_url;
  bool disable_compression = false;
  Extensions extensions;
  json::Value unknown;

  bool operator==(const Cluster&) const = default;
  static constexpr std::string_view kName = "Cluster";
  static constexpr auto kFields = json::Fields(
      json::Field(&Cluster::server, "server"),
      json::Field(&Cluster::tls_server_name, "tls-server-name", json::kOmitEmpty),
      json::Field(&Cluster::insecure_skip_tls_verify, "insecure-skip-tls-verify", json::kOmitEmpty),
      json::Field(&Cluster::certificate_authority, "certificate-authority", json::kOmitEmpty),
      json::Field(&Cluster::certificate_authority_data, "certificate-authority-data", json::kOmitEmpty),
      json::Field(&Cluster::proxy_url, "proxy-url", json::kOmitEmpty),
      json::Field(&Cluster::disable_compression, "disable-compression", json::kOmitEmpty),
      json::Field(&Cluster::extensions, "extensions", json::kOmitEmpty), json::Extra(&Cluster::unknown));
};

struct ExecEnvVar {
  std::string name;
  std::string value;
  json::Value unknown;

  bool operator==(const ExecEnvVar&) const = default;
  static constexpr std::string_view kName = "ExecEnvVar";
  static constexpr auto kFields =
      json::Fields(json::Field(&ExecEnvVar::name, "name"), json::Field(&ExecEnvVar::value, "value"),
                   json::Extra(&ExecEnvVar::unknown));
};

// Values of ExecConfig::interactive_mode.
inline constexpr std::string_view kNeverExecInteractiveMode = "Never";
inline constexpr std::string_view kIfAvailableExecInteractiveMode = "IfAvailable";
inline constexpr std::string_view kAlwaysExecInteractiveMode = "Always";

// An exec credential plugin. `args` and `env` tell an absent list (written
// null) from an empty one.
struct ExecConfig {
  // A path with a "/" is relative to the file holding the entry; a bare name
  // is looked up on PATH.
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::vector<ExecEnvVar>> env;
  std::string api_version;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;
  json::Value unknown;

  bool operator==(const ExecConfig&) const = default;
  static constexpr std::string_view kName = "ExecConfig";
  static constexpr auto kFields = json::Fields(
      json::Field(&ExecConfig::command, "command"), json::Field(&ExecConfig::args, "args"),
      json::Field(&ExecConfig::env, "env"),
      json::Field(&ExecConfig::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&ExecConfig::install_hint, "installHint", json::kOmitEmpty),
      json::Field(&ExecConfig::provide_cluster_info, "provideClusterInfo"),
      json::Field(&ExecConfig::interactive_mode, "interactiveMode", json::kOmitEmpty),
      json::Extra(&ExecConfig::unknown));
};

// A user's credentials ("users" in the file).
struct AuthInfo {
  std::string location_of_origin;  // as Cluster's
  std::string client_certificate;  // file path
  Bytes client_certificate_data;
  std::string client_key;  // file path
  Bytes client_key_data;
  std::string token;
  std::string token_file;  // file path
  std::string impersonate;
  std::string impersonate_uid;
  std::vector<std::string> impersonate_groups;
  std::map<std::string, std::vector<std::string>> impersonate_user_extra;
  std::string username;
  std::string password;
  // The auth-provider stanza as read ({"name": ..., "config": {...}}); null
  // when absent.
  json::Value auth_provider;
  std::optional<ExecConfig> exec;
  Extensions extensions;
  json::Value unknown;

  bool operator==(const AuthInfo&) const = default;
  static constexpr std::string_view kName = "AuthInfo";
  static constexpr auto kFields = json::Fields(
      json::Field(&AuthInfo::client_certificate, "client-certificate", json::kOmitEmpty),
      json::Field(&AuthInfo::client_certificate_data, "client-certificate-data", json::kOmitEmpty),
      json::Field(&AuthInfo::client_key, "client-key", json::kOmitEmpty),
      json::Field(&AuthInfo::client_key_data, "client-key-data", json::kOmitEmpty),
      json::Field(&AuthInfo::token, "token", json::kOmitEmpty),
      json::Field(&AuthInfo::token_file, "tokenFile", json::kOmitEmpty),
      json::Field(&AuthInfo::impersonate, "as", json::kOmitEmpty),
      json::Field(&AuthInfo::impersonate_uid, "as-uid", json::kOmitEmpty),
      json::Field(&AuthInfo::impersonate_groups, "as-groups", json::kOmitEmpty),
      json::Field(&AuthInfo::impersonate_user_extra, "as-user-extra", json::kOmitEmpty),
      json::Field(&AuthInfo::username, "username", json::kOmitEmpty),
      json::Field(&AuthInfo::password, "password", json::kOmitEmpty),
      json::Field(&AuthInfo::auth_provider, "auth-provider", json::kOmitEmpty),
      json::Field(&AuthInfo::exec, "exec", json::kOmitEmpty),
      json::Field(&AuthInfo::extensions, "extensions", json::kOmitEmpty), json::Extra(&AuthInfo::unknown));
};

struct Context {
  std::string location_of_origin;  // as Cluster's
  std::string cluster;
  std::string auth_info;  // "user" in the file
  std::string namespace_;
  Extensions extensions;
  json::Value unknown;

  bool operator==(const Context&) const = default;
  static constexpr std::string_view kName = "Context";
  static constexpr auto kFields = json::Fields(
      json::Field(&Context::cluster, "cluster"), json::Field(&Context::auth_info, "user"),
      json::Field(&Context::namespace_, "namespace", json::kOmitEmpty),
      json::Field(&Context::extensions, "extensions", json::kOmitEmpty), json::Extra(&Context::unknown));
};

struct Preferences {
  bool colors = false;
  Extensions extensions;
  json::Value unknown;

  bool operator==(const Preferences&) const = default;
  static constexpr std::string_view kName = "Preferences";
  static constexpr auto kFields = json::Fields(json::Field(&Preferences::colors, "colors", json::kOmitEmpty),
                                               json::Field(&Preferences::extensions, "extensions", json::kOmitEmpty),
                                               json::Extra(&Preferences::unknown));
};

// The in-memory kubeconfig.
struct Config {
  Preferences preferences;
  std::map<std::string, Cluster> clusters;
  std::map<std::string, AuthInfo> auth_infos;
  std::map<std::string, Context> contexts;
  std::string current_context;
  Extensions extensions;
  // Top-level keys of the file this version does not know.
  json::Value unknown;

  bool operator==(const Config&) const = default;

  // The entries by name, or nullptr.
  const Cluster* FindCluster(const std::string& name) const;
  const AuthInfo* FindAuthInfo(const std::string& name) const;
  const Context* FindContext(const std::string& name) const;
};

// True when the config has no clusters, users, contexts, current context,
// extensions or preferences.
bool IsConfigEmpty(const Config& config);

// ---------------------------------------------------------------------------
// The file form.

struct NamedCluster {
  std::string name;
  Cluster cluster;
  static constexpr std::string_view kName = "NamedCluster";
  static constexpr auto kFields =
      json::Fields(json::Field(&NamedCluster::name, "name"), json::Field(&NamedCluster::cluster, "cluster"));
};

struct NamedAuthInfo {
  std::string name;
  AuthInfo user;
  static constexpr std::string_view kName = "NamedAuthInfo";
  static constexpr auto kFields =
      json::Fields(json::Field(&NamedAuthInfo::name, "name"), json::Field(&NamedAuthInfo::user, "user"));
};

struct NamedContext {
  std::string name;
  Context context;
  static constexpr std::string_view kName = "NamedContext";
  static constexpr auto kFields =
      json::Fields(json::Field(&NamedContext::name, "name"), json::Field(&NamedContext::context, "context"));
};

// A kubeconfig document as stored: apiVersion "v1", kind "Config".
struct File {
  std::string kind;
  std::string api_version;
  Preferences preferences;
  std::vector<NamedCluster> clusters;
  std::vector<NamedAuthInfo> users;
  std::vector<NamedContext> contexts;
  std::string current_context;
  Extensions extensions;
  json::Value unknown;

  static constexpr std::string_view kName = "Config";
  static constexpr auto kFields = json::Fields(
      json::Field(&File::kind, "kind", json::kOmitEmpty), json::Field(&File::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&File::preferences, "preferences"), json::Field(&File::clusters, "clusters"),
      json::Field(&File::users, "users"), json::Field(&File::contexts, "contexts"),
      json::Field(&File::current_context, "current-context"),
      json::Field(&File::extensions, "extensions", json::kOmitEmpty), json::Extra(&File::unknown));
};

}  // namespace qo::kubeconfig

