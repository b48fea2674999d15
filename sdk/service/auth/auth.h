// Exchange of the login token for an organization-scoped token (OAuth 2.0
// token exchange, RFC 8693), against the authentication endpoint.
#pragma once

#include <cstdint>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/client.h"

namespace qo::sdk::auth {

struct TokenExchangeResponse {
  std::string access_token;
  std::string issued_token_type;
  std::string token_type;
  int64_t expires_in = 0;  // seconds
  static constexpr auto kFields = json::Fields(json::Field(&TokenExchangeResponse::access_token, "access_token"),
                                               json::Field(&TokenExchangeResponse::issued_token_type, "issued_token_type"),
                                               json::Field(&TokenExchangeResponse::token_type, "token_type"),
                                               json::Field(&TokenExchangeResponse::expires_in, "expires_in"));
};

class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  // POST /apis/tokenexchange.morvane.io/v1alpha1/orgscopedtokens with the
  // exchange's form body, the subject token as bearer.
  Result<TokenExchangeResponse> GetOrgScopedToken(const ctx::Ctx& ctx, std::string_view org_name,
                                                  std::string_view subject_token) const;

 private:
  Config cfg_;
};

inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::auth
