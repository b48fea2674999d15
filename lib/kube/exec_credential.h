// Credentials from an exec plugin (a kubeconfig user's "exec" stanza,
// client.authentication.k8s.io/v1 or v1beta1).
//
//   auto auth = QO_TRY(kube::ExecAuthenticator::ForConfig(rest_config));
//   kube::ExecCredential cred = QO_TRY(auth->Get(ctx));
//   ... send with cred.token ...; on a 401:
//   cred = QO_TRY(auth->Refresh(ctx, cred));
//
// The plugin runs without a shell, with the parent's environment, its
// configured env entries and KUBERNETES_EXEC_INFO (an ExecCredential whose
// spec tells whether it may interact and, when provideClusterInfo is set,
// the cluster). Its stdin is the terminal only when it may interact; its
// stderr is the parent's. What it prints on stdout is an ExecCredential
// whose status holds a token or a client certificate and key, and maybe an
// expirationTimestamp. The credential is kept until that time (for ever
// without one) or until the server rejects it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/kube/kubeconfig/client_config.h"

namespace qo::kube {

struct ExecCredential {
  std::string token;
  // PEM texts; both or neither.
  std::string client_certificate_data;
  std::string client_key_data;
  // When the plugin must run again; none: the credential does not expire.
  std::optional<std::chrono::system_clock::time_point> expiry;

  bool operator==(const ExecCredential&) const = default;
};

class ExecAuthenticator {
 public:
  struct Options {
    // Whether stdin is a terminal (isatty(0) when not set).
    std::function<bool()> stdin_is_terminal;
    // The clock checked against expirationTimestamp (the system clock when
    // not set).
    std::function<std::chrono::system_clock::time_point()> now;
  };

  // An authenticator of its own for `exec`; `cluster` is what
  // provideClusterInfo passes on (spec.cluster of KUBERNETES_EXEC_INFO).
  // Fails with "exec plugin: invalid apiVersion \"x\"" for versions other
  // than client.authentication.k8s.io/v1 and v1beta1.
  static Result<std::shared_ptr<ExecAuthenticator>> New(kubeconfig::ExecConfig exec, json::Value cluster,
                                                        Options options = {});

  // The process-wide authenticator for the exec settings and cluster of
  // `config` (one per distinct configuration, shared by every client made
  // from it, so the plugin runs once for all of them).
  static Result<std::shared_ptr<ExecAuthenticator>> ForConfig(const kubeconfig::RestConfig& config);

  // The cluster description provideClusterInfo passes for `config`: server,
  // tls-server-name, insecure-skip-tls-verify, certificate-authority-data,
  // proxy-url, disable-compression and the cluster's exec extension as
  // config.
  static json::Value ClusterInfo(const kubeconfig::RestConfig& config);

  // The cached credential, or a new one from the plugin when none is cached
  // or it has expired. Safe from several threads: one runs the plugin, the
  // others wait for it.
  Result<ExecCredential> Get(const ctx::Ctx& ctx);

  // After the server rejected `used`: runs the plugin again, unless another
  // caller already replaced `used`, and returns the current credential.
  Result<ExecCredential> Refresh(const ctx::Ctx& ctx, const ExecCredential& used);

  // How often the plugin has run.
  int runs() const;

 private:
  ExecAuthenticator(kubeconfig::ExecConfig exec, json::Value cluster, Options options);
  Result<ExecCredential> RunLocked(const ctx::Ctx& ctx);
  std::chrono::system_clock::time_point Now() const;

  kubeconfig::ExecConfig exec_;
  json::Value cluster_;
  Options options_;
  mutable std::mutex mu_;
  std::optional<ExecCredential> cached_;
  int runs_ = 0;
};

}  // namespace qo::kube
