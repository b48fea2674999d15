/*
 * Finds or creates a control plane object in a group of the current Space and returns a handle
 * holding clients for the Space and for the control plane itself. The two general entries go local
 * when that is forced or no current group can be read, and otherwise take the Spaces route. There
 * Begin looks the object up, the caller decides whether to create, reuse, refuse or report
 * nothing, and Finish fetches the control plane's kubeconfig and builds the handle. Creation
 * settles the Crossplane version first, then posts the object with retries and polls until it is
 * Ready.
 */
#include "internal/ctp/spaces.h"

#include <random>
#include <sstream>

#include <fmt/format.h>

#include "internal/ctp/local.h"
#include "internal/ctx/nav.h"
#include "lib/gofmt/quote.h"
#include "lib/json/record.h"
#include "lib/kube/errors.h"
#include "lib/kube/kubeconfig/client_config.h"
#include "lib/semver/semver.h"
#include "lib/yaml/reader.h"

namespace qo::ctp {

namespace {

using spaces::v1beta1::CrossplaneSpec;

// Used for each get, create and delete of a control plane here. The apiVersion and kind written by
// BuildSpacesControlPlane must stay in step with it.
const kube::GroupVersionResource kControlPlanes{"spaces.morvane.io", "v1beta1", "controlplanes"};

Result<kube::Client> ClientFor(const kubeconfig::Config& config) {
  auto rest = QO_TRY(kubeconfig::BuildClientConfig(*fs::NewOsFs(), config, {}));
  return kube::Client::New(rest);
}

// The annotation must be exactly "true"; a control plane without it, or with another value, counts
// as not for development.
bool IsDevelopment(const json::Value& cp) {
  return kube::NestedString(cp, {"metadata", "annotations", std::string(kDevControlPlaneAnnotation)}) == "true";
}

// Kubernetes sets deletionTimestamp once deletion is requested, while finalizers may keep the
// object readable for some time after.
bool Deleting(const json::Value& cp) { return !kube::NestedString(cp, {"metadata", "deletionTimestamp"}).empty(); }

// The group: the setting, else the Space kubeconfig's namespace, else
// "default".
Result<std::string> ChooseGroup(const SpaceAccess& space, const std::string& group) {
  if (!group.empty()) return group;
  // The kubeconfig is consulted only when no group is set, so an explicit group works even without
  // a current context.
  const kubeconfig::Context* c = space.space_kubeconfig.FindContext(space.space_kubeconfig.current_context);
  if (c == nullptr) return Fail(Wrap(New("the Space kubeconfig has no current context"), "cannot determine default group"));
  return c->namespace_.empty() ? std::string("default") : c->namespace_;
}

// State passed from Begin to its callers. `existing` keeps the lookup's error instead of ending
// the call, because not found means "create" to one caller and "return null" to the other, while
// other errors are fatal to both.
struct Beginning {
  kube::Client space;
  std::string group;
  Result<json::Value> existing;
};

// Setup failures (client, group) are returned as errors of this function; the outcome of the
// lookup itself, good or bad, travels inside Beginning.
Result<Beginning> Begin(const ctx::Ctx& ctx, const SpaceAccess& access, const std::string& group_setting,
                        const std::string& name) {
  auto rest = kubeconfig::BuildClientConfig(*fs::NewOsFs(), access.space_kubeconfig, {});
  if (!rest) return Fail(Wrap(rest.error(), "cannot get rest config for spaces client"));
  auto client = kube::Client::New(*rest);
  if (!client) return Fail(Wrap(client.error(), "cannot construct spaces client"));
  std::string group = QO_TRY(ChooseGroup(access, group_setting));
  auto existing = client->Get(ctx, kControlPlanes, group, name);
  return Beginning{std::move(*client), std::move(group), std::move(existing)};
}

// Assumes the control plane exists, so callers run it after the lookup or the create. The Space
// client moves into the result, where Teardown needs it; the second client talks to the control
// plane. With breadcrumbs {"a", "b"}, group "default" and name "dev", the path becomes
// "a/b/default/dev".
Result<std::shared_ptr<SpacesDevControlPlane>> Finish(const SpaceAccess& access, kube::Client space,
                                                      const std::string& group, const std::string& name) {
  kubeconfig::Config config = QO_TRY(access.control_plane_kubeconfig(group, name));
  kube::Client client = QO_TRY(ClientFor(config));
  std::string crumbs;
  for (const auto& part : access.breadcrumbs) crumbs += (crumbs.empty() ? "" : "/") + part;
  return std::make_shared<SpacesDevControlPlane>(std::move(space), group, name, std::move(client), std::move(config),
                                                 fmt::format("{}/{}/{}", crumbs, group, name));
}

json::Value SpecJSON(const CrossplaneSpec& spec) { return json::Value::parse(json::ToJSON(spec).dump()); }

// A spec.crossplane that is absent, not an object or not decodable reads as an empty spec, never
// as an error.
CrossplaneSpec SpecOf(const json::Value& cp) {
  const json::Value* v = kube::NestedField(cp, {"spec", "crossplane"});
  if (v == nullptr || !v->is_object()) return {};
  auto spec = json::FromJSON<CrossplaneSpec>(*v);
  return spec ? *spec : CrossplaneSpec{};
}

// Runs in two phases: post the object, retrying only while a namesake is on its way out, then poll
// for readiness. Success is reported after the second phase, so a failed wait leaves the created
// object in place.
Status CreateSpacesControlPlane(const ctx::Ctx& ctx, const kube::Client& space, const json::Value& cp,
                                const std::string& group, const std::string& name, async::EventChannel* events) {
  async::SendEvent(events, kSpacesTitle, async::EventStatusStarted);
  // Failures after the Started event go through here, so that event is followed by a Failure or,
  // at the end, a Success.
  auto fail = [&](Error err, std::string_view phrase) {
    async::SendEvent(events, kSpacesTitle, async::EventStatusFailure);
    return Fail(Wrap(err, phrase));
  };
  const SpacesTiming& timing = SpacesTimings();
  std::mt19937_64 rng{std::random_device{}()};
  auto delay = timing.first_retry;
  for (int attempt = 1;; ++attempt) {
    auto created = space.Create(ctx, kControlPlanes, group, cp);
    if (created) break;
    // A namesake still being deleted (or gone since the create met it) is
    // waited for; any other failure ends the create.
    auto current = space.Get(ctx, kControlPlanes, group, name);
    bool namesake_going = current ? Deleting(*current)
                                  : kube::IsAlreadyExists(created.error()) && kube::IsNotFound(current.error());
    if (!namesake_going) return fail(created.error(), "failed to create control plane");
    // With the default 6 attempts and 500 ms first delay, the waits are 500, 1000, 2000, 4000 and
    // 8000 ms, about 15.5 s before jitter; the sixth failure ends the create.
    if (attempt >= timing.attempts) {
      return fail(Wrap(created.error(), "timed out waiting for the condition"), "failed to create control plane");
    }
    // Adds up to a tenth of the current delay, so 0 to 50 ms on top of the first 500 ms.
    auto jitter = std::chrono::milliseconds(
        std::uniform_int_distribution<int64_t>(0, delay.count() / 10)(rng));
    // A true result means the context ended during the wait, and its error becomes the cause
    // reported.
    if (ctx.WaitFor(delay + jitter)) return fail(*ctx.Err(), "failed to create control plane");
    delay *= 2;
  }
  // The clock starts after the create succeeded, so time spent on retries does not shorten the
  // readiness wait.
  auto deadline = std::chrono::steady_clock::now() + timing.ready_limit;
  while (true) {
    auto current = space.Get(ctx, kControlPlanes, group, name);
    // A failed read ends the wait at once; polling goes on only for objects that were read but are
    // not yet Ready.
    if (!current) return fail(current.error(), "waiting for control plane to be ready");
    // A new object may have no status yet; missing conditions count as not ready.
    const json::Value* conditions = kube::NestedField(*current, {"status", "conditions"});
    bool ready = false;
    if (conditions != nullptr && conditions->is_array()) {
      for (const auto& c : *conditions) {
        if (c.is_object() && kube::NestedString(c, {"type"}) == "Ready") ready = kube::NestedString(c, {"status"}) == "True";
      }
    }
    if (ready) break;
    // Checked after the read, so there is at least one poll, and a control plane found Ready on
    // the last one still succeeds.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(New(fmt::format("control plane {}/{} did not report Ready within {}s", group, name,
                                  std::chrono::duration_cast<std::chrono::seconds>(timing.ready_limit).count())),
                  "waiting for control plane to be ready");
    }
    if (ctx.WaitFor(timing.ready_poll)) return fail(*ctx.Err(), "waiting for control plane to be ready");
  }
  async::SendEvent(events, kSpacesTitle, async::EventStatusSuccess);
  return Ok();
}

}  // namespace

