// Robot accounts of an organization, their tokens and team memberships
// (JSON:API documents under "v2/robots").
#pragma once

#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/client.h"
#include "sdk/service/common/common.h"
#include "sdk/service/tokens/tokens.h"

namespace qo::sdk::robots {

// "organization".
using RobotOwnerType = std::string;
// Value for RobotOwnerData::type, spelled as the JSON expects it.
inline constexpr std::string_view kRobotOwnerOrganization = "organization";

// The descriptive part of a new robot. Both keys are written in this order, name first.
struct RobotAttributes {
  std::string name;
  std::string description;
  static constexpr auto kFields = json::Fields(json::Field(&RobotAttributes::name, "name"),
                                               json::Field(&RobotAttributes::description, "description"));
};

// Points at the owner by type and id. The id is text, so organization 7 is passed as "7", although
// the organizations service uses a number.
struct RobotOwnerData {
  RobotOwnerType type;
  std::string id;  // the organization's numeric id in decimal
  static constexpr auto kFields =
      json::Fields(json::Field(&RobotOwnerData::type, "type"), json::Field(&RobotOwnerData::id, "id"));
};

// Adds the "data" level that JSON:API puts around a resource reference.
struct RobotOwner {
  RobotOwnerData data;
  static constexpr auto kFields = json::Fields(json::Field(&RobotOwner::data, "data"));
};

// Links the new robot to its owner under the key "organization". Together with the two records
// above this gives {"organization":{"data":{"type":"organization","id":"7"}}}.
struct RobotRelationships {
  RobotOwner organization;
  static constexpr auto kFields = json::Fields(json::Field(&RobotRelationships::organization, "organization"));
};

// What a caller hands to Create. It holds no resource type, because Create adds "type":"robots"
// itself. A full value reads {{"deployer", "ships it"}, {{{"organization", "7"}}}}, one brace
// level for each nested record.
struct RobotCreateParameters {
  RobotAttributes attributes;
  RobotRelationships relationships;
  static constexpr auto kFields = json::Fields(json::Field(&RobotCreateParameters::attributes, "attributes"),
                                               json::Field(&RobotCreateParameters::relationships, "relationships"));
};

// The robot's name and description are not members here; they are entries of data.attribute_set,
// keyed by their JSON names.
struct RobotResponse {
  common::DataSet data;
  static constexpr auto kFields = json::Fields(json::Field(&RobotResponse::data, "data"));
};

// Both members must be filled by the caller; type has no default, so leaving it out would send an
// empty string.
struct RobotTeamMembershipResourceIdentifier {
  std::string type;  // "teams"
  std::string id;    // a team's UUID
  static constexpr auto kFields = json::Fields(json::Field(&RobotTeamMembershipResourceIdentifier::type, "type"),
                                               json::Field(&RobotTeamMembershipResourceIdentifier::id, "id"));
};

// The body for adding and removing members. It is an array under "data", although this client puts
// one team in it.
struct RobotTeamMembershipRelationshipList {
  std::vector<RobotTeamMembershipResourceIdentifier> data;
  static constexpr auto kFields = json::Fields(json::Field(&RobotTeamMembershipRelationshipList::data, "data"));
};

// Keeps the configuration and no robot; operations on an existing robot take its id.
class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  // The new robot's id is in the returned data.id and is what the other operations expect.
  Result<RobotResponse> Create(const ctx::Ctx& ctx, const RobotCreateParameters& params) const;
  Result<RobotResponse> Get(const ctx::Ctx& ctx, std::string_view id) const;
  // Lists the tokens of the robot, not of the signed-in user.
  Result<tokens::TokensResponse> ListTokens(const ctx::Ctx& ctx, std::string_view id) const;
  Status Delete(const ctx::Ctx& ctx, std::string_view id) const;
  // POST and DELETE of v2/robots/{id}/relationships/teams with a list
  // holding exactly `team`.
  Status CreateTeamMembership(const ctx::Ctx& ctx, std::string_view id,
                              const RobotTeamMembershipResourceIdentifier& team) const;
  // Removes the membership, leaving robot and team themselves in place.
  Status DeleteTeamMembership(const ctx::Ctx& ctx, std::string_view id,
                              const RobotTeamMembershipResourceIdentifier& team) const;

 private:
  // Its client must be set before an operation is called.
  Config cfg_;
};

// Copies cfg, so a temporary configuration may be passed.
inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::robots
