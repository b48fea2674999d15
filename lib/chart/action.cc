/*
 * Installs, upgrades, rolls back and uninstalls chart releases in a Kubernetes cluster, with one
 * stored record for each revision. Install and Upgrade render the chart, Rollback reuses a stored
 * manifest, and Kube::Build turns manifest text into resources with their API mapping. These three
 * write a pending record before the release's own objects are touched, run hooks around the
 * change, then mark the record deployed or, through RecordFailure, failed. Hook results are set on
 * the in-memory release and reach the store with its next update.
 */
#include "lib/chart/action.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lib/chart/ready.h"
#include "lib/json/record.h"
#include "lib/json/write.h"
#include "lib/kube/discovery.h"
#include "lib/kube/errors.h"
#include "lib/kube/rest_mapper.h"
#include "lib/yaml/reader.h"

namespace qo::chart {
namespace {

using Json = nlohmann::json;

// One object of a manifest with where it lives.
struct Resource {
  Json obj;
  kube::RESTMapping mapping;
  std::string ns;
  std::string name;
  // Identifies an object across two manifests. The API version is left out on purpose of matching:
  // a Deployment moved from apps/v1beta1 to apps/v1 keeps its key, so Apply patches it and does
  // not delete it as gone. Cluster-scoped objects have an empty namespace part.
  std::string Key() const {
    return fmt::format("{}/{}/{}/{}", mapping.gvr.group, mapping.gvk.kind, ns, name);
  }
  std::string Describe() const { return fmt::format("{} \"{}\"", mapping.gvk.kind, name); }
};

// Ties cluster calls to the release's settings. It keeps a reference to the ActionConfig, which
// must outlive it, and one mapper whose discovery results are reused across calls until
// ResetMapper.
class Kube {
 public:
  explicit Kube(const ActionConfig& cfg)
      : cfg_(cfg), mapper_(std::make_shared<kube::CachedDiscovery>(cfg.client)) {}

  // Splits the manifest and maps its documents in order, stopping at the first that fails.
  // Documents that are not objects or have no kind are skipped, as when a template renders to
  // nothing but comments.
  Result<std::vector<Resource>> Build(const ctx::Ctx& ctx, std::string_view manifest) {
    std::vector<Resource> out;
    for (const auto& doc : SplitManifests(manifest)) {
      auto j = yaml::YAMLToJSON(doc);
      if (!j) return Fail(Wrap(j.error(), "unable to build kubernetes objects from release manifest"));
      if (!j->is_object() || !j->contains("kind")) continue;
      out.push_back(QO_TRY(Map(ctx, std::move(*j))));
    }
    return out;
  }

  Result<Resource> Map(const ctx::Ctx& ctx, Json obj) {
    auto gvk = kube::GVKOf(obj);
    auto m = mapper_.MappingFor(ctx, {gvk.group, gvk.kind}, {gvk.version});
    // The cached discovery may be older than a CRD that was just installed, so a miss clears it
    // and asks once more before giving up.
    if (!m) {
      mapper_.Reset();
      m = mapper_.MappingFor(ctx, {gvk.group, gvk.kind}, {gvk.version});
    }
    if (!m) {
      return Fail(Wrapf(m.error(), "resource mapping not found for name: \"{}\" namespace: \"{}\"",
                        kube::NestedString(obj, {"metadata", "name"}), kube::NestedString(obj, {"metadata", "namespace"})));
    }
    Resource r;
    r.mapping = *m;
    r.name = kube::NestedString(obj, {"metadata", "name"});
    if (m->namespaced) {
      r.ns = kube::NestedString(obj, {"metadata", "namespace"});
      // A namespaced object without a namespace gets the release's, written into the object too,
      // so that the body sent and the request path agree. For cluster-scoped kinds ns stays empty.
      if (r.ns.empty()) {
        r.ns = cfg_.namespace_;
        obj["metadata"]["namespace"] = r.ns;
      }
    }
    r.obj = std::move(obj);
    return r;
  }

  void ResetMapper() { mapper_.Reset(); }

  // An absent object is an empty optional, not an error, so callers can tell "not there" from a
  // failed request.
  Result<std::optional<Json>> Get(const ctx::Ctx& ctx, const Resource& r) const {
    auto live = cfg_.client.Get(ctx, r.mapping.gvr, r.ns, r.name);
    if (!live) {
      if (kube::IsNotFound(live.error())) return std::optional<Json>();
      return Fail(live.error());
    }
    return std::optional<Json>(std::move(*live));
  }

  Status Create(const ctx::Ctx& ctx, const Resource& r, std::string_view release) const {
    // The marks go on a copy, so the caller's resource stays as the manifest had it.
    Json obj = r.obj;
    Own(obj, release);
    auto c = cfg_.client.Create(ctx, r.mapping.gvr, r.ns, obj);
    if (!c) return Fail(c.error());
    return Ok();
  }

  Status Patch(const ctx::Ctx& ctx, const Resource& r, const Json& patch) const {
    // An empty patch means the live object already matches, and the request is saved.
    if (patch.empty()) return Ok();
    std::string body = QO_TRY(json::Marshal(patch));
    auto p = cfg_.client.Patch(ctx, r.mapping.gvr, r.ns, r.name, kube::PatchType::kMerge, body);
    if (!p) return Fail(p.error());
    return Ok();
  }

