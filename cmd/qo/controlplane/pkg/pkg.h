// `qo controlplane configuration|provider|function|add-on install`: installs
// one package into the control plane of the current kubeconfig context. One
// command type, mounted once per package type: the mounting group sets
// `package_type` ("Configuration", "Provider", "Function" or "AddOn").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/qo/controlplane/requires/requires.h"
#include "internal/feature/maturity.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "internal/xpkg/dep/resolver.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/client.h"

namespace qo::cmd::pkg {

// The package object's resource and kind for a package type; fails with
// "provided package type is unknown".
struct PackageKind {
  kube::GroupVersionResource gvr;
  std::string kind;
};
Result<PackageKind> KindOf(std::string_view package_type);

// A package text split as dependencies are written: the text after the
// last "/" is cut at "@" (else at ":"); the part after the cut is the
// version constraint, ">=v0.0.0" when there is none.
xpkg::Dependency NewDependency(std::string_view text);

// Whether an installed package object reports Installed and Healthy true.
bool InstalledAndHealthy(const kube::Object& obj);

struct InstallCmd {
  std::string Package;
  std::string Name;
  std::vector<std::string> PackagePullSecrets;
  std::chrono::nanoseconds Wait{0};

  // Set by the mounting group before Describe.
  std::string package_type;
  // Set by AfterApply.
  PackageKind kind;
  std::shared_ptr<const xpkg::dep::Resolver> resolver;
  // How long the health wait sleeps between checks.
  std::chrono::milliseconds poll_interval{2000};

  static void Describe(qo::cli::Schema<InstallCmd>& s);
  Status AfterApply(const morvane::Context& mctx);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const morvane::Context& mctx,
             const kube::Client& client) const;
};

struct Cmd {
  controlplane::ControlPlane requirement;
  InstallCmd Install;
  std::string package_type;

  Cmd() = default;
  explicit Cmd(std::string type) : package_type(std::move(type)) {}

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const;
};

}  // namespace qo::cmd::pkg
