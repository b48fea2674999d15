/*
 * Checks outside input and hands it on in a form commands can use directly: an account reply, a
 * repository reference or a token file. Each function stops at the first problem and returns an
 * error, so a caller that gets a value needn't repeat these checks.
 */
#include "internal/morvane/helpers.h"

#include "lib/gofmt/quote.h"
#include "lib/oci/name/name.h"

namespace qo::morvane {

namespace {
constexpr std::string_view kOrganizationType = "organization";
}  // namespace

Result<sdk::accounts::AccountResponse> GetOrganization(const ctx::Ctx& ctx, const sdk::accounts::Client& client,
                                                       std::string_view name) {
  auto resp = client.Get(ctx, name);
  if (!resp) return Fail(Wrapf(resp.error(), "failed to get Account {}", gofmt::Quote(name)));
  // The type is tested before the record, so a user account is reported as not being an
  // organization rather than as lacking one.
  if (resp->account.type != kOrganizationType) {
    return Fail(Errorf("account {} is not an organization", gofmt::Quote(name)));
  }
  if (!resp->organization) return Fail(Errorf("account {} does not have an organization", gofmt::Quote(name)));
  return std::move(*resp);
}

Result<RepositoryRef> ParseRepository(std::string_view repository, std::string_view default_registry) {
  auto repo = name::Repository::New(repository, {.default_registry = std::string(default_registry)});
  if (!repo) return Fail(Wrap(repo.error(), "failed to parse repository"));
  // This path excludes the registry, so "registry.example.com/pkg" leaves just "pkg" and fails
  // below. Splitting at the first slash turns "acme/team/pkg" into "acme" and "team/pkg".
  std::string path = repo->RepositoryStr();
  size_t slash = path.find('/');
  if (slash == std::string::npos) {
    return Fail(Errorf("invalid repository format: {}, expected format 'org/repo' or 'registry/org/repo'",
                       gofmt::Quote(path)));
  }
  return RepositoryRef{.Registry = repo->Registry().RegistryStr(),
                       .Organization = path.substr(0, slash),
                       .Repository = path.substr(slash + 1)};
}

TokenFromPathOption WithFS(fs::FsPtr fsys) {
  return [fsys = std::move(fsys)](TokenFromPathOptions& o) { o.fs = fsys; };
}

Result<TokenFile> TokenFromPath(std::string_view path, const std::vector<TokenFromPathOption>& options) {
  TokenFromPathOptions o;
  for (const auto& opt : options) opt(o);
  // Done after the options have run, so the real file system is used only when none of them
  // supplied another.
  if (o.fs == nullptr) o.fs = fs::NewOsFs();
  std::string text = QO_TRY(fs::ReadUserFile(*o.fs, fs::Clean(path), kTokenFileKind));
  TokenFile tf = QO_TRY(json::Unmarshal<TokenFile>(text));
  // An absent key leaves its field empty, so this one test catches both missing and empty values.
  if (tf.AccessID.empty() || tf.Token.empty()) return Fail("token file is invalid");
  return tf;
}

}  // namespace qo::morvane