  Status Delete(const ctx::Ctx& ctx, const Resource& r) const {
    kube::DeleteOptions opts;
    opts.propagation = kube::Propagation::kBackground;
    auto st = cfg_.client.Delete(ctx, r.mapping.gvr, r.ns, r.name, opts);
    // An object that is already gone counts as deleted, so a delete can be repeated. Background
    // propagation lets the server remove dependents, such as a Job's pods, after the call returns.
    if (!st && !kube::IsNotFound(st.error())) return Fail(st.error());
    return Ok();
  }

  // Helm's ownership marks on everything it creates.
  void Own(Json& obj, std::string_view release) const {
    obj["metadata"]["labels"]["app.kubernetes.io/managed-by"] = "Helm";
    obj["metadata"]["annotations"]["meta.helm.sh/release-name"] = std::string(release);
    obj["metadata"]["annotations"]["meta.helm.sh/release-namespace"] = cfg_.namespace_;
  }

  const ActionConfig& cfg() const { return cfg_; }

 private:
  const ActionConfig& cfg_;
  kube::RESTMapper mapper_;
};

// A configured sleep function replaces the real one, for instance to run the waits without delay.
// The result is dropped because the wait loops look at the context themselves.
void Sleep(const ActionConfig& cfg, const ctx::Ctx& ctx, std::chrono::milliseconds d) {
  if (cfg.sleep) {
    cfg.sleep(ctx, d);
  } else {
    (void)ctx::Sleep(ctx, d);
  }
}

// What a hook's wait reads of a Job or Pod. Server data is decoded into
// these records, so an object of an unexpected shape is an error, never a
// crash.
struct HookCondition {
  std::string type, status, reason;
  static constexpr auto kFields =
      json::Fields(json::Field(&HookCondition::type, "type"), json::Field(&HookCondition::status, "status"),
                   json::Field(&HookCondition::reason, "reason"));
};

struct HookStatus {
  std::string phase;
  std::vector<HookCondition> conditions;
  static constexpr auto kFields =
      json::Fields(json::Field(&HookStatus::phase, "phase"), json::Field(&HookStatus::conditions, "conditions"));
};

struct HookObject {
  HookStatus status;
  static constexpr std::string_view kName = "object";
  static constexpr auto kFields = json::Fields(json::Field(&HookObject::status, "status"));
};

// Whether a hook's Job has completed or its Pod succeeded, as helm watches
// them; a failed one is an error.
Result<bool> HookDone(const Resource& r, const Json& live) {
  // The shape is checked before decoding, so a reply such as null or an array becomes an error
  // naming its type.
  if (!live.is_object()) return Fail(fmt::format("the server answered with a JSON {}", live.type_name()));
  auto obj = QO_TRY(json::FromJSON<HookObject>(live));
  // A Job is judged by its conditions and other kinds by their phase. A condition counts when its
  // status is "True"; one listed as "False" says nothing yet, and the Job is still running.
  if (r.mapping.gvk.kind == "Job") {
    for (const auto& c : obj.status.conditions) {
      if (c.type == "Complete" && c.status == "True") return true;
      if (c.type == "Failed" && c.status == "True") return Fail(fmt::format("job {} failed: {}", r.name, c.reason));
    }
    return false;
  }
  if (obj.status.phase == "Succeeded") return true;
  if (obj.status.phase == "Failed") return Fail(fmt::format("pod {} failed", r.name));
  return false;
}

Status WaitHooks(const ctx::Ctx& ctx, Kube& kube, const std::vector<Resource>& resources,
                 std::chrono::seconds timeout) {
  // One deadline is shared by the whole list: time spent on the first object is gone for the next.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& r : resources) {
    while (true) {
      auto live = QO_TRY(kube.Get(ctx, r));
      // An object that cannot be found counts as not done yet, and the polling goes on. The object
      // is looked at before the clock, so even a zero timeout succeeds when the work is already
      // finished.
      if (live) {
        auto done = HookDone(r, *live);
        if (!done) return Fail(Wrapf(done.error(), "cannot tell whether {} is ready", r.Describe()));
        if (*done) break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail(fmt::format("resource not ready, name: {}, kind: {}, status: InProgress: context deadline exceeded",
                                r.name, r.mapping.gvk.kind));
      }
      if (auto err = ctx.Err()) return Fail(*err);
      Sleep(kube.cfg(), ctx, std::chrono::seconds(2));
    }
  }
  return Ok();
}

// Errors worth asking again about, as helm retries them: answers of status
// 429 or 5xx (but 501), and failures without an answer.
bool Retryable(const Error& err) {
  // A cancelled or expired context carries no server status and would pass as a failure without an
  // answer below, so it is ruled out first.
  if (Is(err, ctx::kCanceled) || Is(err, ctx::kDeadlineExceeded)) return false;
  const kube::StatusInfo* status = kube::StatusOf(err);
  if (status == nullptr) return true;
  int code = status->code;
  // Code 0 is treated like a missing answer. So 429, 500 and 503 are asked again, while 404 and
  // 501 end the wait.
  return code == 0 || code == 429 || (code >= 500 && code != 501);
}

// Waits until every resource is ready, as helm 3's --wait does: every 2 s
// the resources are judged in order, up to the first that is not ready; an
// error that is worth asking again about is retried up to 30 times in a
// row for the same resource, any other error ends the wait.
Status WaitReady(const ctx::Ctx& ctx, Kube& kube, const std::vector<Resource>& resources,
                 std::chrono::seconds timeout, bool check_jobs) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The earlier of the timeout and the context's own deadline counts, which lets `ended` name the
  // resource being waited for in both cases.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  ReadyChecker checker(kube.cfg().client, {.check_jobs = check_jobs, .log = kube.cfg().log});
  // Failures in a row, by position in `resources`; a successful answer sets the count back to
  // zero.
  std::vector<int> errors(resources.size(), 0);
  constexpr int kRetries = 30;
  const Resource* waiting = resources.empty() ? nullptr : &resources.front();
  // The wait's end: its time ran out (naming what was not ready), or the
  // context ended.
  auto ended = [&]() -> std::optional<Error> {
    // The clock is checked before the context: when the context's deadline is the one that passed,
    // the message still names the resource and not just the context's error. A cancellation before
    // the deadline falls through to ctx.Err().
    if (std::chrono::steady_clock::now() >= deadline) {
      return New(fmt::format("resource not ready, name: {}, kind: {}, status: InProgress: context deadline exceeded",
                             waiting->name, waiting->mapping.gvk.kind));
    }
    return ctx.Err();
  };
  while (true) {
    if (ctx.Done()) return Fail(*ended());
    bool all = true;
    for (size_t i = 0; i < resources.size(); ++i) {
      const Resource& r = resources[i];
      // Kept up to date for the message in `ended`, so that it names the resource judged last.
      waiting = &r;
      auto ready = checker.IsReady(ctx, r.mapping.gvk, r.mapping.gvr, r.ns, r.name);
      if (!ready) {
        // An error caused by the context ending is reported as the end of the wait, not as a fault
        // of this resource.
        if (ctx.Err()) return Fail(*ended());
        // The count goes up before the comparison: failures 1 to 30 lead to another round, and the
        // 31st in a row is returned. The next round starts again from the first resource.
        if (Retryable(ready.error()) && ++errors[i] <= kRetries) {
          all = false;
          break;
        }
        return Fail(Wrapf(ready.error(), "cannot tell whether {} is ready", r.Describe()));
      }
      errors[i] = 0;
      if (!*ready) {
        all = false;
        break;
      }
    }
    if (all) return Ok();
    if (auto err = ended()) return Fail(*err);
    Sleep(kube.cfg(), ctx, std::chrono::seconds(2));
  }
}