// One instance for the whole process, returned by mutable reference: changed values apply to every
// later create.
SpacesTiming& SpacesTimings() {
  static SpacesTiming timing;
  return timing;
}

std::string SpacesDevControlPlane::Info() const {
  return fmt::format(
      "🚀 Development control plane running in Morvane Spaces.\nConnect to the development control plane with 'qo ctx {}'.",
      breadcrumbs_);
}

// The object is read first because the development marker lives on it and must be checked before
// anything is deleted.
Status SpacesDevControlPlane::Teardown(const ctx::Ctx& ctx, bool force) {
  auto cp = space_client_.Get(ctx, kControlPlanes, group_, name_);
  if (!cp) {
    if (kube::IsNotFound(cp.error())) return Fail("control plane does not exist, nothing to delete");
    return Fail(Wrap(cp.error(), "failed to fetch control plane for deletion"));
  }
  if (!force && !IsDevelopment(*cp)) return Fail(std::string(kNotDevelopment));
  auto deleted = space_client_.Delete(ctx, kControlPlanes, group_, name_);
  // Not found here means the object vanished between the read and the delete, which is the wanted
  // end state. Absence at the first read, by contrast, is reported as an error.
  if (!deleted && !kube::IsNotFound(deleted.error())) return Fail(Wrap(deleted.error(), "failed to delete control plane"));
  return Ok();
}

