/*
 * Applies a Crossplane Configuration, then polls the cluster until it and its direct dependencies
 * are healthy. InstallConfiguration runs two retry loops under one context: the first repeats the
 * apply, the second calls PackagesReady. A look keeps no state between calls; it goes from the
 * Configuration to its current revision, to the lock entry of that name, and to one revision for
 * each dependency. In both loops false means "try again" and an error ends the loop, so the choice
 * between them at each step decides whether the install keeps waiting.
 */
#include "internal/kube/install.h"

#include "lib/gofmt/quote.h"
#include "lib/oci/name/name.h"
#include "lib/semver/semver.h"

namespace qo::kube_helpers {

namespace {

constexpr std::string_view kPkgGroup = "pkg.crossplane.io";
constexpr std::string_view kMorvanePkgGroup = "pkg.morvane.io";
// The group names are constexpr and so are ready before these objects are built at start-up.
const kube::GroupVersionResource kConfigurations{std::string(kPkgGroup), "v1", "configurations"};
const kube::GroupVersionResource kLocks{std::string(kPkgGroup), "v1beta1", "locks"};
constexpr std::string_view kLockName = "lock";

// The last value is `runtime`: false here, so a configuration revision is never asked for
// "RuntimeHealthy".
const RevisionKind kConfigurationRevision{{std::string(kPkgGroup), "v1", "configurationrevisions"},
                                          "ConfigurationRevision", false};
const RevisionKind kProviderRevision{{std::string(kPkgGroup), "v1", "providerrevisions"}, "ProviderRevision", true};
const RevisionKind kFunctionRevision{{std::string(kPkgGroup), "v1", "functionrevisions"}, "FunctionRevision", true};
const RevisionKind kAddOnRevision{{std::string(kMorvanePkgGroup), "v1beta1", "addonrevisions"}, "AddOnRevision", true};
const RevisionKind kControllerRevision{{std::string(kMorvanePkgGroup), "v1alpha1", "controllerrevisions"},
                                       "ControllerRevision", true};

// The status of the condition `type`, "" when the object has none.
std::string ConditionStatus(const kube::Object& obj, std::string_view type) {
  auto status = obj.find("status");
  if (status == obj.end() || !status->is_object()) return "";
  auto conds = status->find("conditions");
  if (conds == status->end() || !conds->is_array()) return "";
  for (const auto& c : *conds) {
    if (!c.is_object()) continue;
    // The first condition of this type decides; later ones of the same type are not read.
    if (kube::NestedString(c, {"type"}) == type) return kube::NestedString(c, {"status"});
  }
  return "";
}

}  // namespace

// An error that carries no server status, such as a refused connection, is not retryable either.
bool IsRetryableServerError(const Error& err) {
  return kube::IsTimeout(err) || kube::IsInternalError(err) || kube::IsServerTimeout(err) ||
         kube::IsServiceUnavailable(err);
}

Result<std::vector<LockPackage>> LockPackages(const kube::Object& lock) {
  auto packages = lock.find("packages");
  // A lock without packages is an empty list and not an error, so PackagesReady reports "not
  // ready" and the wait goes on. A malformed list is an error and ends it.
  if (packages == lock.end() || packages->is_null()) return std::vector<LockPackage>{};
  return json::FromJSON<std::vector<LockPackage>>(*packages);
}

// Compares the parsed names, so "docker.io/acme/p" equals "index.docker.io/acme/p". Strict parsing
// refuses a reference without a registry, so "acme/p" does not even match itself.
bool SourcesEqual(std::string_view a, std::string_view b) {
  auto ra = name::Repository::New(a, {.strict = true});
  if (!ra) return false;
  auto rb = name::Repository::New(b, {.strict = true});
  if (!rb) return false;
  return ra->Name() == rb->Name();
}

// The result points into `packages` and is valid only while that vector lives unchanged.
const LockPackage* LookupLockPackage(const std::vector<LockPackage>& packages, std::string_view package,
                                     std::string_view constraints) {
  // A digest such as "sha256:aaaa" is no version constraint, so parsing fails and the loop
  // compares text instead.
  auto constraint = semver::Constraints::Parse(constraints);
  for (const auto& p : packages) {
    if (!SourcesEqual(p.source, package)) continue;
    if (constraint) {
      auto v = semver::Version::Parse(p.version);
      if (v && constraint->Check(*v)) return &p;
      // With a parsed constraint there is no fallback to text: an entry whose version does not
      // parse or does not satisfy it is passed over. For ">=v1.2.0", v1.1.0 is skipped and v1.3.0
      // taken.
      continue;
    }
    if (p.version == constraints) return &p;
  }
  return nullptr;
}

std::optional<RevisionKind> RevisionKindOf(const LockPackage& entry) {
  auto by_name = [](std::string_view k) -> std::optional<RevisionKind> {
    if (k == "Configuration") return kConfigurationRevision;
    if (k == "Provider") return kProviderRevision;
    if (k == "Function") return kFunctionRevision;
    return std::nullopt;
  };
  if (auto t = by_name(entry.type)) return t;
  if (auto k = by_name(entry.kind)) return k;
  // These two are recognised in `kind` only, not in `type`.
  if (entry.kind == "AddOn") return kAddOnRevision;
  if (entry.kind == "Controller") return kControllerRevision;
  return std::nullopt;
}

// A missing condition reads as "" and so counts as not healthy. "Healthy" being "False" is no
// veto: the two finer conditions can still make the revision healthy.
bool PackageHasHealthyConditions(const kube::Object& revision, bool has_runtime) {
  if (ConditionStatus(revision, "Healthy") == "True") return true;
  if (ConditionStatus(revision, "RevisionHealthy") != "True") return false;
  return !has_runtime || ConditionStatus(revision, "RuntimeHealthy") == "True";
}

// A missing Configuration is an error, since the install has already applied it; a missing
// configuration revision or lock is only "not yet".
Result<bool> PackagesReady(const ctx::Ctx& ctx, const kube::Client& client, std::string_view name) {
  auto cfg = client.Get(ctx, kConfigurations, "", name);
  if (!cfg) return Fail(Wrap(cfg.error(), "failed to get configuration"));
  std::string current = kube::NestedString(*cfg, {"status", "currentRevision"});
  if (current.empty()) return false;

  auto rev = client.Get(ctx, kConfigurationRevision.gvr, "", current);
  if (!rev) {
    if (kube::IsNotFound(rev.error())) return false;
    return Fail(Wrap(rev.error(), "failed to get configuration revision"));
  }
  // The current revision can still be that of the package installed before. Without this check a
  // healthy v0.9.0 would end the wait for v1.0.0.
  if (kube::NestedString(*rev, {"spec", "package"}) != kube::NestedString(*cfg, {"spec", "package"})) return false;
  if (!PackageHasHealthyConditions(*rev, kConfigurationRevision.runtime)) return false;

  auto lock = client.Get(ctx, kLocks, "", kLockName);
  if (!lock) {
    if (kube::IsNotFound(lock.error())) return false;
    return Fail(Wrap(lock.error(), "failed to get lock"));
  }
  auto packages = LockPackages(*lock);
  if (!packages) return Fail(Wrap(packages.error(), "failed to get lock"));

  const LockPackage* self = nullptr;
  for (const auto& p : *packages) {
    if (p.name == current) {
      self = &p;
      break;
    }
  }
  if (self == nullptr) return false;

  // Looks one level deep: the dependencies of a dependency are not followed. With no dependencies
  // the loop is skipped and the answer is true.
  for (const auto& dep : self->dependencies) {
    const LockPackage* entry = LookupLockPackage(*packages, dep.package, dep.constraints);
    if (entry == nullptr) return false;
    auto kind = RevisionKindOf(*entry);
    if (!kind) {
      const std::string& what = entry->kind.empty() ? entry->type : entry->kind;
      return Fail(Errorf("cannot wait for package {}: unknown package kind {}", gofmt::Quote(entry->source),
                         gofmt::Quote(what)));
    }
    // Lock entries carry the name of their revision object. A failed read, not found included, is
    // returned without a prefix and ends the wait.
    kube::Object dep_rev = QO_TRY(client.Get(ctx, kind->gvr, "", entry->name));
    if (!PackageHasHealthyConditions(dep_rev, kind->runtime)) return false;
  }
  return true;
}

Status WaitForPackagesReady(const ctx::Ctx& ctx, const kube::Client& client, std::string_view name,
                            const Backoff& backoff) {
  return RetryWithBackoff(ctx, backoff, [&](const ctx::Ctx& c) { return PackagesReady(c, client, name); });
}

Status InstallConfiguration(const ctx::Ctx& ctx, const kube::Client& client, std::string_view name,
                            std::string_view package, async::EventChannel* events, const BackoffFactory& backoff,
                            WaitLimit limit) {
  kube::Object cfg = {
      {"apiVersion", "pkg.crossplane.io/v1"},
      {"kind", "Configuration"},
      {"metadata", {{"name", std::string(name)}}},
      {"spec", {{"package", std::string(package)}}},
  };
  // Both loops share this context, so time spent retrying the apply counts against the limit of
  // the wait.
  auto [bounded, cancel] = limit == WaitLimit::kNone ? ctx::WithCancel(ctx) : WithDefaultDeadline(ctx, kDefaultWaitLimit);
  // Cancels the context on every way out, early returns included.
  struct Cancel {
    ctx::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};

  async::SendEvent(events, kInstallingEvent, async::EventStatusStarted);
  auto applied = RetryWithBackoff(bounded, backoff(std::chrono::seconds(2)), [&](const ctx::Ctx& c) -> Result<bool> {
    auto r = client.Apply(c, kConfigurations, "", cfg, {.field_manager = "qo-cli", .force = true});
    if (r) return true;
    // False makes the loop apply the same object again; any other error leaves through the next
    // line unchanged.
    if (IsRetryableServerError(r.error())) return false;
    return Fail(r.error());
  });
  if (!applied) {
    async::SendEvent(events, kInstallingEvent, async::EventStatusFailure);
    return applied;
  }
  async::SendEvent(events, kInstallingEvent, async::EventStatusSuccess);

  async::SendEvent(events, kWaitingEvent, async::EventStatusStarted);
  // A second back-off is made here, so the wait starts again from the shortest delay, however long
  // the apply took.
  auto ready = WaitForPackagesReady(bounded, client, name, backoff(std::chrono::seconds(5)));
  if (!ready) {
    async::SendEvent(events, kWaitingEvent, async::EventStatusFailure);
    return ready;
  }
  async::SendEvent(events, kWaitingEvent, async::EventStatusSuccess);
  return Ok();
}

}  // namespace qo::kube_helpers
