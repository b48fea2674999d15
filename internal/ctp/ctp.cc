/*
 * Builds the settings for development control planes and prepares the one behind the current
 * kubeconfig context. Each option is a closure that writes its value into a config, so for the
 * same field the option applied last wins. NewKubeconfigDevControlPlane turns the Context's
 * kubeconfig into a client and uses it to write first the registry pull secret and then the
 * ImageConfig that refers to it by name. Both writers succeed without doing anything when the
 * Context has no organization. RegistryHost supplies the host to both, so the credentials and the
 * image prefix agree.
 */
#include "internal/ctp/ctp.h"

#include <fmt/format.h>

#include "lib/gofmt/quote.h"
#include "lib/json/base64.h"
#include "lib/kube/errors.h"

namespace qo::ctp {

namespace {

std::string Base64(std::string_view data) {
  std::string out;
  json::AppendBase64(out, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return out;
}

}  // namespace

// The local static is built on the first call and lives until the program ends, so callers may
// keep the reference.
const kube::GroupVersionResource& ImageConfigsResource() {
  static const kube::GroupVersionResource gvr{"pkg.crossplane.io", "v1beta1", "imageconfigs"};
  return gvr;
}

// Start from this and not from a plain EnsureDevControlPlaneConfig, whose class_ and annotations
// are empty. Everything not set here keeps its default from the struct.
EnsureDevControlPlaneConfig DefaultEnsureConfig() {
  EnsureDevControlPlaneConfig c;
  c.spaces_config.class_ = "small";
  c.spaces_config.annotations = {{std::string(kDevControlPlaneAnnotation), "true"}};
  return c;
}

// The option owns its value and copies it out on each call, so one option can be applied to
// several configs. The other options that take strings, lists or JSON work the same way.
EnsureDevControlPlaneOption WithControlPlaneName(std::string name) {
  return [name = std::move(name)](EnsureDevControlPlaneConfig& c) { c.name = name; };
}
EnsureDevControlPlaneOption ForceLocal(bool force) {
  return [force](EnsureDevControlPlaneConfig& c) { c.force_local = force; };
}
// Only the pointer is stored: the caller keeps ownership, and the channel must outlive every use
// of the config.
EnsureDevControlPlaneOption WithEventChannel(async::EventChannel* channel) {
  return [channel](EnsureDevControlPlaneConfig& c) { c.event_chan = channel; };
}
EnsureDevControlPlaneOption WithSpacesGroup(std::string group) {
  return [group = std::move(group)](EnsureDevControlPlaneConfig& c) { c.spaces_config.group = group; };
}
// Sets allow_prod, the same field that FindSkipDevCheck sets for a find.
EnsureDevControlPlaneOption SkipExistingControlPlaneChecks(bool skip) {
  return [skip](EnsureDevControlPlaneConfig& c) { c.spaces_config.allow_prod = skip; };
}
EnsureDevControlPlaneOption WithSpacesObjectMeta(std::map<std::string, std::string> labels,
                                                 std::map<std::string, std::string> annotations) {
  return [labels = std::move(labels), annotations = std::move(annotations)](EnsureDevControlPlaneConfig& c) {
    // labels is an optional, so passing an empty map still sets it, which differs from never
    // applying this option.
    c.spaces_config.labels = labels;
    for (const auto& [k, v] : annotations) {
      // Keeps the default "true" whatever the caller passes. With
      // {"morvane.io/development-control-plane": "false", "team": "a"} only team is added.
      if (k == kDevControlPlaneAnnotation) continue;
      c.spaces_config.annotations[k] = v;
    }
  };
}
EnsureDevControlPlaneOption WithSpacesCrossplaneSpec(spaces::v1beta1::CrossplaneSpec spec) {
  return [spec = std::move(spec)](EnsureDevControlPlaneConfig& c) { c.spaces_config.crossplane = spec; };
}
EnsureDevControlPlaneOption WithSpacesCrossplaneVersionConstraint(std::string constraint) {
  return [constraint = std::move(constraint)](EnsureDevControlPlaneConfig& c) {
    c.spaces_config.crossplane_version_constraint = constraint;
  };
}
// Replaces the stored overrides as a whole; applying it twice does not merge the two values.
EnsureDevControlPlaneOption WithSpacesControlPlaneSpecOverrides(json::Value overrides) {
  return [overrides = std::move(overrides)](EnsureDevControlPlaneConfig& c) { c.spaces_config.spec_overrides = overrides; };
}
EnsureDevControlPlaneOption WithLocalCrossplaneVersion(std::string version) {
  return [version = std::move(version)](EnsureDevControlPlaneConfig& c) { c.local_config.crossplane_version = version; };
}
EnsureDevControlPlaneOption WithLocalRegistryDirectory(std::string dir) {
  return [dir = std::move(dir)](EnsureDevControlPlaneConfig& c) { c.local_config.registry_dir = dir; };
}
// Writes both fields each time, so a later WithIngress(false, "") also clears an earlier port
// mapping.
EnsureDevControlPlaneOption WithIngress(bool enabled, std::string port_mapping) {
  return [enabled, port_mapping = std::move(port_mapping)](EnsureDevControlPlaneConfig& c) {
    c.local_config.ingress = enabled;
    c.local_config.port_mapping = port_mapping;
  };
}
EnsureDevControlPlaneOption WithClusterAdmin(bool cluster_admin) {
  return [cluster_admin](EnsureDevControlPlaneConfig& c) { c.local_config.cluster_admin = cluster_admin; };
}
EnsureDevControlPlaneOption SkipPrometheus(bool skip) {
  return [skip](EnsureDevControlPlaneConfig& c) { c.local_config.skip_prometheus = skip; };
}
EnsureDevControlPlaneOption WithLocalHelmValues(json::Value values) {
  return [values = std::move(values)](EnsureDevControlPlaneConfig& c) { c.local_config.helm_values = values; };
}
// Replaces the list and does not append, so pass all configurations in one call.
EnsureDevControlPlaneOption WithImageConfigs(std::vector<project::v2alpha1::ImageConfig> configs) {
  return [configs = std::move(configs)](EnsureDevControlPlaneConfig& c) { c.local_config.image_configs = configs; };
}
EnsureDevControlPlaneOption WithCustomCABundle(std::string path) {
  return [path = std::move(path)](EnsureDevControlPlaneConfig& c) { c.local_config.ca_bundle_path = path; };
}

// The find options act on a config type of their own, so passing an ensure option to a find does
// not compile.
FindDevControlPlaneOption FindWithControlPlaneName(std::string name) {
  return [name = std::move(name)](FindDevControlPlaneConfig& c) { c.name = name; };
}
FindDevControlPlaneOption FindWithSpacesGroup(std::string group) {
  return [group = std::move(group)](FindDevControlPlaneConfig& c) { c.spaces_config.group = group; };
}
FindDevControlPlaneOption FindSkipDevCheck(bool skip) {
  return [skip](FindDevControlPlaneConfig& c) { c.spaces_config.allow_prod = skip; };
}
FindDevControlPlaneOption FindForceLocal(bool force) {
  return [force](FindDevControlPlaneConfig& c) { c.force_local = force; };
}

std::string KubeconfigDevControlPlane::Info() const {
  return fmt::format("Using existing kubeconfig context {}.", gofmt::Quote(context_));
}

// Stops at the first error. Nothing is written to the cluster until both kubeconfig forms have
// been read and the client built: the raw form is kept for Kubeconfig(), the other only serves to
// build the client.
Result<std::shared_ptr<KubeconfigDevControlPlane>> NewKubeconfigDevControlPlane(const ctx::Ctx& ctx,
                                                                                 const morvane::Context& qctx) {
  auto raw = qctx.GetRawKubeconfig();
  if (!raw) return Fail(Wrap(raw.error(), "cannot get current kubeconfig context name"));
  auto rest = qctx.GetKubeconfig();
  if (!rest) return Fail(Wrap(rest.error(), "cannot get kubeconfig"));
  auto client = kube::Client::New(*rest);
  if (!client) return Fail(Wrap(client.error(), "cannot construct control plane client"));
  // The secret goes first because the ImageConfig refers to it. If the second call fails, the
  // secret stays in the cluster.
  QO_TRY(EnsureMorvanePullSecret(ctx, qctx, *client));
  QO_TRY(EnsureMorvaneImageConfig(ctx, qctx, *client));
  // Copied out before raw is moved: in a single call the config could be moved from before its
  // current_context is read.
  std::string name = raw->current_context;
  return std::make_shared<KubeconfigDevControlPlane>(name, std::move(*raw), std::move(*client));
}

// Drops the scheme and path. Host registry.example.org with port 5000 gives
// "registry.example.org:5000"; without an explicit port the host stands alone.
std::string RegistryHost(const morvane::Context& qctx) {
  std::string host(qctx.RegistryEndpoint.encoded_host());
  if (qctx.RegistryEndpoint.has_port()) host += ":" + std::string(qctx.RegistryEndpoint.port());
  return host;
}

// The user name follows from the token type, while the password is always the profile's session. A
// type that matches none of the branches leaves the user empty, so "username" is omitted and
// "auth" encodes only a colon and the password.
Status EnsureMorvanePullSecret(const ctx::Ctx& ctx, const morvane::Context& qctx, const kube::Client& client) {
  if (qctx.Organization.empty()) return Ok();
  std::string user;
  const auto& type = qctx.Profile.TokenType;
  if (type == profile::kTokenTypeUser) {
    user = "_token";
  } else if (type == profile::kTokenTypeRobot) {
    user = qctx.Profile.ID;
  } else if (type == profile::kTokenTypeToken) {
    return Ok();
  }
  const std::string& password = qctx.Profile.Session;
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  if (!user.empty()) entry["username"] = user;
  if (!password.empty()) entry["password"] = password;
  // Docker's format encodes user and password as one string: user "_token" with session "abc"
  // encodes "_token:abc".
  entry["auth"] = Base64(user + ":" + password);
  // Gives {"auths": {"<host>": {...}}}, with the entry keyed by the same host that the ImageConfig
  // matches as a prefix.
  nlohmann::ordered_json config{{"auths", {{RegistryHost(qctx), entry}}}};
  std::string encoded = config.dump();

  // Values under a Secret's data must be base64, so the whole document is encoded again although
  // its "auth" field already is.
  kube::Object secret{{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", {{"name", kPullSecretName}, {"namespace", kCrossplaneSystem}}},
                      {"type", "kubernetes.io/dockerconfigjson"},
                      {"data", {{".dockerconfigjson", Base64(encoded)}}}};
  // A forced server-side apply creates the secret or updates it, taking over fields that another
  // manager owns instead of failing with a conflict. A later run therefore refreshes the
  // credentials.
  auto applied = client.Apply(ctx, {"", "v1", "secrets"}, kCrossplaneSystem, secret,
                              {.field_manager = std::string(kFieldOwner), .force = true});
  if (!applied) return Fail(Wrap(applied.error(), "failed to create xpkg pull secret"));
  return Ok();
}

// For example, {a: {x: 1, y: 2}, l: [1, 2]} merged with {a: {y: 3}, l: [9]} gives {a: {x: 1, y:
// 3}, l: [9]}. A null in `over` is stored as null and does not remove the key.
void MergeMaps(json::Value& base, const json::Value& over) {
  // Also covers a `base` that is still null: it simply becomes `over`.
  if (!base.is_object() || !over.is_object()) {
    base = over;
    return;
  }
  for (const auto& [k, v] : over.items()) {
    if (base.contains(k) && base[k].is_object() && v.is_object()) {
      MergeMaps(base[k], v);
    } else {
      base[k] = v;
    }
  }
}

// Creates straight away and reads the server's answer instead of looking first, so an object that
// someone else creates in between is no error.
Status CreateIfAbsent(const ctx::Ctx& ctx, const kube::Client& client, const kube::GroupVersionResource& gvr,
                      std::string_view ns, const kube::Object& obj) {
  auto created = client.Create(ctx, gvr, ns, obj);
  if (!created && !kube::IsAlreadyExists(created.error())) return Fail(created.error());
  return Ok();
}

// Unlike the secret, an ImageConfig that already exists under this name keeps its spec, even if
// its prefix names another host.
Status EnsureMorvaneImageConfig(const ctx::Ctx& ctx, const morvane::Context& qctx, const kube::Client& client) {
  if (qctx.Organization.empty()) return Ok();
  kube::Object ic{{"apiVersion", "pkg.crossplane.io/v1beta1"},
                  {"kind", "ImageConfig"},
                  {"metadata", {{"name", kImageConfigName}}},
                  {"spec",
                   {{"matchImages", json::Value::array({{{"type", "Prefix"}, {"prefix", RegistryHost(qctx)}}})},
                    {"registry", {{"authentication", {{"pullSecretRef", {{"name", kPullSecretName}}}}}}}}}};
  // The empty namespace is there because ImageConfig is cluster-scoped.
  if (auto ok = CreateIfAbsent(ctx, client, ImageConfigsResource(), "", ic); !ok) {
    return Fail(Wrap(ok.error(), "failed to create image config"));
  }
  return Ok();
}

}  // namespace qo::ctp
