/*
 * Resolves what a robot command is given by name: the organization to its number through the
 * accounts client, and a robot to its entry in a list the caller has already fetched.
 */
#include "cmd/qo/robot/find.h"

#include "cmd/qo/cloudcmd/cloudcmd.h"

namespace qo::cmd::robot {

Result<uint64_t> OrganizationID(const ctx::Ctx& ctx, const sdk::accounts::Client& accounts, const morvane::Context& c) {
  return cloudcmd::OrganizationID(ctx, accounts, c.Organization, kNotOrganization);
}

// With two robots of the same name, kFirst returns the first, kLast the second, and kUnique fails.
// The pointer is valid only while the caller's vector lives unchanged.
Result<const sdk::organizations::Robot*> FindRobot(const std::vector<sdk::organizations::Robot>& robots,
                                                   std::string_view name, std::string_view org, Match match) {
  const sdk::organizations::Robot* found = nullptr;
  for (const auto& r : robots) {
    if (r.name != name) continue;
    if (match == Match::kFirst) return &r;
    if (found != nullptr && match == Match::kUnique) {
      return Fail("found multiple robots with name " + std::string(name) + " in " + std::string(org));
    }
    found = &r;
  }
  if (found == nullptr) return Fail("could not find robot " + std::string(name) + " in " + std::string(org));
  return found;
}

}  // namespace qo::cmd::robot
