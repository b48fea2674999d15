// Resolving package dependencies against the registries that hold them: a
// version constraint becomes the highest tag that satisfies it, a version
// or tag is checked to exist, a digest is looked up, and the resolved image
// is fetched.
//
//   xpkg::dep::Resolver r;   // the default keychain, no image rewrites
//   auto tag = QO_TRY(r.ResolveTag(ctx, {.package = "xpkg.example.com/acme/provider-x",
//                                        .constraints = ">=v1.0.0"}));
//
// A Resolver keeps no state between calls; one may serve several threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/xpkg/reader.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/authn/authn.h"
#include "lib/oci/name/name.h"
#include "lib/oci/v1/v1.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::xpkg::dep {

// Registry access of the resolver.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Pulls the image the reference names (its manifest; layers on demand).
  virtual Result<oci::v1::ImagePtr> Fetch(const ctx::Ctx& ctx, const name::Reference& ref) const = 0;
  // The registry's descriptor of the manifest, without pulling it.
  virtual Result<oci::v1::Descriptor> Head(const ctx::Ctx& ctx, const name::Reference& ref) const = 0;
  // Every tag of the reference's repository.
  virtual Result<std::vector<std::string>> Tags(const ctx::Ctx& ctx, const name::Reference& ref) const = 0;
};

// The Fetcher that talks to registries with the credentials of a keychain
// (by default the Docker configuration's and its credential helpers').
class LocalFetcher final : public Fetcher {
 public:
  using Option = std::function<void(LocalFetcher&)>;
  explicit LocalFetcher(const std::vector<Option>& options = {});
  static Option WithKeychain(authn::KeychainPtr keychain);

  Result<oci::v1::ImagePtr> Fetch(const ctx::Ctx& ctx, const name::Reference& ref) const override;
  Result<oci::v1::Descriptor> Head(const ctx::Ctx& ctx, const name::Reference& ref) const override;
  Result<std::vector<std::string>> Tags(const ctx::Ctx& ctx, const name::Reference& ref) const override;

 private:
  authn::KeychainPtr keychain_;
};

// What ResolveImage found.
struct ResolvedImage {
  std::string version;  // the tag or the digest
  oci::v1::ImagePtr image;
  oci::v1::Descriptor descriptor;
};

class Resolver {
 public:
  using Option = std::function<void(Resolver&)>;
  explicit Resolver(const std::vector<Option>& options = {});
  static Option WithFetcher(std::shared_ptr<const Fetcher> fetcher);
  static Option WithImageConfig(std::vector<project::v2alpha1::ImageConfig> configs);

  // The digest ("sha256:...") of the manifest the dependency's version (a
  // tag or a digest) names. A missing tag: "supplied tag does not exist in
  // the registry".
  Result<std::string> ResolveDigest(const ctx::Ctx& ctx, const Dependency& dep) const;
  // The tag for the dependency: its version as written when that tag
  // exists, else the highest tag satisfying its constraint (">=v0.0.0" when
  // empty; pre-releases only when the constraint names one).
  Result<std::string> ResolveTag(const ctx::Ctx& ctx, const Dependency& dep) const;
  // The tag or digest, the image it names, and its descriptor.
  Result<ResolvedImage> ResolveImage(const ctx::Ctx& ctx, const Dependency& dep) const;

 private:
  Dependency Rewritten(const Dependency& dep) const;
  std::shared_ptr<const Fetcher> fetcher_;
  std::vector<project::v2alpha1::ImageConfig> image_configs_;
};

// True when the dependency's version is a digest: package "@" constraints
// parses as a digest reference with a sha256, sha384 or sha512 digest in
// lower-case hex of that algorithm's length.
bool IsDigest(const Dependency& dep);

}  // namespace qo::xpkg::dep
