/*
 * Builds YAML manifests as text and loads them into a FakeKube, giving migration tests a filled
 * source cluster and a target that reacts to writes. The two installers join their CRDs into one
 * string and seed it in one call; SeedSource runs both before it adds objects of those kinds.
 * ActLikeCrossplane seeds nothing when called: it registers a hook that sets statuses after
 * successful writes and runs InstallPackageCRDs when a provider is written. A failed seed is
 * returned to the caller, except inside the hook, which drops it.
 */
#include "pkg/migration/migrationtest/fixture.h"

#include <fmt/format.h>

#include "testing/fakekube/client.h"

namespace qo::migration::migrationtest {

namespace {

using fakekube::CRD;
using fakekube::CRDOptions;

}  // namespace

Status InstallCrossplane(fakekube::FakeKube& kube, const std::string& version, const std::vector<std::string>& args) {
  std::string crds;
  // The separator after each CRD keeps the joined documents apart in the single YAML stream given
  // to Seed.
  auto add = [&](CRDOptions o) { crds += CRD(o) + "---\n"; };
  add({.group = "pkg.crossplane.io", .kind = "Provider", .status_subresource = true});
  add({.group = "pkg.crossplane.io", .kind = "ProviderRevision", .status_subresource = true});
  add({.group = "pkg.crossplane.io", .kind = "Function", .status_subresource = true});
  add({.group = "pkg.crossplane.io", .kind = "Configuration", .status_subresource = true});
  add({.group = "pkg.crossplane.io", .kind = "Lock", .status_subresource = false});
  add({.group = "pkg.crossplane.io", .kind = "DeploymentRuntimeConfig"});
  add({.group = "apiextensions.crossplane.io", .kind = "CompositeResourceDefinition", .status_subresource = true});
  add({.group = "apiextensions.crossplane.io", .kind = "Composition"});
  QO_TRY(kube.Seed(crds));
  std::string arg_list;
  // Builds the inside of a YAML flow list: {"core", "start"} becomes "core", "start" with the
  // quotes kept. The comma depends on arg_list being empty, so the first entry gets none, and no
  // args at all give args: [].
  for (const auto& a : args) arg_list += fmt::format("{}\"{}\"", arg_list.empty() ? "" : ", ", a);
  // fmt reads single braces as placeholders, so literal YAML braces are doubled. The version goes
  // in twice, as label and as image tag; the label is quoted so that a value such as 1.20 stays a
  // string and isn't read as a number.
  return kube.Seed(fmt::format(R"(apiVersion: v1
kind: Namespace
metadata: {{name: crossplane-system}}
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: crossplane
  namespace: crossplane-system
  labels: {{app.kubernetes.io/version: "{}", app.kubernetes.io/instance: crossplane}}
spec:
  selector: {{matchLabels: {{app: crossplane}}}}
  template:
    metadata: {{labels: {{app: crossplane}}}}
    spec:
      containers:
      - name: crossplane
        image: xpkg.crossplane.io/crossplane/crossplane:{}
        args: [{}]
)",
                               version, version, arg_list));
}

// The Bucket CRD is seeded just as CRD() writes it. The other two are edited as text first, to
// swap their one-line metadata for a block that has room for an owner reference.
Status InstallPackageCRDs(fakekube::FakeKube& kube) {
  std::string crds = CRD({.group = "s3.aws.morvane.io", .kind = "Bucket", .status_subresource = true,
                          .categories = {"crossplane", "managed", "aws"}}) +
                     "---\n";
  // The two-space indent must match the "  name: " line written in front of it below, or
  // ownerReferences would fall outside metadata.
  const std::string owner =
      "  ownerReferences:\n  - {apiVersion: apiextensions.crossplane.io/v1, kind: CompositeResourceDefinition, "
      "name: xbuckets.example.org, uid: xrd-uid, controller: true}\n";
  for (auto o : {CRDOptions{.group = "example.org", .kind = "XBucket", .status_subresource = true,
                            .categories = {"composite"}},
                 CRDOptions{.group = "example.org", .kind = "BucketClaim", .namespaced = true,
                            .status_subresource = true, .categories = {"claim"}}}) {
    std::string crd = CRD(o);
    // Owned by the XRD: metadata as a block with the owner reference.
    auto pos = crd.find("metadata: {name: ");
    // The first closing brace at a line end after pos is taken as the end of metadata, so this
    // relies on CRD() writing metadata on one line with the name as its only entry.
    auto end = crd.find("}\n", pos);
    // 17 is the length of "metadata: {name: ", so the substring starts at the name and stops
    // before the brace, giving for example xbuckets.example.org.
    std::string name = crd.substr(pos + 17, end - pos - 17);
    // The extra 2 takes in the closing brace and its newline; owner ends with a newline of its
    // own, so the next key still starts on a fresh line.
    crd.replace(pos, end - pos + 2, "metadata:\n  name: " + name + "\n" + owner);
    crds += crd + "---\n";
  }
  return kube.Seed(crds);
}

