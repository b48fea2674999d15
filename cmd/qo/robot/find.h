// What the robot commands share: the organization check and finding a
// robot by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/morvane/context.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "sdk/service/accounts/accounts.h"
#include "sdk/service/organizations/organizations.h"

namespace qo::cmd::robot {

inline constexpr std::string_view kNotOrganization = "robots are not currently supported for user accounts";

// The numeric identifier of the Context's organization (accounts Get);
// another account type fails with kNotOrganization.
Result<uint64_t> OrganizationID(const ctx::Ctx& ctx, const sdk::accounts::Client& accounts, const morvane::Context& c);

// Which of several robots (or tokens) of one name is meant.
enum class Match {
  kFirst,   // the first one listed
  kUnique,  // a second one is an error
  kLast,    // the last one listed
};

// The robot named `name` (byte for byte) in `robots`, a pointer into it.
// Errors: "found multiple robots with name NAME in ORG" (kUnique), "could
// not find robot NAME in ORG".
Result<const sdk::organizations::Robot*> FindRobot(const std::vector<sdk::organizations::Robot>& robots,
                                                   std::string_view name, std::string_view org, Match match);

}  // namespace qo::cmd::robot
