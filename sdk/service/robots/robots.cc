/*
 * Manages robots through JSON:API documents. Creation wraps the caller's parameters in a "data"
 * object that also carries the resource type; replies about a robot come back in the same kind of
 * envelope. Operations on an existing robot build their path with RobotPath, which checks the id
 * before anything is sent. Team memberships are changed through a relationships path, with the
 * team in the body for adding and removing alike.
 */
#include "sdk/service/robots/robots.h"

namespace qo::sdk::robots {
namespace {

constexpr std::string_view kPrefix = "v2/robots";

// Inline places "attributes" and "relationships" directly beside "type" in the data object, so
// callers do not supply the resource type in their parameters.
struct CreateData {
  std::string type = "robots";
  RobotCreateParameters params;
  static constexpr auto kFields = json::Fields(json::Field(&CreateData::type, "type"), json::Inline(&CreateData::params));
};
struct CreateDocument {
  CreateData data;
  static constexpr auto kFields = json::Fields(json::Field(&CreateDocument::data, "data"));
};

// Only the id is checked and escaped. rest is appended as it stands, so it must be fixed path text
// such as "relationships/teams", whose slash has to survive.
Result<std::string> RobotPath(std::string_view id, std::string_view rest = {}) {
  std::string seg = QO_TRY(PathSegment("robot id", id));
  if (!rest.empty()) seg += "/" + std::string(rest);
  return seg;
}

}  // namespace

Result<RobotResponse> Client::Create(const ctx::Ctx& ctx, const RobotCreateParameters& params) const {
  RobotResponse out;
  // The inner braces fill CreateData by position, type first, then params.
  QO_TRY(CallWithBody(*cfg_.client, ctx, "POST", kPrefix, "", CreateDocument{{"robots", params}}, DecodeInto(&out)));
  return out;
}

Result<RobotResponse> Client::Get(const ctx::Ctx& ctx, std::string_view id) const {
  std::string path = QO_TRY(RobotPath(id));
  RobotResponse out;
  QO_TRY(sdk::Call(*cfg_.client, ctx, "GET", kPrefix, path, DecodeInto(&out)));
  return out;
}

Result<tokens::TokensResponse> Client::ListTokens(const ctx::Ctx& ctx, std::string_view id) const {
  // Gives {id}/tokens; the reply has the token service's own type.
  std::string path = QO_TRY(RobotPath(id, "tokens"));
  tokens::TokensResponse out;
  QO_TRY(sdk::Call(*cfg_.client, ctx, "GET", kPrefix, path, DecodeInto(&out)));
  return out;
}

Status Client::Delete(const ctx::Ctx& ctx, std::string_view id) const {
  std::string path = QO_TRY(RobotPath(id));
  return sdk::Call(*cfg_.client, ctx, "DELETE", kPrefix, path);
}

Status Client::CreateTeamMembership(const ctx::Ctx& ctx, std::string_view id,
                                    const RobotTeamMembershipResourceIdentifier& team) const {
  std::string path = QO_TRY(RobotPath(id, "relationships/teams"));
  // The double braces make a list of one team, as the relationship takes an array even for a
  // single entry.
  return CallWithBody(*cfg_.client, ctx, "POST", kPrefix, path, RobotTeamMembershipRelationshipList{{team}});
}

Status Client::DeleteTeamMembership(const ctx::Ctx& ctx, std::string_view id,
                                    const RobotTeamMembershipResourceIdentifier& team) const {
  std::string path = QO_TRY(RobotPath(id, "relationships/teams"));
  // This DELETE has a body: the path names the robot's team relationship as a whole, and the body
  // says which team to remove.
  return CallWithBody(*cfg_.client, ctx, "DELETE", kPrefix, path, RobotTeamMembershipRelationshipList{{team}});
}

}  // namespace qo::sdk::robots
