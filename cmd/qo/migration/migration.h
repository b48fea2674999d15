// `qo controlplane migration`: moves a control plane's Crossplane state
// between clusters. `export` writes the state of the current kubeconfig
// context's cluster into an archive, `import` loads an archive into the
// current control plane, `pause-toggle` pauses or unpauses every claim,
// composite and managed resource. The work is done by pkg/migration.
#pragma once

#include <string>
#include <vector>

#include "cmd/qo/controlplane/requires/requires.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/discovery.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "lib/kube/rest_mapper.h"

namespace qo::cmd::migration {

// What the group binds for its commands: the REST configuration of the
// current kubeconfig context.
struct Context {
  kubeconfig::RestConfig Kubeconfig;
};

struct ExportCmd {
  bool Yes = false;
  std::string Output;
  std::vector<std::string> IncludeExtraResources;
  std::vector<std::string> ExcludeResources;
  std::vector<std::string> IncludeNamespaces;
  std::vector<std::string> ExcludeNamespaces;
  bool PauseBeforeExport = false;

  static void Describe(qo::cli::Schema<ExportCmd>& s);
  std::string Help() const;
  Status Run(const ctx::Ctx& ctx, Context& mctx, qoterm::Printer& printer) const;
};

struct ImportCmd {
  bool Yes = false;
  std::string Input;
  bool UnpauseAfterImport = false;
  std::string LanyardClusterID;
  std::string LanyardClaimNamespace;
  bool SkipTargetCheck = false;

  static void Describe(qo::cli::Schema<ImportCmd>& s);
  std::string Help() const;
  // The two Lanyard flags go together.
  Status Validate() const;
  Status Run(const ctx::Ctx& ctx, Context& mctx, qoterm::Printer& printer) const;
};

struct PauseToggleCmd {
  bool Pause = false;
  bool Yes = false;

  static void Describe(qo::cli::Schema<PauseToggleCmd>& s);
  std::string Help() const;
  Status Run(const ctx::Ctx& ctx, Context& mctx, qoterm::Printer& printer) const;
};

struct Cmd {
  controlplane::ControlPlane requirement;

  ExportCmd Export;
  ImportCmd Import;
  PauseToggleCmd PauseToggle;

  static void Describe(qo::cli::Schema<Cmd>& s);
  std::string Help() const;
  Status AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const;
};

// A client of the cluster, its discovery and a REST mapper over it; the
// client library's error unchanged.
struct Clients {
  kube::Client client;
  std::shared_ptr<kube::CachedDiscovery> discovery;
  std::shared_ptr<kube::RESTMapper> mapper;
};
Result<Clients> Connect(const Context& mctx);

// Makes the migration library draw its progress lines with `printer`, for
// the rest of the process.
void UsePrinterSpinners(qoterm::Printer& printer);

// Whether `host` is a control plane's address: of a Space, of the older
// managed form, or a local development control plane (https://127.0.0.1
// with a five-digit port).
bool IsAllowedImportTarget(std::string_view host);

}  // namespace qo::cmd::migration
