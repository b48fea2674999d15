// The kubectl-style type and name arguments of the trace command, read by
// the query commands' parser.
#include <errno.h>

#include "cmd/qo/trace/trace.h"
#include "internal/query/args.h"

namespace qo::cmd::tracecmd {

Result<std::pair<trace::GroupKindNames, trace::CategoryNames>> ParseTypes(const std::vector<std::string>& args) {
  auto parsed = query::ParseTypesAndNames(
      args, query::InvocationName(program_invocation_name ? program_invocation_name : ""));
  if (!parsed) return Fail(*Aggregate({parsed.error()}));
  query::GroupKindNames group_kinds;
  query::CategoryNames categories;
  query::SplitGroupKindAndCategories(*parsed, group_kinds, categories);
  std::pair<trace::GroupKindNames, trace::CategoryNames> out;
  for (auto& [gk, names] : group_kinds) out.first[{gk.group, gk.kind}] = std::move(names);
  out.second = std::move(categories);
  return out;
}

}  // namespace qo::cmd::tracecmd
