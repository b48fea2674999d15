/*
 * Finds the registry of an image, asks the keychain for its credentials and encodes them for the
 * engine.
 */
#include "lib/docker/auth.h"

#include "lib/docker/client.h"
#include "lib/oci/name/name.h"

namespace qo::docker {

Result<std::string> RegistryOfImage(std::string_view image) {
  auto ref = QO_TRY(name::ParseReference(image));
  return ref.Context().Registry().RegistryStr();
}

Result<std::string> RegistryAuthFor(const ctx::Ctx& ctx, const authn::Keychain& keychain, std::string_view image) {
  std::string registry = QO_TRY(RegistryOfImage(image));
  auto auth = QO_TRY(keychain.Resolve(ctx, registry));
  auto cfg = QO_TRY(auth->Authorization(ctx));
  // Credentials for the default registry go under a key that differs from its host name.
  std::string server = registry == authn::kDefaultRegistry ? std::string(authn::kDefaultAuthKey) : registry;
  if (cfg.Username.empty() && cfg.Password.empty() && cfg.Auth.empty() && cfg.IdentityToken.empty() &&
      cfg.RegistryToken.empty()) {
    // A server address alone would keep the encoded object from being empty.
    server.clear();
  }
  return EncodeAuth(cfg.Username, cfg.Password, cfg.Auth, server, cfg.IdentityToken, cfg.RegistryToken);
}

}  // namespace qo::docker
