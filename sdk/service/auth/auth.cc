/*
 * Exchanges a login token for one scoped to an organization. The request is prepared without a
 * body and the encoded form is put in afterwards, because a body given to NewRequest would be sent
 * as JSON.
 */
#include "sdk/service/auth/auth.h"

#include <fmt/format.h>

namespace qo::sdk::auth {

Result<TokenExchangeResponse> Client::GetOrgScopedToken(const ctx::Ctx& ctx, std::string_view org_name,
                                                        std::string_view subject_token) const {
  // "audience" appears twice on purpose: Params is a list of pairs, so both values are sent, where
  // a map would keep one.
  Params form = {
      {"audience", "morvane:spaces:api"},
      {"audience", "morvane:spaces:controlplanes"},
      {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
      {"subject_token_type", "urn:ietf:params:oauth:token-type:id_token"},
      {"subject_token", std::string(subject_token)},
      {"scope", fmt::format("morvane:org:{}", org_name)},
  };
  // The leading slash makes the path absolute, so it replaces any path in the base address.
  Request req = QO_TRY(cfg_.client->NewRequest(
      ctx, "POST", fmt::format("/apis/{}/{}", "tokenexchange.morvane.io", "v1alpha1"), "orgscopedtokens"));
  std::string body = EncodeParams(std::move(form));
  req.http.body = std::move(body);
  req.http.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.http.header.Set("Authorization", fmt::format("Bearer {}", subject_token));
  TokenExchangeResponse out;
  QO_TRY(cfg_.client->Do(req, &out));
  // A reply without a token is no credential: printing it would leave
  // kubectl without one and the user without a reason.
  if (out.access_token.empty()) return Fail("the token exchange answered without an access token");
  return out;
}

}  // namespace qo::sdk::auth
