// A team's permissions on repositories (path prefix
// "v1/repoPermissions/{account}/teams/{teamId}").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/client.h"
#include "sdk/time.h"

namespace qo::sdk::repositorypermission {

// "admin", "read", "write" or "view".
using PermissionType = std::string;

// Input of Create, filled by position as {"read", "configs"}. Both members are strings, so the
// order is easy to get wrong: the permission comes first.
struct CreatePermission {
  PermissionType permission;
  // May hold slashes; "a/b" becomes two path segments.
  std::string repository;
  static constexpr auto kFields = json::Fields(json::Field(&CreatePermission::permission, "permission"),
                                               json::Field(&CreatePermission::repository, "repository"));
};

// The request body of Create.
struct RepositoryPermission {
  // Kept apart from CreatePermission so that the repository name stays out of the body.
  PermissionType permission;
  static constexpr auto kFields = json::Fields(json::Field(&RepositoryPermission::permission, "permission"));
};

// Names the repository whose permission Delete removes. Its value goes into the path, and the
// request has no body.
struct PermissionIdentifier {
  std::string repository;
  static constexpr auto kFields = json::Fields(json::Field(&PermissionIdentifier::repository, "repository"));
};

// One entry of the listing. It carries both the repository's number and its name; Create and
// Delete work with the name.
struct Permission {
  std::string team_id;  // UUID
  // Signed here, while repositories::Repository holds its ids unsigned, so comparing the two needs
  // a conversion.
  int64_t repository_id = 0;
  int64_t account_id = 0;
  // Read from "privilege", although Create sends the same kind of value as "permission".
  PermissionType privilege;
  int64_t creator_id = 0;
  Time created_at;
  // Stays empty when the reply has no update time, and is then left out when written.
  std::optional<Time> updated_at;
  std::string repository_name;
  static constexpr auto kFields = json::Fields(
      json::Field(&Permission::team_id, "teamId"), json::Field(&Permission::repository_id, "repositoryId"),
      json::Field(&Permission::account_id, "accountId"), json::Field(&Permission::privilege, "privilege"),
      json::Field(&Permission::creator_id, "creatorId"), json::Field(&Permission::created_at, "createdAt"),
      json::Field(&Permission::updated_at, "updatedAt", json::kOmitEmpty),
      json::Field(&Permission::repository_name, "repositoryName"));
};

// One reply to List, which takes no options and sends one request, so a size or page cannot be
// chosen through this client.
struct ListPermissionsResponse {
  std::vector<Permission> permissions;
  int64_t size = 0;
  int64_t page = 0;
  int64_t count = 0;
  static constexpr auto kFields = json::Fields(
      json::Field(&ListPermissionsResponse::permissions, "permissions"),
      json::Field(&ListPermissionsResponse::size, "size"), json::Field(&ListPermissionsResponse::page, "page"),
      json::Field(&ListPermissionsResponse::count, "count"));
};

// Needs the account and team id on each call and remembers neither.
class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  // PUT .../{repository} with the permission.
  Status Create(const ctx::Ctx& ctx, std::string_view account, std::string_view team_id,
                const CreatePermission& params) const;
  // Fails without sending anything if the account, team id or repository name is refused.
  Status Delete(const ctx::Ctx& ctx, std::string_view account, std::string_view team_id,
                const PermissionIdentifier& params) const;
  Result<ListPermissionsResponse> List(const ctx::Ctx& ctx, std::string_view account, std::string_view team_id) const;

 private:
  // Must hold a client, as the operations dereference it unchecked.
  Config cfg_;
};

// The client gets its own copy of the configuration.
inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::repositorypermission
