// The program's own registry credential helper: hands the login session of
// a profile to the Morvane registry, in the shape of a Docker credential
// helper, so that the image library can use it as one keychain among
// others (authn::NewKeychainFromHelper). Only Get does anything; the helper
// runs inside the program and is not offered to other programs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/authn/authn.h"

namespace qo::credhelper {

// The user name the registry expects with a session as the secret.
inline constexpr std::string_view kTokenUser = "_token";

// Credentials as the credential-helper interface passes them.
struct Credentials {
  std::string ServerURL;
  std::string Username;
  std::string Secret;
};

class Helper : public authn::Helper {
 public:
  using Option = std::function<void(Helper&)>;

  // The registry whose address the helper serves (a host, possibly with a
  // scheme, port or path); empty serves every address.
  static Option WithDomain(std::string domain);
  // The profile whose session is served; empty means the default profile.
  static Option WithProfile(std::string name);
  // Where profiles are read from (default: the configuration file).
  static Option WithSource(std::shared_ptr<config::Source> src);

  // The user name "_token" and the session of the profile, for an address
  // whose host is the configured registry's host (see Serves). The
  // configuration is read afresh on every call. Errors:
  // "supplied server URL is not supported"; "unable to initialize source: ...";
  // "unable to extract config: ..."; "unable to get specified profile in
  // config: ..." or "unable to get default profile in config: ..."; and the
  // standard "credentials not found" error (authn::kCredentialsNotFound)
  // when the session is empty or no longer usable.
  Result<std::pair<std::string, std::string>> Get(const ctx::Ctx& ctx, std::string_view server_url) override;
  Result<std::pair<std::string, std::string>> Get(std::string_view server_url) {
    return Get(ctx::Background(), server_url);
  }

  // Not implemented: "operation is not implemented".
  Status Add(const Credentials& creds);
  Status Delete(std::string_view server_url);
  Result<std::map<std::string, std::string>> List();

  const std::string& domain() const { return domain_; }
  const std::string& profile() const { return profile_; }

 private:
  friend std::shared_ptr<Helper> New(std::vector<Option> options);
  Helper() = default;

  std::string profile_;
  std::string domain_;
  std::shared_ptr<config::Source> src_;
};

// A helper reading the default configuration file, after `options`.
std::shared_ptr<Helper> New(std::vector<Helper::Option> options = {});

}  // namespace qo::credhelper
