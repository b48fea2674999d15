// `qo group`: the groups of the Space the current kubeconfig context points
// at. A group is a namespace labelled "spaces.morvane.io/group": "true"; a
// true "spaces.morvane.io/group-deletion-protection" label protects it from
// deletion.
#pragma once

#include <string>
#include <vector>

#include "internal/feature/maturity.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/kube/client.h"

namespace qo::cmd::group {

inline constexpr std::string_view kGroupLabel = "spaces.morvane.io/group";
inline constexpr std::string_view kProtectionLabel = "spaces.morvane.io/group-deletion-protection";

// NAME and PROTECTED ("true" only when the protection label parses as true).
std::vector<std::string> ExtractGroupFields(const kube::Object& ns);

// Go's strconv.ParseBool: "1", "t", "T", "TRUE", "true", "True" and the
// false forms; anything else fails with `strconv.ParseBool: parsing %q:
// invalid syntax`.
Result<bool> ParseBool(std::string_view text);

struct CreateCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<CreateCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const kube::Client& client) const;
};

struct DeleteCmd {
  std::string Name;
  bool Force = false;
  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const kube::Client& client) const;
};

struct ListCmd {
  Status Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const kube::Client& client) const;
};

struct GetCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<GetCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const kube::Client& client) const;
};

struct Cmd {
  morvane::RequiresContext requirer;
  CreateCmd Create;
  DeleteCmd Delete;
  ListCmd List;
  GetCmd Get;

  static void Describe(qo::cli::Schema<Cmd>& s);
  std::string Help() const;
  Status BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const;
  // Binds a client of the current context, which must be a Space or one of
  // its groups.
  Status AfterApply(qo::cli::Context& ctx, const morvane::Context& mctx) const;
};

}  // namespace qo::cmd::group