bool HasPolicy(const Hook& h, std::string_view p) {
  return std::find(h.delete_policies.begin(), h.delete_policies.end(), p) != h.delete_policies.end();
}

// Runs the release's hooks of `event` by weight, then name.
Status RunHooks(const ctx::Ctx& ctx, Kube& kube, Release& rel, std::string_view event, std::chrono::seconds timeout) {
  // Points into rel.hooks, so the results set below stay with the release and are stored with it.
  // The vector must not grow or shrink while these pointers are in use.
  std::vector<ReleaseHook*> hooks;
  for (auto& h : rel.hooks) {
    if (std::find(h.hook.events.begin(), h.hook.events.end(), event) != h.hook.events.end()) hooks.push_back(&h);
  }
  std::stable_sort(hooks.begin(), hooks.end(), [](const ReleaseHook* a, const ReleaseHook* b) {
    if (a->hook.weight != b->hook.weight) return a->hook.weight < b->hook.weight;
    return a->hook.name < b->hook.name;
  });
  for (auto* h : hooks) {
    // Mapped when the hook's turn comes, so a hook can use a kind that an earlier hook has added
    // to the cluster.
    auto resources = QO_TRY(kube.Build(ctx, h->hook.manifest));
    // Without a policy of its own, a hook replaces the objects left from its previous run;
    // creating them under the same names would otherwise fail. The default is written into the
    // release's hook and so ends up in the stored record.
    if (h->hook.delete_policies.empty()) h->hook.delete_policies.push_back("before-hook-creation");
    if (HasPolicy(h->hook, "before-hook-creation")) {
      for (const auto& r : resources) QO_TRY(kube.Delete(ctx, r));
    }
    h->last_run = {kube.cfg().now(), gofmt::Time::Zero(), "Running"};
    Status st = Ok();
    for (const auto& r : resources) {
      // The first failed creation ends the loop; the hook then counts as failed and its wait is
      // skipped.
      st = kube.Create(ctx, r, rel.name);
      if (!st) break;
    }
    if (st) {
      std::vector<Resource> waited;
      for (const auto& r : resources) {
        // Jobs of the batch group and core Pods run to an end that can be waited for. Other kinds,
        // such as a ConfigMap, are done once created. The group is compared too, so a custom kind
        // that is also called Job is not waited for.
        if ((r.mapping.gvk.kind == "Job" && r.mapping.gvk.group == "batch") ||
            (r.mapping.gvk.kind == "Pod" && r.mapping.gvk.group.empty())) {
          waited.push_back(r);
        }
      }
      // The timeout starts anew for each hook: with 300 s, three slow hooks may wait about 900 s
      // together.
      st = WaitHooks(ctx, kube, waited, timeout);
    }
    h->last_run.completed_at = kube.cfg().now();
    h->last_run.phase = st ? "Succeeded" : "Failed";
    // The cleanup comes before the failure is returned, since the return below would skip it. A
    // hook with just the default policy keeps its objects, so a failed Job can still be inspected.
    if ((st && HasPolicy(h->hook, "hook-succeeded")) || (!st && HasPolicy(h->hook, "hook-failed"))) {
      for (const auto& r : resources) QO_TRY(kube.Delete(ctx, r));
    }
    if (!st) return Fail(Wrapf(st.error(), "{} hooks failed", event));
  }
  return Ok();
}

