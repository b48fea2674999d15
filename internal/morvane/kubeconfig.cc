// Kubeconfig access of the Context and the Space extension of a context.
#include "internal/morvane/context.h"
#include "internal/morvane/space_extension.h"
#include "internal/version/build.h"

namespace qo::morvane {

namespace {

constexpr std::string_view kHTTPS = "https://";

std::string_view TrimHTTPS(std::string_view s) {
  if (s.starts_with(kHTTPS)) s.remove_prefix(kHTTPS.size());
  return s;
}

Result<kubeconfig::Config> LoaderRaw(const std::shared_ptr<KubeconfigLoader>& loader) {
  if (!loader) return Fail("no kubeconfig loader");
  return loader->RawConfig();
}

}  // namespace

Result<kubeconfig::Config> Context::GetRawKubeconfig() const { return LoaderRaw(Kubecfg); }

// Resolves the connection with the loader's context override, passed separately from the raw
// config. GetRawKubeconfig fails on a null loader, so Kubecfg may be dereferenced below only after
// that call has succeeded.
Result<kubeconfig::RestConfig> Context::GetKubeconfig() const {
  kubeconfig::Config raw = QO_TRY(GetRawKubeconfig());
  fs::FsPtr fs = fs_ ? fs_ : fs::NewOsFs();
  kubeconfig::Overrides overrides{.current_context = Kubecfg->ContextOverride()};
  kubeconfig::RestConfig rc = QO_TRY(kubeconfig::BuildClientConfig(*fs, raw, overrides));
  rc.user_agent = version::UserAgent();
  return rc;
}

// Checks the current context named in the raw config, not the override that GetKubeconfig applies.
// A failed load counts as invalid.
bool Context::HasValidContext() const {
  auto raw = GetRawKubeconfig();
  if (!raw) return false;
  return kubeconfig::ConfirmUsable(*raw, raw->current_context).has_value();
}

Result<kube::Client> Context::BuildCurrentContextClient() const {
  auto rc = GetKubeconfig();
  if (!rc) return Fail(Wrap(rc.error(), "unable to get kube config"));
  auto client = kube::Client::New(*rc);
  if (!client) return Fail(Wrap(client.error(), "error creating kube client"));
  return std::move(*client);
}

Result<std::string> Context::GetCurrentContextName() const {
  kubeconfig::Config raw = QO_TRY(GetRawKubeconfig());
  return raw.current_context;
}

// Load errors and unknown contexts give an empty result instead of an error. Once the context is
// known, found depends on the user entry if one is named, otherwise on the cluster. A present user
// with a missing cluster therefore yields found with cluster unset, so callers test cluster
// separately.
Context::CurrentKubeContext Context::GetCurrentContext() const {
  CurrentKubeContext out;
  auto raw = GetRawKubeconfig();
  if (!raw || raw->current_context.empty()) return out;
  const kubeconfig::Context* kctx = raw->FindContext(raw->current_context);
  if (kctx == nullptr) return out;
  out.name = raw->current_context;
  out.context = *kctx;
  const kubeconfig::Cluster* cluster = raw->FindCluster(kctx->cluster);
  if (cluster != nullptr) out.cluster = *cluster;
  if (kctx->auth_info.empty()) {
    out.found = cluster != nullptr;
    return out;
  }
  const kubeconfig::AuthInfo* user = raw->FindAuthInfo(kctx->auth_info);
  if (user != nullptr) out.user = *user;
  out.found = user != nullptr;
  return out;
}

Result<std::string> Context::GetCurrentContextNamespace() const {
  kubeconfig::Config raw = QO_TRY(GetRawKubeconfig());
  fs::FsPtr fs = fs_ ? fs_ : fs::NewOsFs();
  return kubeconfig::ContextNamespace(*fs, raw, {.current_context = Kubecfg->ContextOverride()});
}

Context::SpaceContextScope SpaceContextScopeOf(const kubeconfig::Config& config) {
  Context::SpaceContextScope out;
  const kubeconfig::Context* context = config.FindContext(config.current_context);
  if (config.current_context.empty() || context == nullptr) return out;
  const kubeconfig::Cluster* cluster = config.FindCluster(context->cluster);
  if (cluster == nullptr || cluster->server.empty()) return out;
  std::string_view server = cluster->server;
  std::string_view trimmed = server;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  profile::SpacesK8sURL parsed = profile::ParseSpacesK8sURL(trimmed);
  if (parsed.matched) {
    out.host = TrimHTTPS(parsed.base);
    out.group = parsed.group;
    out.control_plane = parsed.name;
  } else {
    out.host = TrimHTTPS(server);
    out.group = context->namespace_;
  }
  out.found = true;
  return out;
}

// Goes through GetCurrentContext, so a named but missing user already gives an empty scope. The
// one-entry config holds just what SpaceContextScopeOf looks up: the context under its name and
// the cluster under the reference in that context.
Context::SpaceContextScope Context::GetCurrentSpaceContextScope() const {
  SpaceContextScope out;
  CurrentKubeContext cur = GetCurrentContext();
  if (!cur.found || !cur.cluster || cur.cluster->server.empty()) return out;
  kubeconfig::Config one;
  one.current_context = cur.name;
  one.contexts[cur.name] = *cur.context;
  one.clusters[cur.context->cluster] = *cur.cluster;
  return SpaceContextScopeOf(one);
}

// An absent or null extension, like a null context, is a success with an empty optional. Only an
// entry that does not decode is an error.
Result<std::optional<SpaceExtension>> GetSpaceExtension(const kubeconfig::Context* context) {
  if (context == nullptr) return std::optional<SpaceExtension>();
  auto it = context->extensions.find(std::string(kSpaceExtensionKey));
  if (it == context->extensions.end() || it->second.is_null()) return std::optional<SpaceExtension>();
  auto ext = json::FromJSON<SpaceExtension>(it->second);
  if (!ext) return Fail(Wrap(ext.error(), "unable to parse space extension to go struct"));
  return std::optional<SpaceExtension>(std::move(*ext));
}

}  // namespace qo::morvane
