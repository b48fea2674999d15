/*
 * Sends signed form posts to IAM and STS and reads fields out of the XML replies. Each client
 * method builds its parameters and hands them to QueryClient::Call, which picks the endpoint,
 * encodes the form, signs it, sends it and returns the body of a 2xx reply. Methods that need data
 * then parse that body with ResultOf, whose node points into a document the method itself holds.
 * Errors from signing and transport are wrapped with the service and action, while error replies
 * are built by ReplyError.
 */
#include "lib/aws/query.h"

#include <pugixml.hpp>

#include <fmt/format.h>

#include "lib/aws/sigv4.h"
#include "lib/crypto/sha256.h"
#include "lib/http/url.h"

namespace qo::aws {

namespace {

const QueryService kIAM{"IAM", "iam", "2010-05-08"};
const QueryService kSTS{"STS", "sts", "2011-06-15"};

// The result element of a successful reply ("<ActionResponse><ActionResult>").
Result<pugi::xml_node> ResultOf(pugi::xml_document& doc, std::string_view service, std::string_view action,
                                std::string_view body) {
  // The returned node refers to `doc`, so the caller must keep `doc` alive while it reads fields.
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("operation error {}: {}, deserialization failed: {}", service, action, why));
  };
  if (!doc.load_buffer(body.data(), body.size())) return fail("the reply is not XML");
  pugi::xml_node response = doc.child(fmt::format("{}Response", action).c_str());
  if (!response) return fail("no response element");
  // A reply without the result element gives a null node, not an error; fields read from it come
  // out empty.
  return response.child(fmt::format("{}Result", action).c_str());
}

std::vector<std::string> Members(pugi::xml_node list) {
  std::vector<std::string> out;
  for (auto m = list.child("member"); m; m = m.next_sibling("member")) out.emplace_back(m.child_value());
  return out;
}

// Numbers from 1, so two values under "ClientIDList" become "ClientIDList.member.1" and
// "ClientIDList.member.2". An empty list adds no parameter.
void AddList(QueryParams& params, std::string_view name, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) params.emplace_back(fmt::format("{}.member.{}", name, i + 1), values[i]);
}

}  // namespace

// Escapes names as well as values, so an "&" or "=" inside a policy document cannot start a new
// parameter.
std::string EncodeQueryForm(std::string_view action, std::string_view version, const QueryParams& params) {
  std::string out = "Action=" + URIEncode(action, false) + "&Version=" + URIEncode(version, false);
  for (const auto& [k, v] : params) out += "&" + URIEncode(k, false) + "=" + URIEncode(v, false);
  return out;
}

QueryClient::QueryClient(Config cfg, QueryService service, QueryOptions opts, http::Client http)
    : cfg_(std::move(cfg)), service_(std::move(service)), opts_(std::move(opts)), http_(std::move(http)) {
  // Call invokes this clock for each request, so it must be set; a caller can supply a fixed one.
  if (!opts_.now) opts_.now = [] { return gofmt::Now(); };
}

