// Small helpers that commands share: fetching an organization account,
// splitting a repository reference, and reading an API token file.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/record.h"
#include "sdk/service/accounts/accounts.h"

namespace qo::morvane {

// The account named `name`, which must be an organization with its
// organization record. Errors: "failed to get Account %q: CAUSE",
// "account %q is not an organization", "account %q does not have an
// organization".
Result<sdk::accounts::AccountResponse> GetOrganization(const ctx::Ctx& ctx, const sdk::accounts::Client& client,
                                                       std::string_view name);

// A repository reference split into its registry, organization and name.
struct RepositoryRef {
  std::string Registry;
  std::string Organization;
  // The rest of the path after the organization; may hold further "/".
  std::string Repository;
};

// Splits "org/repo" (on `default_registry`) or "registry/org/repo...". A
// first component holding "." or ":", or "localhost", names a registry.
// Errors: "failed to parse repository: CAUSE"; "invalid repository format:
// %q, expected format 'org/repo' or 'registry/org/repo'" (the path).
Result<RepositoryRef> ParseRepository(std::string_view repository, std::string_view default_registry);

// An API token file: {"accessId": "...", "token": "..."}.
struct TokenFile {
  std::string AccessID;
  std::string Token;

  static constexpr std::string_view kName = "TokenFile";
  static constexpr auto kFields =
      json::Fields(json::Field(&TokenFile::AccessID, "accessId"), json::Field(&TokenFile::Token, "token"));
  bool operator==(const TokenFile&) const = default;
};

struct TokenFromPathOptions {
  fs::FsPtr fs;  // the operating system's when null
};
using TokenFromPathOption = std::function<void(TokenFromPathOptions&)>;
// Reads the file from `fsys` instead of the operating system's file system.
TokenFromPathOption WithFS(fs::FsPtr fsys);

// The largest API token file read.
inline constexpr fs::UserFileKind kTokenFileKind{"token file", 1 << 20};

// Reads the token file at `path` (cleaned lexically; a regular file of at
// most kTokenFileKind's size, fs::ReadUserFile). Open and decoding failures
// are returned unchanged; a file lacking either field fails with "token
// file is invalid".
Result<TokenFile> TokenFromPath(std::string_view path, const std::vector<TokenFromPathOption>& options = {});

}  // namespace qo::morvane
