/*
 * Builds, sends and pages the three kinds of query object. ForScope picks the object from group
 * and control plane. ForEachPage copies such a template for each page, sets the spec, and has Send
 * post it and decode the answer back into the same copy, following the cursor until it is empty.
 */
#include "internal/query/resource/resource.h"

namespace qo::query::resource {

Status AddToScheme(runtime::Scheme& scheme) {
  const meta::GroupVersion gv = v1alpha2::SchemeGroupVersion();
  QO_TRY(scheme.AddKindWithoutList<SpaceQuery>(gv, std::string(v1alpha2::kSpaceQueryKind), "spacequeries",
                                               runtime::Scope::kCluster));
  QO_TRY(scheme.AddKindWithoutList<GroupQuery>(gv, std::string(v1alpha2::kGroupQueryKind), "groupqueries",
                                               runtime::Scope::kNamespaced));
  QO_TRY(scheme.AddKindWithoutList<Query>(gv, std::string(v1alpha2::kQueryKind), "queries",
                                          runtime::Scope::kNamespaced));
  return Ok();
}

std::unique_ptr<QueryObject> ForScope(const std::string& group, const std::string& control_plane) {
  // An empty group decides alone: a control plane given with it is ignored.
  if (group.empty()) return std::make_unique<SpaceQuery>();
  if (!control_plane.empty()) {
    auto q = std::make_unique<Query>();
    q->metadata.namespace_ = group;
    q->metadata.name = control_plane;
    return q;
  }
  auto q = std::make_unique<GroupQuery>();
  q->metadata.namespace_ = group;
  return q;
}

json::Value RequestBody(const QueryObject& obj) {
  json::OrderedValue body = obj.AsObject().ToJSON();
  json::Value out = json::Value::object();
  out["kind"] = std::string(obj.Kind());
  out["apiVersion"] = std::string(v1alpha2::kGroup) + "/" + std::string(v1alpha2::kVersion);
  for (auto& [k, v] : body.items()) {
    // Kind and version were set above from the object's type and the constants, so whatever the
    // body holds for them must not overwrite them.
    if (k == "kind" || k == "apiVersion") continue;
    out[k] = json::Value(v);
  }
  return out;
}

Status Send(const ctx::Ctx& ctx, const kube::Client& client, QueryObject& obj) {
  kube::GroupVersionResource gvr{std::string(v1alpha2::kGroup), std::string(v1alpha2::kVersion),
                                 std::string(obj.Resource())};
  auto created = client.Create(ctx, gvr, obj.GetNamespace(), RequestBody(obj));
  if (!created) return Fail(created.error());
  // obj is request and answer in one: the created object is decoded back into it. A failed Create
  // returns earlier and leaves obj as it was.
  return obj.AsObject().FromJSON(std::move(*created), v1alpha2::ResponseDecodeOptions());
}

Status ForEachPage(const ctx::Ctx& ctx, const kube::Client& client, const QueryObject& tmpl,
                   const v1alpha2::QuerySpec& spec, const PageFunc& on_page, const SendingFunc& on_send) {
  std::string cursor;
  for (int page = 0;; ++page) {
    v1alpha2::QuerySpec s = spec;
    s.page.cursor = cursor;
    // A fresh copy per page keeps the previous answer out of the next request.
    std::unique_ptr<QueryObject> req = tmpl.DeepCopyQueryObject();
    req->SetSpec(std::move(s));
    if (on_send) QO_TRY(on_send(page, *req));
    QO_TRY(Send(ctx, client, *req));
    v1alpha2::QueryResponse empty;
    v1alpha2::QueryResponse* r = req->GetResponse();
    // A missing response counts as an empty last page, for which on_page still runs.
    if (r == nullptr) r = &empty;
    // Copied before on_page runs, because on_page gets the response by mutable reference and may
    // move data out of it.
    std::string next = r->cursor ? r->cursor->next : "";
    QO_TRY(on_page(page, *r));
    if (next.empty()) return Ok();
    cursor = std::move(next);
  }
}

v1alpha2::QueryFilter ObjectFilter(const std::string& ns, const std::string& name, const std::string& group,
                                   const std::string& kind, const std::vector<std::string>& categories) {
  v1alpha2::QueryFilter f;
  f.namespace_ = ns;
  f.name = name;
  f.group_kind.api_group = group;
  f.group_kind.kind = kind;
  f.categories = categories;
  return f;
}

}  // namespace qo::query::resource
