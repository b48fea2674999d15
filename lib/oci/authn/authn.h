// Registry credentials: what an image library sends to a registry, and the
// keychains that find it for a registry host.
//
//   auto kc = authn::NewMultiKeychain({project_keychain, authn::DefaultKeychain()});
//   authn::AuthenticatorPtr auth = QO_TRY(kc->Resolve(ctx, "registry.example.com"));
//   authn::AuthConfig cfg = QO_TRY(auth->Authorization(ctx));
//
// A keychain answers Anonymous when it has nothing for the registry; errors
// are reserved for failures the caller should see (an unreadable Docker
// configuration, a credential program that cannot run). Keychains and
// authenticators are immutable and safe for use by several threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/record.h"

namespace qo::authn {

// The key under which Docker stores the credentials of Docker Hub.
inline constexpr std::string_view kDefaultAuthKey = "https://index.docker.io/v1/";
// Docker Hub's registry host as references name it.
inline constexpr std::string_view kDefaultRegistry = "index.docker.io";

// The credentials for one registry, in the JSON form Docker writes
// ("username", "password", "auth", "identitytoken", "registrytoken", each
// omitted when empty). `Auth` is base64 of "username:password".
struct AuthConfig {
  std::string Username;
  std::string Password;
  std::string Auth;
  // A refresh token for the registry's token service.
  std::string IdentityToken;
  // A bearer token sent to the registry as it is.
  std::string RegistryToken;

  static constexpr std::string_view kName = "AuthConfig";
  static constexpr auto kFields = json::Fields(
      json::Field(&AuthConfig::Username, "username", json::kOmitEmpty),
      json::Field(&AuthConfig::Password, "password", json::kOmitEmpty),
      json::Field(&AuthConfig::Auth, "auth", json::kOmitEmpty),
      json::Field(&AuthConfig::IdentityToken, "identitytoken", json::kOmitEmpty),
      json::Field(&AuthConfig::RegistryToken, "registrytoken", json::kOmitEmpty));
  bool operator==(const AuthConfig&) const = default;
};

// Produces the credentials to send.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Result<AuthConfig> Authorization(const ctx::Ctx& ctx) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// No credentials. There is one Anonymous authenticator: keychains compare
// against it by identity.
AuthenticatorPtr Anonymous();
bool IsAnonymous(const AuthenticatorPtr& auth);
// A user name and password.
AuthenticatorPtr Basic(std::string username, std::string password);
// A registry bearer token.
AuthenticatorPtr Bearer(std::string token);
// Exactly the given configuration.
AuthenticatorPtr FromConfig(AuthConfig config);

// Finds the authenticator for a registry host ("registry.example.com",
// "localhost:5000", "index.docker.io").
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual Result<AuthenticatorPtr> Resolve(const ctx::Ctx& ctx, std::string_view registry) const = 0;
};
using KeychainPtr = std::shared_ptr<const Keychain>;

// Asks each keychain in order; the first answer other than Anonymous wins,
// and the first error ends the search. Nothing found: Anonymous.
KeychainPtr NewMultiKeychain(std::vector<KeychainPtr> keychains);

// The text of a credential helper that has nothing for a server (the
// Docker credential-helper protocol's standard answer).
inline constexpr std::string_view kCredentialsNotFoundMessage = "credentials not found in native keychain";
// Errors of a credential helper that has nothing for a server.
inline constexpr ErrorKind kCredentialsNotFound{"credentials.errCredentialsNotFound"};
// The standard "credentials not found" error.
Error ErrCredentialsNotFound();

// A credential helper in the shape of the Docker credential-helper
// interface; only Get is used here.
class Helper {
 public:
  virtual ~Helper() = default;
  // The user name and secret for a server address.
  virtual Result<std::pair<std::string, std::string>> Get(const ctx::Ctx& ctx, std::string_view server_url) = 0;
};

// A keychain over a helper: Get with the registry host; the answer becomes a
// user name and password. Any failure of the helper counts as Anonymous, so
// the next keychain of a multi-keychain is tried.
KeychainPtr NewKeychainFromHelper(std::shared_ptr<Helper> helper);

// Where the Docker configuration is looked up; tests replace the
// environment.
struct DockerConfigOptions {
  // Reads an environment variable (DOCKER_CONFIG, HOME, PATH); the process
  // environment when empty. An unset variable and an empty one are alike.
  std::function<std::string(const char*)> getenv;
};

// The user's Docker configuration: $DOCKER_CONFIG/config.json, or
// $HOME/.docker/config.json when DOCKER_CONFIG is not set. The file is read
// on every Resolve. A missing file gives Anonymous; a file that does not
// decode (or whose "auth" does not decode) is an error naming the file.
//
// For a registry (Docker Hub's "index.docker.io" and "docker.io" under the
// key "https://index.docker.io/v1/"): a "credHelpers" entry for the host,
// else "credsStore", runs `docker-credential-NAME get` (without a shell,
// found on PATH) with the server address on stdin and reads
// {"ServerURL","Username","Secret"}; a user name "<token>" makes the secret
// an identity token, and the helper's "credentials not found" answer gives
// Anonymous. Without a helper the "auths" entry of the key (or one whose
// host part equals it) gives "auth" (base64 "user:password"), "username"
// and "password", "identitytoken" and "registrytoken". Empty credentials
// are Anonymous.
KeychainPtr DefaultKeychain(DockerConfigOptions options = {});

// The host part of a Docker configuration key: "https://" or "http://"
// removed and everything from the first "/" dropped.
std::string ConvertToHostname(std::string_view key);

}  // namespace qo::authn
