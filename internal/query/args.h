// kubectl-style type and name arguments:
//
//   TYPE[.GROUP][,TYPE[.GROUP]...] [NAME ...]   or   TYPE[.GROUP]/NAME ...
//
// parsed into types with their API group and names, then split into
// group-kinds (types of a built-in Kubernetes API group, plurals turned into
// kinds) and categories (everything else, sent to the query server as a
// category name). Nothing here talks to a server; all functions are pure.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::query {

// One type as written (group included) with its names.
struct TypeNames {
  std::string resource;
  std::vector<std::string> names;
  bool operator==(const TypeNames&) const = default;
};

struct TypeGroupNames {
  std::string type;
  std::string group;  // empty when the argument named none
  std::vector<std::string> names;
  bool operator==(const TypeGroupNames&) const = default;
};

struct GroupKind {
  std::string group;
  std::string kind;
  auto operator<=>(const GroupKind&) const = default;
};

// An empty name list means every object of the kind or category.
using GroupKindNames = std::map<GroupKind, std::vector<std::string>>;
using CategoryNames = std::map<std::string, std::vector<std::string>>;

// The types and names of `args`; the first problem is the error and nothing
// is returned with it. `program` is the invocation name the mixed-form
// error quotes (argument zero after its last "/"; "cmd" when empty).
Result<std::vector<TypeGroupNames>> ParseTypesAndNames(const std::vector<std::string>& args,
                                                       const std::string& program);

// Splits parsed types into group-kinds and categories. Entries that meet on
// one key concatenate their names in order.
void SplitGroupKindAndCategories(const std::vector<TypeGroupNames>& types, GroupKindNames& group_kinds,
                                 CategoryNames& categories);

// The kind of a plural resource name of a built-in group ("deployments" →
// "Deployment"); empty when the table does not hold it.
std::string KindForPlural(const std::string& plural);
// Whether `group` is one of the built-in Kubernetes API groups.
bool IsBuiltinGroup(const std::string& group);
// The invocation name of a process from its argument zero.
std::string InvocationName(const std::string& argv0);

}  // namespace qo::query
