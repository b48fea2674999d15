/*
 * Creates, reads and deletes teams over HTTP through the client held in cfg_. Create sends its
 * parameters as the body; the other two put the id in the path.
 */
#include "sdk/service/teams/teams.h"

namespace qo::sdk::teams {
namespace {
constexpr std::string_view kPrefix = "v1/teams";
}  // namespace

Result<TeamResponse> Client::Create(const ctx::Ctx& ctx, const TeamCreateParameters& params) const {
  Request req = QO_TRY(cfg_.client->NewRequest(ctx, "POST", kPrefix, "", params));
  TeamResponse out;
  QO_TRY_WRAP(cfg_.client->Do(req, &out), "cannot build request");
  return out;
}

Result<TeamResponse> Client::Get(const ctx::Ctx& ctx, std::string_view id) const {
  std::string seg = QO_TRY(PathSegment("team id", id));
  TeamResponse out;
  QO_TRY(sdk::Call(*cfg_.client, ctx, "GET", kPrefix, seg, DecodeInto(&out)));
  return out;
}

Status Client::Delete(const ctx::Ctx& ctx, std::string_view id) const {
  // An id that PathSegment refuses ends the call here, before a request is sent.
  std::string seg = QO_TRY(PathSegment("team id", id));
  return sdk::Call(*cfg_.client, ctx, "DELETE", kPrefix, seg);
}

}  // namespace qo::sdk::teams
