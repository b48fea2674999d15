/*
 * Grants, removes and lists the permissions of one team on an account's repositories. A request
 * starts with a prefix built from account and team id; the repository name is then checked on its
 * own and appended as the path. A refused value ends the operation before a request is sent.
 */
#include "sdk/service/repositorypermission/repositorypermission.h"

#include <fmt/format.h>

namespace qo::sdk::repositorypermission {
namespace {

// Returns an owned string, since the prefix depends on the arguments. Both values are single
// segments, so a slash in either cannot add a path level.
Result<std::string> Prefix(std::string_view account, std::string_view team_id) {
  std::string a = QO_TRY(PathSegment("account", account));
  std::string t = QO_TRY(PathSegment("team id", team_id));
  return fmt::format("v1/repoPermissions/{}/teams/{}", a, t);
}

}  // namespace

Status Client::Create(const ctx::Ctx& ctx, std::string_view account, std::string_view team_id,
                      const CreatePermission& params) const {
  std::string prefix = QO_TRY(Prefix(account, team_id));
  std::string repo = QO_TRY(PathSegments("repository", params.repository));
  // The repository travels in the path and the permission alone in the body:
  // {"permission":"read"}. Sending params itself would add a "repository" key.
  return CallWithBody(*cfg_.client, ctx, "PUT", prefix, repo, RepositoryPermission{params.permission});
}

Status Client::Delete(const ctx::Ctx& ctx, std::string_view account, std::string_view team_id,
                      const PermissionIdentifier& params) const {
  std::string prefix = QO_TRY(Prefix(account, team_id));
  std::string repo = QO_TRY(PathSegments("repository", params.repository));
  return sdk::Call(*cfg_.client, ctx, "DELETE", prefix, repo);
}

Result<ListPermissionsResponse> Client::List(const ctx::Ctx& ctx, std::string_view account,
                                             std::string_view team_id) const {
  std::string prefix = QO_TRY(Prefix(account, team_id));
  ListPermissionsResponse out;
  // The empty path makes the team's prefix the whole target.
  QO_TRY(sdk::Call(*cfg_.client, ctx, "GET", prefix, "", DecodeInto(&out)));
  return out;
}

}  // namespace qo::sdk::repositorypermission
