#include "internal/supportbundle/collect/collecttest/testcluster.h"

#include <gtest/gtest.h>

#include "lib/fs/fs.h"

namespace qo::supportbundle::testcluster {

std::string Read(const std::string& path) { return fs::ReadFile(*fs::NewOsFs(), path).value_or(""); }

void Seed(fakekube::FakeKube& kube) {
  auto seeded = kube.Seed(Read(std::string(QO_TEST_SOURCE_ROOT) + "/internal/supportbundle/collect/testdata/cluster.yaml"));
  ASSERT_TRUE(seeded) << seeded.error().Message();
  kube.SetPodLog("app", "api", "server",
                 "starting\nconnecting to postgres://app:SEEDED-url-password@10.0.0.7:5432/db\n"
                 "token=SEEDED-log-token\n-----BEGIN RSA PRIVATE KEY-----\nSEEDEDPRIVATEKEYBODY\n"
                 "-----END RSA PRIVATE KEY-----\nready\n");
  kube.SetPodLog("app", "api", "proxy", "proxy up\n");
  kube.SetPodLog("crossplane-system", "crossplane-abc", "crossplane", "reconciling\n");
}

}  // namespace qo::supportbundle::testcluster
