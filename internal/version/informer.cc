/*
 * Fetches the latest version's text over HTTP and compares it with the local version by semantic
 * version order. NewInformer fills in defaults and lets the options overwrite them; CanUpgrade
 * then sends one request through the client and turns each failure into a debug message and a
 * check without an upgrade.
 */
#include "internal/version/informer.h"

#include <fmt/format.h>

#include "internal/version/build.h"
#include "lib/semver/semver.h"

namespace qo::version {

namespace {

class DefaultClient : public HTTPClient {
 public:
  explicit DefaultClient(std::chrono::milliseconds limit) : http_(http::Options{.timeout = limit}) {}
  Result<http::Response> Do(const ctx::Ctx& ctx, const http::Request& req) override { return http_.Do(ctx, req); }

 private:
  http::Client http_;
};

std::string TrimLineBreaks(std::string s) {
  // Only line breaks are cut, at both ends, and spaces stay: "\n2\r\n" gives "2". A text of
  // nothing but line breaks gives an empty string.
  size_t b = s.find_first_not_of("\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of("\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::shared_ptr<HTTPClient> NewDefaultClient(std::chrono::milliseconds limit) {
  return std::make_shared<DefaultClient>(limit);
}

Informer NewInformer(const std::vector<Informer::Option>& options) {
  Informer i;
  i.client = NewDefaultClient();
  i.log = logging::Discard();
  i.local = std::string(Version());
  // Options run after the defaults are set, so they win, and a later option wins over an earlier
  // one for the same field.
  for (const auto& o : options) o(i);
  return i;
}

Informer::Option WithLogger(logging::Logger log) {
  // The captured value is copied on every call, so one option can be applied to several informers.
  // The same holds for the options below.
  return [log = std::move(log)](Informer& i) { i.log = log; };
}
Informer::Option WithClient(std::shared_ptr<HTTPClient> client) {
  return [client = std::move(client)](Informer& i) { i.client = client; };
}
Informer::Option WithSite(std::string site) {
  return [site = std::move(site)](Informer& i) { i.site = site; };
}
Informer::Option WithLocalVersion(std::string local) {
  return [local = std::move(local)](Informer& i) { i.local = local; };
}

UpgradeCheck Informer::CanUpgrade(const ctx::Ctx& ctx) const {
  // The path begins with a slash, so the site is given without one at its end.
  std::string address = site + std::string(kCurrentVersionPath);
  http::Request req;
  req.url = address;
  auto resp = client->Do(ctx, req);
  if (!resp) {
    log.Debug(fmt::format("query to {} failed", address), {logging::ErrorField(resp.error())});
    return {};
  }
  // The response's status is not looked at: an error page is turned away below because its text
  // does not parse as a version. From here on both texts are returned even when one of them does
  // not parse.
  UpgradeCheck out{local, TrimLineBreaks(resp->body), false};
  auto local_v = semver::Version::Parse(out.local);
  if (!local_v) {
    log.Debug("invalid local version detected; couldn't covert version to semver",
              {logging::ErrorField(local_v.error())});
    return out;
  }
  auto latest_v = semver::Version::Parse(out.latest);
  if (!latest_v) {
    log.Debug("invalid remote version detected; couldn't covert version to semver",
              {logging::ErrorField(latest_v.error())});
    return out;
  }
  // Precedence is compared by number and not by text, so 1.10.0 is newer than 1.9.0; equal
  // versions are not newer.
  out.newer = *latest_v > *local_v;
  return out;
}

}  // namespace qo::version
