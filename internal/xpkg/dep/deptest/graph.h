// Package graphs pushed to a test registry, for the tests and benchmarks of
// dependency resolution.
//
//   auto pushed = QO_TRY(deptest::Push(ctx, reg->Host(), deptest::Diamond()));
//   pushed.Package("app");          // "127.0.0.1:PORT/acme/app"
//   pushed.digests.at("app:v1.1.0");
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::xpkg::dep::deptest {

// One dependency of a fixture package on another package of the graph.
struct Edge {
  std::string name;        // the other package's name
  std::string constraint;  // its version constraint
};

struct Package {
  std::string name;  // the repository below the organization
  std::string kind;  // "Configuration", "Provider" or "Function"
  std::vector<std::string> versions;
  std::vector<Edge> deps;  // every version depends on these
  // A Function carries a CRD (kind Input, one property) as a function's
  // input definition; Providers always carry one (kind Thing).
  bool crd = false;
};

// The diamond: configuration app depends on configurations net and db
// (app v1.0.0 only on net), which both depend on provider-acme.
//   app           v1.0.0 v1.1.0 v1.2.0-rc.1
//   net           v1.0.0 v1.1.0
//   db            v1.0.0
//   provider-acme v0.9.0 v1.0.0 v1.1.0 v2.0.0-rc.1
// Resolved with ">=v0.0.0" everything: app v1.1.0, net v1.1.0, db v1.0.0,
// provider-acme v1.1.0.
std::vector<Package> Diamond();

struct Pushed {
  std::string host;
  std::string org;
  // "name:version" -> "sha256:<hex>" of the pushed manifest.
  std::map<std::string, std::string> digests;
  std::string Package(const std::string& name) const { return host + "/" + org + "/" + name; }
};

// Builds every version of every package (metadata with its dependencies as
// host/org/name, and a small XRD, composition or CRD) and pushes it to the
// registry at `host` below `org`. Dependencies on configurations are written
// with apiVersion, kind and package, on providers and functions in the
// older provider:/function: form.
Result<Pushed> Push(const ctx::Ctx& ctx, const std::string& host, const std::vector<Package>& graph,
                    const std::string& org = "acme");

}  // namespace qo::xpkg::dep::deptest
