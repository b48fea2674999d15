// `qo resource`: information about the resources of a cluster or control
// plane; `qo resource count` counts its Crossplane resources.
#pragma once

#include <cstdint>
#include <string>

#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/json/record.h"

namespace qo::cmd::resourcecmd {

// One printed row.
struct ResourceRow {
  std::string ResourceType;
  int64_t Count = 0;
  static constexpr auto kFields = json::Fields(json::Field(&ResourceRow::ResourceType, "resourceType"),
                                               json::Field(&ResourceRow::Count, "count"));
};

struct CountCmd {
  std::string Kubeconfig;
  std::string Context;

  static void Describe(qo::cli::Schema<CountCmd>& s);
  Status Run(const qo::ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;
};

struct Cmd {
  CountCmd count;
  static void Describe(qo::cli::Schema<Cmd>& s);
};

}  // namespace qo::cmd::resourcecmd
