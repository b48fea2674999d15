/*
 * Each operation is one GET decoded into a local record, which is returned only when no step
 * failed; Get first turns the name into a single path segment.
 */
#include "sdk/service/accounts/accounts.h"

namespace qo::sdk::accounts {

Result<AccountResponse> Client::Get(const ctx::Ctx& ctx, std::string_view name) const {
  std::string seg = QO_TRY(PathSegment("account", name));
  AccountResponse out;
  QO_TRY(sdk::Call(*cfg_.client, ctx, "GET", "v1/accounts", seg, DecodeInto(&out)));
  return out;
}

Result<std::vector<AccountResponse>> Client::List(const ctx::Ctx& ctx) const {
  std::vector<AccountResponse> out;
  QO_TRY(sdk::Call(*cfg_.client, ctx, "GET", "v1/accounts", "", DecodeInto(&out)));
  return out;
}

}  // namespace qo::sdk::accounts
