/*
 * Sends repository operations to paths made of an account and a repository name. Names are checked
 * and escaped first, so a refused name returns an error before a request is built. Creation and
 * update share one PUT whose body starts with both flags false and is then changed by options.
 * Listing prepares its request by hand, because its options have to change that request between
 * NewRequest and Do.
 */
#include "sdk/service/repositories/repositories.h"

namespace qo::sdk::repositories {
namespace {

constexpr std::string_view kPrefix = "v1/repositories";

// The account is one segment, while the name may hold several: "acme" and "team/configs" give
// acme/team/configs. A segment "." or ".." is refused, as it could make the path point at another
// resource.
Result<std::string> RepoPath(std::string_view account, std::string_view name) {
  std::string a = QO_TRY(PathSegment("account", account));
  std::string n = QO_TRY(PathSegments("repository", name));
  return a + "/" + n;
}

}  // namespace

// WithPublic and WithPrivate set the same flag, so the later one in the list wins; WithPublish and
// WithDraft do likewise with theirs.
CreateOrUpdateOption WithPublic() {
  return [](RepositoryCreateOrUpdateRequest& r) { r.public_ = true; };
}
CreateOrUpdateOption WithPrivate() {
  return [](RepositoryCreateOrUpdateRequest& r) { r.public_ = false; };
}
CreateOrUpdateOption WithPublish() {
  return [](RepositoryCreateOrUpdateRequest& r) { r.publish = true; };
}
CreateOrUpdateOption WithDraft() {
  return [](RepositoryCreateOrUpdateRequest& r) { r.publish = false; };
}

Status Client::CreateOrUpdate(const ctx::Ctx& ctx, std::string_view account, std::string_view name) const {
  // publish keeps its default, so the body is {"public":true,"publish":false}.
  return CreateOrUpdateWithOptions(ctx, account, name, {WithPublic()});
}

Status Client::CreateOrUpdateWithOptions(const ctx::Ctx& ctx, std::string_view account, std::string_view name,
                                         const std::vector<CreateOrUpdateOption>& options) const {
  std::string path = QO_TRY(RepoPath(account, name));
  // Both flags are sent even when no option sets them. Passing just WithPublish() therefore also
  // sends "public":false.
  RepositoryCreateOrUpdateRequest body;
  for (const auto& o : options) o(body);
  return CallWithBody(*cfg_.client, ctx, "PUT", kPrefix, path, body);
}

Result<RepositoryResponse> Client::Get(const ctx::Ctx& ctx, std::string_view account, std::string_view name) const {
  std::string path = QO_TRY(RepoPath(account, name));
  RepositoryResponse out;
  QO_TRY(sdk::Call(*cfg_.client, ctx, "GET", kPrefix, path, DecodeInto(&out)));
  return out;
}

Result<RepositoryListResponse> Client::List(const ctx::Ctx& ctx, std::string_view account,
                                            const std::vector<common::ListOption>& options) const {
  std::string a = QO_TRY(PathSegment("account", account));
  Request req = QO_TRY(cfg_.client->NewRequest(ctx, "GET", kPrefix, a));
  // Options run in the given order, and the first failure ends the call before anything is sent.
  for (const auto& o : options) QO_TRY(o(req));
  RepositoryListResponse out;
  QO_TRY(cfg_.client->Do(req, &out));
  return out;
}

Status Client::Delete(const ctx::Ctx& ctx, std::string_view account, std::string_view name) const {
  std::string path = QO_TRY(RepoPath(account, name));
  return sdk::Call(*cfg_.client, ctx, "DELETE", kPrefix, path);
}

}  // namespace qo::sdk::repositories
