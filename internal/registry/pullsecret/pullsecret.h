// Writes the registry credentials of the Space commands into a cluster as
// an image pull secret.
//
//   auto m = pullsecret::NewManagerFromFlags(client, "morvane-pull-secret", "morvane-system", flags);
//   QO_TRY(m.CreateOrUpdate(ctx));
#pragma once

#include <string>
#include <string_view>

#include "internal/kube/secret.h"
#include "internal/registry/registry.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"

namespace qo::registry::pullsecret {

inline constexpr std::string_view kSecretName = "morvane-pull-secret";
inline constexpr std::string_view kNamespace = "morvane-system";

class Manager {
 public:
  Manager(std::string name, std::string ns, std::string username, std::string password, std::string endpoint,
          kube::Client client);

  // Creates the namespace (an existing one is fine; else "failed to create
  // pull secret namespace %q"), then creates the secret or replaces it.
  Status CreateOrUpdate(const ctx::Ctx& ctx) const;

 private:
  std::string name_;
  std::string namespace_;
  std::string username_;
  std::string password_;
  std::string endpoint_;
  kube::Client client_;
  kube_helpers::ImagePullApplicator pull_secret_;
};

Manager NewManagerFromFlags(kube::Client client, std::string_view name, std::string_view ns,
                            const AuthorizedFlags& flags);

}  // namespace qo::registry::pullsecret
