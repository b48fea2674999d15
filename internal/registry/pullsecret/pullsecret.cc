/*
 * Makes sure the target namespace exists and then applies the registry credentials there as an
 * image pull secret.
 */
#include "internal/registry/pullsecret/pullsecret.h"

#include "lib/kube/errors.h"

namespace qo::registry::pullsecret {

// client_ takes a copy before the applicators take the moved client. Members initialise in
// declaration order, so client_ must stay declared ahead of pull_secret_.
Manager::Manager(std::string name, std::string ns, std::string username, std::string password, std::string endpoint,
                 kube::Client client)
    : name_(std::move(name)),
      namespace_(std::move(ns)),
      username_(std::move(username)),
      password_(std::move(password)),
      endpoint_(std::move(endpoint)),
      client_(client),
      pull_secret_(kube_helpers::NewImagePullApplicator(kube_helpers::NewSecretApplicator(std::move(client)))) {}

Status Manager::CreateOrUpdate(const ctx::Ctx& ctx) const {
  kube::Object ns{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", namespace_}}}};
  // Namespaces are cluster-scoped, hence the empty namespace argument. An "already exists" error
  // is passed over so that a repeated run still reaches Apply.
  auto created = client_.Create(ctx, {"", "v1", "namespaces"}, "", ns);
  if (!created && !kube::IsAlreadyExists(created.error())) {
    return Fail(Wrapf(created.error(), "failed to create pull secret namespace \"{}\"", namespace_));
  }
  return pull_secret_.Apply(ctx, name_, namespace_, username_, password_, endpoint_);
}

// Copies the credentials as they are now, so AfterApply has to complete the flags first.
Manager NewManagerFromFlags(kube::Client client, std::string_view name, std::string_view ns,
                            const AuthorizedFlags& flags) {
  return Manager(std::string(name), std::string(ns), flags.Username, flags.Password, flags.flags.EndpointText(),
                 std::move(client));
}

}  // namespace qo::registry::pullsecret
