// The default keychain: the user's Docker configuration and the credential
// programs it names.
#include <cstdlib>
#include <map>

#include "lib/fs/fs.h"
#include "lib/json/base64.h"
#include "lib/json/record.h"
#include "lib/oci/authn/authn.h"
#include "lib/proc/proc.h"

namespace qo::authn {

namespace {

// The user name a credential program answers when its secret is an identity
// token.
constexpr std::string_view kTokenUsername = "<token>";

struct DockerConfigFile {
  std::map<std::string, AuthConfig> auths;
  std::string creds_store;
  std::map<std::string, std::string> cred_helpers;

  static constexpr std::string_view kName = "ConfigFile";
  static constexpr auto kFields = json::Fields(json::Field(&DockerConfigFile::auths, "auths"),
                                               json::Field(&DockerConfigFile::creds_store, "credsStore"),
                                               json::Field(&DockerConfigFile::cred_helpers, "credHelpers"));
};

// A credential program's answer to "get".
struct HelperCredentials {
  std::string ServerURL;
  std::string Username;
  std::string Secret;

  static constexpr std::string_view kName = "Credentials";
  static constexpr auto kFields = json::Fields(json::Field(&HelperCredentials::ServerURL, "ServerURL"),
                                               json::Field(&HelperCredentials::Username, "Username"),
                                               json::Field(&HelperCredentials::Secret, "Secret"));
};

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Splits a base64 "user:password" (as Docker stores it under "auth").
Status DecodeAuth(AuthConfig& ac) {
  // An entry without "auth" keeps the username and password it was read with; otherwise both are
  // overwritten below.
  if (ac.Auth.empty()) return Ok();
  auto decoded = json::DecodeBase64(ac.Auth);
  if (decoded.bad_at) return Fail(Errorf("illegal base64 data at input byte {}", *decoded.bad_at));
  std::string text(decoded.bytes.begin(), decoded.bytes.end());
  size_t colon = text.find(':');
  // The first colon splits, so a password may hold colons of its own. A leading colon means an
  // empty user name and is refused, but an empty password passes.
  if (colon == std::string::npos || colon == 0) return Fail("invalid auth configuration file");
  ac.Username = text.substr(0, colon);
  std::string password = text.substr(colon + 1);
  // NUL bytes are stripped from both ends of the password, not from its middle. For NUL, "pw",
  // NUL, b is 1 and the last other byte is at 2, so two characters are kept. A password of NULs
  // alone becomes empty.
  size_t b = password.find_first_not_of('\0');
  password = b == std::string::npos ? "" : password.substr(b, password.find_last_not_of('\0') - b + 1);
  ac.Password = std::move(password);
  ac.Auth.clear();
  return Ok();
}

class DockerKeychain : public Keychain {
 public:
  explicit DockerKeychain(DockerConfigOptions options) : options_(std::move(options)) {
    // From here on options_.getenv can be called without a check. std::getenv gives null for an
    // unset variable, which a std::string cannot be built from, hence the empty string.
    if (!options_.getenv) {
      options_.getenv = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v == nullptr ? "" : v);
      };
    }
  }

  Result<AuthenticatorPtr> Resolve(const ctx::Ctx& ctx, std::string_view registry) const override {
    std::string dir = options_.getenv("DOCKER_CONFIG");
    if (dir.empty()) {
      std::string home = options_.getenv("HOME");
      dir = fs::Join(home, ".docker");
    }
    std::string path = fs::Join(dir, "config.json");
    auto fsys = fs::NewOsFs();
    auto text = fs::ReadFile(*fsys, path);
    if (!text) {
      // Only a file that does not exist counts as having no configuration; other read failures are
      // reported.
      if (Is(text.error(), fs::kNotExist)) return Anonymous();
      return Fail(text.error());
    }
    DockerConfigFile file;
    // Blank text is not valid JSON, so it is kept from the parser and treated as a configuration
    // with no entries.
    if (!TrimSpace(*text).empty()) {
      auto parsed = json::Unmarshal<DockerConfigFile>(*text);
      if (!parsed) return Fail(Wrap(parsed.error(), path));
      file = std::move(*parsed);
    }
    // Entries are decoded before the lookup, even when a helper will answer, so one bad "auth"
    // makes the whole file an error.
    for (auto& [key, ac] : file.auths) {
      if (auto st = DecodeAuth(ac); !st) return Fail(Wrap(st.error(), path));
    }

    std::string server(registry);
    if (server == kDefaultRegistry || server == "docker.io") server = std::string(kDefaultAuthKey);
    std::string host = ConvertToHostname(server);

    std::string helper = file.creds_store;
    if (auto it = file.cred_helpers.find(host); !host.empty() && it != file.cred_helpers.end()) helper = it->second;

    AuthConfig cfg;
    if (!helper.empty()) {
      cfg = QO_TRY(FromHelper(ctx, helper, server));
    } else if (auto it = file.auths.find(server); it != file.auths.end()) {
      cfg = it->second;
    } else {
      for (const auto& [key, ac] : file.auths) {
        if (ConvertToHostname(key) == server) {
          cfg = ac;
          break;
        }
      }
    }
    // A helper without credentials and an auths entry without values both end here; the shared
    // Anonymous object lets a multi-keychain go on to its next member.
    if (cfg == AuthConfig{}) return Anonymous();
    return FromConfig(std::move(cfg));
  }

 private:
  // Runs `docker-credential-NAME get` with the server address on stdin.
  Result<AuthConfig> FromHelper(const ctx::Ctx& ctx, const std::string& name, const std::string& server) const {
    proc::Command cmd{.args = {"docker-credential-" + name, "get"}};
    cmd.stdin_source = proc::Source::Bytes(server);
    cmd.stderr_sink = proc::Sink::Discard();
    Result<proc::Completed> done = Start(ctx, cmd);
    if (!done || !done->state.Success()) {
      // done is an error when the program could not be found or run, and then there is no output
      // to quote.
      std::string out = done ? TrimSpace(done->stdout_data) : "";
      if (out == kCredentialsNotFoundMessage) return AuthConfig{};
      Error err = done ? done->Check().error() : done.error();
      return Fail(Errorf("error getting credentials - err: {}, out: `{}`", err, out));
    }
    HelperCredentials creds = QO_TRY(json::Unmarshal<HelperCredentials>(done->stdout_data));
    AuthConfig cfg;
    if (creds.Username == kTokenUsername) {
      cfg.IdentityToken = creds.Secret;
    } else {
      cfg.Username = creds.Username;
      cfg.Password = creds.Secret;
    }
    return cfg;
  }

  // Runs the program found on the PATH of the options' environment.
  Result<proc::Completed> Start(const ctx::Ctx& ctx, proc::Command& cmd) const {
    cmd.path = QO_TRY(proc::LookPathIn(cmd.args[0], options_.getenv("PATH")));
    return proc::Run(ctx, cmd);
  }

  DockerConfigOptions options_;
};

}  // namespace

std::string ConvertToHostname(std::string_view key) {
  if (key.starts_with("http://")) {
    key.remove_prefix(7);
  } else if (key.starts_with("https://")) {
    key.remove_prefix(8);
  }
  // Without a slash, find gives npos and substr keeps the whole key. A port stays, so
  // "localhost:5000" is returned unchanged.
  return std::string(key.substr(0, key.find('/')));
}

KeychainPtr DefaultKeychain(DockerConfigOptions options) { return std::make_shared<DockerKeychain>(std::move(options)); }

}  // namespace qo::authn
