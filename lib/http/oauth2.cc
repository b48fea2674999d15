/*
 * Fetches an access token by POSTing a form and caches it with an expiry. Token serves the cached
 * value while it is fresh and otherwise builds the form, sends it and checks the reply. The cache
 * changes only after the whole reply has been accepted.
 */
#include "lib/http/oauth2.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/json/parse.h"

namespace qo::http {

TokenFetcher::TokenFetcher(std::string token_url, std::function<Result<std::string>(gofmt::Time)> form, Client client,
                           std::string failure, std::function<gofmt::Time()> now)
    : token_url_(std::move(token_url)),
      form_(std::move(form)),
      client_(std::move(client)),
      failure_(std::move(failure)),
      now_(now ? std::move(now) : [] { return gofmt::Now(); }) {}

Result<std::string> TokenFetcher::Token(const ctx::Ctx& ctx) {
  // Held across the request too, so concurrent callers wait for one fetch and then reuse its
  // token.
  std::lock_guard lock(mu_);
  gofmt::Time t = now_();
  if (!token_.empty() && t.Before(expiry_)) return token_;
  Request req;
  req.method = "POST";
  req.url = token_url_;
  req.body = QO_TRY(form_(t));
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto resp = client_.Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), failure_));
  if (resp->status_code != 200) return Fail(fmt::format("{}: {}", failure_, resp->status));
  auto v = json::Parse(resp->body);
  if (!v || !v->is_object() || !v->contains("access_token") || !(*v)["access_token"].is_string() ||
      (*v)["access_token"].get<std::string>().empty()) {
    return Fail(fmt::format("{}: the reply has no access_token", failure_));
  }
  int64_t expires = v->contains("expires_in") && (*v)["expires_in"].is_number() ? (*v)["expires_in"].get<int64_t>() : 3600;
  token_ = (*v)["access_token"].get<std::string>();
  // Counted from the time before the request: 3600 seconds gives 3540 of reuse, and a lifetime of
  // 60 or less gives none.
  expiry_ = t.Add(std::chrono::seconds(std::max<int64_t>(expires - 60, 0)));
  return token_;
}

}  // namespace qo::http
