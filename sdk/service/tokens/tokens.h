// Personal and robot access tokens (JSON:API documents under "v1/tokens").
#pragma once

#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/client.h"
#include "sdk/service/common/common.h"

namespace qo::sdk::tokens {

// "users" (with a user's numeric id) or "robots" (with a robot's UUID).
using TokenOwnerType = std::string;
inline constexpr std::string_view kTokenOwnerUser = "users";
inline constexpr std::string_view kTokenOwnerRobot = "robots";

struct TokenAttributes {
  std::string name;
  static constexpr auto kFields = json::Fields(json::Field(&TokenAttributes::name, "name"));
};

struct TokenOwnerData {
  TokenOwnerType type;
  std::string id;
  static constexpr auto kFields =
      json::Fields(json::Field(&TokenOwnerData::type, "type"), json::Field(&TokenOwnerData::id, "id"));
};

struct TokenOwner {
  TokenOwnerData data;
  static constexpr auto kFields = json::Fields(json::Field(&TokenOwner::data, "data"));
};

struct TokenRelationships {
  TokenOwner owner;
  // The key is written with a capital O.
  static constexpr auto kFields = json::Fields(json::Field(&TokenRelationships::owner, "Owner"));
};

struct TokenCreateParameters {
  TokenAttributes attributes;
  TokenRelationships relationships;
  static constexpr auto kFields = json::Fields(json::Field(&TokenCreateParameters::attributes, "attributes"),
                                               json::Field(&TokenCreateParameters::relationships, "relationships"));
};

struct TokenUpdateParameters {
  std::string id;  // UUID
  TokenAttributes attributes;
  static constexpr auto kFields = json::Fields(json::Field(&TokenUpdateParameters::id, "id"),
                                               json::Field(&TokenUpdateParameters::attributes, "attributes"));
};

struct TokenResponse {
  common::DataSet data;
  static constexpr auto kFields = json::Fields(json::Field(&TokenResponse::data, "data"));
};

struct TokensResponse {
  std::vector<common::DataSet> data;
  static constexpr auto kFields = json::Fields(json::Field(&TokensResponse::data, "data"));
};

class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  // The new token's text is the member "jwt" of the reply's data meta.
  Result<TokenResponse> Create(const ctx::Ctx& ctx, const TokenCreateParameters& params) const;
  Result<TokenResponse> Get(const ctx::Ctx& ctx, std::string_view id) const;
  // Fails with "parameters must be supplied" for null parameters.
  Result<TokenResponse> Update(const ctx::Ctx& ctx, const TokenUpdateParameters* params) const;
  Status Delete(const ctx::Ctx& ctx, std::string_view id) const;

 private:
  Config cfg_;
};

inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::tokens
