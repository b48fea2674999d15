// Organizations of the signed-in user, their members, invitations, robots
// and teams (path prefix "v1/organizations").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/client.h"
#include "sdk/time.h"

namespace qo::sdk::organizations {

// "member" or "owner".
using OrganizationPermissionGroup = std::string;

// Decoded by Get and List. A reply may leave fields out: a record with just an id and a name still
// decodes.
struct Organization {
  // The number that the other calls take as `id` in their paths.
  uint64_t id = 0;
  // The value GetOrgID compares, as opposed to display_name.
  std::string name;
  std::string display_name;
  uint64_t creator_id = 0;
  OrganizationPermissionGroup role;
  int64_t reserved_environments = 0;
  // The table names members of a class that is still incomplete here, so it has to stay below the
  // members it lists. The quoted keys are the JSON names and need not match the C++ ones.
  static constexpr auto kFields = json::Fields(
      json::Field(&Organization::id, "id"), json::Field(&Organization::name, "name"),
      json::Field(&Organization::display_name, "displayName"), json::Field(&Organization::creator_id, "creatorId"),
      json::Field(&Organization::role, "role"),
      json::Field(&Organization::reserved_environments, "reservedEnvironments"));
};

// Body of Create. Callers fill it by position, as in {"acme", "Acme & Co <1>"}; both members are
// strings, so swapping them would still compile and send the values under the wrong keys.
struct OrganizationCreateParameters {
  std::string name;
  std::string display_name;
  // The table's order is the order of the keys in the body, which the tests compare byte for byte.
  static constexpr auto kFields = json::Fields(json::Field(&OrganizationCreateParameters::name, "name"),
                                               json::Field(&OrganizationCreateParameters::display_name, "displayName"));
};

// Body of CreateInvite, also filled by position: the address first, then the permission.
struct OrganizationInviteCreateParameters {
  std::string email;
  OrganizationPermissionGroup permission;
  // The permission is sent as "organizationPermission", although Invite reads it back as
  // "permission"; the two keys are not interchangeable.
  static constexpr auto kFields =
      json::Fields(json::Field(&OrganizationInviteCreateParameters::email, "email"),
                   json::Field(&OrganizationInviteCreateParameters::permission, "organizationPermission"));
};

// An invitation as ListInvites returns it. Its numeric id is the invite_id for DeleteInvite. The
// creation time is plain text here, so decoding does not parse it, unlike the Time members of
// Robot and Team.
struct Invite {
  uint64_t id = 0;
  std::string email;
  OrganizationPermissionGroup permission;
  std::string created_at;  // as the server sends it
  static constexpr auto kFields =
      json::Fields(json::Field(&Invite::id, "id"), json::Field(&Invite::email, "email"),
                   json::Field(&Invite::permission, "permission"), json::Field(&Invite::created_at, "createdAt"));
};

// The user part of a Member, decoded from the nested "user" object.
struct MemberUser {
  uint64_t id = 0;
  std::string name;
  std::string email;
  std::string username;
  static constexpr auto kFields =
      json::Fields(json::Field(&MemberUser::id, "id"), json::Field(&MemberUser::name, "name"),
                   json::Field(&MemberUser::email, "email"), json::Field(&MemberUser::username, "username"));
};

// Pairs a user with the permission held in the organization; the permission sits beside the "user"
// object in the JSON, not inside it.
struct Member {
  OrganizationPermissionGroup permission;
  MemberUser user;
  static constexpr auto kFields =
      json::Fields(json::Field(&Member::permission, "permission"), json::Field(&Member::user, "user"));
};

// A flat record for listings, unlike the JSON:API document that the robots service returns. Its id
// is text, not a number as for organizations.
struct Robot {
  std::string id;  // UUID
  std::string name;
  std::string description;
  std::vector<std::string> team_ids;
  std::vector<std::string> token_ids;
  Time created_at;
  // The keys "teamIDs" and "tokenIDs" end in a capital D, unlike "creatorId" above.
  static constexpr auto kFields = json::Fields(
      json::Field(&Robot::id, "id"), json::Field(&Robot::name, "name"),
      json::Field(&Robot::description, "description"), json::Field(&Robot::team_ids, "teamIDs"),
      json::Field(&Robot::token_ids, "tokenIDs"), json::Field(&Robot::created_at, "createdAt"));
};

// A flat record from ListTeams, with a text id.
struct Team {
  std::string id;  // UUID
  std::string name;
  Time created_at;
  static constexpr auto kFields = json::Fields(json::Field(&Team::id, "id"), json::Field(&Team::name, "name"),
                                               json::Field(&Team::created_at, "createdAt"));
};

// Holds nothing but its configuration, and its operations are const, so one object can serve many
// calls.
class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}

  // Success means the request was accepted; the reply's content is not returned.
  Status Create(const ctx::Ctx& ctx, const OrganizationCreateParameters& params) const;
  Result<Organization> Get(const ctx::Ctx& ctx, uint64_t id) const;
  // The organizations the user belongs to.
  Result<std::vector<Organization>> List(const ctx::Ctx& ctx) const;
  // The id of the first organization named exactly `name`.
  Result<uint64_t> GetOrgID(const ctx::Ctx& ctx, std::string_view name) const;
  Status Delete(const ctx::Ctx& ctx, uint64_t id) const;
  Result<std::vector<Robot>> ListRobots(const ctx::Ctx& ctx, uint64_t id) const;
  Result<std::vector<Team>> ListTeams(const ctx::Ctx& ctx, uint64_t id) const;
  Result<std::vector<Invite>> ListInvites(const ctx::Ctx& ctx, uint64_t id) const;
  Status CreateInvite(const ctx::Ctx& ctx, uint64_t id, const OrganizationInviteCreateParameters& params) const;
  Status DeleteInvite(const ctx::Ctx& ctx, uint64_t id, uint64_t invite_id) const;
  Result<std::vector<Member>> ListMembers(const ctx::Ctx& ctx, uint64_t id) const;
  Status RemoveMember(const ctx::Ctx& ctx, uint64_t id, uint64_t user_id) const;

 private:
  // Operations dereference cfg_.client without a check, so the configuration must hold a client.
  Config cfg_;
};

// The configuration is copied, so the result does not refer to the caller's Config object.
inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::organizations
