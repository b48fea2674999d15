// Our Kubernetes client pointed at a FakeKube, and the definitions tests
// register in it.
#pragma once

#include <string>
#include <vector>

#include "lib/kube/client.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "testing/fakekube/crd.h"
#include "testing/fakekube/fakekube.h"

namespace qo::fakekube {

// Connection settings for `kube`: its address, and its CA when it serves
// TLS. Credentials are the caller's to add.
kubeconfig::RestConfig RestConfigFor(const FakeKube& kube);

// A client of `kube` with those settings.
kube::Client ClientFor(const FakeKube& kube);


}  // namespace qo::fakekube
