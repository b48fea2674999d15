// A Space for tests: a FakeKube serving TLS whose namespaces labelled
// "spaces.morvane.io/group": "true" are the Space's groups, which publishes
// its public ingress in the ConfigMap "ingress-public" of "morvane-system"
// (the host 127.0.0.1:PORT and the test CA), serves the ControlPlane kind
// of spaces.morvane.io/v1beta1, and answers each control plane's own API
// below /apis/spaces.morvane.io/v1beta1/namespaces/{group}/controlplanes/
// {name}/k8s from a store of its own.
//
//   fakekube::FakeSpace space({.token = "secret"});
//   ASSERT_TRUE(space.Start());
//   ASSERT_TRUE(space.AddGroup("team"));
//   auto ctp = space.AddControlPlane("team", "ctp1");   // FakeKube* of the control plane
//   ... kubectl or our client against space.Hub().URL() ...
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "lib/errors/errors.h"
#include "testing/fakekube/fakekube.h"

namespace qo::fakekube {

class FakeSpace {
 public:
  struct Options {
    // The bearer token the Space and its control planes require; empty for
    // none.
    std::string token;
  };

  FakeSpace() : FakeSpace(Options{}) {}
  explicit FakeSpace(Options options);
  ~FakeSpace();
  FakeSpace(const FakeSpace&) = delete;
  FakeSpace& operator=(const FakeSpace&) = delete;

  // Starts the Space's server and publishes its ingress.
  Status Start();
  void Stop();

  // The Space's own API server.
  FakeKube& Hub() { return hub_; }
  const FakeKube& Hub() const { return hub_; }
  // The ingress host: "127.0.0.1:PORT".
  std::string Host() const;
  // A kubeconfig of the Space whose context, cluster and user are all
  // named `context` (namespace "default"), with the CA and token inlined.
  std::string Kubeconfig(const std::string& context) const;

  // A namespace labelled as a group.
  Status AddGroup(const std::string& name);
  // A ControlPlane object in `group` and the server behind its API; the
  // group must exist.
  Result<FakeKube*> AddControlPlane(const std::string& group, const std::string& name);
  // The server of a control plane added before, or null.
  FakeKube* ControlPlane(const std::string& group, const std::string& name);

  // The path below which a control plane's API is served.
  static std::string ControlPlanePath(const std::string& group, const std::string& name);

 private:
  Options options_;
  FakeKube hub_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<FakeKube>> control_planes_;
};

// The ControlPlane kind of spaces.morvane.io/v1beta1 as a Space serves it.
ResourceType ControlPlaneType();

}  // namespace qo::fakekube