// The order matters: an API server must know a kind before it can hold objects of it, so all CRDs
// go in ahead of the manifest below. crossplane-system also has to come from InstallCrossplane, as
// the manifest puts secrets there but creates only team-a.
Status SeedSource(fakekube::FakeKube& kube) {
  QO_TRY(InstallCrossplane(kube));
  QO_TRY(InstallPackageCRDs(kube));
  QO_TRY(kube.Seed(CRD({.group = "cert-manager.io", .kind = "Certificate", .namespaced = true})));
  // Just two placeholders are single braces: the Provider's status takes kHealthyStatus and the
  // XRD's takes kEstablishedStatus, in that order. Both are JSON, which YAML accepts as a flow
  // value, and fmt doesn't scan inserted text, so their braces need no doubling. The composite
  // db-x7k2p and the claim team-a/db name each other through claimRef and resourceRef; rename both
  // sides together.
  return kube.Seed(fmt::format(R"(apiVersion: v1
kind: Namespace
metadata: {{name: team-a, labels: {{team: a}}}}
---
apiVersion: v1
kind: ConfigMap
metadata: {{name: cfg, namespace: team-a}}
data: {{region: eu-west-1}}
---
apiVersion: v1
kind: ConfigMap
metadata: {{name: kube-root-ca.crt, namespace: team-a}}
data: {{ca.crt: pem}}
---
apiVersion: v1
kind: ConfigMap
metadata: {{name: hidden, namespace: kube-system}}
data: {{a: b}}
---
apiVersion: v1
kind: Secret
metadata: {{name: aws-creds, namespace: crossplane-system}}
type: Opaque
data: {{credentials: c2VjcmV0}}
---
apiVersion: v1
kind: Secret
metadata: {{name: crossplane-root-ca, namespace: crossplane-system}}
type: Opaque
data: {{ca: Y2E=}}
---
apiVersion: v1
kind: Secret
metadata: {{name: sh.helm.release.v1.crossplane.v1, namespace: crossplane-system}}
type: helm.sh/release.v1
data: {{release: cmVs}}
---
apiVersion: pkg.crossplane.io/v1
kind: Provider
metadata: {{name: provider-aws}}
spec: {{package: xpkg.morvane.io/morvane/provider-aws:v1.0.0}}
status: {}
---
apiVersion: pkg.crossplane.io/v1
kind: ProviderRevision
metadata:
  name: provider-aws-abc
  ownerReferences: [{{apiVersion: pkg.crossplane.io/v1, kind: Provider, name: provider-aws, uid: p-uid}}]
spec: {{revision: 1}}
---
apiVersion: pkg.crossplane.io/v1
kind: Lock
metadata: {{name: lock}}
packages: []
---
apiVersion: apiextensions.crossplane.io/v1
kind: CompositeResourceDefinition
metadata: {{name: xbuckets.example.org}}
spec: {{group: example.org, names: {{kind: XBucket, plural: xbuckets}}, claimNames: {{kind: BucketClaim, plural: bucketclaims}}}}
status: {}
---
apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata: {{name: xbuckets}}
spec: {{compositeTypeRef: {{apiVersion: example.org/v1, kind: XBucket}}}}
---
apiVersion: example.org/v1
kind: XBucket
metadata: {{name: db-x7k2p, labels: {{crossplane.io/claim-name: db}}}}
spec: {{claimRef: {{apiVersion: example.org/v1, kind: BucketClaim, name: db, namespace: team-a}}, size: 3}}
status: {{conditions: [{{type: Ready, status: "True"}}]}}
---
apiVersion: example.org/v1
kind: BucketClaim
metadata: {{name: db, namespace: team-a}}
spec: {{size: 3, resourceRef: {{name: db-x7k2p}}}}
status: {{conditions: [{{type: Ready, status: "True"}}]}}
---
apiVersion: s3.aws.morvane.io/v1
kind: Bucket
metadata: {{name: bkt-1, annotations: {{crossplane.io/external-name: my-bucket}}}}
spec: {{forProvider: {{region: eu-west-1}}}}
status: {{atProvider: {{arn: "arn:aws:s3:::my-bucket"}}, conditions: [{{type: Synced, status: "True"}}]}}
---
apiVersion: s3.aws.morvane.io/v1
kind: Bucket
metadata: {{name: bkt-2}}
spec: {{forProvider: {{region: us-east-1}}}}
status: {{conditions: [{{type: Synced, status: "True"}}]}}
---
apiVersion: cert-manager.io/v1
kind: Certificate
metadata: {{name: web, namespace: team-a}}
spec: {{dnsNames: [example.org]}}
)",
                               kHealthyStatus, kEstablishedStatus));
}

// The hook keeps a reference to kube, so kube must stay alive and in place for as long as it
// serves requests.
void ActLikeCrossplane(fakekube::FakeKube& kube) {
  kube.AfterRequest([&kube](const fakekube::RequestInfo& info, int code) {
    // Passes on successful writes to the object itself. Failed requests, reads and deletes are
    // left out, and so are writes to a subresource such as status.
    if (code >= 300 || (info.verb != "patch" && info.verb != "create" && info.verb != "update") ||
        !info.subresource.empty())
      return;
    const auto& r = info.gvr.resource;
    // The resource is the lower-case plural, not the kind. The namespace passed to Mutate is empty
    // because packages are cluster-scoped.
    if (info.gvr.group == "pkg.crossplane.io" && (r == "providers" || r == "functions" || r == "configurations")) {
      (void)kube.Mutate(info.gvr, "", info.name, [](json::Value& o) {
        // Replaces the whole status, so conditions set earlier are lost.
        o["status"] = json::Value::parse(kHealthyStatus);
      });
      // This also brings the XBucket and BucketClaim CRDs. On such a target they arrive with a
      // provider, not with the XRD, whose branch below only sets a status.
      if (r == "providers") (void)InstallPackageCRDs(kube);
    }
    if (info.gvr.group == "apiextensions.crossplane.io" && r == "compositeresourcedefinitions") {
      (void)kube.Mutate(info.gvr, "", info.name, [](json::Value& o) {
        o["status"] = json::Value::parse(kEstablishedStatus);
      });
    }
  });
}

}  // namespace qo::migration::migrationtest
