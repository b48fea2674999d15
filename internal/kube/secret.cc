/*
 * Writes secrets by trying a create first and falling back to an update only when the name is
 * taken. The pull-secret applicator builds a registry credential object and hands it to that same
 * path, so writing it again replaces the old one.
 */
#include "internal/kube/secret.h"

#include "internal/kube/retry.h"
#include "lib/json/base64.h"

namespace qo::kube_helpers {

namespace {
const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
}  // namespace

Status SecretApplicator::Apply(const ctx::Ctx& ctx, std::string_view ns, const kube::Object& secret) const {
  auto created = kube_.Create(ctx, kSecrets, ns, secret);
  if (created) return Ok();
  if (!kube::IsAlreadyExists(created.error())) return Fail(created.error());
  // If the secret vanishes between the two calls, the update's error is returned; there is no
  // second create.
  auto updated = kube_.Update(ctx, kSecrets, ns, secret);
  if (!updated) return Fail(updated.error());
  return Ok();
}

Status ImagePullApplicator::Apply(const ctx::Ctx& ctx, std::string_view name, std::string_view ns,
                                  std::string_view username, std::string_view password,
                                  std::string_view registry) const {
  std::string content = PullSecretContent(registry, username, password);
  std::string encoded;
  // Kubernetes expects values under "data" in base64, so the whole JSON is encoded here, on top of
  // the "auth" value already encoded inside it.
  json::AppendBase64(encoded, reinterpret_cast<const uint8_t*>(content.data()), content.size());
  kube::Object secret = {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", {{"name", std::string(name)}, {"namespace", std::string(ns)}}},
      {"type", "kubernetes.io/dockerconfigjson"},
      {"data", {{".dockerconfigjson", encoded}}},
  };
  return secret_.Apply(ctx, ns, secret);
}

}  // namespace qo::kube_helpers
