// Clusters for migration tests: a source with Crossplane state of every
// kind the export treats differently, and a target that acts as Crossplane
// does when packages and XRDs arrive.
//
//   fakekube::FakeKube source, target;
//   ASSERT_TRUE(migrationtest::SeedSource(source));
//   ASSERT_TRUE(migrationtest::InstallCrossplane(target));
//   migrationtest::ActLikeCrossplane(target);
#pragma once

#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "testing/fakekube/fakekube.h"

namespace qo::migration::migrationtest {

// The conditions of a healthy package, and of an established XRD.
inline constexpr const char* kHealthyStatus =
    R"({"conditions":[{"type":"Installed","status":"True","reason":"ActivePackageRevision"},)"
    R"({"type":"Healthy","status":"True","reason":"HealthyPackageRevision"}]})";
inline constexpr const char* kEstablishedStatus =
    R"({"conditions":[{"type":"Established","status":"True","reason":"WatchingCompositeResource"}]})";

// Crossplane's own CRDs (packages, revisions, the lock, XRDs, compositions,
// runtime configurations) and a Deployment "crossplane" in
// crossplane-system labelled with `version`, its container given `args`.
Status InstallCrossplane(fakekube::FakeKube& kube, const std::string& version = "v1.20.0",
                         const std::vector<std::string>& args = {"core", "start", "--enable-usages"});

// The CRDs a provider package and an XRD bring: buckets.s3.aws.morvane.io
// (managed), xbuckets.example.org (composite) and bucketclaims.example.org
// (claim), all with a status subresource; the last two owned by the XRD.
Status InstallPackageCRDs(fakekube::FakeKube& kube);

// A source cluster: Crossplane, the package CRDs, a cert-manager CRD, and
// objects of each: namespaces team-a and crossplane-system, config maps
// and secrets (with the ones the export drops), a healthy Provider with a
// revision it owns, a Lock, an established XRD, a Composition, a composite,
// its claim db in team-a, two managed Buckets, and a Certificate.
Status SeedSource(fakekube::FakeKube& kube);

// Makes `kube` answer as Crossplane would: a Provider, Function or
// Configuration applied becomes installed and healthy (and a Provider
// installs InstallPackageCRDs), an XRD applied becomes established.
void ActLikeCrossplane(fakekube::FakeKube& kube);

}  // namespace qo::migration::migrationtest
