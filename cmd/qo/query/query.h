// `qo alpha query` and `qo alpha get`: list objects of control planes through
// the Space query API with kubectl-style type and name arguments and output
// formats. `query` asks across a control plane, a group or the whole Space;
// `get` asks the control plane of the current kubeconfig context. Both share
// one core (`Core`); they differ in how they choose the scope.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/query/query.h"
#include "internal/query/resource/resource.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::cmd::querycmd {

// What an empty result prints, by scope.
struct Scope {
  std::string namespace_;  // the namespace filter; empty: all namespaces
  std::string group;
  std::string control_plane;
  bool get = false;  // the `get` wording
};
// The not-found line of a scope.
std::string NotFoundLine(const Scope& scope);

// The shared core.
struct Core {
  std::string OutputFormat;
  bool NoHeaders = false;
  bool ShowLabels = false;
  std::string SortBy;
  std::vector<std::string> ColumnLabels;
  bool ShowKind = false;
  std::string Template;
  bool AllowMissingKeys = false;
  bool ShowManagedFields = false;
  std::vector<std::string> Resources;
  morvane::RequiresContextAllowMissingProfile requirer;

  static void Describe(qo::cli::Schema<Core>& s);
  Status CheckFlags() const;
  // Sends one query per type and name, page by page, and prints the results.
  Status Run(const qo::ctx::Ctx& ctx, qo::cli::Context& cli, qoterm::Printer& printer) const;

  // Bound by the commands' after-apply hooks.
  kubeconfig::RestConfig rest_;
  std::shared_ptr<query::resource::QueryObject> query_;
  Scope scope_;
  int debug_ = 0;
  // The control plane's own API (get), whose discovery tells which types are
  // cluster-scoped.
  std::optional<kubeconfig::RestConfig> control_plane_rest_;
  // The results and the document printed of them, held by the command
  // until the process ends: freeing thousands of objects takes longer than
  // printing them.
  mutable query::QueryResult found_;
  mutable json::Value printed_;
};

struct QueryCmd {
  Core core;
  std::string Namespace;
  std::string Group;
  std::string ControlPlane;
  bool AllGroups = false;

  static void Describe(qo::cli::Schema<QueryCmd>& s);
  Status AfterApply(morvane::Context& c);
  Status Run(const qo::ctx::Ctx& ctx, qo::cli::Context& cli, qoterm::Printer& printer) const {
    return core.Run(ctx, cli, printer);
  }
  std::string Help() const;
};

struct GetCmd {
  Core core;
  std::string Namespace;
  bool AllNamespaces = false;

  static void Describe(qo::cli::Schema<GetCmd>& s);
  Status AfterApply(morvane::Context& c);
  Status Run(const qo::ctx::Ctx& ctx, qo::cli::Context& cli, qoterm::Printer& printer) const {
    return core.Run(ctx, cli, printer);
  }
  std::string Help() const;
};

}  // namespace qo::cmd::querycmd