// Builds a revision's record in memory; the caller sets its status and stores it. First and last
// deployment start out equal, and Upgrade then puts back the earlier first date.
Release NewRelease(const ActionConfig& cfg, std::string_view name, int version, const Chart& chart, const Values& config,
                   const Rendered& r) {
  Release rel;
  rel.name = std::string(name);
  rel.namespace_ = cfg.namespace_;
  rel.version = version;
  rel.info.first_deployed = rel.info.last_deployed = cfg.now();
  rel.info.notes = r.notes;
  // The record keeps its own copy of the chart, without subcharts; clearing them on the copy
  // leaves the caller's chart whole.
  auto stored = std::make_shared<Chart>(chart);
  stored->dependencies.clear();
  rel.chart = stored;
  rel.config = config.is_object() ? config : Values::object();
  // This text is more than a display: later upgrades, rollbacks and uninstalls parse it again with
  // Build to learn which objects the revision had. The "---" lines keep the documents apart.
  for (const auto& m : r.manifests) rel.manifest += fmt::format("---\n# Source: {}\n{}\n", m.source, m.content);
  for (const auto& h : r.hooks) rel.hooks.push_back({h, {}});
  return rel;
}

// True for an object annotated helm.sh/resource-policy: keep, which is left in the cluster when
// its release drops it. The type checks come first because a manifest may have annotations of
// another shape, which count as not kept.
bool Keep(const Json& obj) {
  auto a = obj.find("metadata");
  if (a == obj.end() || !a->contains("annotations") || !(*a)["annotations"].is_object()) return false;
  auto p = (*a)["annotations"].find("helm.sh/resource-policy");
  return p != (*a)["annotations"].end() && p->is_string() && p->get<std::string>() == "keep";
}

// Creates what is new, patches what exists (three-way against `old`),
// deletes what `old` had and `target` has not.
Status Apply(const ctx::Ctx& ctx, Kube& kube, std::string_view release, const std::vector<Resource>& old,
             const std::vector<Resource>& target) {
  // Points into `old`, which has to stay unchanged during the call. If two old objects share a
  // key, the later one is used.
  std::map<std::string, const Resource*> before;
  for (const auto& r : old) before[r.Key()] = &r;
  for (const auto& r : target) {
    auto live = QO_TRY(kube.Get(ctx, r));
    if (!live) {
      QO_TRY(kube.Create(ctx, r, release));
      continue;
    }
    auto it = before.find(r.Key());
    // An object that exists but was not in the old manifest has an empty original, so the patch
    // can add and change fields but removes none.
    Json original = it == before.end() ? Json::object() : it->second->obj;
    Json modified = r.obj;
    // The patch is computed with the ownership marks in place, so marks that were edited or
    // removed in the cluster are restored along with the manifest's fields.
    kube.Own(modified, release);
    QO_TRY(kube.Patch(ctx, r, ThreeWayMergePatch(original, modified, *live)));
  }
  std::set<std::string> kept;
  for (const auto& r : target) kept.insert(r.Key());
  // Deletions come last, after the creations and patches have succeeded; an error before this
  // point leaves the old objects in place. The keep annotation is read from the old manifest, not
  // from the live object.
  std::vector<const Resource*> gone;
  for (const auto& r : old) {
    if (!kept.count(r.Key()) && !Keep(r.obj)) gone.push_back(&r);
  }
  for (const auto* r : gone) QO_TRY(kube.Delete(ctx, *r));
  return Ok();
}

Status CheckNoForeignObjects(const ctx::Ctx& ctx, Kube& kube, std::string_view release,
                             const std::vector<Resource>& resources, std::string_view ns) {
  // An object that already exists passes only if both annotations name this release and this
  // namespace. Install calls this before it stores a record, so a conflict leaves no failed
  // revision behind.
  for (const auto& r : resources) {
    auto live = QO_TRY(kube.Get(ctx, r));
    if (!live) continue;
    std::string owner = kube::NestedString(*live, {"metadata", "annotations", "meta.helm.sh/release-name"});
    std::string owner_ns = kube::NestedString(*live, {"metadata", "annotations", "meta.helm.sh/release-namespace"});
    if (owner == release && owner_ns == ns) continue;
    return Fail(fmt::format(
        "rendered manifests contain a resource that already exists. Unable to continue with install: {} \"{}\" in "
        "namespace \"{}\" exists and cannot be imported into the current release: invalid ownership metadata",
        r.mapping.gvk.kind, r.name, r.ns));
  }
  return Ok();
}

// Every stored revision that is deployed, other than `except`, becomes
// superseded.
Status Supersede(const ctx::Ctx& ctx, const SecretStorage& store, std::string_view name, int except) {
  auto history = store.History(ctx, name);
  if (!history) return Ok();
  for (auto& r : *history) {
    // Failed and already superseded revisions keep their status, so the history still shows how
    // each one ended.
    if (r.version == except || r.info.status != kStatusDeployed) continue;
    r.info.status = std::string(kStatusSuperseded);
    r.info.description = "Superseded by new release";
    QO_TRY(store.Update(ctx, r));
  }
  return Ok();
}