// Compares the two dumps line by line through a longest common subsequence table, which takes time
// and memory proportional to the product of their line counts.
std::string StructuralDiff(const json::Value& want, const json::Value& got) {
  auto lines = [](const json::Value& v) {
    std::vector<std::string> out;
    std::istringstream in(v.dump(2));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  std::vector<std::string> a = lines(want), b = lines(got);
  // lcs[i][j] is the length of the longest common subsequence of a from i on and b from j on. The
  // extra row and column of zeros stand for an exhausted side.
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  // Filled from the end because each cell depends on the ones after it; this also lets the walk
  // below go forwards.
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::string out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // On a tie the "+" line comes first: {"a": 1} against {"a": 2} prints the brace, "+" with 2,
    // "-" with 1, then the closing brace.
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      out += "  " + a[i++] + "\n";
      ++j;
    } else if (j < b.size() && (i == a.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
      // The test for an exhausted `a` must come before the table comparison, since lcs[i + 1]
      // would then lie past the last row.
      out += "+ " + b[j++] + "\n";
    } else {
      out += "- " + a[i++] + "\n";
    }
  }
  return out;
}

// Contacts the Space only when a constraint is given without an explicit spec. With ">=1.19" and a
// list of 1.18.2, 1.20.0 and 1.19.1, the result is 1.20.0.
Result<CrossplaneSpec> DetermineCrossplaneVersion(const ctx::Ctx& ctx, const kube::Client& space,
                                                  const SpacesConfig& cfg) {
  if (cfg.crossplane) return *cfg.crossplane;
  if (cfg.crossplane_version_constraint.empty()) {
    return CrossplaneSpec{.auto_upgrade_spec = spaces::v1beta1::CrossplaneAutoUpgradeSpec{.channel = "Rapid"}};
  }
  // Parsed before the fetch, so a malformed constraint fails without a request.
  auto constraint = semver::Constraints::Parse(cfg.crossplane_version_constraint);
  if (!constraint) return Fail(Wrap(constraint.error(), "invalid crossplane version constraint"));
  auto cm = space.Get(ctx, {"", "v1", "configmaps"}, "morvane-system", "crossplane-versions-public");
  if (!cm) return Fail(Wrap(cm.error(), "cannot get crossplane versions from space"));
  std::vector<std::string> versions;
  std::string text = kube::NestedString(*cm, {"data", "versions"});
  // An absent or empty list is not an error here; it leaves no candidates and ends in the "no
  // crossplane version found" failure below.
  if (!text.empty()) {
    auto parsed = yaml::YAMLToJSON(text);
    if (!parsed) return Fail(Wrap(parsed.error(), "failed to unmarshal versions from space"));
    auto list = json::FromJSON<std::vector<std::string>>(*parsed);
    if (!list) return Fail(Wrap(list.error(), "failed to unmarshal versions from space"));
    versions = std::move(*list);
  }
  std::optional<semver::Version> best;
  std::string best_text;
  for (const auto& v : versions) {
    auto parsed = semver::Version::Parse(v);
    // Entries that are not valid versions are skipped, so one odd entry does not spoil the list.
    if (!parsed || !constraint->Check(*parsed)) continue;
    // The list need not be sorted. Of entries that compare equal, the later one is kept.
    if (!best || *parsed >= *best) {
      best = *parsed;
      // Keeps the list's own spelling, which goes into the spec instead of a reformatted version.
      best_text = v;
    }
  }
  if (!best) {
    return Fail(fmt::format("no crossplane version found that satisfies constraint {}", gofmt::Quote(constraint->String())));
  }
  return CrossplaneSpec{.version = best_text,
                        .auto_upgrade_spec = spaces::v1beta1::CrossplaneAutoUpgradeSpec{.channel = "None"}};
}

