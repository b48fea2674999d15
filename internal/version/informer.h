// The update check: asks the Morvane download site for the latest released
// version and tells whether it is newer than the running program.
//
//   auto informer = version::NewInformer({version::WithLogger(log)});
//   auto check = informer.CanUpgrade(ctx);
//   if (check.newer) ...
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/http/client.h"

namespace qo::version {

// The download site and the path that answers the latest version's text.
inline constexpr std::string_view kDownloadSite = "https://cli.morvane.io";
inline constexpr std::string_view kCurrentVersionPath = "/stable/current/version";
// The limit of one request of the default client.
inline constexpr std::chrono::seconds kDefaultClientTimeout{5};

// What the informer sends its request through.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<http::Response> Do(const ctx::Ctx& ctx, const http::Request& req) = 0;
};

// A plain HTTP client whose every request ends after `limit`.
std::shared_ptr<HTTPClient> NewDefaultClient(std::chrono::milliseconds limit = kDefaultClientTimeout);

struct UpgradeCheck {
  std::string local;
  std::string latest;
  // Whether `latest` has a higher precedence than `local`.
  bool newer = false;
};

class Informer {
 public:
  using Option = std::function<void(Informer&)>;

  // Never fails: every problem is logged at debug level and reads as "no
  // newer version" (with empty versions when the site could not be read).
  UpgradeCheck CanUpgrade(const ctx::Ctx& ctx) const;

  std::shared_ptr<HTTPClient> client;
  logging::Logger log;
  // Where the version is asked for (the download site).
  std::string site = std::string(kDownloadSite);
  // The running program's version.
  std::string local = "";
};

// An informer with the default client, the program's version and a logger
// that discards, then `options` applied in order.
Informer NewInformer(const std::vector<Informer::Option>& options = {});
Informer::Option WithLogger(logging::Logger log);
// For tests: another client, site or local version.
Informer::Option WithClient(std::shared_ptr<HTTPClient> client);
Informer::Option WithSite(std::string site);
Informer::Option WithLocalVersion(std::string local);

}  // namespace qo::version
