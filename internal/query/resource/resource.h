// The query kinds as the query, get and trace commands use them: one
// interface over the three scopes, and the loop that sends a request page by
// page.
//
//   auto tmpl = resource::ForScope("team", "");        // a GroupQuery in "team"
//   QO_TRY(resource::ForEachPage(ctx, client, *tmpl, spec,
//       [&](int page, const v1alpha2::QueryResponse& r) -> Status { ...; return Ok(); }));
//
// A template object is built once and never sent; every request is a deep
// copy of it holding its own spec, created once and read once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/kube/client.h"
#include "sdk/apis/query/v1alpha2/v1alpha2.h"
#include "sdk/apis/runtime/scheme.h"

namespace qo::query::resource {

namespace v1alpha2 = ::qo::query::v1alpha2;

// One query object of any scope.
class QueryObject {
 public:
  virtual ~QueryObject() = default;

  // A new object of the same kind sharing nothing with this one (type
  // fields, metadata, spec and response).
  virtual std::unique_ptr<QueryObject> DeepCopyQueryObject() const = 0;
  // The answer; null until one has been read into the object.
  virtual const v1alpha2::QueryResponse* GetResponse() const = 0;
  virtual v1alpha2::QueryResponse* GetResponse() = 0;
  // The request; null when none is set.
  virtual const v1alpha2::QuerySpec* GetSpec() const = 0;
  // Store the answer (nothing clears it) and return this object.
  virtual QueryObject& SetResponse(std::optional<v1alpha2::QueryResponse> r) = 0;
  // Store the request (nothing clears it) and return this object. The
  // object keeps its own copy: later changes to the caller's spec do not
  // reach it.
  virtual QueryObject& SetSpec(std::optional<v1alpha2::QuerySpec> s) = 0;

  // The Kubernetes object: type fields, metadata accessors, JSON form.
  virtual runtime::Object& AsObject() = 0;
  virtual const runtime::Object& AsObject() const = 0;
  // The kind name ("SpaceQuery", "GroupQuery" or "Query") and the resource
  // name of its collection.
  virtual std::string_view Kind() const = 0;
  virtual std::string_view Resource() const = 0;
  virtual const meta::ObjectMeta& Metadata() const = 0;
  const std::string& GetNamespace() const { return Metadata().namespace_; }
  const std::string& GetName() const { return Metadata().name; }
};

// A command-side query kind: the API kind with the QueryObject operations.
template <typename Api>
class CommandKind final : public Api, public QueryObject {
 public:
  CommandKind() = default;
  explicit CommandKind(Api api) : Api(std::move(api)) {}

  std::unique_ptr<CommandKind> DeepCopy() const { return std::make_unique<CommandKind>(*this); }
  std::unique_ptr<runtime::Object> DeepCopyObject() const override { return std::make_unique<CommandKind>(*this); }
  std::unique_ptr<QueryObject> DeepCopyQueryObject() const override { return std::make_unique<CommandKind>(*this); }
  const v1alpha2::QueryResponse* GetResponse() const override {
    return this->response ? &*this->response : nullptr;
  }
  v1alpha2::QueryResponse* GetResponse() override { return this->response ? &*this->response : nullptr; }
  const v1alpha2::QuerySpec* GetSpec() const override { return this->spec ? &*this->spec : nullptr; }
  QueryObject& SetResponse(std::optional<v1alpha2::QueryResponse> r) override {
    this->response = std::move(r);
    return *this;
  }
  QueryObject& SetSpec(std::optional<v1alpha2::QuerySpec> s) override {
    this->spec = std::move(s);
    return *this;
  }
  runtime::Object& AsObject() override { return *this; }
  const runtime::Object& AsObject() const override { return *this; }
  std::string_view Kind() const override { return Api::kName; }
  const meta::ObjectMeta& Metadata() const override { return this->metadata; }
  std::string_view Resource() const override;
};

using SpaceQuery = CommandKind<v1alpha2::SpaceQuery>;
using GroupQuery = CommandKind<v1alpha2::GroupQuery>;
using Query = CommandKind<v1alpha2::Query>;

template <>
inline std::string_view SpaceQuery::Resource() const { return "spacequeries"; }
template <>
inline std::string_view GroupQuery::Resource() const { return "groupqueries"; }
template <>
inline std::string_view Query::Resource() const { return "queries"; }

// Registers the command-side kinds under the query group version (the same
// kind names as the API kinds).
Status AddToScheme(runtime::Scheme& scheme);

// The template of a scope: no group → SpaceQuery; group and control plane
// → Query (namespace group, name control plane); group alone → GroupQuery.
std::unique_ptr<QueryObject> ForScope(const std::string& group, const std::string& control_plane);

// The JSON a create of `obj` sends: the object with "kind" and "apiVersion"
// filled in.
json::Value RequestBody(const QueryObject& obj);

// Creates `obj` in the Space and reads the returned object (its answer in
// "response") back into it. The Kubernetes client's error is returned as it
// is.
Status Send(const ctx::Ctx& ctx, const kube::Client& client, QueryObject& obj);

// Called with each answer, pages numbered from 0; an error stops paging.
// The page's response is the callee's to take from.
using PageFunc = std::function<Status(int page, v1alpha2::QueryResponse& response)>;
// Called with each request just before it is sent.
using SendingFunc = std::function<Status(int page, const QueryObject& request)>;

// Sends `spec` through copies of `tmpl` page by page: each request is a
// fresh copy of the template with a fresh copy of `spec` whose page cursor
// is the "next" of the previous answer's cursor (empty for the first).
// Paging ends when an answer has no cursor or an empty "next". A failed
// create ends it with the client's error.
Status ForEachPage(const ctx::Ctx& ctx, const kube::Client& client, const QueryObject& tmpl,
                   const v1alpha2::QuerySpec& spec, const PageFunc& on_page, const SendingFunc& on_send = {});

// The filter of one type argument: objects in namespace `ns` (empty: every
// namespace) named `name` (empty: every name) of the group and kind, or of
// the categories.
v1alpha2::QueryFilter ObjectFilter(const std::string& ns, const std::string& name, const std::string& group,
                                   const std::string& kind, const std::vector<std::string>& categories);

}  // namespace qo::query::resource