Result<json::Value> BuildSpacesControlPlane(const EnsureDevControlPlaneConfig& cfg, const std::string& group) {
  const SpacesConfig& s = cfg.spaces_config;
  json::Value annotations = json::Value::object();
  for (const auto& [k, v] : s.annotations) annotations[k] = v;
  // Set after the caller's annotations, so none of them can replace the marker that Teardown and
  // later lookups depend on.
  annotations[std::string(kDevControlPlaneAnnotation)] = "true";
  json::Value meta{{"name", cfg.name}, {"namespace", group}, {"annotations", annotations}};
  // Unset labels leave the field out, while a set but empty map yields an empty object.
  if (s.labels) {
    meta["labels"] = json::Value::object();
    for (const auto& [k, v] : *s.labels) meta["labels"][k] = v;
  }
  spaces::v1beta1::ControlPlaneSpec spec;
  spec.class_ = s.class_;
  if (s.crossplane) spec.crossplane = *s.crossplane;
  json::Value spec_json = json::Value::parse(json::ToJSON(spec).dump());
  // Overrides are merged in place once class and crossplane are set. The strict decode then
  // rejects misspelt or unknown fields before anything reaches the Space, and the result is
  // encoded anew from the typed spec.
  if (s.spec_overrides.is_object() && !s.spec_overrides.empty()) {
    MergeMaps(spec_json, s.spec_overrides);
    auto strict = json::FromJSON<spaces::v1beta1::ControlPlaneSpec>(spec_json, {.disallow_unknown_fields = true});
    if (!strict) return Fail(Wrap(strict.error(), "invalid control plane spec overrides"));
    spec_json = json::Value::parse(json::ToJSON(*strict).dump());
  }
  return json::Value{{"apiVersion", "spaces.morvane.io/v1beta1"}, {"kind", "ControlPlane"}, {"metadata", meta},
                     {"spec", spec_json}};
}

