// The requests of the trace screen: one poll request per traced type (and
// name) asking for the resources with their related resources and events,
// sent page by page, and the fetch of one resource by its query identifier.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/query/resource/resource.h"
#include "internal/trace/screen.h"
#include "lib/kube/client.h"

namespace qo::cmd::tracecmd {

namespace v1alpha2 = ::qo::query::v1alpha2;

// The page size of a poll request and the limit of its related resources.
inline constexpr int64_t kPollLimit = 500;
inline constexpr int64_t kRelatedLimit = 10000;

// A poll request for objects of `ns` (all when empty) named `name` (any
// when empty) of the API group and kind, or of the categories.
v1alpha2::QuerySpec CreateQuerySpec(const std::string& ns, const std::string& name, const std::string& group,
                                    const std::string& kind, const std::vector<std::string>& categories);

// The poll requests for the traced types, in order: one per group-kind
// (one per name when names are given), then one per category ("all": no
// category filter).
std::vector<v1alpha2::QuerySpec> PollSpecs(const std::string& ns, const trace::GroupKindNames& group_kinds,
                                           const trace::CategoryNames& categories);

// A fetch request for the object with query identifier `id`.
v1alpha2::QuerySpec CreateFetchSpec(const std::string& id);

// The poll and fetch functions over copies of `tmpl`, sent through
// `client`. A failed request: "*resource.KIND request failed: CAUSE"
// (poll), "failed to SpaceQuery request: CAUSE" (fetch); a fetch that finds
// nothing: "not found Object: ID".
trace::PollFn MakePoll(std::shared_ptr<const kube::Client> client,
                       std::shared_ptr<const query::resource::QueryObject> tmpl, std::string ns);
trace::FetchFn MakeFetch(std::shared_ptr<const kube::Client> client,
                         std::shared_ptr<const query::resource::QueryObject> tmpl);

}  // namespace qo::cmd::tracecmd
