// Our Kubernetes client pointed at a FakeKube, and the definitions tests
// register in it.
#pragma once

#include <string>
#include <vector>

#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "testing/fakekube/fakekube.h"

namespace qo::fakekube {

// Connection settings for `kube`: its address, and its CA when it serves
// TLS. Credentials are the caller's to add.
kubeconfig::RestConfig RestConfigFor(const FakeKube& kube);

// A client of `kube` with those settings.
kube::Client ClientFor(const FakeKube& kube);

// A CustomResourceDefinition for a test kind.
struct CRDOptions {
  std::string group;
  std::string kind;
  std::string plural;    // the lower-case kind and "s" when empty
  std::string singular;  // the lower-case kind when empty
  bool namespaced = false;
  std::vector<std::string> short_names;
  // The served versions; the last one is stored.
  std::vector<std::string> versions = {"v1"};
  bool status_subresource = false;
  // spec.names.categories ("managed", "claim", ...).
  std::vector<std::string> categories;
};

// Its YAML, ready for FakeKube::Seed. Objects keep unknown fields.
std::string CRD(const CRDOptions& options);

}  // namespace qo::fakekube