// Builds the object these settings would create, so that spec overrides count too, and compares
// its Crossplane part with the existing one. Labels, annotations and class are not compared.
Status CompatibleWithExistingControlPlane(const EnsureDevControlPlaneConfig& cfg, const std::string& group,
                                          const json::Value& existing) {
  const SpacesConfig& s = cfg.spaces_config;
  EnsureDevControlPlaneConfig would = cfg;
  if (s.crossplane) {
    would.spaces_config.crossplane = s.crossplane;
  } else if (!s.crossplane_version_constraint.empty()) {
    // An empty spec stands in because no single version is wanted; the existing version is tested
    // against the constraint instead, without reading the Space's list.
    would.spaces_config.crossplane = CrossplaneSpec{};
  } else {
    would.spaces_config.crossplane =
        CrossplaneSpec{.auto_upgrade_spec = spaces::v1beta1::CrossplaneAutoUpgradeSpec{.channel = "Rapid"}};
  }
  json::Value built = QO_TRY(BuildSpacesControlPlane(would, group));
  CrossplaneSpec want = SpecOf(built), got = SpecOf(existing);
  if (!s.crossplane && !s.crossplane_version_constraint.empty()) {
    auto constraint = semver::Constraints::Parse(s.crossplane_version_constraint);
    if (!constraint) return Fail(Wrap(constraint.error(), "invalid crossplane version constraint"));
    // An existing control plane that states no version passes. With ">=1.19", 1.20.1 passes and
    // 1.18.0 fails.
    if (got.version && !got.version->empty()) {
      auto v = semver::Version::Parse(*got.version);
      if (!v) {
        return Fail(Wrapf(v.error(), "existing control plane has an invalid Crossplane version {}", gofmt::Quote(*got.version)));
      }
      if (!constraint->Check(*v)) {
        return Fail(fmt::format(
            "existing control plane runs Crossplane version {}, which does not satisfy the required constraint {} "
            "(from --control-plane-version or the project's spec.crossplane.version); upgrade the control plane, "
            "adjust the constraint, or pass --skip-control-plane-check",
            gofmt::Quote(*got.version), gofmt::Quote(s.crossplane_version_constraint)));
      }
    }
    // As the spec was left empty above, a wanted state can only come from the overrides.
    if (want.state && got.state != want.state) {
      json::Value w = want.state ? json::Value(*want.state) : json::Value(nullptr);
      json::Value g = got.state ? json::Value(*got.state) : json::Value(nullptr);
      return Fail("existing control plane has a different Crossplane state than expected (-want, +got):\n" +
                  StructuralDiff(w, g));
    }
    return Ok();
  }
  // Version and state count only where the settings name them. By default only channel "Rapid" is
  // wanted, so an existing 1.19.1 on "Rapid" matches, while one on "None" does not.
  CrossplaneSpec compared = got;
  if (!want.version) compared.version.reset();
  if (!want.state) compared.state.reset();
  if (compared != want) {
    return Fail("existing control plane has a different Crossplane spec than expected (-want, +got):\n" +
                StructuralDiff(SpecJSON(want), SpecJSON(compared)));
  }
  return Ok();
}

// Creates only on a definite not found. An existing control plane is returned without being
// changed or waited for.
Result<std::shared_ptr<SpacesDevControlPlane>> EnsureSpacesDevControlPlane(const ctx::Ctx& ctx,
                                                                            const SpaceAccess& access,
                                                                            const EnsureDevControlPlaneConfig& cfg) {
  Beginning b = QO_TRY(Begin(ctx, access, cfg.spaces_config.group, cfg.name));
  if (!b.existing) {
    if (!kube::IsNotFound(b.existing.error())) {
      return Fail(Wrap(b.existing.error(), "failed to check for control plane existence"));
    }
    EnsureDevControlPlaneConfig with = cfg;
    auto spec = DetermineCrossplaneVersion(ctx, b.space, cfg.spaces_config);
    if (!spec) return Fail(Wrap(spec.error(), "failed to determine crossplane version for dev control plane"));
    // The settled spec goes into a copy of the settings, since BuildSpacesControlPlane takes the
    // Crossplane part from there.
    with.spaces_config.crossplane = *spec;
    json::Value cp = QO_TRY(BuildSpacesControlPlane(with, b.group));
    QO_TRY(CreateSpacesControlPlane(ctx, b.space, cp, b.group, cfg.name, cfg.event_chan));
  } else {
    if (!IsDevelopment(*b.existing) && !cfg.spaces_config.allow_prod) return Fail(std::string(kNotDevelopment));
    // Refuses at once rather than waiting; the create's retries cover only a namesake that this
    // lookup did not see.
    if (Deleting(*b.existing)) return Fail(std::string(kBeingDeleted));
    // allow_prod lifts the compatibility check along with the marker check, but not the refusal of
    // one being deleted.
    if (!cfg.spaces_config.allow_prod) QO_TRY(CompatibleWithExistingControlPlane(cfg, b.group, *b.existing));
  }
  return Finish(access, std::move(b.space), b.group, cfg.name);
}

