// Package repositories of the Morvane registry (path prefix
// "v1/repositories", then the account and the repository name).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"
#include "sdk/client.h"
#include "sdk/service/common/common.h"
#include "sdk/time.h"

namespace qo::sdk::repositories {

using RepositoryType = std::string;
using PublishPolicy = std::string;
using PackageStatusType = std::string;

// Decoded from both the listing and a single lookup, where it is merged with the versions.
struct Repository {
  uint64_t repository_id = 0;
  uint64_t account_id = 0;
  std::string name;
  // Marked kOmitEmpty, so an empty optional is left out when the record is written.
  std::optional<RepositoryType> type;
  // The trailing underscore avoids the C++ keyword; the JSON key is "public".
  bool public_ = false;
  bool official = false;
  std::optional<std::string> current_version;
  Time created_at;
  // Optional, so a repository without an update time can be told from one with a time.
  std::optional<Time> updated_at;
  std::optional<PublishPolicy> publish_policy;  // null when absent
  // publishPolicy lacks the kOmitEmpty mark of the other optional members, so the key stays in
  // written JSON with the value null. A null in a reply leaves the member empty.
  static constexpr auto kFields = json::Fields(
      json::Field(&Repository::repository_id, "repositoryId"), json::Field(&Repository::account_id, "accountId"),
      json::Field(&Repository::name, "name"), json::Field(&Repository::type, "type", json::kOmitEmpty),
      json::Field(&Repository::public_, "public"), json::Field(&Repository::official, "official"),
      json::Field(&Repository::current_version, "currentVersion", json::kOmitEmpty),
      json::Field(&Repository::created_at, "createdAt"),
      json::Field(&Repository::updated_at, "updatedAt", json::kOmitEmpty),
      json::Field(&Repository::publish_policy, "publishPolicy"));
};

// One version of a repository.
struct Package {
  uint64_t package_id = 0;
  // Repeats the id of the repository, so a version can be matched to it outside its
  // RepositoryResponse.
  uint64_t repository_id = 0;
  std::string version;
  PackageStatusType status;
  // Text with the algorithm in front, as in "sha256:ab".
  std::string digest;
  // Optional, so an absent reason differs from an empty text.
  std::optional<std::string> reason;
  Time created_at;
  std::optional<Time> updated_at;
  static constexpr auto kFields = json::Fields(
      json::Field(&Package::package_id, "packageId"), json::Field(&Package::repository_id, "repositoryId"),
      json::Field(&Package::version, "version"), json::Field(&Package::status, "status"),
      json::Field(&Package::digest, "digest"), json::Field(&Package::reason, "reason", json::kOmitEmpty),
      json::Field(&Package::created_at, "createdAt"), json::Field(&Package::updated_at, "updatedAt", json::kOmitEmpty));
};

// Result of Get: the repository together with its versions.
struct RepositoryResponse {
  Repository repository;
  std::vector<Package> versions;
  // Inline puts the repository's fields at the top level, beside "versions". A reply looks like
  // {"repositoryId":5,"name":"configs","versions":[...]}, with no "repository" object; a plain
  // Field here would look for one.
  static constexpr auto kFields = json::Fields(json::Inline(&RepositoryResponse::repository),
                                               json::Field(&RepositoryResponse::versions, "versions"));
};

// One reply to List. The client sends a single request and does not fetch further pages, so
// callers have to watch size, page and count themselves.
struct RepositoryListResponse {
  std::vector<Repository> repositories;
  int64_t size = 0;
  int64_t page = 0;
  int64_t count = 0;
  static constexpr auto kFields = json::Fields(
      json::Field(&RepositoryListResponse::repositories, "repositories"),
      json::Field(&RepositoryListResponse::size, "size"), json::Field(&RepositoryListResponse::page, "page"),
      json::Field(&RepositoryListResponse::count, "count"));
};

// Body of the PUT. Both flags start false and both are written, so an unchanged value asks for a
// repository that is neither public nor published.
struct RepositoryCreateOrUpdateRequest {
  bool public_ = false;
  bool publish = false;
  static constexpr auto kFields = json::Fields(json::Field(&RepositoryCreateOrUpdateRequest::public_, "public"),
                                               json::Field(&RepositoryCreateOrUpdateRequest::publish, "publish"));
};

using CreateOrUpdateOption = std::function<void(RepositoryCreateOrUpdateRequest&)>;
// Options for CreateOrUpdateWithOptions, applied in list order. WithPublic and WithPrivate exclude
// each other, as do WithPublish and WithDraft; of such a pair, the last one given counts.
CreateOrUpdateOption WithPublic();
CreateOrUpdateOption WithPrivate();
CreateOrUpdateOption WithPublish();
CreateOrUpdateOption WithDraft();

// Keeps only its configuration between calls. The account is passed to each operation, so one
// client serves several accounts.
class Client {
 public:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  // A public repository that is not published.
  Status CreateOrUpdate(const ctx::Ctx& ctx, std::string_view account, std::string_view name) const;
  // An empty list is valid and sends both flags as false, which differs from CreateOrUpdate, whose
  // default is public.
  Status CreateOrUpdateWithOptions(const ctx::Ctx& ctx, std::string_view account, std::string_view name,
                                   const std::vector<CreateOrUpdateOption>& options) const;
  // A missing repository fails with a cloud error whose IsNotFound holds.
  Result<RepositoryResponse> Get(const ctx::Ctx& ctx, std::string_view account, std::string_view name) const;
  // The options change the prepared request in order (WithSize(100)).
  Result<RepositoryListResponse> List(const ctx::Ctx& ctx, std::string_view account,
                                      const std::vector<common::ListOption>& options = {}) const;
  // The name goes through the same checks as in Get: an empty name fails here instead of turning
  // into a DELETE on the account's path.
  Status Delete(const ctx::Ctx& ctx, std::string_view account, std::string_view name) const;

 private:
  // Its client member is dereferenced unchecked and must be set.
  Config cfg_;
};

// Copies the configuration, so the caller's Config may go away afterwards.
inline Client NewClient(const Config& cfg) { return Client(cfg); }

}  // namespace qo::sdk::repositories
