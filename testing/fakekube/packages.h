// Crossplane's package manager, as far as clients that install a
// Configuration wait for it: the package kinds are served, and each
// Configuration applied gets a healthy revision of its package, its
// current revision in its status and its entry in the Lock "lock". The
// package itself is never pulled.
//
//   fakekube::FakeKube kube;
//   ASSERT_TRUE(fakekube::PlayPackageManager(kube));
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "testing/fakekube/fakekube.h"

namespace qo::fakekube {

// The definitions of the package kinds: Configuration, Provider, Function
// and their revisions (pkg.crossplane.io v1), Lock and ImageConfig
// (v1beta1).
std::string PackageCRDs();

struct PackageManagerOptions {
  // Objects put into the cluster once a Configuration's revision is
  // healthy, as the package would bring them (definitions, compositions).
  std::vector<json::Value> establish;
};

// Reconciles every Configuration created, updated or patched from now on.
// Revisions are named after their Configuration, a dash and a number.
void ReconcilePackages(FakeKube& kube, PackageManagerOptions options = {});

// PackageCRDs seeded, and ReconcilePackages.
Status PlayPackageManager(FakeKube& kube, PackageManagerOptions options = {});

}  // namespace qo::fakekube