// How long writing a failed release's record may take. It is written on a
// context of its own: an operation that ran out of time or was interrupted
// still leaves its revision failed, not pending.
constexpr std::chrono::seconds kRecordFailureTimeout{30};

// Records `rel` as failed with `description`; returns the error to report
// (`err` unless the record could not be written).
Error RecordFailure(const SecretStorage& store, Release& rel, std::string description, const Error& err) {
  rel.info.status = std::string(kStatusFailed);
  rel.info.description = std::move(description);
  auto [ctx, cancel] = ctx::WithTimeout(ctx::Background(), kRecordFailureTimeout);
  auto u = store.Update(ctx, rel);
  cancel();
  // If the record cannot be written, the returned error carries both causes: the storage error,
  // wrapped in the message of the original failure.
  if (!u) return Wrap(u.error(), err.Message());
  return err;
}

// /version as the server reports it.
struct ServerVersion {
  std::string major, minor, git_version;
  static constexpr std::string_view kName = "Info";
  static constexpr auto kFields =
      json::Fields(json::Field(&ServerVersion::major, "major"), json::Field(&ServerVersion::minor, "minor"),
                   json::Field(&ServerVersion::git_version, "gitVersion"));
};

}  // namespace

// Asks the server for its version and for the API groups and kinds it serves. A missing part is an
// error and not a default, since templates choose their output by these values.
Result<Capabilities> ClusterCapabilities(const ctx::Ctx& ctx, const kube::Client& client) {
  Capabilities caps;
  auto resp = client.Raw(ctx, {.method = "GET", .url = "/version"});
  if (!resp) return Fail(Wrap(resp.error(), "could not get server version from Kubernetes"));
  if (resp->status_code != 200) {
    return Fail(fmt::format("could not get server version from Kubernetes: the server answered {}",
                            resp->status_code));
  }
  auto info = json::Unmarshal<ServerVersion>(resp->body);
  if (!info) return Fail(Wrap(info.error(), "could not get server version from Kubernetes"));
  if (info->git_version.empty()) return Fail("could not get server version from Kubernetes: no gitVersion");
  caps.kube_version = info->git_version;
  caps.kube_major = info->major;
  caps.kube_minor = info->minor;
  kube::CachedDiscovery discovery(client);
  auto lists = discovery.ServerGroupsAndResources(ctx);
  if (!lists) return Fail(Wrap(lists.error(), "could not get apiVersions from Kubernetes"));
  // Holds both forms that a template may test for, such as "apps/v1" and "apps/v1/Deployment". The
  // set drops duplicates and gives a sorted list.
  std::set<std::string> versions;
  for (const auto& list : *lists) {
    versions.insert(list.group_version);
    for (const auto& r : list.resources) {
      if (!r.kind.empty()) versions.insert(list.group_version + "/" + r.kind);
    }
  }
  caps.api_versions.assign(versions.begin(), versions.end());
  return caps;
}

namespace {

// The capabilities templates see: the configured ones, else the cluster's.
Result<Capabilities> CapabilitiesFor(const ctx::Ctx& ctx, const ActionConfig& cfg) {
  if (cfg.capabilities) return *cfg.capabilities;
  return ClusterCapabilities(ctx, cfg.client);
}

RenderOptions RenderOpts(const ActionConfig& cfg, std::string_view name, int revision, bool upgrade,
                         Capabilities caps) {
  RenderOptions o;
  o.release_name = std::string(name);
  o.namespace_ = cfg.namespace_;
  o.revision = revision;
  o.is_upgrade = upgrade;
  o.capabilities = std::move(caps);
  // The lookup function holds its own copy of the client, so it does not depend on `cfg` staying
  // alive.
  kube::Client client = cfg.client;
  o.lookup = [client](const std::string& api_version, const std::string& kind, const std::string& ns,
                      const std::string& name) -> Result<Json> {
    // A new mapper for each lookup means fresh discovery each time: slower, but a kind added by a
    // CRD in the meantime is found.
    kube::RESTMapper mapper(std::make_shared<kube::CachedDiscovery>(client));
    auto gv = kube::GroupVersion::Parse(api_version);
    auto m = mapper.MappingFor(ctx::Background(), {gv.group, kind}, {gv.version});
    // A kind that cannot be mapped gives an empty object, as does an object that is not found
    // below, so templates can test the result for emptiness. Other request errors fail the
    // rendering.
    if (!m) return Json::object();
    // An empty name lists the kind and returns the list object. For cluster-scoped kinds the
    // namespace a template passes is ignored.
    auto r = name.empty() ? client.List(ctx::Background(), m->gvr, m->namespaced ? ns : "")
                          : client.Get(ctx::Background(), m->gvr, m->namespaced ? ns : "", name);
    if (!r) {
      if (kube::IsNotFound(r.error())) return Json::object();
      return Fail(r.error());
    }
    return *r;
  };
  return o;
}

Status ValidName(std::string_view name) {
  static const auto valid = [](std::string_view n) {
    if (n.empty() || n.size() > 53) return false;
    for (char c : n) {
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
            c == '.')) {
        return false;
      }
    }
    return std::isalnum(static_cast<unsigned char>(n.front())) && std::isalnum(static_cast<unsigned char>(n.back()));
  };
  if (!valid(name)) return Fail(fmt::format("release name \"{}\": invalid release name, must match regex ^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$ and the length must not be longer than 53", name));
  return Ok();
}

}  // namespace

