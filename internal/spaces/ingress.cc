/*
 * Finds a Space's public ingress by reading its ConfigMap, and layers a custom CA bundle and a
 * cache over that read. Get passes down through the wrapped readers and the result is changed on
 * the way back up, so a cache on the outside stores the merged CA. An error at one layer stops the
 * layers above from merging or storing.
 */
#include "internal/spaces/ingress.h"

#include <mutex>

#include "internal/spaces/pem.h"
#include "lib/kube/client.h"

namespace qo::spaces {

namespace {


// Looks at the first PEM block only; whatever follows it is neither checked nor removed.
Status CheckSpaceCA(std::string_view ca) {
  auto block = DecodePEM(ca, nullptr);
  if (!block || block->type != "CERTIFICATE") return Fail("CA string does not contain PEM certificate data");
  if (auto st = ParseCertificate(block->bytes); !st) {
    return Fail(Wrap(st.error(), "CA cannot be parsed to x509 certificate"));
  }
  return Ok();
}

Status CheckBundle(std::string_view bundle) {
  bool found = false;
  std::string_view rest = bundle;
  // `rest` is both input and output, so each turn continues behind the block just decoded, until
  // no block is left.
  while (auto block = DecodePEM(rest, &rest)) {
    if (block->type != "CERTIFICATE") continue;
    if (auto st = ParseCertificate(block->bytes); !st) return Fail(Wrap(st.error(), "invalid certificate found"));
    found = true;
  }
  if (!found) return Fail("no valid certificates found in CA bundle");
  return Ok();
}

}  // namespace

const Error& ErrConnectFailed() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static const Error* err = new Error("failed to connect to space through the API client");
  return *err;
}

Result<SpaceIngress> ConfigMapReader::Get(const ctx::Ctx& ctx, const morvane::v1alpha1::Space& space) {
  const std::string& api_url = space.status.api_url;
  if (api_url.empty()) return Fail("API URL not defined on space");

  // Works on a copy, since one reader serves many Spaces. Every other kind of credential is
  // cleared so that the session's bearer token is the only one sent.
  kubeconfig::RestConfig rc = base_;
  rc.host = api_url;
  rc.bearer_token = bearer_;
  rc.bearer_token_file.clear();
  rc.username.clear();
  rc.password.clear();
  rc.exec.reset();
  rc.auth_provider = nullptr;
  auto client = kube::Client::New(rc);
  if (!client) return Fail(ErrConnectFailed());
  auto cm = client->Get(ctx, {"", "v1", "configmaps"}, "morvane-system", "ingress-public");
  if (!cm) return Fail(ErrConnectFailed());

  const kube::Object* data = nullptr;
  if (auto it = cm->find("data"); it != cm->end() && it->is_object()) data = &*it;
  // A missing "data", a missing key and a value that isn't a string all count as not found.
  auto value = [&](const char* key) -> std::optional<std::string> {
    if (data == nullptr) return std::nullopt;
    auto it = data->find(key);
    if (it == data->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto host = value("ingress-host");
  if (!host) return Fail("\"ingress-host\" not found in public ingress configmap");
  auto ca = value("ingress-ca");
  if (!ca) return Fail("\"ingress-ca\" not found in public ingress configmap");
  QO_TRY(CheckSpaceCA(*ca));
  return SpaceIngress{.Host = *host, .CAData = *ca};
}

Result<SpaceIngress> MergingReader::Get(const ctx::Ctx& ctx, const morvane::v1alpha1::Space& space) {
  // Comes first, so a failure here is returned unchanged and the bundle file isn't read.
  SpaceIngress in = QO_TRY(wrap_->Get(ctx, space));
  auto load = [&]() -> Result<std::string> {
    fs::FsPtr fsys = fs_ ? fs_ : fs::NewOsFs();
    auto bundle = fs::ReadUserFile(*fsys, custom_ca_bundle_, fs::UserFileKind{"CA bundle", 16 << 20});
    if (!bundle) return Fail(Wrapf(bundle.error(), "failed to read CA bundle file {}", custom_ca_bundle_));
    if (auto st = CheckBundle(*bundle); !st) return Fail(Wrap(st.error(), "invalid CA certificates in bundle"));
    return *bundle;
  };
  auto bundle = load();
  if (!bundle) {
    return Fail(Wrapf(Wrap(bundle.error(), "failed to load custom CA bundle"),
                      "failed to merge CA certificates for space {}", space.metadata.name));
  }
  std::string merged = std::move(*bundle);
  // Without the break, the bundle's last END line and the Space's BEGIN line would run together
  // and the PEM could not be split.
  if (!merged.empty() && merged.back() != '\n') merged.push_back('\n');
  merged += in.CAData;
  return SpaceIngress{.Host = in.Host, .CAData = std::move(merged)};
}

Result<SpaceIngress> IngressCache::Get(const ctx::Ctx& ctx, const morvane::v1alpha1::Space& space) {
  auto key = std::make_pair(space.metadata.namespace_, space.metadata.name);
  {
    // The scope frees the shared lock before the wrapped read, which may be slow; the exclusive
    // lock below would otherwise deadlock against it.
    std::shared_lock lock(mu_);
    if (auto it = ingresses_.find(key); it != ingresses_.end()) return it->second;
  }
  SpaceIngress in = QO_TRY(wrap_->Get(ctx, space));
  {
    std::unique_lock lock(mu_);
    ingresses_[key] = in;
  }
  return in;
}

}  // namespace qo::spaces
