/*
 * Turns operations on organizations into single HTTP requests below one path prefix. Reads go
 * through Fetch, which decodes the JSON reply into the wanted type; creations send a record as the
 * body and deletions send none, and both report a bare Status. Ids are unsigned numbers formatted
 * straight into the path, so no segment check or escaping is needed. Looking up an id by name
 * fetches the whole listing again on each call, as nothing is cached.
 */
#include "sdk/service/organizations/organizations.h"

#include <fmt/format.h>

namespace qo::sdk::organizations {
namespace {

constexpr std::string_view kPrefix = "v1/organizations";

template <typename T>
Result<T> Fetch(const sdk::Client& c, const ctx::Ctx& ctx, std::string_view path) {
  // The decoder receives a pointer to this local, so it has to finish within the call below; on
  // failure the partly filled value is dropped.
  T out{};
  QO_TRY(sdk::Call(c, ctx, "GET", kPrefix, path, DecodeInto(&out)));
  return out;
}

}  // namespace

// No decoder is passed, so a successful reply yields no id; a caller who needs it can look it up
// with GetOrgID.
Status Client::Create(const ctx::Ctx& ctx, const OrganizationCreateParameters& params) const {
  return CallWithBody(*cfg_.client, ctx, "POST", kPrefix, "", params);
}

Result<Organization> Client::Get(const ctx::Ctx& ctx, uint64_t id) const {
  return Fetch<Organization>(*cfg_.client, ctx, std::to_string(id));
}

Result<std::vector<Organization>> Client::List(const ctx::Ctx& ctx) const {
  // The empty path addresses the prefix itself, GET /v1/organizations.
  return Fetch<std::vector<Organization>>(*cfg_.client, ctx, "");
}

// Matching is case-sensitive and follows the server's order: with Acme (7), acme (8) and acme (9),
// "acme" gives 8 and "ACME" fails. A failed listing is passed on unchanged, so it can be told from
// an unknown name.
Result<uint64_t> Client::GetOrgID(const ctx::Ctx& ctx, std::string_view name) const {
  auto orgs = QO_TRY(List(ctx));
  for (const auto& o : orgs) {
    if (o.name == name) return o.id;
  }
  return Fail("could not find an organization with given name");
}

Status Client::Delete(const ctx::Ctx& ctx, uint64_t id) const {
  return sdk::Call(*cfg_.client, ctx, "DELETE", kPrefix, std::to_string(id));
}

Result<std::vector<Robot>> Client::ListRobots(const ctx::Ctx& ctx, uint64_t id) const {
  return Fetch<std::vector<Robot>>(*cfg_.client, ctx, fmt::format("{}/robots", id));
}

Result<std::vector<Team>> Client::ListTeams(const ctx::Ctx& ctx, uint64_t id) const {
  return Fetch<std::vector<Team>>(*cfg_.client, ctx, fmt::format("{}/teams", id));
}

Result<std::vector<Invite>> Client::ListInvites(const ctx::Ctx& ctx, uint64_t id) const {
  return Fetch<std::vector<Invite>>(*cfg_.client, ctx, fmt::format("{}/invites", id));
}

Status Client::CreateInvite(const ctx::Ctx& ctx, uint64_t id, const OrganizationInviteCreateParameters& params) const {
  return CallWithBody(*cfg_.client, ctx, "POST", kPrefix, fmt::format("{}/invites", id), params);
}

// Organization 7 and invitation 3 give the path 7/invites/3.
Status Client::DeleteInvite(const ctx::Ctx& ctx, uint64_t id, uint64_t invite_id) const {
  return sdk::Call(*cfg_.client, ctx, "DELETE", kPrefix, fmt::format("{}/invites/{}", id, invite_id));
}

Result<std::vector<Member>> Client::ListMembers(const ctx::Ctx& ctx, uint64_t id) const {
  return Fetch<std::vector<Member>>(*cfg_.client, ctx, fmt::format("{}/members", id));
}

Status Client::RemoveMember(const ctx::Ctx& ctx, uint64_t id, uint64_t user_id) const {
  return sdk::Call(*cfg_.client, ctx, "DELETE", kPrefix, fmt::format("{}/members/{}", id, user_id));
}

}  // namespace qo::sdk::organizations
