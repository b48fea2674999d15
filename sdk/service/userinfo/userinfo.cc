/*
 * Fetches the signed-in user's record with one GET and decodes the reply.
 */
#include "sdk/service/userinfo/userinfo.h"

namespace qo::sdk::userinfo {

Result<GetResponse> Client::Get(const ctx::Ctx& ctx) const {
  GetResponse out;
  QO_TRY(sdk::Call(*cfg_.client, ctx, "GET", "v1/self", "", DecodeInto(&out)));
  return out;
}

}  // namespace qo::sdk::userinfo
