/*
 * Turns connection settings into request headers and TLS options. The caller first learns whether
 * an exec plugin supplies the credentials, then has the headers filled, then hands the returned
 * credential to the TLS step. That order matters because a plugin's client certificate is known
 * only once the plugin has answered.
 */
#include "lib/kube/credentials.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/json/base64.h"

namespace qo::kube {

namespace {

std::string BytesText(const kubeconfig::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

Result<std::shared_ptr<ExecAuthenticator>> ExecAuthenticatorFor(const kubeconfig::RestConfig& config) {
  // One credential of the settings' own, even a user name without a password, leaves the plugin
  // unused. The null pointer returned then is a success, not an error.
  bool own_credentials = !config.bearer_token.empty() || !config.bearer_token_file.empty() ||
                         !config.username.empty() || !config.password.empty() || !config.cert_data.empty() ||
                         !config.cert_file.empty();
  if (!config.exec || own_credentials) return std::shared_ptr<ExecAuthenticator>();
  return ExecAuthenticator::ForConfig(config);
}

Result<std::optional<ExecCredential>> SetCredentials(const ctx::Ctx& ctx, const kubeconfig::RestConfig& c,
                                                     ExecAuthenticator* exec, http::Header& header) {
  std::optional<ExecCredential> used;
  // An Authorization already on the header keeps the plugin from being asked at all.
  if (exec != nullptr && !header.Has("Authorization")) {
    auto cred = exec->Get(ctx);
    if (!cred) return Fail(Wrap(cred.error(), "getting credentials"));
    // A plugin may give only a certificate; no header is set then, but the credential still goes
    // back for the TLS step.
    if (!cred->token.empty()) header.Set("Authorization", "Bearer " + cred->token);
    used = std::move(*cred);
  } else if (!c.bearer_token.empty()) {
    header.Set("Authorization", "Bearer " + c.bearer_token);
  } else if (!c.bearer_token_file.empty()) {
    std::ifstream in(c.bearer_token_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A trailing line break must not get into a header value: "abc\r\n" becomes "abc".
    std::string token = ss.str();
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    if (!in && token.empty()) {
      return Fail(Errorf("failed to read token file {:?}", c.bearer_token_file));
    }
    if (!token.empty()) header.Set("Authorization", "Bearer " + token);
  } else if (!c.username.empty() || !c.password.empty()) {
    // User "a" with password "b" gives "a:b", sent as "Basic YTpi".
    std::string up = c.username + ":" + c.password;
    std::string enc;
    json::AppendBase64(enc, reinterpret_cast<const uint8_t*>(up.data()), up.size());
    header.Set("Authorization", "Basic " + enc);
  }
  if (!c.impersonate_user.empty()) header.Set("Impersonate-User", c.impersonate_user);
  if (!c.impersonate_uid.empty()) header.Set("Impersonate-Uid", c.impersonate_uid);
  for (const auto& g : c.impersonate_groups) header.Add("Impersonate-Group", g);
  for (const auto& [k, vs] : c.impersonate_extra) {
    for (const auto& v : vs) header.Add("Impersonate-Extra-" + k, v);
  }
  // The hook runs last so that it sees the fields set above.
  if (c.on_request_header) c.on_request_header(header);
  return used;
}

http::TLSOptions TLSOptionsFor(const kubeconfig::RestConfig& config, const std::optional<ExecCredential>& cred) {
  http::TLSOptions t;
  t.insecure_skip_verify = config.insecure;
  t.server_name = config.server_name;
  t.ca_file = config.ca_file;
  t.ca_pem = BytesText(config.ca_data);
  // Returning early keeps the settings' own certificate and key from being mixed with the plugin's
  // pair.
  if (cred && !cred->client_certificate_data.empty()) {
    t.cert_pem = cred->client_certificate_data;
    t.key_pem = cred->client_key_data;
    return t;
  }
  t.cert_file = config.cert_file;
  t.cert_pem = BytesText(config.cert_data);
  t.key_file = config.key_file;
  t.key_pem = BytesText(config.key_data);
  return t;
}

}  // namespace qo::kube
