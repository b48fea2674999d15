// Accounts by name: an organization or a user (path prefix "v1/accounts").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/client.h"
#include "sdk/service/organizations/organizations.h"
#include "sdk/service/userinfo/userinfo.h"

namespace qo::sdk::accounts {

// When encoded, an empty name or type is left out rather than written as "".
struct Account {
  std::string name;
  std::string type;  // "organization" for organization accounts
  static constexpr auto kFields = json::Fields(json::Field(&Account::name, "name", json::kOmitEmpty),
                                               json::Field(&Account::type, "type", json::kOmitEmpty));
};

using User = userinfo::User;

// `account` is written whatever it holds, while the other two are written only when set. Test
// `organization` and `user` before reading them: nothing in this type ties either one to the value
// of Account::type.
struct AccountResponse {
  Account account;
  std::optional<organizations::Organization> organization;
  std::optional<User> user;
  static constexpr auto kFields =
      json::Fields(json::Field(&AccountResponse::account, "account"),
                   json::Field(&AccountResponse::organization, "organization", json::kOmitEmpty),
                   json::Field(&AccountResponse::user, "user", json::kOmitEmpty));
};

// Keeps its own Config, whose shared pointer keeps the underlying API client alive, so it may
// outlive the Config it was made from.
class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  // The account named `name` (GET v1/accounts/{name}).
  Result<AccountResponse> Get(const ctx::Ctx& ctx, std::string_view name) const;
  // The accounts of a single reply to GET v1/accounts; no paging parameters are sent.
  Result<std::vector<AccountResponse>> List(const ctx::Ctx& ctx) const;

 private:
  Config cfg_;
};

inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::accounts