// Computes a JSON merge patch that leaves alone what others added to the live object. With
// original {a:1,b:2}, modified {a:1,c:3} and current {a:5,b:2,d:4} it gives {a:1,b:null,c:3}: a is
// set back, b was dropped from the manifest, c is new, and d is untouched because the manifest
// never had it.
Json ThreeWayMergePatch(const Json& original, const Json& modified, const Json& current) {
  Json patch = Json::object();
  if (!modified.is_object()) return patch;
  for (const auto& [k, v] : modified.items()) {
    auto cur = current.is_object() ? current.find(k) : current.end();
    bool has_cur = current.is_object() && cur != current.end();
    if (!has_cur) {
      patch[k] = v;
      continue;
    }
    // Objects are compared field by field. Arrays are not: if one differs at all it falls to the
    // branch below and is replaced whole, as a merge patch cannot address single elements.
    if (v.is_object() && cur->is_object()) {
      Json orig = original.is_object() && original.contains(k) ? original[k] : Json::object();
      Json sub = ThreeWayMergePatch(orig, v, *cur);
      // An empty nested patch is left out, so an unchanged object gives an empty patch overall,
      // which Kube::Patch then does not send.
      if (!sub.empty()) patch[k] = sub;
    } else if (v != *cur) {
      patch[k] = v;
    }
  }
  if (original.is_object()) {
    for (const auto& [k, v] : original.items()) {
      if (modified.contains(k)) continue;
      // In a merge patch, null deletes a field. It is sent just for fields the live object still
      // has.
      if (current.is_object() && current.contains(k)) patch[k] = nullptr;
    }
  }
  return patch;
}

// A version of zero or less means the latest revision, whatever its status.
Result<Release> GetRelease(const ctx::Ctx& ctx, const ActionConfig& cfg, std::string_view name, int version) {
  SecretStorage store(cfg.client, cfg.namespace_, cfg.now);
  if (version > 0) return store.Get(ctx, name, version);
  return store.Last(ctx, name);
}

Result<Release> Install(const ctx::Ctx& ctx, const ActionConfig& cfg, const Chart& chart, const Values& values,
                        const InstallOptions& opts) {
  QO_TRY(ValidName(opts.release_name));
  SecretStorage store(cfg.client, cfg.namespace_, cfg.now);
  if (auto last = store.Last(ctx, opts.release_name); last) {
    // A name can be used again after a failed install or a kept uninstall. Other states refuse it,
    // including a pending one, which also stops a second install that starts while the first is
    // running.
    if (last->info.status != kStatusUninstalled && last->info.status != kStatusFailed) {
      return Fail("cannot re-use a name that is still in use");
    }
  } else if (!IsReleaseNotFound(last.error())) {
    return Fail(last.error());
  }
  // The values are checked before anything changes in the cluster; after
  // CRDs are installed the chart renders again with them discovered.
  auto rendered = QO_TRY(RenderChart(chart, values, RenderOpts(cfg, opts.release_name, 1, false,
                                                               QO_TRY(CapabilitiesFor(ctx, cfg)))));
  Kube kube(cfg);
  // Comes before the release record is stored, because the record lives in this namespace. A
  // namespace that already exists is accepted as it is.
  if (opts.create_namespace) {
    Json ns = {{"apiVersion", "v1"},
               {"kind", "Namespace"},
               {"metadata", {{"name", cfg.namespace_}, {"labels", {{"name", cfg.namespace_}}}}}};
    auto c = cfg.client.Create(ctx, {"", "v1", "namespaces"}, "", ns);
    if (!c && !kube::IsAlreadyExists(c.error())) return Fail(c.error());
  }
  // CRDs go in before the manifest is built, since custom resources in it cannot be mapped without
  // them.
  if (!opts.skip_crds && !rendered.crds.empty()) {
    for (const auto& f : rendered.crds) {
      auto crds = kube.Build(ctx, f.data);
      if (!crds) return Fail(Wrap(crds.error(), "failed to install CRD " + f.name));
      for (const auto& r : *crds) {
        // Created through the client directly, not through Kube::Create, so CRDs carry no
        // ownership marks. One that already exists is left unchanged, not updated.
        auto c = cfg.client.Create(ctx, r.mapping.gvr, r.ns, r.obj);
        if (!c && !kube::IsAlreadyExists(c.error())) return Fail(Wrap(c.error(), "failed to install CRD " + f.name));
      }
    }
    // Discovery from before the CRDs does not know their kinds.
    kube.ResetMapper();
    // Templates may test for the new kinds, so the chart renders again with capabilities read
    // afresh. Configured capabilities are fixed, and a second rendering would see nothing new.
    if (!cfg.capabilities) {
      rendered = QO_TRY(RenderChart(chart, values, RenderOpts(cfg, opts.release_name, 1, false,
                                                              QO_TRY(ClusterCapabilities(ctx, cfg.client)))));
    }
  }
  std::string manifest;
  for (const auto& m : rendered.manifests) manifest += m.content + "\n---\n";
  auto resources = QO_TRY(kube.Build(ctx, manifest));
  QO_TRY(CheckNoForeignObjects(ctx, kube, opts.release_name, resources, cfg.namespace_));

  // Any earlier (failed or uninstalled) revisions make room for the new one.
  int version = 1;
  // Numbering goes on after earlier revisions: with 1 and 2 in the history this is revision 3, so
  // its record does not collide with theirs.
  if (auto history = store.History(ctx, opts.release_name)) version = history->back().version + 1;
  Release rel = NewRelease(cfg, opts.release_name, version, chart, values, rendered);
  rel.info.status = std::string(kStatusPendingInstall);
  rel.info.description = "Initial install underway";
  // The pending record is stored before the first hook or object, so an interrupted install leaves
  // a trace and the name stays taken.
  QO_TRY(store.Create(ctx, rel));

  // Collects the steps in one function so that a failure in any of them comes back as a single
  // status and is recorded below, instead of leaving Install with the record still pending.
  auto run = [&]() -> Status {
    if (!opts.disable_hooks) QO_TRY(RunHooks(ctx, kube, rel, "pre-install", opts.timeout));
    for (const auto& r : resources) QO_TRY(kube.Create(ctx, r, rel.name));
    if (opts.wait) QO_TRY(WaitReady(ctx, kube, resources, opts.timeout, opts.wait_for_jobs));
    if (!opts.disable_hooks) QO_TRY(RunHooks(ctx, kube, rel, "post-install", opts.timeout));
    return Ok();
  };
  auto st = run();
  rel.info.last_deployed = cfg.now();
  // Objects created before the failure stay in the cluster; there is no cleanup here.
  if (!st) {
    std::string why = fmt::format("Release \"{}\" failed: {}", rel.name, st.error().Message());
    return Fail(RecordFailure(store, rel, why, Wrapf(st.error(), "release {} failed", rel.name)));
  }
  rel.info.status = std::string(kStatusDeployed);
  rel.info.description = "Install complete";
  QO_TRY(store.Update(ctx, rel));
  return rel;
}