std::pair<std::string, std::string> QueryClient::Endpoint() const {
  std::string endpoint = opts_.endpoint.empty() ? cfg_.EndpointFor(service_.id) : opts_.endpoint;
  std::string region = cfg_.Region;
  // IAM is signed for us-east-1 whatever the configured region, and so is any service when no
  // region is set.
  if (service_.signing_name == "iam" || region.empty()) region = "us-east-1";
  if (endpoint.empty()) {
    // Tests the configured region, not `region`, which already has its default: without a
    // configured one, STS gets the global host instead of one with us-east-1 in its name.
    if (service_.signing_name == "sts" && !cfg_.Region.empty()) {
      endpoint = fmt::format("https://sts.{}.amazonaws.com", cfg_.Region);
    } else {
      endpoint = fmt::format("https://{}.amazonaws.com", service_.signing_name);
    }
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // Trailing slashes are gone by now, so an override written with or without them ends in exactly
  // one.
  return {endpoint + "/", region};
}

Result<std::string> QueryClient::Call(const ctx::Ctx& ctx, std::string_view action, const QueryParams& params) const {
  auto op = [&](const Error& e) { return Wrap(e, fmt::format("operation error {}: {}", service_.id, action)); };
  auto [url, region] = Endpoint();
  // Catches a malformed override before anything is signed or sent.
  if (auto parsed = http::ParseURL(url); !parsed) return Fail(op(parsed.error()));
  http::Request req;
  req.method = "POST";
  req.url = url;
  // The hash signed below and the body sent must come from the same bytes, so the form is built
  // once and must not change in between.
  std::string form = EncodeQueryForm(action, service_.api_version, params);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  auto signed_ok = SignRequest(req, cfg_.Credentials,
                               {.region = region,
                                .service = service_.signing_name,
                                .time = opts_.now(),
                                .payload_hash = crypto::Sha256Hex(form),
                                .content_sha256_header = false,
                                .double_escape_path = true});
  if (!signed_ok) return Fail(op(signed_ok.error()));
  req.body = std::move(form);
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(op(resp.error()));
  if (resp->status_code < 200 || resp->status_code > 299) {
    // Not passed through `op`, since ReplyError already starts its text with the operation.
    return Fail(ReplyError(service_.id, action, resp->status_code, resp->body));
  }
  return std::move(resp->body);
}

STSClient::STSClient(Config cfg, QueryOptions opts, http::Client http)
    : query_(std::move(cfg), kSTS, std::move(opts), std::move(http)) {}

Result<CallerIdentity> STSClient::GetCallerIdentity(const ctx::Ctx& ctx) const {
  std::string body = QO_TRY(query_.Call(ctx, "GetCallerIdentity", {}));
  pugi::xml_document doc;
  pugi::xml_node result = QO_TRY(ResultOf(doc, "STS", "GetCallerIdentity", body));
  return CallerIdentity{result.child_value("Account"), result.child_value("Arn"), result.child_value("UserId")};
}

IAMClient::IAMClient(Config cfg, QueryOptions opts, http::Client http)
    : query_(std::move(cfg), kIAM, std::move(opts), std::move(http)) {}

Result<std::vector<std::string>> IAMClient::ListOpenIDConnectProviders(const ctx::Ctx& ctx) const {
  std::string body = QO_TRY(query_.Call(ctx, "ListOpenIDConnectProviders", {}));
  pugi::xml_document doc;
  pugi::xml_node result = QO_TRY(ResultOf(doc, "IAM", "ListOpenIDConnectProviders", body));
  std::vector<std::string> arns;
  // Each member here is an element with an Arn child, not plain text, so Members does not fit.
  for (auto m = result.child("OpenIDConnectProviderList").child("member"); m; m = m.next_sibling("member")) {
    arns.emplace_back(m.child_value("Arn"));
  }
  return arns;
}

Result<OpenIDConnectProvider> IAMClient::GetOpenIDConnectProvider(const ctx::Ctx& ctx, std::string_view arn) const {
  std::string body = QO_TRY(query_.Call(ctx, "GetOpenIDConnectProvider", {{"OpenIDConnectProviderArn", std::string(arn)}}));
  pugi::xml_document doc;
  pugi::xml_node result = QO_TRY(ResultOf(doc, "IAM", "GetOpenIDConnectProvider", body));
  return OpenIDConnectProvider{result.child_value("Url"), Members(result.child("ClientIDList")),
                               Members(result.child("ThumbprintList"))};
}

Result<std::string> IAMClient::CreateOpenIDConnectProvider(const ctx::Ctx& ctx, std::string_view url,
                                                           const std::vector<std::string>& client_ids,
                                                           const std::vector<std::string>& thumbprints) const {
  QueryParams params{{"Url", std::string(url)}};
  AddList(params, "ClientIDList", client_ids);
  AddList(params, "ThumbprintList", thumbprints);
  std::string body = QO_TRY(query_.Call(ctx, "CreateOpenIDConnectProvider", params));
  pugi::xml_document doc;
  pugi::xml_node result = QO_TRY(ResultOf(doc, "IAM", "CreateOpenIDConnectProvider", body));
  return std::string(result.child_value("OpenIDConnectProviderArn"));
}

Result<Role> IAMClient::CreateRole(const ctx::Ctx& ctx, std::string_view name,
                                   std::string_view assume_role_policy) const {
  std::string body = QO_TRY(query_.Call(
      ctx, "CreateRole", {{"RoleName", std::string(name)}, {"AssumeRolePolicyDocument", std::string(assume_role_policy)}}));
  pugi::xml_document doc;
  pugi::xml_node result = QO_TRY(ResultOf(doc, "IAM", "CreateRole", body));
  // The name and ARN sit one level deeper, inside Role.
  pugi::xml_node role = result.child("Role");
  return Role{role.child_value("RoleName"), role.child_value("Arn")};
}

// Success is the 2xx status alone; the reply body is not parsed.
Status IAMClient::AttachRolePolicy(const ctx::Ctx& ctx, std::string_view role, std::string_view policy_arn) const {
  QO_TRY(query_.Call(ctx, "AttachRolePolicy", {{"RoleName", std::string(role)}, {"PolicyArn", std::string(policy_arn)}}));
  return Ok();
}

}  // namespace qo::aws
