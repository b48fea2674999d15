// `qo login` and `qo logout`: signing in to the Morvane cloud by user name
// and password, by an API token (personal or robot), through the browser
// with a local callback server, or with a code typed from the accounts site;
// the session is stored in a profile of the configuration file.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/browser/browser.h"
#include "internal/input/input.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/http/client.h"
#include "lib/json/record.h"

namespace qo::cmd::login {

// Time for a password or token sign-in, a code exchange and a logout.
inline constexpr std::chrono::seconds kAuthTimeout{30};
// How long the browser and device sign-ins wait for the login code.
inline constexpr std::chrono::seconds kWebLoginTimeout{300};

// The sign-in request body.
struct AuthBody {
  std::string id;
  std::string password;
  bool remember = true;
  static constexpr auto kFields = json::Fields(json::Field(&AuthBody::id, "id"), json::Field(&AuthBody::password, "password"),
                                               json::Field(&AuthBody::remember, "remember"));
};

// Who signs in: the user name or the token's ID, and the token type.
struct Identity {
  std::string id;
  std::string token_type;  // "user", "token" or "robot"
};

// Without a token: (username, "user"). With one: the token's claims read
// without verifying it; (jti, "robot") when sub begins with "robot|", else
// (jti, "token"). Errors: the token parser's ("token is malformed: ..."),
// "token is missing ID", "no sub claim in token".
Result<Identity> ParseID(std::string_view username, std::string_view token);

// The request body for `identity`: for tokens the token is the password.
AuthBody ConstructAuth(const Identity& identity, std::string_view password, std::string_view token);

// The address that signs the user in at the accounts site and then sends the
// browser to the API's "/v1/issueTOTP", which sends it on to `return_to`
// with the login code: ACCOUNTS/login?returnTo=API/v1/issueTOTP?returnTo=X.
std::string SignInAddress(const morvane::Context& c, std::string_view return_to);
// ACCOUNTS/cli/loginResult, with ?message=TEXT after a failure.
std::string ResultPage(const morvane::Context& c, std::optional<std::string_view> message);

// The browser opener (internal/browser).
using browser::BrowserOpener;
using browser::OpenBrowser;

// Stores a new session in the Context's profile and writes the
// configuration: the profile (created as "default" when the Context names
// none) is rewritten with the identity, token type, session, organization
// (the Context's, else the user's first organization) and domain, keeping
// its type, Space kubeconfig and base configuration; it becomes the default
// profile. `response` is the sign-in reply whose cookie "SID" is the
// session; without one the token is the session (robots).
Status SetSession(const ctx::Ctx& ctx, morvane::Context& c, const http::Response* response,
                  std::string_view token_type, std::string_view id, std::string_view token);

struct LoginCmd {
  morvane::RequiresContextAllowMissingProfile requirer;
  std::string Username;
  std::string Password;
  std::string Token;
  bool UseDeviceCode = false;
  bool QRCode = false;

  // Set by the hooks.
  std::shared_ptr<input::Prompter> prompter;
  std::FILE* stdin_ = stdin;
  std::optional<http::Client> client;
  BrowserOpener browser = OpenBrowser;
  std::chrono::milliseconds code_timeout = kWebLoginTimeout;

  static void Describe(qo::cli::Schema<LoginCmd>& s);
  std::string Help() const;
  Status BeforeApply();
  // Checks the organization against the profile's, builds the HTTP client,
  // and asks for the password when only a user name is given.
  Status AfterApply(qo::cli::Context& pctx, qoterm::Printer& printer, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c);

 private:
  Status SimpleAuth(const ctx::Ctx& ctx, morvane::Context& c);
  Status WebLogin(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c);
  Status ExchangeTokenForSession(const ctx::Ctx& ctx, morvane::Context& c, const std::string& code);
};

struct LogoutCmd {
  morvane::RequiresContext requirer;

  static void Describe(qo::cli::Schema<LogoutCmd>& s);
  std::string Help() const;
  // Ends the session at the cloud, then removes it from the profile also
  // when the cloud refused or could not be reached; the cloud's failure is
  // reported afterwards ("unable to logout: CAUSE").
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) const;
};

}  // namespace qo::cmd::login