// Applies the marker check but does not compare Crossplane settings, so it can return a control
// plane that EnsureSpacesDevControlPlane would reject.
Result<std::shared_ptr<SpacesDevControlPlane>> FindSpacesDevControlPlane(const ctx::Ctx& ctx, const SpaceAccess& access,
                                                                          const FindDevControlPlaneConfig& cfg) {
  Beginning b = QO_TRY(Begin(ctx, access, cfg.spaces_config.group, cfg.name));
  if (!b.existing) {
    if (kube::IsNotFound(b.existing.error())) return std::shared_ptr<SpacesDevControlPlane>();
    return Fail(Wrap(b.existing.error(), "failed to check for control plane existence"));
  }
  if (!IsDevelopment(*b.existing) && !cfg.spaces_config.allow_prod) return Fail(std::string(kNotDevelopment));
  return Finish(access, std::move(b.space), b.group, cfg.name);
}

Result<SpaceAccess> CurrentSpaceAccess(const ctx::Ctx& ctx, const morvane::Context& qctx) {
  auto current = navctx::GetCurrentGroup(ctx, qctx);
  if (!current) return Fail(current.error());
  auto kubeconfig = navctx::GetSpacesKubeconfig(ctx, qctx);
  if (!kubeconfig) return Fail(Wrap(kubeconfig.error(), "cannot get kubeconfig for current spaces context"));
  SpaceAccess access;
  access.space_kubeconfig = std::move(*kubeconfig);
  navctx::SpacePtr space = current->space;
  // The callback holds its own copy of the space pointer, because `current` ends with this call
  // while the callback lives on in the returned access.
  access.control_plane_kubeconfig = [space](const std::string& group, const std::string& name) {
    return space->BuildKubeconfig(group, name);
  };
  access.breadcrumbs = space->GetBreadcrumbs().segments;
  return access;
}

// Options run in order over the defaults, so a later one overrides an earlier one that sets the
// same field.
Result<DevControlPlanePtr> EnsureDevControlPlane(const ctx::Ctx& ctx, const morvane::Context& qctx,
                                                 const std::vector<EnsureDevControlPlaneOption>& options) {
  EnsureDevControlPlaneConfig cfg = DefaultEnsureConfig();
  for (const auto& o : options) o(cfg);
  // Forcing local is expressed as a failed lookup, which skips the real one and shares its branch.
  // Any lookup error selects the local variant, and the error itself is dropped.
  auto current = cfg.force_local ? Result<navctx::CurrentGroup>(Fail("local forced")) : navctx::GetCurrentGroup(ctx, qctx);
  if (!current) {
    auto local = EnsureLocalDevControlPlane(ctx, qctx, cfg);
    if (!local) return Fail(Wrap(local.error(), "cannot create local dev control plane"));
    return DevControlPlanePtr(*local);
  }
  // From here on there is no fallback to local: a failure in the Space is returned.
  auto access = CurrentSpaceAccess(ctx, qctx);
  if (!access) return Fail(Wrap(access.error(), "cannot create dev control plane in Spaces"));
  auto cp = EnsureSpacesDevControlPlane(ctx, *access, cfg);
  if (!cp) return Fail(Wrap(cp.error(), "cannot create dev control plane in Spaces"));
  return DevControlPlanePtr(*cp);
}

// Chooses between local and Spaces by the same rule as EnsureDevControlPlane, so both look in the
// same place for the same context and force_local setting.
Result<DevControlPlanePtr> FindDevControlPlane(const ctx::Ctx& ctx, const morvane::Context& qctx,
                                               const std::vector<FindDevControlPlaneOption>& options) {
  FindDevControlPlaneConfig cfg;
  for (const auto& o : options) o(cfg);
  auto current = cfg.force_local ? Result<navctx::CurrentGroup>(Fail("local forced")) : navctx::GetCurrentGroup(ctx, qctx);
  if (!current) return DevControlPlanePtr(QO_TRY(FindLocalDevControlPlane(ctx, qctx, cfg)));
  SpaceAccess access = QO_TRY(CurrentSpaceAccess(ctx, qctx));
  // A null result stays null through the conversion, so callers must test the pointer as well as
  // the error.
  return DevControlPlanePtr(QO_TRY(FindSpacesDevControlPlane(ctx, access, cfg)));
}

}  // namespace qo::ctp
