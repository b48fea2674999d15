// The credentials a kubeconfig's settings give every request to the
// server, for the client's own requests and for connections made outside
// it (the upgraded port-forward connection).
//
//   auto exec = QO_TRY(kube::ExecAuthenticatorFor(config));   // null: no plugin in use
//   http::Header header;
//   auto used = QO_TRY(kube::SetCredentials(ctx, config, exec.get(), header));
//   http::TLSOptions tls = kube::TLSOptionsFor(config, used);
#pragma once

#include <memory>
#include <optional>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/http/client.h"
#include "lib/http/header.h"
#include "lib/kube/exec_credential.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::kube {

// The process-wide authenticator of `config`'s exec plugin when the plugin
// gives the credentials (no token, token file, basic authentication or
// client certificate of the settings' own); null otherwise.
Result<std::shared_ptr<ExecAuthenticator>> ExecAuthenticatorFor(const kubeconfig::RestConfig& config);

// Sets on `header` what every request carries: the plugin's token (from
// `exec`, when given and `header` has no Authorization yet), else the
// bearer token, the token file's token or basic authentication; then the
// impersonation fields and the settings' own header hook. Returns the
// plugin's credential used, if any. Fails with "getting credentials: ..."
// when the plugin fails and "failed to read token file \"PATH\"" when the
// token file cannot be read.
Result<std::optional<ExecCredential>> SetCredentials(const ctx::Ctx& ctx, const kubeconfig::RestConfig& config,
                                                     ExecAuthenticator* exec, http::Header& header);

// The TLS settings of `config`, with the client certificate of `cred` in
// place of the settings' own when the plugin gave one.
http::TLSOptions TLSOptionsFor(const kubeconfig::RestConfig& config,
                               const std::optional<ExecCredential>& cred = std::nullopt);

}  // namespace qo::kube
