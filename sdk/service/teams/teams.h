// Teams of an organization (path prefix "v1/teams").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/client.h"
#include "sdk/time.h"

namespace qo::sdk::teams {

// Body of the create request. The wire names come from kFields, so organization_id goes out as
// "organizationId". Neither field has kOmitEmpty.
struct TeamCreateParameters {
  std::string name;
  uint64_t organization_id = 0;
  static constexpr auto kFields = json::Fields(json::Field(&TeamCreateParameters::name, "name"),
                                               json::Field(&TeamCreateParameters::organization_id, "organizationId"));
};

struct TeamResponse {
  std::string id;  // UUID
  uint64_t organization_id = 0;
  uint64_t account_id = 0;
  std::string name;
  uint64_t creator_id = 0;
  // Stays unset unless the reply gives a "createdAt", which keeps a missing time apart from Go's
  // zero time.
  std::optional<Time> created_at;
  static constexpr auto kFields = json::Fields(
      json::Field(&TeamResponse::id, "id"), json::Field(&TeamResponse::organization_id, "organizationId"),
      json::Field(&TeamResponse::account_id, "accountId"), json::Field(&TeamResponse::name, "name"),
      json::Field(&TeamResponse::creator_id, "creatorId"),
      json::Field(&TeamResponse::created_at, "createdAt", json::kOmitEmpty));
};

// Holds nothing but its Config, and the calls are const, so one call leaves no state behind for
// the next.
class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  // A failed exchange is wrapped as "cannot build request: ...".
  Result<TeamResponse> Create(const ctx::Ctx& ctx, const TeamCreateParameters& params) const;
  Result<TeamResponse> Get(const ctx::Ctx& ctx, std::string_view id) const;
  Status Delete(const ctx::Ctx& ctx, std::string_view id) const;

 private:
  Config cfg_;
};

// Copies the caller's Config, which stays usable afterwards; the constructor then moves from that
// copy.
inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::teams
