// The Context's cloud connections: cloud API client configurations, the REST
// configuration of the cloud's Kubernetes-style API, and the registry
// keychain.
#include <memory>
#include <string>

#include "internal/credhelper/helper.h"
#include "internal/morvane/context.h"
#include "internal/profile/session.h"
#include "internal/version/build.h"
#include "lib/gofmt/sprintf.h"
#include "lib/http/client.h"
#include "lib/http/cookie.h"

namespace qo::morvane {

namespace {

// The name of the session cookie.
constexpr std::string_view kSessionCookie = "SID";
// The API root of the cloud's Kubernetes-style resources.
constexpr std::string_view kControllerAPIPath = "/apis";

http::Options TransportOptions(const Context& c) {
  http::Options o;
  o.user_agent = version::UserAgent();
  o.tls.insecure_skip_verify = c.InsecureSkipTLSVerify;
  o.proxy = std::nullopt;  // from HTTPS_PROXY, HTTP_PROXY and NO_PROXY
  return o;
}

// The cloud's errors, except that a refused session (401 to a request that
// carried the profile's session) says what to do about it, once.
class SessionErrorHandler : public sdk::ResponseErrorHandler {
 public:
  SessionErrorHandler(std::string profile, std::string session)
      : profile_(std::move(profile)), session_(std::move(session)) {}

  Status Handle(sdk::Reply& reply) const override {
    static const sdk::DefaultErrorHandler kDefault;
    Status st = kDefault.Handle(reply);
    if (st || reply.status_code() != 401 || session_.empty()) return st;
    auto usable = profile::SessionUsable(session_, std::chrono::system_clock::now());
    const char* what = usable && !*usable ? "has expired" : "was refused by the Morvane cloud";
    return Fail(WrapWithMessage(st.error(), gofmt::Sprintf("the session of profile %q %s; run `qo login` to sign in "
                                                           "again",
                                                           profile_, what))
                    .WithKind(kSessionRefused));
  }

 private:
  std::string profile_;
  std::string session_;
};

sdk::Config BuildConfig(const Context& c, const boost::urls::url& endpoint) {
  auto jar = std::make_shared<http::CookieJar>();
  if (!c.Profile.Session.empty()) {
    jar->SetCookies(c.APIEndpoint.buffer(),
                    {http::Cookie{.name = std::string(kSessionCookie), .value = c.Profile.Session}});
  }
  http::Options o = TransportOptions(c);
  o.jar = jar;
  o.timeout = std::chrono::milliseconds(0);
  std::string ua = o.user_agent;
  http::Client client(std::move(o));
  auto api = sdk::NewClient({[&](sdk::HTTPClient& h) {
    h.base_url = std::string(endpoint.buffer());
    h.http = client;
    h.user_agent = ua;
    h.error_handler = std::make_shared<SessionErrorHandler>(c.ProfileName, c.Profile.Session);
  }});
  sdk::Config cfg;
  cfg.client = api;
  return cfg;
}

// Adds the session cookie to the header fields as Go's Request.AddCookie
// does: appended to an existing Cookie field, else a new one.
void AddSessionCookie(http::Header& header, const std::string& session) {
  std::string pair = http::CookiePair(http::Cookie{.name = std::string(kSessionCookie), .value = session});
  std::string existing = header.Get("Cookie");
  header.Set("Cookie", existing.empty() ? pair : existing + "; " + pair);
}

}  // namespace

sdk::Config Context::BuildSDKConfig() const { return BuildConfig(*this, APIEndpoint); }

sdk::Config Context::BuildSDKAuthConfig() const { return BuildConfig(*this, AuthEndpoint); }

kubeconfig::RestConfig Context::BuildControllerClientConfig() const {
  kubeconfig::RestConfig rc;
  rc.host = std::string(APIEndpoint.buffer());
  rc.api_path = std::string(kControllerAPIPath);
  rc.insecure = InsecureSkipTLSVerify;
  rc.user_agent = version::UserAgent();
  if (!Profile.Session.empty()) rc.bearer_token = Profile.Session;
  rc.on_request_header = [session = Profile.Session](http::Header& header) { AddSessionCookie(header, session); };
  return rc;
}

authn::KeychainPtr Context::RegistryKeychain() const {
  if (Profile.TokenType == profile::kTokenTypeRobot) return authn::DefaultKeychain();
  std::vector<credhelper::Helper::Option> options = {
      credhelper::Helper::WithDomain(std::string(RegistryEndpoint.encoded_host_and_port())),
      credhelper::Helper::WithProfile(ProfileName)};
  if (CfgSrc != nullptr) options.push_back(credhelper::Helper::WithSource(CfgSrc));
  return authn::NewMultiKeychain(
      {authn::NewKeychainFromHelper(credhelper::New(std::move(options))), authn::DefaultKeychain()});
}

}  // namespace qo::morvane
