// A user's tokens (GET /v1/users/{id}/tokens).
#pragma once

#include <cstdint>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "sdk/client.h"
#include "sdk/service/tokens/tokens.h"

namespace qo::sdk::users {

class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  // The path starts at the root of the base address.
  Result<tokens::TokensResponse> ListTokens(const ctx::Ctx& ctx, uint64_t user_id) const;

 private:
  Config cfg_;
};

inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::users