Result<Release> Upgrade(const ctx::Ctx& ctx, const ActionConfig& cfg, std::string_view name, const Chart& chart,
                        const Values& values, const UpgradeOptions& opts) {
  QO_TRY(ValidName(name));
  SecretStorage store(cfg.client, cfg.namespace_, cfg.now);
  auto last = store.Last(ctx, name);
  if (!last) {
    if (IsReleaseNotFound(last.error())) return Fail(Wrapf(last.error(), "\"{}\" has no deployed releases", name));
    return Fail(last.error());
  }
  // A test for the prefix, so it covers pending installs, upgrades and rollbacks alike.
  if (last->info.status.rfind("pending-", 0) == 0) {
    return Fail("another operation (install/upgrade/rollback) is in progress");
  }
  if (last->info.status == kStatusUninstalled) return Fail(fmt::format("\"{}\" has no deployed releases", name));
  // The deployed revision is the base for comparison and for reused values, while the new number
  // follows the latest one. With revision 3 deployed and 4 failed, the new revision is 5 and is
  // compared with 3. If none is deployed, the latest serves as the base.
  Release current = *last;
  if (auto deployed = store.Deployed(ctx, name)) current = *deployed;

  Values config = values.is_object() ? values : Values::object();
  if (opts.reuse_values) config = MergeMaps(current.config, config);
  int version = last->version + 1;
  auto rendered = QO_TRY(RenderChart(chart, config, RenderOpts(cfg, name, version, true, QO_TRY(CapabilitiesFor(ctx, cfg)))));
  Kube kube(cfg);
  std::string manifest;
  for (const auto& m : rendered.manifests) manifest += m.content + "\n---\n";
  // Both manifests are built before the new record is stored, so one that cannot be parsed or
  // mapped fails the upgrade without leaving a revision.
  auto target = QO_TRY(kube.Build(ctx, manifest));
  auto old = QO_TRY(kube.Build(ctx, current.manifest));

  Release rel = NewRelease(cfg, name, version, chart, config, rendered);
  rel.info.first_deployed = current.info.first_deployed;
  rel.info.status = std::string(kStatusPendingUpgrade);
  rel.info.description = "Preparing upgrade";
  QO_TRY(store.Create(ctx, rel));

  auto run = [&]() -> Status {
    if (!opts.disable_hooks) QO_TRY(RunHooks(ctx, kube, rel, "pre-upgrade", opts.timeout));
    QO_TRY(Apply(ctx, kube, name, old, target));
    if (opts.wait) QO_TRY(WaitReady(ctx, kube, target, opts.timeout, opts.wait_for_jobs));
    if (!opts.disable_hooks) QO_TRY(RunHooks(ctx, kube, rel, "post-upgrade", opts.timeout));
    return Ok();
  };
  // As in Install, a failure is recorded on the new revision. The older one is not touched and
  // stays deployed, so the next upgrade starts from it again.
  auto st = run();
  rel.info.last_deployed = cfg.now();
  if (!st) {
    std::string why = fmt::format("Upgrade \"{}\" failed: {}", name, st.error().Message());
    return Fail(RecordFailure(store, rel, why, Wrap(st.error(), "UPGRADE FAILED")));
  }
  QO_TRY(Supersede(ctx, store, name, version));
  rel.info.status = std::string(kStatusDeployed);
  rel.info.description = "Upgrade complete";
  QO_TRY(store.Update(ctx, rel));
  return rel;
}

