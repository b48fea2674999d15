// Writing secrets into a cluster: create, or replace when the secret exists,
// and registry pull secrets built from a user name and password.
#pragma once

#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::kube_helpers {

class SecretApplicator {
 public:
  explicit SecretApplicator(kube::Client kube) : kube_(std::move(kube)) {}

  // Creates `secret` in `ns`; when a secret of that name already exists
  // ("AlreadyExists"), replaces it as a whole with `secret` and returns the
  // update's result. Other creation failures are returned unchanged.
  Status Apply(const ctx::Ctx& ctx, std::string_view ns, const kube::Object& secret) const;

 private:
  kube::Client kube_;
};

inline SecretApplicator NewSecretApplicator(kube::Client kube) { return SecretApplicator(std::move(kube)); }

class ImagePullApplicator {
 public:
  explicit ImagePullApplicator(SecretApplicator secret) : secret_(std::move(secret)) {}

  // Writes the secret `name` of type "kubernetes.io/dockerconfigjson" into
  // `ns`, its only data key ".dockerconfigjson" holding PullSecretContent
  // for `registry`. The secret carries no labels or annotations.
  Status Apply(const ctx::Ctx& ctx, std::string_view name, std::string_view ns, std::string_view username,
               std::string_view password, std::string_view registry) const;

 private:
  SecretApplicator secret_;
};

inline ImagePullApplicator NewImagePullApplicator(SecretApplicator secret) {
  return ImagePullApplicator(std::move(secret));
}

}  // namespace qo::kube_helpers
