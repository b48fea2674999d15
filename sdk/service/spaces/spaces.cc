/*
 * Sends the create, list and delete calls for Space objects and turns each reply into a decoded
 * object, a plain success or an error. A call turns its options into query pairs, joins them to a
 * checked path in Target, then passes the text through NewRequest and Do. A name that PathSegment
 * refuses ends the call before a request is built. The client made in the constructor carries
 * KubeErrorHandler, which sorts replies outside 2xx into Status errors and cloud API errors.
 */
#include "sdk/service/spaces/spaces.h"

#include <fmt/format.h>

#include "lib/http/status.h"

namespace qo::sdk::spaces {
namespace {

// Joined as one element with its slashes kept; only the caller's names go through PathSegment.
constexpr std::string_view kCollection = "apis/morvane.io/v1alpha1/namespaces";

// An empty string counts as unset, so these parameters cannot be sent with an empty value.
void Add(Params& p, const char* key, const std::string& v) {
  if (!v.empty()) p.emplace_back(key, v);
}
void AddBool(Params& p, const char* key, bool v) {
  if (v) p.emplace_back(key, "true");
}

// The request text: the collection path (and name) with the options' query.
Result<std::string> Target(std::string_view ns, std::optional<std::string_view> name, const Params& params) {
  // The strings n and s own the escaped text that elems only views, so both must live until
  // JoinPath has run. That is why s is declared outside the if.
  std::string n = QO_TRY(PathSegment("namespace", ns));
  std::vector<std::string_view> elems = {kCollection, n, "spaces"};
  std::string s;
  if (name) {
    s = QO_TRY(PathSegment("space", *name));
    elems.push_back(s);
  }
  std::string path = JoinPath(elems);
  if (!params.empty()) path += "?" + EncodeParams(params);
  return path;
}

}  // namespace

Params ToParams(const ListOptions& o) {
  Params p;
  Add(p, "labelSelector", o.label_selector);
  Add(p, "fieldSelector", o.field_selector);
  AddBool(p, "watch", o.watch);
  AddBool(p, "allowWatchBookmarks", o.allow_watch_bookmarks);
  Add(p, "resourceVersion", o.resource_version);
  Add(p, "resourceVersionMatch", o.resource_version_match);
  // Being optional, an explicit 0 is sent here, while a limit of 0 on the next line means no
  // parameter.
  if (o.timeout_seconds) p.emplace_back("timeoutSeconds", std::to_string(*o.timeout_seconds));
  if (o.limit != 0) p.emplace_back("limit", std::to_string(o.limit));
  Add(p, "continue", o.continue_);
  if (o.send_initial_events) p.emplace_back("sendInitialEvents", *o.send_initial_events ? "true" : "false");
  return p;
}

Params ToParams(const CreateOptions& o) {
  Params p;
  // One pair per entry, so several values repeat the dryRun key.
  for (const auto& d : o.dry_run) p.emplace_back("dryRun", d);
  Add(p, "fieldManager", o.field_manager);
  Add(p, "fieldValidation", o.field_validation);
  return p;
}

Params ToParams(const DeleteOptions& o) {
  Params p;
  if (o.grace_period_seconds) p.emplace_back("gracePeriodSeconds", std::to_string(*o.grace_period_seconds));
  // Three states: unset sends nothing, while false is sent as "false" and so differs from unset.
  if (o.orphan_dependents) p.emplace_back("orphanDependents", *o.orphan_dependents ? "true" : "false");
  if (o.propagation_policy) p.emplace_back("propagationPolicy", *o.propagation_policy);
  for (const auto& d : o.dry_run) p.emplace_back("dryRun", d);
  return p;
}

Status KubeErrorHandler::Handle(Reply& reply) const {
  int code = reply.status_code();
  if (code >= 200 && code <= 299) return Ok();
  // Read only after the 2xx return, so a successful body is left for decoding. If reading fails,
  // that error is returned instead of the HTTP one.
  std::string body = QO_TRY(reply.ReadAll());
  // A Kubernetes Status (apiVersion v1) other than Success is the status
  // error.
  json::Value raw;
  if (auto st = kube::DecodeStatus(body, &raw); st && st->api_version == "v1" && st->status != "Success") {
    return Fail(kube::NewStatusError(*st, std::move(raw)));
  }
  // Anything else outside 2xx (another object, a successful Status, a page
  // that is not JSON) is still a failure: the HTTP status and the body.
  errors::Error e;
  e.status = code;
  e.title = std::string(http::StatusText(code));
  // With an empty body the detail stays unset and the message is the title alone, as in "Bad
  // Gateway" for 502.
  if (!body.empty()) e.detail = std::move(body);
  return Fail(e.ToError());
}

Client::Client(const Config& cfg)
    : uc_(cfg.client->With({[](HTTPClient& c) { c.error_handler = std::make_shared<KubeErrorHandler>(); }})) {}

Result<morvane::v1alpha1::Space> Client::Create(const ctx::Ctx& ctx, std::string_view ns,
                                                const morvane::v1alpha1::Space& space,
                                                const CreateOptions* options) const {
  std::string target = QO_TRY(Target(ns, std::nullopt, options ? ToParams(*options) : Params{}));
  Request req = QO_TRY(uc_->NewRequest(ctx, "POST", "", target, space));
  morvane::v1alpha1::Space out;
  QO_TRY(uc_->Do(req, &out));
  return out;
}

Result<morvane::v1alpha1::SpaceList> Client::List(const ctx::Ctx& ctx, std::string_view ns,
                                                  const ListOptions* options) const {
  std::string target = QO_TRY(Target(ns, std::nullopt, options ? ToParams(*options) : Params{}));
  Request req = QO_TRY(uc_->NewRequest(ctx, "GET", "", target));
  morvane::v1alpha1::SpaceList out;
  QO_TRY(uc_->Do(req, &out));
  return out;
}

Status Client::Delete(const ctx::Ctx& ctx, std::string_view ns, std::string_view name,
                      const DeleteOptions* options) const {
  // The name is passed even when empty, so PathSegment refuses it; treating it as absent would aim
  // the DELETE at the whole collection.
  std::string target = QO_TRY(Target(ns, name, options ? ToParams(*options) : Params{}));
  Request req = QO_TRY(uc_->NewRequest(ctx, "DELETE", "", target));
  return uc_->Do(req);
}

}  // namespace qo::sdk::spaces
