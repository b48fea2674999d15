/*
 * Plays the package manager for Configurations on a FakeKube. PlayPackageManager seeds the CRDs
 * and then has ReconcilePackages register a callback, which runs Reconcile after a successful
 * write of a Configuration. Reconcile keeps no state of its own: it reads the current revision
 * from the store, and writes a new revision, the status and the lock entry only when the package
 * differs.
 */
#include "testing/fakekube/packages.h"

#include <fmt/format.h>

#include "testing/fakekube/crd.h"

namespace qo::fakekube {

namespace {

const GVR kConfigurations{"pkg.crossplane.io", "v1", "configurations"};
const GVR kConfigurationRevisions{"pkg.crossplane.io", "v1", "configurationrevisions"};
const GVR kLocks{"pkg.crossplane.io", "v1beta1", "locks"};

// The conditions of a finished install. The revision and its Configuration both get them, so a
// client waiting on either sees it ready at once.
json::Value Healthy() {
  return json::Value::array({{{"type", "Installed"}, {"status", "True"}, {"reason", "ActivePackageRevision"}},
                             {{"type", "Healthy"}, {"status", "True"}, {"reason", "HealthyPackageRevision"}}});
}

// The revision of `cfg`'s package, the status pointing at it and the lock
// entry; nothing when its current revision already runs that package.
void Reconcile(FakeKube& kube, const std::string& name, const PackageManagerOptions& options) {
  auto cfg = kube.Get(kConfigurations, "", name);
  if (!cfg) return;
  std::string package = (*cfg)["spec"].value("package", "");
  if (package.empty()) return;
  std::string current;
  // A new Configuration may have no status yet; current then stays empty and a first revision is
  // made.
  if (auto st = cfg->find("status"); st != cfg->end()) current = st->value("currentRevision", "");
  if (!current.empty()) {
    auto rev = kube.Get(kConfigurationRevisions, "", current);
    // An edit that leaves the package alone, such as a new label, ends here and adds no revision.
    if (rev && (*rev)["spec"].value("package", "") == package) return;
  }
  // Counts the revisions of all Configurations, not just this one. With two in the store, the next
  // for "net" is "net-3".
  int number = static_cast<int>(kube.List(kConfigurationRevisions).size()) + 1;
  std::string rev_name = fmt::format("{}-{}", name, number);
  (void)kube.Put({{"apiVersion", "pkg.crossplane.io/v1"},
                  {"kind", "ConfigurationRevision"},
                  {"metadata", {{"name", rev_name}, {"labels", {{"pkg.crossplane.io/package", name}}}}},
                  {"spec", {{"package", package}, {"desiredState", "Active"}, {"revision", number}}},
                  {"status", {{"conditions", Healthy()}}}});
  (void)kube.Mutate(kConfigurations, "", name, [&](json::Value& o) {
    // Written after the revision is stored, so a reader who follows the name finds it.
    o["status"]["currentRevision"] = rev_name;
    o["status"]["conditions"] = Healthy();
  });
  // "org/net:v1.2" splits at 7 into source "org/net" and version "v1.2". Without a colon the whole
  // string is the source and the version is empty.
  size_t colon = package.rfind(':');
  std::string source = package.substr(0, colon), version = colon == std::string::npos ? "" : package.substr(colon + 1);
  json::Value entry = {{"name", rev_name}, {"type", "Configuration"}, {"source", source}, {"version", version},
                       {"dependencies", json::Value::array()}};
  // The lock is one object shared by all packages. It is created on first use, so that the change
  // below has something to work on.
  if (!kube.Get(kLocks, "", "lock")) {
    (void)kube.Put({{"apiVersion", "pkg.crossplane.io/v1beta1"},
                    {"kind", "Lock"},
                    {"metadata", {{"name", "lock"}}},
                    {"packages", json::Value::array()}});
  }
  (void)kube.Mutate(kLocks, "", "lock", [&](json::Value& o) {
    json::Value kept = json::Value::array();
    if (o.contains("packages") && o["packages"].is_array()) {
      for (const auto& p : o["packages"]) {
        // Drops the entry with the same source, so moving from v1.2 to v1.3 replaces it instead of
        // listing both. Entries that are not objects are kept, and are tested first because
        // value() needs an object.
        if (!p.is_object() || p.value("source", "") != source) kept.push_back(p);
      }
    }
    kept.push_back(entry);
    o["packages"] = kept;
  });
  // The objects the package is meant to bring come last, after its revision and lock entry.
  for (const auto& obj : options.establish) (void)kube.Put(obj);
}

}  // namespace

// One YAML text with a document per kind, in the form Seed takes. The versions have to match the
// constants above, as with v1beta1 for the lock.
std::string PackageCRDs() {
  struct Kind {
    const char* kind;
    const char* version;
  };
  std::string crds;
  for (const Kind& k : {Kind{"Configuration", "v1"}, Kind{"ConfigurationRevision", "v1"}, Kind{"Provider", "v1"},
                        Kind{"ProviderRevision", "v1"}, Kind{"Function", "v1"}, Kind{"FunctionRevision", "v1"},
                        Kind{"Lock", "v1beta1"}, Kind{"ImageConfig", "v1beta1"}}) {
    crds += "---\n" + CRD({.group = "pkg.crossplane.io", .kind = k.kind, .versions = {k.version}});
  }
  return crds;
}

void ReconcilePackages(FakeKube& kube, PackageManagerOptions options) {
  // The callback owns its options but only refers to the server, which it is registered on.
  kube.AfterRequest([&kube, options = std::move(options)](const RequestInfo& info, int code) {
    // Failed requests and writes to subresources such as status are passed over. The API version
    // is not compared.
    if (code >= 300 || info.gvr.group != kConfigurations.group || info.gvr.resource != kConfigurations.resource ||
        !info.subresource.empty()) {
      return;
    }
    if (info.verb != "create" && info.verb != "update" && info.verb != "patch") return;
    std::string name = info.name;
    if (name.empty()) {
      // A create names the object in its body.
      auto body = json::Value::parse(info.body, nullptr, false);
      // The parse is told not to throw. A body that is not JSON gives a value that is no object,
      // the name stays empty and nothing is reconciled.
      if (body.is_object() && body.contains("metadata")) name = body["metadata"].value("name", "");
    }
    if (!name.empty()) Reconcile(kube, name, options);
  });
}

Status PlayPackageManager(FakeKube& kube, PackageManagerOptions options) {
  // The CRDs go in first, so the kinds Reconcile writes are served by the time the callback can
  // run. If seeding fails, the error is returned and no callback is registered.
  QO_TRY(kube.Seed(PackageCRDs()));
  ReconcilePackages(kube, std::move(options));
  return Ok();
}

}  // namespace qo::fakekube