Result<Release> Rollback(const ctx::Ctx& ctx, const ActionConfig& cfg, std::string_view name,
                         const RollbackOptions& opts) {
  SecretStorage store(cfg.client, cfg.namespace_, cfg.now);
  auto current = QO_TRY(store.Last(ctx, name));
  // Without a version the target is the revision before the latest: from 5 it is 4, and the
  // rollback itself becomes revision 6. From revision 1 this gives 0, which the next line refuses.
  int want = opts.version > 0 ? opts.version : current.version - 1;
  if (want < 1) return Fail(fmt::format("release has no {} version", want));
  auto target = store.Get(ctx, name, want);
  if (!target) {
    if (IsReleaseNotFound(target.error())) return Fail(fmt::format("release has no {} version", want));
    return Fail(target.error());
  }
  Kube kube(cfg);
  auto live_manifest = current.manifest;
  // The starting point is the latest revision, even a failed one, because its objects may be in
  // the cluster.
  auto old = QO_TRY(kube.Build(ctx, live_manifest));
  auto wanted = QO_TRY(kube.Build(ctx, target->manifest));

  // Starts as a copy of the target, so chart, values, manifest and hooks are those of the old
  // revision and nothing is rendered again. The number, dates and status below must then be
  // replaced, or the record would pass for the old one.
  Release rel = *target;
  rel.version = current.version + 1;
  rel.info.first_deployed = current.info.first_deployed;
  rel.info.last_deployed = cfg.now();
  rel.info.deleted = gofmt::Time::Zero();
  rel.info.status = std::string(kStatusPendingRollback);
  rel.info.description = fmt::format("Rollback to {}", want);
  // The copied hooks still hold the results of their earlier run, which do not belong to this
  // revision.
  for (auto& h : rel.hooks) h.last_run = {};
  QO_TRY(store.Create(ctx, rel));

  auto run = [&]() -> Status {
    if (!opts.disable_hooks) QO_TRY(RunHooks(ctx, kube, rel, "pre-rollback", opts.timeout));
    QO_TRY(Apply(ctx, kube, name, old, wanted));
    if (opts.wait) QO_TRY(WaitReady(ctx, kube, wanted, opts.timeout, opts.wait_for_jobs));
    if (!opts.disable_hooks) QO_TRY(RunHooks(ctx, kube, rel, "post-rollback", opts.timeout));
    return Ok();
  };
  auto st = run();
  if (!st) {
    std::string why = fmt::format("Rollback \"{}\" failed: {}", name, st.error().Message());
    return Fail(RecordFailure(store, rel, why, st.error()));
  }
  // Deployed revisions are superseded; a failed one stays failed.
  QO_TRY(Supersede(ctx, store, name, rel.version));
  rel.info.status = std::string(kStatusDeployed);
  QO_TRY(store.Update(ctx, rel));
  return rel;
}

Result<Release> Uninstall(const ctx::Ctx& ctx, const ActionConfig& cfg, std::string_view name,
                          const UninstallOptions& opts) {
  SecretStorage store(cfg.client, cfg.namespace_, cfg.now);
  auto history = QO_TRY(store.History(ctx, name));
  // Works on the latest revision; the other ones matter just for removing their records at the
  // end.
  Release rel = history.back();
  if (rel.info.status == kStatusUninstalled) {
    // The objects are already gone here, so asking again without keep_history just removes the
    // records that an earlier uninstall kept.
    if (!opts.keep_history) {
      for (const auto& r : history) QO_TRY(store.Delete(ctx, name, r.version));
      return rel;
    }
    return Fail(fmt::format("\"{}\" is already deleted", name));
  }
  rel.info.status = std::string(kStatusUninstalling);
  rel.info.deleted = cfg.now();
  rel.info.description = "Deletion in progress (or silently failed)";
  // Stored before the first deletion. If a later step returns early, such as a failing hook, the
  // record stays in this state, which is what its description allows for.
  QO_TRY(store.Update(ctx, rel));
  Kube kube(cfg);
  if (!opts.disable_hooks) QO_TRY(RunHooks(ctx, kube, rel, "pre-delete", opts.timeout));
  auto resources = QO_TRY(kube.Build(ctx, rel.manifest));
  // Orders the deletions by kind, following UninstallOrder; objects of equal rank keep their
  // manifest order.
  std::stable_sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
    return KindBefore(a.mapping.gvk.kind, b.mapping.gvk.kind, UninstallOrder());
  });
  std::vector<std::string> errors;
  for (const auto& r : resources) {
    // A failed deletion is noted and the loop goes on, so one stubborn object does not leave the
    // rest behind. Objects marked keep stay in the cluster and no longer belong to a release
    // record once the history is removed.
    if (Keep(r.obj)) continue;
    if (auto st = kube.Delete(ctx, r); !st) errors.push_back(st.error().Message());
  }
  if (!opts.disable_hooks) QO_TRY(RunHooks(ctx, kube, rel, "post-delete", opts.timeout));
  rel.info.status = std::string(kStatusUninstalled);
  rel.info.description = "Uninstallation complete";
  // Either the latest record stays as uninstalled, which allows a later install under the same
  // name, or the records of the whole history are deleted.
  if (opts.keep_history) {
    QO_TRY(store.Update(ctx, rel));
  } else {
    for (const auto& r : history) QO_TRY(store.Delete(ctx, name, r.version));
  }
  // Deletion errors are reported after the records are settled, so the caller gets an error even
  // though the release is already marked uninstalled or removed.
  if (!errors.empty()) {
    std::string all;
    for (const auto& e : errors) all += (all.empty() ? "" : "; ") + e;
    return Fail(fmt::format("uninstallation completed with 1 error(s): {}", all));
  }
  return rel;
}

}  // namespace qo::chart
