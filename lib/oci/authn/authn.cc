/*
 * Wraps fixed credentials as authenticators and chains the keychains that look them up. Basic,
 * Bearer and FromConfig all end in a ConfigAuthenticator, which hands back its stored AuthConfig.
 * Both keychains signal "nothing here" with the one shared Anonymous pointer, and the
 * multi-keychain moves on only when IsAnonymous recognises it.
 */
#include "lib/oci/authn/authn.h"

namespace qo::authn {

namespace {

class ConfigAuthenticator : public Authenticator {
 public:
  explicit ConfigAuthenticator(AuthConfig config) : config_(std::move(config)) {}
  Result<AuthConfig> Authorization(const ctx::Ctx&) const override { return config_; }

 private:
  AuthConfig config_;
};

class MultiKeychain : public Keychain {
 public:
  explicit MultiKeychain(std::vector<KeychainPtr> keychains) : keychains_(std::move(keychains)) {}

  Result<AuthenticatorPtr> Resolve(const ctx::Ctx& ctx, std::string_view registry) const override {
    for (const auto& kc : keychains_) {
      // A null entry is skipped, so a caller may pass a keychain it does not have.
      if (kc == nullptr) continue;
      AuthenticatorPtr auth = QO_TRY(kc->Resolve(ctx, registry));
      if (!IsAnonymous(auth)) return auth;
    }
    return Anonymous();
  }

 private:
  std::vector<KeychainPtr> keychains_;
};

class HelperKeychain : public Keychain {
 public:
  explicit HelperKeychain(std::shared_ptr<Helper> helper) : helper_(std::move(helper)) {}

  Result<AuthenticatorPtr> Resolve(const ctx::Ctx& ctx, std::string_view registry) const override {
    auto got = helper_->Get(ctx, registry);
    if (!got) return Anonymous();
    // A user name of "<token>" gets no special treatment here, unlike in the Docker configuration
    // keychain.
    return FromConfig(AuthConfig{.Username = std::move(got->first), .Password = std::move(got->second)});
  }

 private:
  std::shared_ptr<Helper> helper_;
};

}  // namespace

AuthenticatorPtr Anonymous() {
  // A function-local static is built once even when threads race for it, so its address can stand
  // for "no credentials".
  static const AuthenticatorPtr anonymous = std::make_shared<ConfigAuthenticator>(AuthConfig{});
  return anonymous;
}

// Compares pointers, not contents: FromConfig({}) holds an equally empty AuthConfig but is not
// anonymous.
bool IsAnonymous(const AuthenticatorPtr& auth) { return auth == nullptr || auth == Anonymous(); }

AuthenticatorPtr Basic(std::string username, std::string password) {
  return FromConfig(AuthConfig{.Username = std::move(username), .Password = std::move(password)});
}

AuthenticatorPtr Bearer(std::string token) { return FromConfig(AuthConfig{.RegistryToken = std::move(token)}); }

AuthenticatorPtr FromConfig(AuthConfig config) { return std::make_shared<ConfigAuthenticator>(std::move(config)); }

KeychainPtr NewMultiKeychain(std::vector<KeychainPtr> keychains) {
  return std::make_shared<MultiKeychain>(std::move(keychains));
}

Error ErrCredentialsNotFound() { return New(std::string(kCredentialsNotFoundMessage)).WithKind(kCredentialsNotFound); }

KeychainPtr NewKeychainFromHelper(std::shared_ptr<Helper> helper) {
  return std::make_shared<HelperKeychain>(std::move(helper));
}

}  // namespace qo::authn
