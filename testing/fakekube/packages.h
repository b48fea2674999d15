// Crossplane's package manager, as far as clients that install a
// Configuration wait for it: the package kinds are served, and each
// Configuration applied gets a healthy revision of its package, its
// current revision in its status and its entry in the Lock "lock". The
// package itself is never pulled.
//
//   fakekube::FakeKube kube;
//   ASSERT_TRUE(fakekube::PlayPackageManager(kube));
#pragma once

#include "lib/errors/errors.h"
#include "testing/fakekube/fakekube.h"

namespace qo::fakekube {

// Serves Configuration, ConfigurationRevision, Provider, Function and their
// revisions (pkg.crossplane.io v1), Lock and ImageConfig (v1beta1), and
// reconciles every Configuration created, updated or patched from now on.
// Revisions are named after their Configuration, a dash and a number.
Status PlayPackageManager(FakeKube& kube);

}  // namespace qo::fakekube
