/*
 * Lists one user's tokens with a GET; user 42 gives the path segment "42/tokens".
 */
#include "sdk/service/users/users.h"

#include <fmt/format.h>

namespace qo::sdk::users {

Result<tokens::TokensResponse> Client::ListTokens(const ctx::Ctx& ctx, uint64_t user_id) const {
  tokens::TokensResponse out;
  QO_TRY(sdk::Call(*cfg_.client, ctx, "GET", "/v1/users", fmt::format("{}/tokens", user_id), DecodeInto(&out)));
  return out;
}

}  // namespace qo::sdk::users
