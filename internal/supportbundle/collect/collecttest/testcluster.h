// For tests: a small cluster whose secrets must never reach a bundle.
#pragma once

#include <string>

#include "testing/fakekube/fakekube.h"

namespace qo::supportbundle::testcluster {

// Every seeded secret holds this text (or, base64-encoded, kSeededBase64).
inline constexpr std::string_view kSeeded = "SEEDED";
inline constexpr std::string_view kSeededBase64 = "U0VFREVE";

// The log of the container "server" of pod app/api as a bundle holds it.
inline constexpr std::string_view kRedactedServerLog =
    "starting\nconnecting to postgres://app:***HIDDEN***@***HIDDEN***:5432/db\ntoken=***HIDDEN***\n"
    "-----BEGIN RSA PRIVATE KEY-----\n***HIDDEN***\n-----END RSA PRIVATE KEY-----\nready\n";

// Stores internal/supportbundle/collect/testdata/cluster.yaml in `kube` (namespaces crossplane-system, app
// and other; Crossplane CRDs and objects; a Secret, a ConfigMap and pods
// holding seeded secrets) and the pods' logs.
void Seed(fakekube::FakeKube& kube);

// A file's content; empty when it cannot be read.
std::string Read(const std::string& path);

}  // namespace qo::supportbundle::testcluster
