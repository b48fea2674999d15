/*
 * Turns a package dependency into a concrete tag, digest or image by asking a registry through a
 * Fetcher. The package name goes through the image configs first, then the version text decides
 * the path: a digest or a plain version is checked with one manifest request, anything else is
 * read as a constraint and matched against the repository's tags. ResolveImage builds on the two
 * narrower lookups, choosing between them with IsDigest, then fetches the image and its
 * descriptor. The fetcher and the configs are set through constructor options, and the resolving
 * methods only read them.
 */
#include "internal/xpkg/dep/resolver.h"

#include <algorithm>
#include <string_view>

#include "internal/imageutil/imageutil.h"
#include "lib/oci/remote/remote.h"
#include "lib/oci/remote/transport.h"
#include "lib/semver/semver.h"

namespace qo::xpkg::dep {

namespace {

constexpr std::string_view kDefaultConstraint = ">=v0.0.0";

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "sha256:<64 hex>", "sha384:<96>" or "sha512:<128>", lower-case.
bool IsDigestText(std::string_view d) {
  size_t colon = d.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algo = d.substr(0, colon), hex = d.substr(colon + 1);
  // An unknown algorithm gives 0, which must be refused by itself: "md5:" with nothing after it
  // would otherwise pass the length test as 0 == 0.
  size_t want = algo == "sha256" ? 64 : algo == "sha384" ? 96 : algo == "sha512" ? 128 : 0;
  return want != 0 && hex.size() == want && IsLowerHex(hex);
}

// The package as a reference whose version, when it names none itself, is
// `version`: a tag, or a digest sent as the manifest reference.
Result<name::Reference> WithDefaultVersion(std::string_view package, std::string_view version) {
  auto ref = name::ParseReference(package);
  if (!ref) return Fail(ref.error());
  // A digest in the package already pins the manifest, so `version` is not consulted.
  if (ref->IsDigest()) return ref;
  // An explicit tag follows the last ':' after the last '/'.
  size_t slash = package.rfind('/');
  // Looking only past the last '/' keeps a registry port from passing for a tag:
  // "localhost:5000/acme/fn" leaves "fn", which has no ':'.
  std::string_view last = slash == std::string_view::npos ? package : package.substr(slash + 1);
  if (last.find(':') != std::string_view::npos) return ref;
  std::string repo = ref->Context().Name();
  if (version.empty()) return ref;  // the name library's default tag
  if (IsDigestText(version)) return name::ParseReference(repo + "@" + std::string(version));
  return name::ParseReference(repo + ":" + std::string(version));
}

// The versions among `tags`, lowest first (equal versions keep their
// listing order).
std::vector<std::pair<semver::Version, std::string>> SortedVersions(const std::vector<std::string>& tags) {
  std::vector<std::pair<semver::Version, std::string>> out;
  for (const auto& t : tags) {
    // Tags that are not versions, such as "latest", are dropped here, so they can neither match a
    // constraint nor show up in the error's list.
    if (auto v = semver::Version::Parse(t)) out.emplace_back(std::move(*v), t);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

remote::Options RemoteOptions(const authn::KeychainPtr& keychain) { return remote::Options{.keychain = keychain}; }

}  // namespace

LocalFetcher::LocalFetcher(const std::vector<Option>& options) : keychain_(authn::DefaultKeychain()) {
  // Options run after the default keychain is in place, so they override it, and a later option
  // wins over an earlier one.
  for (const auto& o : options) o(*this);
}

LocalFetcher::Option LocalFetcher::WithKeychain(authn::KeychainPtr keychain) {
  // The keychain is copied, not moved, out of the closure, so one Option can configure several
  // fetchers.
  return [k = std::move(keychain)](LocalFetcher& f) { f.keychain_ = k; };
}

Result<oci::v1::ImagePtr> LocalFetcher::Fetch(const ctx::Ctx& ctx, const name::Reference& ref) const {
  return remote::Image(ctx, ref, RemoteOptions(keychain_));
}

Result<oci::v1::Descriptor> LocalFetcher::Head(const ctx::Ctx& ctx, const name::Reference& ref) const {
  return remote::Head(ctx, ref, RemoteOptions(keychain_));
}

Result<std::vector<std::string>> LocalFetcher::Tags(const ctx::Ctx& ctx, const name::Reference& ref) const {
  // Only the repository part of `ref` counts here; its tag or digest plays no role.
  return remote::List(ctx, ref.Context(), RemoteOptions(keychain_));
}

Resolver::Resolver(const std::vector<Option>& options) : fetcher_(std::make_shared<LocalFetcher>()) {
  for (const auto& o : options) o(*this);
}

Resolver::Option Resolver::WithFetcher(std::shared_ptr<const Fetcher> fetcher) {
  return [f = std::move(fetcher)](Resolver& r) { r.fetcher_ = f; };
}

Resolver::Option Resolver::WithImageConfig(std::vector<project::v2alpha1::ImageConfig> configs) {
  return [c = std::move(configs)](Resolver& r) { r.image_configs_ = c; };
}

// Works on a copy, so the caller's dependency keeps its original name; the constraints are left as
// they are.
Dependency Resolver::Rewritten(const Dependency& dep) const {
  Dependency d = dep;
  if (!image_configs_.empty()) d.package = imageutil::RewriteImage(d.package, image_configs_);
  return d;
}

Result<std::string> Resolver::ResolveDigest(const ctx::Ctx& ctx, const Dependency& in) const {
  Dependency dep = Rewritten(in);
  auto ref = WithDefaultVersion(dep.package, dep.constraints);
  if (!ref) return Fail(Wrap(ref.error(), "invalid package reference"));
  auto desc = fetcher_->Head(ctx, *ref);
  if (!desc) {
    // Only a 404 from the registry means a missing tag. Other failures, such as refused
    // credentials, go back with their own text so the user sees the real cause.
    if (Is(desc.error(), remote::kTransportError) && remote::IsStatus(desc.error(), 404)) {
      return Fail(Wrap(desc.error(), "supplied tag does not exist in the registry"));
    }
    return Fail(desc.error());
  }
  return desc->digest.String();
}

Result<std::string> Resolver::ResolveTag(const ctx::Ctx& ctx, const Dependency& in) const {
  Dependency dep = Rewritten(in);
  // The default is a range, not a plain version, so an empty constraint takes the tag-listing path
  // below and cannot come back as an empty tag.
  std::string constraint = dep.constraints.empty() ? std::string(kDefaultConstraint) : dep.constraints;
  auto version = semver::Version::Parse(constraint);
  // This exact message separates text that is no version at all, which may still be a constraint
  // like ">=v1.0.0", from a malformed version like "v1.0.0-01", which fails at once. If the semver
  // library's wording changed, ranges would stop resolving.
  if (!version && version.error().Message() != "Invalid Semantic Version") return Fail(version.error());
  if (version) {
    // One version: its tag must exist, and is returned as written.
    if (auto d = ResolveDigest(ctx, dep); !d) return Fail(Wrapf(d.error(), "failed to fetch digest {}", dep.package));
    return dep.constraints;
  }
  auto constraints = semver::Constraints::Parse(constraint);
  if (!constraints) return Fail(Wrap(constraints.error(), "invalid dependency constraint"));
  auto ref = name::ParseReference(dep.package);
  if (!ref) return Fail(Wrap(ref.error(), "invalid package reference"));
  auto tags = fetcher_->Tags(ctx, *ref);
  if (!tags) return Fail(Wrap(tags.error(), "failed to fetch tags"));
  auto versions = SortedVersions(*tags);
  const std::string* found = nullptr;
  for (const auto& [v, tag] : versions) {
    // There is no break: the versions ascend, so the last match is the highest. Among equal
    // versions the one listed last wins. `found` points into `versions`, which must stay unchanged
    // until the return.
    if (constraints->Check(v)) found = &tag;
  }
  if (found != nullptr) return *found;
  std::string latest = "[";
  // With four versions `from` is 1 and the last three are shown; with three or fewer it is 0, and
  // with none the text is "[]".
  size_t from = versions.size() > 3 ? versions.size() - 3 : 0;
  for (size_t i = from; i < versions.size(); ++i) {
    if (i > from) latest += ' ';
    latest += versions[i].second;
  }
  latest += ']';
  return Fail(Errorf("supplied version does not match an existing version. Latest available versions: {}", latest));
}

Result<ResolvedImage> Resolver::ResolveImage(const ctx::Ctx& ctx, const Dependency& in) const {
  Dependency dep = Rewritten(in);
  ResolvedImage out;
  std::string image_ref;
  if (IsDigest(dep)) {
    auto d = ResolveDigest(ctx, dep);
    if (!d) {
      return Fail(WrapWithMessage(d.error(), fmt::format("failed to resolve {}@{}: {}", dep.package, dep.constraints,
                                                         d.error().Message())));
    }
    out.version = *d;
    // The reference is built from the resolved value, not the constraint, so the fetch asks for
    // exactly what is reported in `version`.
    image_ref = dep.package + "@" + *d;
  } else {
    auto t = ResolveTag(ctx, dep);
    if (!t) {
      return Fail(WrapWithMessage(t.error(), fmt::format("failed to resolve {}:{}: {}", dep.package, dep.constraints,
                                                         t.error().Message())));
    }
    out.version = *t;
    image_ref = dep.package + ":" + *t;
  }
  auto ref = name::ParseReference(image_ref);
  if (!ref) return Fail(ref.error());
  out.image = QO_TRY(fetcher_->Fetch(ctx, *ref));
  auto desc = fetcher_->Head(ctx, *ref);
  if (!desc) return Fail(desc.error());
  out.descriptor = std::move(*desc);
  return out;
}

bool IsDigest(const Dependency& dep) {
  // A valid reference (a tag in it is allowed), "@", then the digest.
  if (dep.package.find('@') != std::string::npos || !IsDigestText(dep.constraints)) return false;
  return name::ParseReference(dep.package).has_value();
}

}  // namespace qo::xpkg::dep
