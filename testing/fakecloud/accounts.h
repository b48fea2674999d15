// The sign-in, accounts-site and token-exchange roles of the fake cloud,
// installed as routes on a FakeCloud that then serves as API endpoint,
// accounts endpoint and auth endpoint at once.
//
//   fakecloud::FakeCloud cloud;
//   fakecloud::Accounts accounts(cloud);
//   accounts.AddUser("alice", "pw").SetBrowserUser("alice");
//   ASSERT_TRUE(cloud.Start());
//   // qo with OVERRIDE_API_ENDPOINT, OVERRIDE_ACCOUNTS_ENDPOINT and
//   // OVERRIDE_AUTH_ENDPOINT set to cloud.URL()
//
// Routes:
//   POST /v1/login        {"id","password","remember"}: a user's password, or a
//                         token known for the ID, sets the cookie SID to a new
//                         session (an unsigned JWT); else 401.
//   GET  /login           the accounts site: the browser user is signed in;
//                         303 to returnTo.
//   GET  /v1/issueTOTP    a one-time login code for the browser user; 303 to
//                         returnTo with "totp=CODE" added to its query.
//   GET  /v1/checkTOTP    ?totp=CODE: {"username"} and the cookie SID for an
//                         unused code; else 401.
//   GET  /cli/loginCode, /cli/loginResult   pages (200, text).
//   POST /v1/logout       ends the session of the cookie SID (204); 401 without
//                         a live one.
//   POST /apis/tokenexchange.morvane.io/v1alpha1/orgscopedtokens
//                         RFC 8693 exchange: a live session or known token as
//                         bearer and subject_token gives an access token for
//                         the scope's organization; else 401.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/fakecloud/fakecloud.h"

namespace qo::fakecloud {

class Accounts {
 public:
  // Installs the routes on `cloud` (before it starts).
  explicit Accounts(FakeCloud& cloud);

  Accounts& AddUser(const std::string& username, const std::string& password);
  // A personal or robot token accepted for the ID `jti` (its password at
  // sign-in) and as a subject of the token exchange.
  Accounts& AddToken(const std::string& jti, const std::string& token);
  // The user signed in at the accounts site (browser and device sign-ins).
  Accounts& SetBrowserUser(const std::string& username);
  // The lifetime of exchanged tokens, in seconds (3600 by default).
  Accounts& SetExchangeLifetime(int64_t seconds);

  // A new login code for `username`, as the accounts site shows it.
  std::string IssueCode(const std::string& username);
  // The sessions issued so far and still live.
  std::vector<std::string> LiveSessions() const;
  // Every session issued, ended or not.
  std::vector<std::string> IssuedSessions() const;
  // The access tokens issued by the exchange.
  std::vector<std::string> AccessTokens() const;

 private:
  Reply Login(const Call& c);
  Reply IssueTOTP(const Call& c);
  Reply CheckTOTP(const Call& c);
  Reply Logout(const Call& c);
  Reply Exchange(const Call& c);
  std::string NewSession(const std::string& user);

  mutable std::mutex mu_;
  std::map<std::string, std::string> passwords_;
  std::map<std::string, std::string> tokens_;  // jti -> token
  std::string browser_user_;
  int64_t lifetime_ = 3600;
  std::map<std::string, std::string> codes_;  // code -> user
  std::set<std::string> live_;
  std::vector<std::string> issued_;
  std::vector<std::string> access_tokens_;
  uint64_t counter_ = 0;
};

}  // namespace qo::fakecloud
