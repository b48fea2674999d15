// qo mirror package-images: a package with the resolved closure of its
// dependencies, each package once, several at a time.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cmd/qo/mirror/mirror.h"
#include "internal/xpkg/dep/dep.h"
#include "internal/xpkg/dep/resolver.h"
#include "internal/xpkg/names.h"
#include "lib/fs/fs.h"

namespace qo::cmd::mirror {

namespace mgr = xpkg::dep::manager;

void PackageImagesCmd::Describe(qo::cli::Schema<PackageImagesCmd>& s) {
  s.Embed(&PackageImagesCmd::requirer);
  s.Arg(&PackageImagesCmd::Package, "package").Help("Package to mirror");
  DescribeCommonFlags(s);
  s.Flag(&PackageImagesCmd::CacheDir, "cache-dir")
      .Type("path")
      .EnvUnprefixed({"CACHE_DIR"})
      .Default("~/.qo/cache/")
      .Help("Directory used for caching package images.");
  s.Flag(&PackageImagesCmd::Concurrency, "concurrency")
      .Default("8")
      .Telemetry()
      .Help("Maximum number of packages to mirror concurrently.");
}

// Prepares the members that Run reads: cache_, resolver_ and m_. Run is const and builds none of
// them, so it relies on this step having returned Ok. The check for a destination comes first, so
// a call without one fails before the cache directory is created.
Status PackageImagesCmd::AfterApply(qo::cli::Context&, morvane::Context& c) {
  if (OutputDir.empty() && DestinationRegistry.empty()) {
    return Fail(New("either --output-dir or --destination-registry must be specified"));
  }
  // The lambda gives QO_TRY a function of its own to return from, so a directory that cannot be
  // made and a cache that cannot be opened both end in the one wrapped error below.
  auto cache = [&]() -> Result<std::shared_ptr<xpkg::dep::cache::Local>> {
    QO_TRY(fs::NewOsFs()->MkdirAll(CacheDir, 0755));
    // The cache root "/" lies inside a file system based at CacheDir, so it means the cache
    // directory and not the root of the disk.
    return xpkg::dep::cache::NewLocal("/", {xpkg::dep::cache::Local::WithFS(fs::NewBasePathFs(fs::NewOsFs(), CacheDir)),
                                            xpkg::dep::cache::Local::WithLogger(c.Log)});
  }();
  if (!cache) return Fail(Wrap(cache.error(), "failed to create xpkg cache"));
  cache_ = *cache;
  // The option vector is written out in full because make_shared forwards its arguments and cannot
  // deduce a type from a bare braced list.
  auto fetcher = std::make_shared<xpkg::dep::LocalFetcher>(
      std::vector<xpkg::dep::LocalFetcher::Option>{xpkg::dep::LocalFetcher::WithKeychain(c.RegistryKeychain())});
  resolver_ = std::make_shared<mgr::RegistryResolver>(xpkg::dep::Resolver({xpkg::dep::Resolver::WithFetcher(fetcher)}));
  m_ = QO_TRY(NewMirrorer(*this, authn::NewMultiKeychain({c.RegistryKeychain(), authn::DefaultKeychain()})));
  return Ok();
}

// Works in two phases. First the dependency manager resolves the package into a list of packages
// with concrete versions, then that list becomes sorted references that are checked together and
// mirrored one by one or in parallel.
Status PackageImagesCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const {
  // dep::New hands back a plain value with no error to test, so the text has to be validated
  // before it is parsed.
  if (auto [ok, err] = xpkg::ValidDep(Package); !ok) return Fail(*err);
  xpkg::Dependency dep = xpkg::dep::New(Package);
  auto spinner = printer.NewSuccessSpinner(fmt::format("Resolving {}...", dep.package));
  spinner->Start();
  auto m = mgr::New({mgr::WithCache(cache_), mgr::WithResolver(resolver_), mgr::WithSkipCacheUpdateIfExists(true),
                     mgr::WithProgressFunc([s = spinner.get()](const std::string& ref) {
                       s->UpdateText(fmt::format("Resolving {}...", ref));
                     })});
  if (!m) {
    spinner->Fail();
    return Fail(Wrap(m.error(), "failed to create dependency manager"));
  }
  auto got = (*m)->AddAll(ctx, dep);
  if (!got) {
    spinner->Fail();
    return Fail(Wrap(got.error(), fmt::format("failed to resolve {}", dep.package)));
  }
  spinner->Success();

  // The set drops repeats and sorts. Two nodes with the same name and version become one
  // reference, while the same name at two versions stays as two.
  std::set<std::string> unique;
  for (const auto& p : got->packages) {
    // A reference needs both a name and a version, so an entry lacking either is left out.
    if (p.Name().empty() || p.Version().empty()) continue;
    unique.insert(Mirrorer::Reference(p.Name(), p.Version()));
  }
  std::vector<std::string> refs(unique.begin(), unique.end());
  // The targets of the whole list are checked before the first copy, so a failure here leaves
  // nothing half mirrored.
  QO_TRY(m_.CheckTargets(refs));

  // Splits a reference back into the two parts that Mirror takes. The context is a parameter
  // because the parallel branch passes the one ForEachBounded supplies, not the outer one.
  auto mirror_ref = [&](const ctx::Ctx& c, const std::string& ref) -> Status {
    auto parsed = ParseImageRef(ref);
    if (!parsed) return Fail(Wrap(parsed.error(), fmt::format("failed to parse package reference \"{}\"", ref)));
    if (auto st = m_.Mirror(c, printer, parsed->first, parsed->second); !st) {
      return Fail(Wrap(st.error(), fmt::format("failed to mirror package \"{}\"", ref)));
    }
    return Ok();
  };
  // A dry run goes through the references one at a time in sorted order, so its output does not
  // interleave. The real run handles up to Concurrency at once.
  if (m_.dry_run) {
    for (const auto& ref : refs) QO_TRY(mirror_ref(ctx, ref));
  } else {
    QO_TRY(ForEachBounded(ctx, refs.size(), Concurrency,
                          [&](const ctx::Ctx& c, size_t i) { return mirror_ref(c, refs[i]); }));
  }
  // Reached once every reference has gone through without an error, in a dry run too, so the
  // printed entries cover the full list.
  if (!m_.destination_registry.empty()) PrintImageConfigOverlay(printer, m_.destination_registry, refs);
  return Ok();
}

std::string PackageImagesCmd::Help() const {
  return "Mirror a Crossplane package and all its transitive dependencies.\n\n"
         "Dependency constraints are resolved to concrete versions first, so the mirrored set is the resolved closure "
         "and not every version that satisfies a constraint. Resolving downloads each package into the package cache "
         "(`--cache-dir`): a first run over a large tree takes a while, later runs reuse the cache. Packages are "
         "mirrored concurrently, at most `--concurrency` at once. With a destination registry the command prints the "
         "`imageConfig` entries to add to the project's morvane.yaml.\n\n"
         "#### Examples\n\n"
         "```shell\n"
         "# Copy a provider package and its dependencies to a private registry (log in first with docker login):\n"
         "qo mirror package-images xpkg.morvane.io/morvane/provider-aws-s3:v1.0.0 "
         "--destination-registry=registry.example.com/mirror\n\n"
         "# Save them as .tgz files in a local folder:\n"
         "qo mirror package-images xpkg.morvane.io/morvane/provider-aws-s3:v1.0.0 --output-dir=./mirror\n\n"
         "# Dry run against a registry (the package and its dependencies are still resolved against the source "
         "registry):\n"
         "qo mirror package-images xpkg.morvane.io/morvane/provider-aws-s3:v1.0.0 "
         "--destination-registry=registry.example.com/mirror --dry-run\n"
         "```\n";
}

}  // namespace qo::cmd::mirror
