/*
 * Plays the sign-in side of the fake cloud: it turns passwords, tokens and one-time codes into
 * session cookies, and sessions or tokens into organization access tokens. In the browser flow
 * IssueTOTP redirects with a fresh code, CheckTOTP redeems it for a session, and that session then
 * serves Exchange until Logout ends it. The handlers and the test's setters share one state under
 * mu_, which is not recursive. The routes capture this object, so it must outlive the requests
 * they serve.
 */
#include "testing/fakecloud/accounts.h"

#include <fmt/format.h>

#include "lib/http/cookie.h"
#include "testing/session/session.h"

namespace qo::fakecloud {

namespace {

// A missing parameter and an empty one both come back as an empty string, and callers treat them
// alike.
std::string Query(const Call& c, const std::string& name) {
  auto it = c.query.find(name);
  return it == c.query.end() ? std::string() : it->second;
}

// Status 303 makes the client fetch the location with GET.
Reply Redirect(const std::string& location) {
  Reply r = Reply::Empty(303);
  r.header.Set("Location", location);
  return r;
}

// The value of the cookie `name` in the request's Cookie fields.
std::string CookieValue(const Call& c, std::string_view name) {
  for (const auto& field : c.header.Values("Cookie")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // Splits at the first "=" only, so a value that itself contains "=" stays whole. The first
      // cookie with the exact name wins.
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return "";
}

// Form values of an application/x-www-form-urlencoded body.
std::multimap<std::string, std::string> Form(const std::string& body) {
  std::multimap<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    // Plus signs become spaces before percent-decoding, so an encoded plus survives: "a+b%2Bc"
    // decodes to "a b+c". In the other order it would turn into a space.
    for (char& ch : plus) {
      if (ch == '+') ch = ' ';
    }
    return Unescape(plus);
  };
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    // A pair without "=" is dropped, so it reads as an absent field.
    if (eq != std::string_view::npos) out.emplace(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

Accounts::Accounts(FakeCloud& cloud) {
  cloud.Route("POST", "/v1/login", [this](const Call& c) { return Login(c); });
  // No sign-in page is shown: the browser is sent straight on to returnTo.
  cloud.Route("GET", "/login", [](const Call& c) { return Redirect(Query(c, "returnTo")); });
  cloud.Route("GET", "/v1/issueTOTP", [this](const Call& c) { return IssueTOTP(c); });
  cloud.Route("GET", "/v1/checkTOTP", [this](const Call& c) { return CheckTOTP(c); });
  cloud.Route("GET", "/cli/loginCode", [](const Call& c) {
    return Reply::Text(200, "Your login code: " + Query(c, "totp") + "\n");
  });
  cloud.Route("GET", "/cli/loginResult", [](const Call& c) {
    std::string message = Query(c, "message");
    // An empty or missing message means success.
    return Reply::Text(200, message.empty() ? "Logged in\n" : "Login failed: " + message + "\n");
  });
  cloud.Route("POST", "/v1/logout", [this](const Call& c) { return Logout(c); });
  cloud.Route("POST", "/apis/tokenexchange.morvane.io/v1alpha1/orgscopedtokens",
              [this](const Call& c) { return Exchange(c); });
}

Accounts& Accounts::AddUser(const std::string& username, const std::string& password) {
  std::lock_guard lock(mu_);
  passwords_[username] = password;
  return *this;
}

Accounts& Accounts::AddToken(const std::string& jti, const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_[jti] = token;
  return *this;
}

Accounts& Accounts::SetBrowserUser(const std::string& username) {
  std::lock_guard lock(mu_);
  browser_user_ = username;
  return *this;
}

Accounts& Accounts::SetExchangeLifetime(int64_t seconds) {
  std::lock_guard lock(mu_);
  lifetime_ = seconds;
  return *this;
}

// Locks mu_ itself, so handlers must call it with the mutex released. The counter also numbers
// sessions and access tokens, so the numbers have gaps within one kind: code-1 may be followed by
// session-2 and then code-3.
std::string Accounts::IssueCode(const std::string& username) {
  std::lock_guard lock(mu_);
  std::string code = fmt::format("code-{}", ++counter_);
  codes_[code] = username;
  return code;
}

std::vector<std::string> Accounts::LiveSessions() const {
  std::lock_guard lock(mu_);
  // Comes from a set, so the order is that of the token strings; IssuedSessions keeps the order of
  // issue.
  return {live_.begin(), live_.end()};
}

std::vector<std::string> Accounts::IssuedSessions() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<std::string> Accounts::AccessTokens() const {
  std::lock_guard lock(mu_);
  return access_tokens_;
}

// The counter in "jti" makes two sessions of the same user different tokens, so ending one leaves
// the other live. With the counter at 4, "alice" gets the claims sub "alice" and jti "session-5".
std::string Accounts::NewSession(const std::string& user) {
  // Called with mu_ held.
  std::string session =
      testsession::Token(fmt::format(R"({{"sub":"{}","jti":"session-{}"}})", user, ++counter_));
  live_.insert(session);
  issued_.push_back(session);
  return session;
}

Reply Accounts::Login(const Call& c) {
  json::Value body = c.JSON();
  // Evaluated left to right, so a member is read only once the body is known to be an object that
  // has it. A body that is not JSON arrives as null and also ends in 400.
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string() || !body.contains("password") ||
      !body["password"].is_string()) {
    return Reply::Error(400, "Bad Request", "malformed sign-in request");
  }
  std::string id = body["id"].get<std::string>();
  std::string password = body["password"].get<std::string>();
  std::lock_guard lock(mu_);
  // The count checks must come first: operator[] would create an empty entry for an unknown ID,
  // and an empty password would then match it.
  bool ok = (passwords_.count(id) && passwords_[id] == password) || (tokens_.count(id) && tokens_[id] == password);
  if (!ok) return Reply::Error(401, "Unauthorized", "invalid credentials");
  Reply r = Reply::JSON(200, "{}");
  // After a sign-in with a token, the session's subject is the token's ID.
  r.header.Add("Set-Cookie", "SID=" + NewSession(id) + "; Path=/; HttpOnly");
  return r;
}

Reply Accounts::IssueTOTP(const Call& c) {
  std::string user;
  {
    // Copies the user in a scope of its own, because IssueCode below locks mu_ again and would
    // deadlock if it were still held.
    std::lock_guard lock(mu_);
    user = browser_user_;
  }
  std::string to = Query(c, "returnTo");
  if (user.empty() || to.empty()) return Reply::Error(401, "Unauthorized");
  std::string code = IssueCode(user);
  // Extends an existing query instead of starting a second one: "/cb?state=x" becomes
  // "/cb?state=x&totp=code-1", and "/cb" becomes "/cb?totp=code-1".
  to += to.find('?') == std::string::npos ? "?" : "&";
  return Redirect(to + "totp=" + code);
}

Reply Accounts::CheckTOTP(const Call& c) {
  std::string code = Query(c, "totp");
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return Reply::Error(401, "Unauthorized", "invalid or expired code");
  // Copied before the erase, which invalidates the iterator. Lookup and erase happen under one
  // lock, so two requests with the same code cannot both succeed.
  std::string user = it->second;
  codes_.erase(it);
  json::Value body = {{"username", user}};
  Reply r = Reply::JSONValue(200, body);
  r.header.Add("Set-Cookie", "SID=" + NewSession(user) + "; Path=/; HttpOnly");
  return r;
}

Reply Accounts::Logout(const Call& c) {
  std::string session = CookieValue(c, "SID");
  std::lock_guard lock(mu_);
  // The erase both tests for a live session and ends it, so a second logout with the same cookie
  // gets 401. The session remains in issued_.
  if (session.empty() || live_.erase(session) == 0) return Reply::Error(401, "Unauthorized", "no session");
  return Reply::Empty(204);
}

Reply Accounts::Exchange(const Call& c) {
  auto form = Form(c.body);
  auto value = [&](const std::string& k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  std::string subject = value("subject_token");
  std::string scope = value("scope");
  std::lock_guard lock(mu_);
  // The subject may be a live session or a token from AddToken; a session that was logged out no
  // longer counts.
  bool known = live_.count(subject) != 0;
  for (const auto& [jti, token] : tokens_) known = known || token == subject;
  // The bearer in the Authorization header must be the subject token itself. An empty subject is
  // refused even if an empty token was registered.
  if (subject.empty() || !known || c.header.Get("Authorization") != "Bearer " + subject ||
      value("grant_type") != "urn:ietf:params:oauth:grant-type:token-exchange" || !scope.starts_with("morvane:org:")) {
    return Reply::Error(401, "Unauthorized", "the subject token is not valid");
  }
  // Drops the 12 characters of "morvane:org:", so the scope "morvane:org:acme" gives a token such
  // as "org-token-acme-7".
  std::string access = fmt::format("org-token-{}-{}", scope.substr(12), ++counter_);
  access_tokens_.push_back(access);
  json::Value body = {{"access_token", access},
                      {"issued_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                      {"token_type", "Bearer"},
                      {"expires_in", lifetime_}};
  return Reply::JSONValue(200, body);
}

}  // namespace qo::fakecloud
