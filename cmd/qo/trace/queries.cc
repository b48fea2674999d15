/*
 * Builds the queries that trace resource trees and wraps their sending in a poll function and a
 * fetch function. PollSpecs turns the traced types into specs through CreateQuerySpec, and the
 * poll function sends these one after another, gathering the objects of all pages in one list. The
 * fetch function sends a single spec that asks for one whole object. Both functions share
 * ownership of the client and of a constant template, which they leave unchanged.
 */
#include "cmd/qo/trace/queries.h"

namespace qo::cmd::tracecmd {
namespace {

// The fields of each traced object the screen reads.
common::JSON Projection() {
  // Each true asks for that field, so anything the screen is to read from a polled object must be
  // named here. A bare true, as in CreateFetchSpec, asks for the whole object.
  json::Value p = {{"kind", true},
                   {"apiVersion", true},
                   {"metadata", {{"creationTimestamp", true}, {"deletionTimestamp", true}, {"name", true},
                                 {"namespace", true}}},
                   {"status", {{"conditions", true}}}};
  return common::JSON{p};
}

v1alpha2::QueryRelation EventsRelation() {
  v1alpha2::QueryRelation r;
  // The objects part is absent until emplace creates it, and the reference then fills it in place.
  auto& o = r.objects.emplace();
  o.id = true;
  o.control_plane = true;
  o.object = common::JSON{json::Value{{"lastTimestamp", true}, {"message", true}, {"count", true}, {"type", true}}};
  return r;
}

v1alpha2::QueryRelation ResourcesRelation() {
  v1alpha2::QueryRelation r;
  r.limit = kRelatedLimit;
  auto& o = r.objects.emplace();
  o.id = true;
  o.control_plane = true;
  o.object = Projection();
  // Related resources bring their own events but do not ask for "resources+" again, so the spec
  // stops nesting here.
  o.relations["events"] = EventsRelation();
  return r;
}

}  // namespace

v1alpha2::QuerySpec CreateQuerySpec(const std::string& ns, const std::string& name, const std::string& group,
                                    const std::string& kind, const std::vector<std::string>& categories) {
  v1alpha2::QuerySpec spec;
  // This limits one page, not the whole result: 1200 matching objects arrive in three answers.
  spec.limit = kPollLimit;
  spec.cursor = true;
  auto& o = spec.objects.emplace();
  o.id = true;
  o.control_plane = true;
  o.object = Projection();
  o.relations["events"] = EventsRelation();
  o.relations["resources+"] = ResourcesRelation();
  spec.filter.objects.push_back(::qo::query::resource::ObjectFilter(ns, name, group, kind, categories));
  return spec;
}

std::vector<v1alpha2::QuerySpec> PollSpecs(const std::string& ns, const trace::GroupKindNames& group_kinds,
                                           const trace::CategoryNames& categories) {
  std::vector<v1alpha2::QuerySpec> specs;
  for (const auto& [gk, names] : group_kinds) {
    // An empty name matches any object, so a type without names needs one request. The loop below
    // then has nothing to do, which is why no else is needed.
    if (names.empty()) {
      specs.push_back(CreateQuerySpec(ns, "", gk.first, gk.second, {}));
    }
    for (const auto& n : names) specs.push_back(CreateQuerySpec(ns, n, gk.first, gk.second, {}));
  }
  for (const auto& [category, names] : categories) {
    std::vector<std::string> cats;
    // For "all" the category list stays empty, which leaves the filter open: "all" in ns1 becomes
    // a single spec limited by namespace alone.
    if (category != "all") cats.push_back(category);
    if (names.empty()) specs.push_back(CreateQuerySpec(ns, "", "", "", cats));
    for (const auto& n : names) specs.push_back(CreateQuerySpec(ns, n, "", "", cats));
  }
  return specs;
}

v1alpha2::QuerySpec CreateFetchSpec(const std::string& id) {
  v1alpha2::QuerySpec spec;
  auto& o = spec.objects.emplace();
  o.id = true;
  o.control_plane = true;
  o.object = common::JSON{json::Value(true)};
  v1alpha2::QueryFilter f;
  f.id = id;
  spec.filter.objects.push_back(std::move(f));
  return spec;
}

trace::PollFn MakePoll(std::shared_ptr<const kube::Client> client,
                       std::shared_ptr<const query::resource::QueryObject> tmpl, std::string ns) {
  // Everything is captured by value, so the function stays usable after MakePoll has returned and
  // its caller has dropped the pointers.
  return [client, tmpl, ns](const ctx::Ctx& ctx, const trace::GroupKindNames& gk,
                            const trace::CategoryNames& cats) -> Result<std::vector<v1alpha2::QueryResponseObject>> {
    std::vector<v1alpha2::QueryResponseObject> out;
    // Answers are joined in the order of the specs. Duplicates are not removed here, so an object
    // matched by two specs would be listed twice.
    for (const auto& spec : PollSpecs(ns, gk, cats)) {
      Status st = query::resource::ForEachPage(ctx, *client, *tmpl, spec,
                                               [&](int, v1alpha2::QueryResponse& r) -> Status {
                                                 // The objects are moved out of the page, so the
                                                 // response must not be read for them afterwards.
                                                 out.insert(out.end(), std::make_move_iterator(r.objects.begin()),
                                                            std::make_move_iterator(r.objects.end()));
                                                 return Ok();
                                               });
      if (!st) {
        // An error ends the whole poll, and the pages gathered so far are dropped rather than
        // returned as a partial result.
        return Fail(WrapWithMessage(st.error(), "*resource." + std::string(tmpl->Kind()) +
                                                    " request failed: " + st.error().Message()));
      }
    }
    return out;
  };
}

trace::FetchFn MakeFetch(std::shared_ptr<const kube::Client> client,
                         std::shared_ptr<const query::resource::QueryObject> tmpl) {
  return [client, tmpl](const ctx::Ctx& ctx, const std::string& id) -> Result<json::Value> {
    // The template is shared and constant, so each fetch sets its spec on a copy of its own, which
    // also receives the response.
    std::unique_ptr<query::resource::QueryObject> req = tmpl->DeepCopyQueryObject();
    req->SetSpec(CreateFetchSpec(id));
    if (Status st = query::resource::Send(ctx, *client, *req); !st) {
      return Fail(WrapWithMessage(st.error(), "failed to SpaceQuery request: " + st.error().Message()));
    }
    v1alpha2::QueryResponse* r = req->GetResponse();
    // The order matters, as each test guards the next: no response, no objects, then a first entry
    // without content. All three are reported as not found.
    if (!r || r->objects.empty() || !r->objects.front().object) return Fail("not found Object: " + id);
    return std::move(r->objects.front().object->object);
  };
}

}  // namespace qo::cmd::tracecmd
