/*
 * Builds a client for a fake cluster in two steps: URL and CA bytes become connection settings,
 * and the client comes from those.
 */
#include "testing/fakekube/client.h"

#include <cctype>

#include <fmt/format.h>

namespace qo::fakekube {

kubeconfig::RestConfig RestConfigFor(const FakeKube& kube) {
  kubeconfig::RestConfig rc;
  rc.host = kube.URL();
  const std::string& ca = kube.CAPEM();
  rc.ca_data.assign(ca.begin(), ca.end());
  return rc;
}

kube::Client ClientFor(const FakeKube& kube) { return kube::Client::New(RestConfigFor(kube)).value(); }

}  // namespace qo::fakekube
