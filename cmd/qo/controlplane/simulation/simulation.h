// `qo controlplane simulation create|list|delete` (alias `sim`) and
// `qo controlplane simulate`: simulations of a control plane in the current
// group of a Space. `create` starts a simulation of a source control plane,
// applies a change set to the simulated copy, waits for the simulation to
// end and reports the differences; the work itself is internal/simulation's
// and the report internal/diff's.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cmd/qo/controlplane/requires/requires.h"
#include "internal/feature/maturity.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/gofmt/time.h"
#include "lib/kube/client.h"
#include "sdk/apis/spaces/v1alpha1/types.h"

namespace qo::cmd::simulation {

// GROUP, NAME, SOURCE, SIMULATED, ACCEPTING-CHANGES, STATE, AGE.
extern const std::vector<std::string> kSimulationHeaders;
// The table row of a simulation, its age measured at `now`.
std::vector<std::string> ExtractFields(const spaces::v1alpha1::Simulation& sim, const gofmt::Time& now);

struct CreateCmd {
  controlplane::Space requirement;
  std::string SourceName;
  std::string Group;
  std::string SimulationName;
  std::vector<std::string> Changeset;
  bool Recursive = false;
  std::chrono::nanoseconds CompleteAfter{std::chrono::seconds(60)};
  std::string FailOn = "none";
  std::string Output;
  bool Wait = true;
  bool TerminateOnFinish = false;
  bool KeepOnInterrupt = false;

  // Set by AfterApply.
  int debug_level = 0;

  static void Describe(qo::cli::Schema<CreateCmd>& s);
  Status Validate() const;
  Status AfterApply(qoterm::Printer& printer, const morvane::Context& mctx);
  Status Run(const ctx::Ctx& ctx, const morvane::Context& mctx, const kube::Client& client,
             qoterm::Printer& printer) const;
};

struct DeleteCmd {
  std::string Name;
  std::string Group;

  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  Status AfterApply(const morvane::Context& mctx);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const kube::Client& client) const;
};

struct ListCmd {
  bool AllGroups = false;
  std::string Group;

  static void Describe(qo::cli::Schema<ListCmd>& s);
  Status AfterApply(const morvane::Context& mctx);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const kube::Client& client) const;
};

struct Cmd {
  controlplane::Space requirement;
  CreateCmd Create;
  DeleteCmd Delete;
  ListCmd List;

  static void Describe(qo::cli::Schema<Cmd>& s);
  std::string Help() const;
  Status BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const;
  // Binds a client of the current kubeconfig context, which must be a Space
  // or one of its groups, not a control plane.
  Status AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const;
};

}  // namespace qo::cmd::simulation
