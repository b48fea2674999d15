// The AWS Query protocol and the two services the program calls through
// it: IAM (OpenID Connect providers, roles, policy attachments) and STS
// (the caller's identity). A call is a form-encoded POST of "Action",
// "Version" and the parameters, signed with SigV4; the reply is XML.
//
//   auto cfg = QO_TRY(aws::LoadDefaultConfig());
//   aws::STSClient sts(cfg);
//   auto who = QO_TRY(sts.GetCallerIdentity(ctx));      // who.arn, who.account
//   aws::IAMClient iam(cfg);
//   auto role = QO_TRY(iam.CreateRole(ctx, "name", trust_policy));
//
// Endpoints: the configuration's override for the service ID
// (AWS_ENDPOINT_URL_IAM, AWS_ENDPOINT_URL_STS, AWS_ENDPOINT_URL, or the
// profile's endpoint_url), else https://iam.amazonaws.com (signed for
// us-east-1) and https://sts.REGION.amazonaws.com (https://sts.amazonaws.com
// and us-east-1 without a region). Failed replies are ReplyError's errors
// (errors.h) with the service ID "IAM" or "STS".
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/aws/config.h"
#include "lib/aws/errors.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/time.h"
#include "lib/http/client.h"

namespace qo::aws {

// The parameters of a call, in order ("ClientIDList.member.1", ...).
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct QueryService {
  std::string id;           // "IAM", "STS": messages and endpoint overrides
  std::string signing_name;  // "iam", "sts"
  std::string api_version;  // "2010-05-08", "2011-06-15"
};

struct QueryOptions {
  // Replaces the endpoint the configuration gives.
  std::string endpoint;
  // The clock that dates signatures.
  std::function<gofmt::Time()> now;
};

class QueryClient {
 public:
  QueryClient(Config cfg, QueryService service, QueryOptions opts = {}, http::Client http = http::Client());

  // The body of the successful reply to `action`. A failed reply is a
  // ReplyError; a transport failure is wrapped as "operation error ID:
  // ACTION".
  Result<std::string> Call(const ctx::Ctx& ctx, std::string_view action, const QueryParams& params) const;
  // The endpoint and signing region the client uses.
  std::pair<std::string, std::string> Endpoint() const;

 private:
  Config cfg_;
  QueryService service_;
  QueryOptions opts_;
  http::Client http_;
};

// The form encoding of the Query protocol: "Action=...&Version=..." then
// the parameters, each name and value escaped as SigV4 escapes them.
std::string EncodeQueryForm(std::string_view action, std::string_view version, const QueryParams& params);

struct CallerIdentity {
  std::string account;
  std::string arn;
  std::string user_id;
};

class STSClient {
 public:
  explicit STSClient(Config cfg, QueryOptions opts = {}, http::Client http = http::Client());
  Result<CallerIdentity> GetCallerIdentity(const ctx::Ctx& ctx) const;

 private:
  QueryClient query_;
};

struct OpenIDConnectProvider {
  std::string url;  // as IAM reports it: without "https://"
  std::vector<std::string> client_ids;
  std::vector<std::string> thumbprints;
};

struct Role {
  std::string name;
  std::string arn;
};

class IAMClient {
 public:
  explicit IAMClient(Config cfg, QueryOptions opts = {}, http::Client http = http::Client());

  // The ARNs of the account's OpenID Connect providers.
  Result<std::vector<std::string>> ListOpenIDConnectProviders(const ctx::Ctx& ctx) const;
  Result<OpenIDConnectProvider> GetOpenIDConnectProvider(const ctx::Ctx& ctx, std::string_view arn) const;
  // The new provider's ARN.
  Result<std::string> CreateOpenIDConnectProvider(const ctx::Ctx& ctx, std::string_view url,
                                                  const std::vector<std::string>& client_ids,
                                                  const std::vector<std::string>& thumbprints) const;
  Result<Role> CreateRole(const ctx::Ctx& ctx, std::string_view name, std::string_view assume_role_policy) const;
  Status AttachRolePolicy(const ctx::Ctx& ctx, std::string_view role, std::string_view policy_arn) const;

 private:
  QueryClient query_;
};

}  // namespace qo::aws
