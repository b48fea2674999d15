// What tests of local development control planes need beside the real
// engine: the stand-in `kind` command (testing/kind/kind: node containers on
// the test engine, each cluster's API served by a fakekube process), the
// stand-ins of the maker's images (the package registry image runs the real
// docker-registry), and fixture charts of KVD and ingress-nginx.
//
//   kind::Standin standin(daemon, dir.str());      // environment for the stand-in
//   ctp::LocalSettings().kind = kind::StandinPath();
//   ...
//   standin.Sweep();                               // ends leftover API servers
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "testing/chart/helm.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/dockerd/dockerd.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::kind {

// The stand-in kind program.
std::string StandinPath();

// Sets the stand-in's environment (state below `state_dir`, node image
// busybox, the docker command of `daemon`, the fakekube program) for the
// life of the value, and ends leftover API servers when it goes.
class Standin {
 public:
  Standin(dockerd::Daemon& daemon, const std::string& state_dir);
  ~Standin();
  // Ends every API server the stand-in started below the state folder.
  void Sweep() const;

 private:
  std::string state_dir_;
  std::vector<std::unique_ptr<peer::ScopedEnv>> env_;
};

// Builds the package registry stand-in (busybox, docker-registry, and a
// script that takes the read-only OCI-layout registry's command line and
// serves every image layout below --dir over TLS on port 5000) as
// `reference`, pushes it and removes it from the engine.
Status PushRegistryImage(const ctx::Ctx& ctx, dockerd::Daemon& daemon, const std::string& reference);

// Packages a KVD chart "crossplane" at `version` from the shared Crossplane
// chart (with a ConfigMap "kvd-values" holding the values KVD reads) into
// `dir`; gives the archive.
Result<std::string> PackageKVDChart(testing_chart::Helm& helm, const std::string& dir, const std::string& version);
// Packages an ingress-nginx-shaped chart at 4.12.1 (IngressClass "nginx",
// the controller Deployment, a ConfigMap "ingress-values" with the values).
Result<std::string> PackageIngressChart(testing_chart::Helm& helm, const std::string& dir);

// Why a test of local development control planes cannot run here: a
// missing docker-registry, kubectl or helm, or missing shared charts;
// nothing when all are there.
std::optional<std::string> MissingLocalPeer(const testing_chart::Helm& helm);

// What the built program needs to make local development control planes on
// the test engine: a registry holding the package registry stand-in image
// (under "morvane/olareg") and a KVD chart at 2.0.0-qo.1 (under "morvane"),
// and the stand-in kind with its API servers playing Crossplane's package
// manager. Starting them enters the engine's network namespace, where this
// process then stays. `dir` holds the charts and the stand-in's state.
class LocalControlPlanePeers {
 public:
  static Result<std::unique_ptr<LocalControlPlanePeers>> Start(dockerd::Daemon& daemon, testing_chart::Helm& helm,
                                                               const std::string& dir);
  ~LocalControlPlanePeers();

  // "127.0.0.1:PORT" of the registry, the mirror of the maker's images.
  const std::string& RegistryHost() const { return registry_->Host(); }
  // Sets the sandbox's environment for qo: the stand-in's settings, the
  // engine, the stand-in first on PATH and the KVD chart repository.
  Status Configure(cmdtest::Sandbox& sb) const;

 private:
  LocalControlPlanePeers() = default;
  dockerd::Daemon* daemon_ = nullptr;
  std::unique_ptr<registry::Registry> registry_;
  std::vector<std::unique_ptr<peer::ScopedEnv>> env_;
  std::unique_ptr<Standin> standin_;
};

}  // namespace qo::kind

// Declares `::qo::dockerd::Daemon* var` for the shared test engine, or
// leaves the test as QO_PEER_UNAVAILABLE does when the engine or another
// peer of local development control planes (MissingLocalPeer) is missing.
#define QO_REQUIRE_LOCAL_CONTROL_PLANE_PEERS(var, helm)                 \
  QO_REQUIRE_DOCKERD(var);                                              \
  if (auto qo_kind_missing_ = ::qo::kind::MissingLocalPeer(helm)) {     \
    QO_PEER_UNAVAILABLE(*qo_kind_missing_);                             \
  }
