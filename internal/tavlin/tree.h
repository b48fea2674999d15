// The resource tree of a Crossplane object, as a table in the wide form:
// the object, then what it composes (spec.resourceRefs) or claims
// (spec.resourceRef), each with its Synced and Ready conditions and the
// message of the first one that is not True.
//
//   std::string text = QO_TRY(tavlin::ResourceTree(ctx, cluster, "bucket.s3.example.org", "b1", ""));
#pragma once

#include <string>

#include "internal/tavlin/chainsaw.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"

namespace qo::tavlin {

Result<std::string> ResourceTree(const ctx::Ctx& ctx, const chainsaw::Cluster& cluster, const std::string& kind_group,
                                 const std::string& name, const std::string& ns);

}  // namespace qo::tavlin
