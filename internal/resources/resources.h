// Thin wrappers over unstructured Crossplane objects that commands poll or
// fill in: a package, a provider configuration and a Space's host cluster.
// Each holds the object itself (`object`), which callers read, send and
// replace as they would the plain value.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "sdk/apis/crossplane/crossplane.h"

namespace qo::resources {

// A Crossplane package (Provider, Configuration, Function, ...).
struct Package {
  kube::Object object = kube::Object::object();

  // Whether the condition "Installed" has the status "True"; false when the
  // object has no status, its conditions cannot be read, or the condition
  // is missing.
  bool GetInstalled() const;
  // The same for "Healthy".
  bool GetHealthy() const;
  // Sets spec.package to `ref`. Leaves the object as it is when spec is
  // there but not an object.
  void SetPackage(std::string_view ref);
};

// A provider's configuration object (ProviderConfig of any provider).
struct ProviderConfig {
  kube::Object object = kube::Object::object();

  // Sets spec.credentials.source (for example "InjectedIdentity"); fails
  // when spec or spec.credentials is there but not an object.
  Status SetCredentialsSource(std::string_view source);
};

// The object of a Space's host cluster.
struct HostCluster {
  kube::Object object = kube::Object::object();

  // The condition `type` of the status. An object without a readable status
  // gives an empty condition (type included); a status without that
  // condition gives one of that type with the status "Unknown".
  crossplane::Condition GetCondition(std::string_view type) const;
};

}  // namespace qo::resources
