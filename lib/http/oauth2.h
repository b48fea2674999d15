// OAuth 2.0 token requests: a form POSTed to a token endpoint, the access
// token of the reply kept until a minute before it expires.
//
//   http::TokenFetcher tokens(url, [&](gofmt::Time now) { return Form(now); }, client, "oauth2: cannot fetch token");
//   std::string bearer = QO_TRY(tokens.Token(ctx));
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/gofmt/time.h"
#include "lib/http/client.h"

namespace qo::http {

class TokenFetcher {
 public:
  // `form` makes the request body at the time given; failures read
  // "`failure`: cause" (a failed reply is reported by its status only, as
  // the endpoint may echo what was sent).
  TokenFetcher(std::string token_url, std::function<Result<std::string>(gofmt::Time)> form, Client client,
               std::string failure, std::function<gofmt::Time()> now = nullptr);
  // The current token, fetched when there is none or it is about to expire.
  // Thread-safe.
  Result<std::string> Token(const ctx::Ctx& ctx);

 private:
  std::string token_url_;
  std::function<Result<std::string>(gofmt::Time)> form_;
  Client client_;
  std::string failure_;
  std::function<gofmt::Time()> now_;
  std::mutex mu_;
  std::string token_;
  gofmt::Time expiry_;
};

}  // namespace qo::http
