// The public ingress of cloud-hosted Spaces: the host on which a Space
// serves its API and the CA that signs it, read from the ConfigMap the
// Space publishes. Readers stack: a ConfigMap reader, optionally a reader
// that puts a user's CA bundle in front of the Space's CA, and a cache.
//
//   auto reader = spaces::NewIngressCache(
//       spaces::NewMergingReader(spaces::NewConfigMapReader(session, base), ca_bundle_path));
//   spaces::SpaceIngress in = QO_TRY(reader->Get(ctx, space));
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "sdk/apis/morvane/v1alpha1/space.h"

namespace qo::spaces {

struct SpaceIngress {
  // The ingress host as the Space publishes it.
  std::string Host;
  // PEM certificates.
  std::string CAData;

  bool operator==(const SpaceIngress&) const = default;
};

// The one error the ConfigMap reader gives when it cannot build a client of
// the Space or read the ConfigMap ("failed to connect to space through the
// API client"); callers recognise it with Is(err, ErrConnectFailed()).
const Error& ErrConnectFailed();

class IngressReader {
 public:
  virtual ~IngressReader() = default;
  // The ingress of `space` (read through its name, namespace and status
  // apiURL).
  virtual Result<SpaceIngress> Get(const ctx::Ctx& ctx, const morvane::v1alpha1::Space& space) = 0;
};

// Reads the ConfigMap "ingress-public" in "morvane-system" through the
// Space's API address with `bearer` as bearer token. `base` gives the rest
// of the connection settings (TLS trust, user agent); its host and
// credentials are replaced. The host and CA are returned as stored once the
// CA's first PEM block is an X.509 certificate.
class ConfigMapReader : public IngressReader {
 public:
  ConfigMapReader(std::string bearer, kubeconfig::RestConfig base)
      : bearer_(std::move(bearer)), base_(std::move(base)) {}
  Result<SpaceIngress> Get(const ctx::Ctx& ctx, const morvane::v1alpha1::Space& space) override;

 private:
  std::string bearer_;
  kubeconfig::RestConfig base_;
};

// The wrapped reader's ingress with the certificates of the PEM file
// `custom_ca_bundle` in front of the Space's CA. The bundle must hold at
// least one certificate, and every certificate block must parse; a bundle
// without a final line break gets one before the Space's CA.
class MergingReader : public IngressReader {
 public:
  MergingReader(std::shared_ptr<IngressReader> wrap, std::string custom_ca_bundle, fs::FsPtr fs = nullptr)
      : wrap_(std::move(wrap)), custom_ca_bundle_(std::move(custom_ca_bundle)), fs_(std::move(fs)) {}
  Result<SpaceIngress> Get(const ctx::Ctx& ctx, const morvane::v1alpha1::Space& space) override;

 private:
  std::shared_ptr<IngressReader> wrap_;
  std::string custom_ca_bundle_;
  fs::FsPtr fs_;
};

// Remembers each Space's ingress (by namespace and name) for the life of
// the cache; failed reads are not kept. Safe for concurrent use; the
// wrapped reader is called without any lock held, so two tasks missing on
// one Space both read it and the later store wins.
class IngressCache : public IngressReader {
 public:
  explicit IngressCache(std::shared_ptr<IngressReader> wrap) : wrap_(std::move(wrap)) {}
  Result<SpaceIngress> Get(const ctx::Ctx& ctx, const morvane::v1alpha1::Space& space) override;

 private:
  std::shared_ptr<IngressReader> wrap_;
  std::shared_mutex mu_;
  std::map<std::pair<std::string, std::string>, SpaceIngress> ingresses_;
};

inline std::shared_ptr<IngressReader> NewConfigMapReader(std::string bearer, kubeconfig::RestConfig base = {}) {
  return std::make_shared<ConfigMapReader>(std::move(bearer), std::move(base));
}
inline std::shared_ptr<IngressReader> NewMergingReader(std::shared_ptr<IngressReader> wrap,
                                                       std::string custom_ca_bundle, fs::FsPtr fs = nullptr) {
  return std::make_shared<MergingReader>(std::move(wrap), std::move(custom_ca_bundle), std::move(fs));
}
inline std::shared_ptr<IngressCache> NewIngressCache(std::shared_ptr<IngressReader> wrap) {
  return std::make_shared<IngressCache>(std::move(wrap));
}

}  // namespace qo::spaces
