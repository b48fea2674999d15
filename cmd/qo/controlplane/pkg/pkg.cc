/*
 * Installs a package by creating a package object in a control plane, and can wait until that
 * object reports itself healthy. The package type drives everything: Cmd::Describe hands it to the
 * install command, whose help texts use it, and AfterApply turns it into a resource kind and
 * builds the tag resolver. Run needs both, so it must come after AfterApply. It splits the
 * reference, resolves a tag, creates the object with the pinned reference and then polls its
 * conditions.
 */
#include "cmd/qo/controlplane/pkg/pkg.h"

#include <fmt/format.h>

#include "internal/xpkg/names.h"
#include "lib/oci/name/name.h"

namespace qo::cmd::pkg {

namespace {

// The condition's status, or "" when the object has none of that type.
std::string ConditionStatus(const kube::Object& obj, std::string_view type) {
  const json::Value* conds = kube::NestedField(obj, {"status", "conditions"});
  if (conds == nullptr || !conds->is_array()) return "";
  for (const auto& c : *conds) {
    if (!c.is_object()) continue;
    // The first entry of the type decides. A new object without conditions yields "", which
    // callers treat as not ready yet.
    if (kube::NestedString(c, {"type"}) == type) return kube::NestedString(c, {"status"});
  }
  return "";
}

}  // namespace

// The match is exact and case-sensitive, so "provider" is an error.
Result<PackageKind> KindOf(std::string_view package_type) {
  if (package_type == "Provider") return PackageKind{{"pkg.crossplane.io", "v1", "providers"}, "Provider"};
  if (package_type == "Configuration") {
    return PackageKind{{"pkg.crossplane.io", "v1", "configurations"}, "Configuration"};
  }
  if (package_type == "Function") return PackageKind{{"pkg.crossplane.io", "v1", "functions"}, "Function"};
  if (package_type == "AddOn") return PackageKind{{"pkg.morvane.io", "v1beta1", "addons"}, "AddOn"};
  return Fail("provided package type is unknown");
}

xpkg::Dependency NewDependency(std::string_view text) {
  xpkg::Dependency dep;
  size_t slash = text.rfind('/');
  size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  // Searching after the last slash keeps a registry's port from being read as a tag:
  // "localhost:5000/a/b" has no version, while "localhost:5000/a/b:v1" splits into
  // "localhost:5000/a/b" and "v1". "@" is tried first, because a digest contains a colon itself.
  size_t cut = text.find('@', from);
  if (cut == std::string_view::npos) cut = text.find(':', from);
  if (cut == std::string_view::npos) {
    dep.package = std::string(text);
    dep.constraints = ">=v0.0.0";
    return dep;
  }
  dep.package = std::string(text.substr(0, cut));
  dep.constraints = std::string(text.substr(cut + 1));
  return dep;
}

// A condition that is missing or "Unknown" counts as not met.
bool InstalledAndHealthy(const kube::Object& obj) {
  return ConditionStatus(obj, "Installed") == "True" && ConditionStatus(obj, "Healthy") == "True";
}

void InstallCmd::Describe(qo::cli::Schema<InstallCmd>& s) {
  // The type is read while the help is built, so it must already be set on the object.
  const std::string& type = s.object().package_type;
  s.Arg(&InstallCmd::Package, "package").Help(fmt::format("Reference to the {}.", type));
  s.Flag(&InstallCmd::Name, "name").Help(fmt::format("Name of {}.", type));
  s.Flag(&InstallCmd::PackagePullSecrets, "package-pull-secrets")
      .Help(fmt::format("List of secrets used to pull {}.", type));
  s.Flag(&InstallCmd::Wait, "wait")
      .Short('w')
      .Default("0s")
      .Help(fmt::format("Wait duration for successful {} installation.", type));
}

Status InstallCmd::AfterApply(const morvane::Context& mctx) {
  // An unknown type fails here, before anything is created.
  kind = QO_TRY(KindOf(package_type));
  auto fetcher = std::make_shared<xpkg::dep::LocalFetcher>(
      std::vector<xpkg::dep::LocalFetcher::Option>{xpkg::dep::LocalFetcher::WithKeychain(mctx.RegistryKeychain())});
  resolver = std::make_shared<xpkg::dep::Resolver>(
      std::vector<xpkg::dep::Resolver::Option>{xpkg::dep::Resolver::WithFetcher(fetcher)});
  return Ok();
}

Status InstallCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const morvane::Context& mctx,
                       const kube::Client& client) const {
  // The package names its registry, or the profile's registry; the tag is
  // resolved against the same repository that the object will name.
  xpkg::Dependency dep = NewDependency(Package);
  // Run pins a tag, so a digest is refused before the registry is asked.
  if (xpkg::dep::IsDigest(dep)) return Fail("unsupported reference type: name.Digest");
  name::Options opts{.default_registry = std::string(mctx.RegistryEndpoint.encoded_host_and_port())};
  name::Reference ref = QO_TRY(name::ParseReference(dep.package, opts));
  const name::Repository& repo = ref.Context();
  dep.package = repo.Name();
  std::string tag = QO_TRY(resolver->ResolveTag(ctx, dep));
  name::Reference pinned = QO_TRY(name::ParseReference(repo.Name() + ":" + tag, {.strict = true}));

  std::string object_name = Name.empty() ? xpkg::ToDNSLabel(repo.RepositoryStr()) : Name;
  json::Value secrets = json::Value::array();
  for (const auto& s : PackagePullSecrets) secrets.push_back({{"name", s}});
  kube::Object obj = {{"apiVersion", kind.gvr.group + "/" + kind.gvr.version},
                      {"kind", kind.kind},
                      {"metadata", {{"name", object_name}}},
                      {"spec", {{"package", pinned.Name()}, {"packagePullSecrets", secrets}}}};
  // This creates and never updates, so an object of the same name makes the command fail here.
  QO_TRY(client.Create(ctx, kind.gvr, "", obj));

  // Zero is the flag's default and means not to wait at all.
  if (Wait.count() == 0) {
    printer.Printfln("%s installed", object_name);
    return Ok();
  }
  printer.Printfln("%s installed. Waiting to become healthy...", object_name);
  // --wait bounds the wait; the first check is immediate.
  auto deadline = ctx::Clock::now() + std::chrono::duration_cast<ctx::Clock::duration>(Wait);
  auto fail = [](const Error& e) { return Fail(Wrap(e, "error while waiting for package to become healthy")); };
  while (true) {
    auto got = client.Get(ctx, kind.gvr, "", object_name);
    // A failed read ends the wait at once; it is not retried.
    if (!got) return fail(got.error());
    if (InstalledAndHealthy(*got)) break;
    auto now = ctx::Clock::now();
    if (now >= deadline) return fail(New("timed out waiting for the condition"));
    // The pause never runs past the deadline. With 2s between polls and 0.5s left it sleeps 0.5s,
    // and the object is read once more before the timeout is reported.
    auto pause = std::min<ctx::Clock::duration>(poll_interval, deadline - now);
    if (ctx.WaitFor(pause)) return fail(*ctx.Err());
  }
  printer.Printfln("%s installed and healthy", object_name);
  return Ok();
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirement);
  // Must come before the subcommand is registered, since its help texts contain the type.
  s.object().Install.package_type = s.object().package_type;
  s.Cmd(&Cmd::Install, "install").Help(fmt::format("Install a {}.", s.object().package_type));
}

Status Cmd::BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const {
  return feature::HideMaturity(element, maturity);
}

}  // namespace qo::cmd::pkg
