/*
 * Turns a user name and password, an API token or a one-time login code into a session kept in the
 * configuration file. LoginCmd's hooks run before Run: BeforeApply sets the input sources,
 * AfterApply builds the HTTP client that the sign-in requests use. Run then picks SimpleAuth or
 * WebLogin, and both end in SetSession, which first fills the Context's profile and then writes it
 * to disk. WebLogin gets its code from the callback server or from a prompt and exchanges it
 * before storing. LogoutCmd goes the other way: it ends the session at the cloud, then clears it
 * locally whatever the cloud answered.
 */
#include "cmd/qo/login/login.h"

#include <cstdlib>

#include "cmd/qo/login/callback.h"
#include "cmd/qo/login/qrcode.h"
#include "internal/profile/session.h"
#include "internal/version/build.h"
#include "lib/http/cookie.h"
#include "lib/proc/proc.h"
#include "sdk/client.h"
#include "sdk/service/organizations/organizations.h"

namespace qo::cmd::login {

namespace {

// Name of the cookie that carries the session in sign-in replies; SetSession looks for exactly
// this name.
constexpr std::string_view kSessionCookie = "SID";
// The separator is part of the prefix, so a subject such as "robots|1" does not count as a robot.
constexpr std::string_view kRobotSubjectPrefix = "robot|";
constexpr std::string_view kDefaultProfileName = "default";

// Strips ASCII white space from both ends and keeps what is inside, so "pw\n" piped from a shell
// becomes "pw" while "my pw" stays whole. Input of white space alone gives an empty string.
std::string TrimSpace(std::string_view s) {
  // The characters are compared one by one because std::isspace depends on the locale and is
  // undefined for negative char values, which UTF-8 bytes can be.
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Reads up to end of file, not just one line. Bytes are appended by count, so a NUL in the input
// does not cut it short.
Result<std::string> ReadAll(std::FILE* in) {
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out.append(buf, n);
  // fread returns 0 both at end of file and on an error; without this check a failed read would
  // pass for a short or empty secret.
  if (std::ferror(in)) return Fail("read /dev/stdin: input/output error");
  return out;
}

// `endpoint` with its path replaced and its query set to `query` (already
// encoded; empty removes it).
std::string WithPath(const boost::urls::url& endpoint, std::string_view path, std::string_view query) {
  // Works on a copy, so the Context's endpoint keeps its own path and query.
  boost::urls::url u = endpoint;
  u.set_path(path);
  if (query.empty()) {
    u.remove_query();
  } else {
    // The query already holds percent escapes. set_query would escape their "%" again, turning
    // "%3A" into "%253A".
    u.set_encoded_query(query);
  }
  return std::string(u.buffer());
}

// The secure address of the accounts site of the configured domain.
std::string AccountsSite(const morvane::Context& c) {
  boost::urls::url u = morvane::DeriveEndpoint(c.Domain, morvane::kAccountsLabel);
  u.set_scheme("https");
  u.set_path("");
  u.remove_query();
  return std::string(u.buffer());
}

// Takes the first organization in the order the API lists them. The client is built from the
// Context, so the new session must already be in c.Profile when this is called.
Result<std::string> InferOrganization(const ctx::Ctx& ctx, const morvane::Context& c) {
  auto orgs = QO_TRY(sdk::organizations::NewClient(c.BuildSDKConfig()).List(ctx));
  if (orgs.empty()) {
    return Fail("You must create an organization to use Morvane. Visit " + AccountsSite(c) + " to create one.");
  }
  return orgs.front().name;
}

}  // namespace

// Chooses the identity from the token's claims when there is a token, and ignores the user name
// then. The signature is not checked: the claims serve to label the profile and to choose the
// sign-in path, and the token type decides whether a request is sent at all.
Result<Identity> ParseID(std::string_view username, std::string_view token) {
  if (token.empty()) return Identity{std::string(username), std::string(profile::kTokenTypeUser)};
  json::Value claims = QO_TRY(profile::UnverifiedClaims(token));
  // A claim that is missing and one that is not a string both read as empty, so {"jti": 5} fails
  // like a token without jti.
  auto text = [&](const char* key) {
    auto it = claims.find(key);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string jti = text("jti");
  if (jti.empty()) return Fail("token is missing ID");
  std::string sub = text("sub");
  if (sub.empty()) return Fail("no sub claim in token");
  // For example, sub "robot|abc" gives a robot and "user|7" a personal token.
  if (sub.starts_with(kRobotSubjectPrefix)) return Identity{jti, std::string(profile::kTokenTypeRobot)};
  return Identity{jti, std::string(profile::kTokenTypeToken)};
}

AuthBody ConstructAuth(const Identity& identity, std::string_view password, std::string_view token) {
  AuthBody a;
  a.id = identity.id;
  // The reply to this body is handled alike for both kinds; just the secret differs. A password
  // given together with a token is dropped here.
  a.password = identity.token_type == profile::kTokenTypeUser ? std::string(password) : std::string(token);
  a.remember = true;
  return a;
}

std::string SignInAddress(const morvane::Context& c, std::string_view return_to) {
  std::string inner = WithPath(c.APIEndpoint, "/v1/issueTOTP", sdk::EncodeParams({{"returnTo", std::string(return_to)}}));
  return WithPath(c.AccountsEndpoint, "/login", sdk::EncodeParams({{"returnTo", inner}}));
}

std::string ResultPage(const morvane::Context& c, std::optional<std::string_view> message) {
  // Success is the absence of a message, not an empty one: an empty string still takes the failure
  // form below.
  if (!message) return WithPath(c.AccountsEndpoint, "/cli/loginResult", "");
  return WithPath(c.AccountsEndpoint, "/cli/loginResult", sdk::EncodeParams({{"message", std::string(*message)}}));
}

// Works in three steps whose order matters: find the session, put the new profile in the Context,
// then write the file. An error before the write leaves the file as it was, though the Context may
// already hold the new profile.
Status SetSession(const ctx::Ctx& ctx, morvane::Context& c, const http::Response* response,
                  std::string_view token_type, std::string_view id, std::string_view token) {
  std::string session;
  if (response != nullptr) {
    bool found = false;
    // The first readable "SID" cookie wins and lines that do not parse are passed over. The status
    // code is not consulted: a 401 for a wrong password is noticed because it brings no such
    // cookie, and its body then explains the failure.
    for (const auto& line : response->header.Values("Set-Cookie")) {
      auto cookie = http::ParseSetCookie(line);
      if (cookie && cookie->name == kSessionCookie) {
        session = cookie->value;
        found = true;
        break;
      }
    }
    if (!found) {
      // At most 2 KiB of the reply, as the Kubernetes client keeps of a
      // body: a huge or hostile page must not become the error.
      return Fail("unable to parse session cookie: " + std::string(sdk::BodyForMessage(response->body)));
    }
  } else {
    session = std::string(token);
  }

  if (c.ProfileName.empty()) c.ProfileName = std::string(kDefaultProfileName);
  // Built from a blank profile so that nothing of the previous identity lingers. A field that is
  // not copied below, such as Account, returns to its default; a new profile field that should
  // survive a login has to be added here.
  profile::Profile p;
  p.ID = std::string(id);
  p.Type = c.Profile.Type.empty() ? std::string(profile::kTypeCloud) : c.Profile.Type;
  p.TokenType = std::string(token_type);
  p.Session = std::move(session);
  p.Domain = std::string(c.Domain.buffer());
  p.RawSpaceKubeconfig = c.Profile.RawSpaceKubeconfig;
  p.SpaceKubeconfig = c.Profile.SpaceKubeconfig;
  p.BaseConfig = c.Profile.BaseConfig;
  c.Profile = std::move(p);

  // Must follow the assignment to c.Profile, because the organization request signs in with the
  // session just received. An organization named by the user is taken as it is, without a request.
  if (c.Organization.empty()) c.Organization = QO_TRY(InferOrganization(ctx, c));
  c.Profile.Organization = c.Organization;

  // The file is read again under its lock, so that a change made by another
  // command since this one started is kept.
  auto lock = QO_TRY_WRAP(c.CfgSrc->Lock(), "unable to update config file");
  auto cfg = QO_TRY_WRAP(c.CfgSrc->GetConfig(), "unable to update config file");
  // The profile is added before it is made the default, so the default names a profile that exists
  // in this configuration.
  QO_TRY(cfg.AddOrUpdateMorvaneProfile(c.ProfileName, c.Profile));
  QO_TRY(cfg.SetDefaultMorvaneProfile(c.ProfileName));
  QO_TRY_WRAP(c.CfgSrc->UpdateConfig(cfg), "unable to update config file");
  // The Context takes over the new configuration after the file was written, so a failed write
  // does not leave it showing unsaved contents.
  c.Cfg = std::move(cfg);
  (void)lock->Release();
  return Ok();
}

void LoginCmd::Describe(qo::cli::Schema<LoginCmd>& s) {
  s.Embed(&LoginCmd::requirer);
  // Username and Token share the group "identifier", so the parser refuses both together and
  // SimpleAuth can rely on having one of them. Password stands outside the group.
  s.Flag(&LoginCmd::Username, "username")
      .Short('u')
      .Env({"QO_USER"})
      .Xor("identifier")
      .Help("Username used to execute command.");
  // The parser passes "-" through as an ordinary value; SimpleAuth is what replaces it with
  // standard input.
  s.Flag(&LoginCmd::Password, "password")
      .Short('p')
      .Env({"QO_PASSWORD"})
      .Help("Password for specified user. '-' to read from stdin.");
  s.Flag(&LoginCmd::Token, "token")
      .Short('t')
      .Env({"QO_TOKEN"})
      .Xor("identifier")
      .Help("Morvane API token (personal access token) used to execute command. '-' to read from stdin.");
  s.Flag(&LoginCmd::UseDeviceCode, "use-device-code")
      .Help("Use authentication flow based on device code. We will also use this if it can't launch a browser in "
            "your behalf, e.g. in remote SSH");
  // Has an effect in the device code flow alone, which includes the case where WebLogin falls back
  // to it because no browser opened.
  s.Flag(&LoginCmd::QRCode, "qr-code")
      .Help("Display a QR code for the login URL when using the device code login flow.");
}

std::string LoginCmd::Help() const {
  return "There are four ways to log in:\n"
         "\n"
         "- In the browser (the default): `qo login` opens the accounts site and receives the login on a local "
         "address.\n"
         "- With a user name and password: `--username`, with `--password` or a prompt for it.\n"
         "- With an API token: `--token` takes a personal access token or a robot token.\n"
         "- With a device code: `--use-device-code` shows an address to open on any device and asks for the code "
         "shown there.\n"
         "\n"
         "The command creates or updates a profile: the active one when no profile is named, or a profile named "
         "`default` when none exists. The profile becomes the default.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "Log in through the browser:\n"
         "\n"
         "```shell\n"
         "qo login\n"
         "```\n"
         "\n"
         "Log in with a user name, reading the password from standard input:\n"
         "\n"
         "```shell\n"
         "qo login --username=jane@example.com --password=-\n"
         "```\n"
         "\n"
         "Log in with a personal access token:\n"
         "\n"
         "```shell\n"
         "qo login --token=-\n"
         "```\n"
         "\n"
         "Log in on a machine without a browser:\n"
         "\n"
         "```shell\n"
         "qo login --use-device-code\n"
         "```\n"
         "\n"
         "Log in to another organization in a profile of its own:\n"
         "\n"
         "```shell\n"
         "qo login --profile=other --organization=other-org\n"
         "```\n";
}

// Runs before AfterApply, which may already need the prompter to ask for a password.
Status LoginCmd::BeforeApply() {
  stdin_ = stdin;
  prompter = input::NewPrompter();
  return Ok();
}

Status LoginCmd::AfterApply(qo::cli::Context& pctx, qoterm::Printer& printer, morvane::Context& c) {
  // A profile without an organization may name it as Account, so that value stands in for the
  // comparison.
  std::string profile_org = c.Profile.Organization.empty() ? c.Profile.Account : c.Profile.Organization;
  // Compared when both sides are set: a profile for "acme" with --organization=other is refused
  // before anything is sent, while a new profile or a missing flag passes.
  if (!profile_org.empty() && !c.Organization.empty() && profile_org != c.Organization) {
    return Fail(gofmt::Sprintf(
        "requested organization %q does not match profile organization %q; create a new profile by passing "
        "--profile or update the organization with `qo profile set`",
        c.Organization, profile_org));
  }

  http::Options o;
  o.user_agent = version::UserAgent();
  o.tls.insecure_skip_verify = c.InsecureSkipTLSVerify;
  o.proxy = std::nullopt;
  // The time limit comes from the contexts handed to Do, which SimpleAuth and
  // ExchangeTokenForSession bound by kAuthTimeout.
  o.timeout = std::chrono::milliseconds(0);
  client = http::Client(std::move(o));

  // A secret written on the command line shows in the process list.
  for (const auto& el : pctx.Path()) {
    // Skips path elements that are not parameters or have no text, and "-", which reveals nothing.
    if (el.param == nullptr || !el.text || *el.text == "-") continue;
    if (el.param->name == "password") {
      printer.PrintWarning(
          "A password given on the command line can be seen by other users of this machine; use --password=- "
          "to read it from standard input.");
    } else if (el.param->name == "token") {
      printer.PrintWarning(
          "A token given on the command line can be seen by other users of this machine; use --token=- "
          "to read it from standard input.");
    }
  }

  // A password of "-" is not empty, so it is left for SimpleAuth to read and causes no prompt.
  if (!Username.empty() && Password.empty() && Token.empty()) {
    Password = QO_TRY(prompter->Prompt("Password", true));
  }
  return Ok();
}

Status LoginCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) {
  // Credentials given for this run come first, so a robot profile can be signed in anew with
  // another token.
  if (!Username.empty() || !Token.empty()) return SimpleAuth(ctx, c);
  // A robot's token is itself the session, so there is nothing to renew through a browser. This
  // reports the stored identity and sends no request.
  if (c.Profile.TokenType == profile::kTokenTypeRobot) {
    printer.Printfln("%s logged in to organization %s", c.Profile.ID, c.Organization);
    return Ok();
  }
  return WebLogin(ctx, printer, c);
}

Status LoginCmd::SimpleAuth(const ctx::Ctx& ctx, morvane::Context& c) {
  std::string token = Token;
  std::string password = Password;
  // Trimming matters because echo and most editors end the secret with a newline, which the cloud
  // would take as part of it.
  if (token == "-") token = TrimSpace(QO_TRY(ReadAll(stdin_)));
  if (password == "-") password = TrimSpace(QO_TRY(ReadAll(stdin_)));

  // The 30 seconds start after standard input was read, so a slow typist or pipe does not use them
  // up.
  auto [actx, cancel] = ctx::WithTimeout(ctx, kAuthTimeout);
  // An error here returns directly and so lacks the "unable to login" prefix that failures of the
  // block below get.
  Identity identity = QO_TRY(ParseID(Username, token));

  // Collects the outcome of both sign-in ways in one status, so that the context is cancelled and
  // the error prefixed in one place.
  Status st = [&]() -> Status {
    AuthBody body = ConstructAuth(identity, password, token);
    // No response is passed, which makes SetSession store the token as the session.
    if (identity.token_type == profile::kTokenTypeRobot) {
      return SetSession(actx, c, nullptr, identity.token_type, identity.id, token);
    }
    std::string text = QO_TRY(json::Marshal(body));
    if (c.APIEndpoint.buffer().empty()) return Fail("API endpoint is not set");
    http::Request req;
    req.method = "POST";
    // The path is replaced, but a query set on the configured endpoint is kept.
    req.url = WithPath(c.APIEndpoint, "/v1/login", c.APIEndpoint.encoded_query());
    req.header.Set("Content-Type", "application/json");
    req.body = std::move(text);
    http::Response resp = QO_TRY(client->Do(actx, req));
    return SetSession(actx, c, &resp, identity.token_type, identity.id, token);
  }();
  cancel();
  if (!st) return Fail(Wrap(st.error(), "unable to login"));
  return Ok();
}

// Trades the one-time code for a session. The reply must bring two things: the user name in its
// JSON body, which becomes the profile's ID, and the session cookie, which SetSession takes from
// the headers.
Status LoginCmd::ExchangeTokenForSession(const ctx::Ctx& ctx, morvane::Context& c, const std::string& code) {
  // WaitCode's result arrives here unchecked, so an empty code is turned into an error before a
  // request is made.
  if (code.empty()) return Fail("failed to receive callback from web login");
  auto [ectx, cancel] = ctx::WithTimeout(ctx, kAuthTimeout);
  http::Request req;
  req.method = "GET";
  req.url = WithPath(c.APIEndpoint, "/v1/checkTOTP", sdk::EncodeParams({{"totp", code}}));
  req.header.Set("Content-Type", "application/json");
  http::Response resp = QO_TRY(client->Do(ectx, req));
  json::Value body = QO_TRY(json::Parse(resp.body));
  if (!body.is_object()) return Fail("failed to read user details: the reply is not a JSON object");
  auto user = body.find("username");
  // An unknown or expired code also gets a JSON object in reply, but one without "username"; that
  // is how it is told apart.
  if (user == body.end() || !user->is_string()) return Fail("failed to get user details, code may have expired");
  // The token may stay empty since the response is given. The bounded context goes along, so
  // inferring the organization shares the same 30 seconds.
  return SetSession(ectx, c, &resp, profile::kTokenTypeUser, user->get<std::string>(), "");
}

Status LoginCmd::WebLogin(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) {
  // Started before the browser opens, as its address is part of the sign-in address. The device
  // flow uses it too, to hand over the typed code.
  auto started = CallbackServer::Start();
  if (!started) return Fail(Wrap(started.error(), "unable to login"));
  std::unique_ptr<CallbackServer> srv = std::move(*started);

  bool device = UseDeviceCode;
  if (!device) {
    if (!browser(ctx, SignInAddress(c, srv->Address()))) {
      printer.Printfln("Could not open a browser!");
      device = true;
    }
  }
  if (device) {
    // Here the login ends on a page of the accounts site instead of the local address, so the
    // sign-in can happen on another device that cannot reach this machine's loopback interface.
    std::string address = SignInAddress(c, WithPath(c.AccountsEndpoint, "/cli/loginCode", ""));
    if (QRCode) {
      auto qr = HalfBlockQRCode(address);
      if (!qr) return Fail(Wrap(qr.error(), "unable to login"));
      // Flushed before and after the raw write so that the QR code keeps its place between the
      // surrounding lines.
      std::fflush(stdout);
      std::fwrite(qr->data(), 1, qr->size(), stdout);
      std::fflush(stdout);
    }
    printer.Println("Please go to", address, "and then enter code");
    auto code = prompter->Prompt("Code", false);
    if (!code) return Fail(Wrap(code.error(), "unable to login"));
    // Puts the typed code where the browser's callback would have put it, so both flows go on
    // through the same WaitCode.
    srv->PutCode(std::move(*code));
  }

  std::string code = srv->WaitCode(ctx, code_timeout);
  Status st = ExchangeTokenForSession(ctx, c, code);
  if (st) {
    // SetSession does not check an organization named by the user; this lookup does. It comes
    // after the profile was stored, so a wrong name fails the command but leaves the session in
    // the file.
    auto id = sdk::organizations::NewClient(c.BuildSDKConfig()).GetOrgID(ctx, c.Organization);
    if (!id) st = Fail(id.error());
  }
  if (!st) {
    // The redirect is set before Shutdown so that the browser can still be sent to the page
    // telling how the login ended.
    srv->PutRedirect(ResultPage(c, st.error().Message()));
    srv->Shutdown();
    return Fail(Wrap(st.error(), "unable to login"));
  }
  srv->PutRedirect(ResultPage(c, std::nullopt));
  srv->Shutdown();
  printer.Printfln("%s logged in to organization %s", c.Profile.ID, c.Organization);
  return Ok();
}

void LogoutCmd::Describe(qo::cli::Schema<LogoutCmd>& s) { s.Embed(&LogoutCmd::requirer); }

std::string LogoutCmd::Help() const {
  return "The session is ended with the cloud and removed from the local profile. The rest of the profile and the "
         "other profiles are kept.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "Log out of the active profile:\n"
         "\n"
         "```shell\n"
         "qo logout\n"
         "```\n"
         "\n"
         "Log out of the profile named `other`:\n"
         "\n"
         "```shell\n"
         "qo logout --profile=other\n"
         "```\n";
}

// Makes one remote and one local attempt and weighs their results at the end: a local failure is
// returned first, then a remote one.
Status LogoutCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) const {
  auto [lctx, cancel] = ctx::WithTimeout(ctx, kAuthTimeout);
  sdk::Config cfg = c.BuildSDKConfig();
  Status remote = [&]() -> Status {
    auto req = QO_TRY(cfg.client->NewRequest(lctx, "POST", "", "/v1/logout"));
    return cfg.client->Do(req);
  }();
  cancel();

  // Without a profile there is nothing to clear. The cloud's error is preferred when there is one.
  if (c.ProfileName.empty()) {
    if (!remote) return Fail(Wrap(remote.error(), "unable to logout"));
    return Fail("no profile to log out of; log in first with `qo login`");
  }
  // The session goes also when the cloud could not end it: the stored
  // credential must not outlive the user's wish to log out.
  Status local = [&]() -> Status {
    auto lock = QO_TRY_WRAP(c.CfgSrc->Lock(), "unable to update config file");
    auto stored = QO_TRY_WRAP(c.CfgSrc->GetConfig(), "unable to update config file");
    profile::Profile p = c.Profile;
    // The copy just read under the lock is preferred to the Context's, so that changes made by
    // another command since the start survive; the Context's serves when the file lacks the
    // profile.
    if (auto found = stored.GetMorvaneProfile(c.ProfileName)) p = std::move(*found);
    p.Session.clear();
    QO_TRY_WRAP(stored.AddOrUpdateMorvaneProfile(c.ProfileName, p), "failed to remove token");
    QO_TRY_WRAP(c.CfgSrc->UpdateConfig(stored), "unable to update config file");
    (void)lock->Release();
    c.Profile = std::move(p);
    return Ok();
  }();
  if (!local) return local;
  // A session the cloud no longer accepts has ended there already.
  if (!remote && Is(remote.error(), morvane::kSessionRefused)) remote = Ok();
  if (!remote) {
    printer.Printfln("%s logged out locally", c.Profile.ID);
    // The command still fails although the local session is gone, because the session may live on
    // at the cloud.
    return Fail(Wrap(remote.error(), "unable to logout"));
  }
  printer.Printfln("%s logged out", c.Profile.ID);
  return Ok();
}

}  // namespace qo::cmd::login
