/*
 * Gathers version data, API objects and pod logs from a cluster into a staging folder, then packs
 * that folder into the output archive. Collector::Collect checks the options, builds the redactors
 * and the client, and hands them to a Run, which writes the files; the post-processing steps then
 * work on the folder before Repackage. Failed cluster requests are noted in the run's error list
 * and the collection goes on, while cancellation and failed writes end it. JSON files and logs
 * pass through the redactors before they reach the disk.
 */
#include "internal/supportbundle/collect/collect.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/supportbundle/redact.h"
#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"
#include "lib/json/write.h"
#include "lib/kube/client.h"

namespace qo::supportbundle {

namespace {

// Lines taken from the end of each container's log when the spec sets no limit.
constexpr int64_t kDefaultMaxLines = 10000;
// kubectl keeps a copy of the applied manifest in this annotation, so for a Secret it can repeat
// the values.
constexpr std::string_view kLastApplied = "kubectl.kubernetes.io/last-applied-configuration";

// A name from the cluster or the user used as one path element.
bool SafeElement(std::string_view name) {
  // Such names become folder and file names below the root, so a "/" or ".." could lead out of it.
  // "web-1" passes; "a/b" and "" do not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string Text(const json::Value& obj, std::initializer_list<std::string_view> path) {
  return kube::NestedString(obj, path);
}

// One run: the client, the redactors and where files go.
class Run {
 public:
  // The context and the progress callback are kept by reference and must outlive the run.
  Run(const ctx::Ctx& ctx, kube::Client client, Redactors redactors, std::string root, const ProgressCallback& progress)
      : ctx_(ctx), client_(std::move(client)), redactors_(std::move(redactors)), root_(std::move(root)),
        progress_(progress), fs_(fs::NewOsFs()) {}

  Status Collect(const SupportBundleSpec& spec) {
    for (const auto& c : spec.collectors) {
      // Checked between collectors, and again before each list and log request, so that a
      // cancelled run stops instead of recording one soft error after another.
      QO_TRY(ctx_.Check());
      if (c.cluster_info) QO_TRY(ClusterInfo());
      if (c.cluster_resources) QO_TRY(ClusterResources(c.cluster_resources->namespaces));
      if (c.logs) QO_TRY(Logs(*c.logs));
    }
    // Written last so that it holds the errors of all collectors. It also makes sure that the root
    // folder exists when nothing else was collected.
    json::Value summary{{"errors", errors_.empty() ? json::Value::array() : json::Value(errors_)}};
    return Write("execution-data/summary.json", summary);
  }

  std::vector<std::string> errors() const { return errors_; }

 private:
  void Progress(const std::string& text) {
    if (progress_) progress_(text);
  }

  // Something that failed without stopping the collection.
  void Soft(const std::string& what, const Error& err) {
    std::string text = fmt::format("{}: {}", what, err.Message());
    errors_.push_back(text);
    Progress("Error: " + text);
  }

  Status WriteText(const std::string& rel, std::string_view data) {
    std::string path = fs::Join(root_, rel);
    // Creates the parent folders on demand, the root included; nothing else in the run creates
    // them.
    QO_TRY(fs_->MkdirAll(fs::Dir(path), 0700));
    return fs::WriteFile(*fs_, path, data, 0600);
  }

  // Works on its own copy of the value, so redaction does not change the caller's. Redaction comes
  // before the text is made, and the redactors are given the path inside the bundle.
  Status Write(const std::string& rel, json::Value v) {
    redactors_.RedactValue(rel, v);
    auto text = QO_TRY(json::MarshalIndent(v, "", "  "));
    return WriteText(rel, text);
  }

  Status ClusterInfo() {
    Progress("cluster-info");
    auto resp = client_.Raw(ctx_, {.method = "GET", .url = "/version"});
    // No answer, a status other than 200 and an unreadable body are all soft errors, and then no
    // version file is written.
    if (!resp || resp->status_code != 200) {
      Soft("cluster-info", resp ? Errorf("the server answered {}", resp->status_code) : resp.error());
      return Ok();
    }
    auto info = json::Parse(resp->body);
    if (!info || !info->is_object()) {
      Soft("cluster-info", info ? New("the version is not an object") : info.error());
      return Ok();
    }
    return Write("cluster-info/cluster_version.json",
                 json::Value{{"info", *info}, {"string", Text(*info, {"gitVersion"})}});
  }

  // The object as it goes into the bundle.
  static void Prepare(json::Value& item, const std::string& api_version, const std::string& kind) {
    if (!item.is_object()) return;
    // The API server commonly leaves these two fields out of the items of a list, so they are
    // filled in to let each object stand on its own.
    item["apiVersion"] = api_version;
    item["kind"] = kind;
    if (item.contains("metadata") && item["metadata"].is_object()) item["metadata"].erase("managedFields");
    // A Secret keeps its name, type and other metadata, but its values are dropped here whatever
    // the redactors are set to do. The kubectl annotation goes too, as it may hold the same
    // values.
    if (api_version == "v1" && kind == "Secret") {
      item.erase("data");
      item.erase("stringData");
      if (item.contains("metadata") && item["metadata"].is_object() && item["metadata"].contains("annotations") &&
          item["metadata"]["annotations"].is_object())
        item["metadata"]["annotations"].erase(std::string(kLastApplied));
    }
  }

  // Wraps items as a Kubernetes list: kind "Pod" gives "PodList". Null items become an empty
  // array, so readers find an array either way.
  static json::Value ListOf(const std::string& api_version, const std::string& kind, json::Value items) {
    return json::Value{{"apiVersion", api_version},
                       {"kind", kind + "List"},
                       {"metadata", json::Value::object()},
                       {"items", items.is_null() ? json::Value::array() : std::move(items)}};
  }

  Status ClusterResources(const std::vector<std::string>& wanted) {
    Progress("cluster-resources");
    std::set<std::string> selected;
    for (const auto& ns : wanted) {
      if (!SafeElement(ns)) {
        Soft("cluster-resources", Errorf("invalid namespace {}", gofmt::Quote(ns)));
        continue;
      }
      selected.insert(ns);
    }
    // Tests the list as given, not the accepted names: if every wanted namespace is invalid,
    // nothing namespaced is in scope, rather than everything.
    bool all = wanted.empty();
    auto in_scope = [&](const std::string& ns) { return all || selected.contains(ns); };

    // Namespaces.
    auto nss = client_.List(ctx_, {"", "v1", "namespaces"}, "");
    json::Value ns_items = json::Value::array();
    if (nss) {
      for (auto& item : (*nss)["items"]) {
        if (!in_scope(Text(item, {"metadata", "name"}))) continue;
        Prepare(item, "v1", "Namespace");
        ns_items.push_back(item);
      }
    } else {
      Soft("namespaces", nss.error());
    }
    // Written even when the request failed, then with an empty list; the definitions file below
    // does the same.
    QO_TRY(Write("cluster-resources/namespaces.json", ListOf("v1", "Namespace", ns_items)));

    // Custom resource definitions.
    std::set<std::string> crds;
    auto crd_list = client_.List(ctx_, {"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "");
    json::Value crd_items = json::Value::array();
    if (crd_list) {
      for (auto& item : (*crd_list)["items"]) {
        Prepare(item, "apiextensions.k8s.io/v1", "CustomResourceDefinition");
        // Builds names such as "widgets.example.com", the same form as `name` in the loop below,
        // which looks them up to tell custom resources from built-in ones.
        crds.insert(Text(item, {"spec", "names", "plural"}) + "." + Text(item, {"spec", "group"}));
        crd_items.push_back(item);
      }
    } else {
      Soft("custom-resource-definitions", crd_list.error());
    }
    QO_TRY(Write("cluster-resources/custom-resource-definitions.json",
                 ListOf("apiextensions.k8s.io/v1", "CustomResourceDefinition", crd_items)));

    // Every other kind the server lists.
    auto groups = client_.ServerGroups(ctx_);
    if (!groups) {
      // Without the groups there is nothing more to list. The two files above stay, and
      // resources.json is not written.
      Soft("discovery", groups.error());
      return Ok();
    }
    json::Value kinds = json::Value::array();
    std::vector<std::string> cr_errors;
    for (const auto& g : *groups) {
      if (g.versions.empty()) continue;
      // Takes the first version listed for the group, so a group served as v1 and v1beta1 is not
      // collected twice.
      kube::GroupVersion gv{g.name, g.versions.front()};
      auto list = client_.ServerResourcesForGroupVersion(ctx_, gv);
      if (!list) {
        Soft("discovery " + gv.String(), list.error());
        continue;
      }
      for (const auto& r : list->resources) {
        // A "/" marks a subresource such as "pods/log", which is not a kind to list.
        if (r.name.find('/') != std::string::npos || !SafeElement(r.name)) continue;
        // Some kinds can be created but not listed, so asking for them would just add errors.
        if (std::find(r.verbs.begin(), r.verbs.end(), "list") == r.verbs.end()) continue;
        QO_TRY(ctx_.Check());
        // Recorded before the skips and the request below, so resources.json also names kinds that
        // are written elsewhere, are empty or fail to list.
        kinds.push_back(json::Value{{"group", gv.group},
                                    {"version", gv.version},
                                    {"name", r.name},
                                    {"singularName", r.singular_name},
                                    {"kind", r.kind},
                                    {"namespaced", r.namespaced},
                                    {"shortNames", r.short_names},
                                    {"categories", r.categories}});
        // Namespaces and definitions already have their files from above.
        if (gv.group.empty() && r.name == "namespaces") continue;
        if (gv.group == "apiextensions.k8s.io" && r.name == "customresourcedefinitions") continue;
        std::string name = gv.group.empty() ? r.name : r.name + "." + gv.group;
        bool custom = crds.contains(name);
        std::string base = custom ? "cluster-resources/custom-resources/" : "cluster-resources/";
        auto objs = client_.List(ctx_, {gv.group, gv.version, r.name}, "");
        if (!objs) {
          // Errors for custom resources are collected for one shared file at the end; another kind
          // gets its own file, such as "cluster-resources/secrets-errors.json". Both are also soft
          // errors.
          if (custom) cr_errors.push_back(fmt::format("{}: {}", name, objs.error().Message()));
          else QO_TRY(Write(base + name + "-errors.json", json::Value::array({objs.error().Message()})));
          Soft("list " + name, objs.error());
          continue;
        }
        if (!(*objs)["items"].is_array() || (*objs)["items"].empty()) continue;
        std::map<std::string, json::Value> by_ns;
        for (auto& item : (*objs)["items"]) {
          std::string ns = Text(item, {"metadata", "namespace"});
          // The namespace choice applies to namespaced kinds; cluster-wide ones such as nodes are
          // kept whatever was chosen. An object without a usable namespace is dropped, as it could
          // not name a file.
          if (r.namespaced && (!in_scope(ns) || !SafeElement(ns))) continue;
          Prepare(item, gv.String(), r.kind);
          // Cluster-wide objects share the key "", which ends up as a single file.
          by_ns[r.namespaced ? ns : ""].push_back(item);
        }
        for (auto& [ns, items] : by_ns) {
          // Deployments in namespace "web" go to "cluster-resources/deployments.apps/web.json",
          // nodes to "cluster-resources/nodes.json".
          std::string rel = r.namespaced ? base + name + "/" + ns + ".json" : base + name + ".json";
          QO_TRY(Write(rel, ListOf(gv.String(), r.kind, std::move(items))));
        }
      }
    }
    if (!cr_errors.empty())
      QO_TRY(Write("cluster-resources/custom-resources/custom-resource-errors.json", json::Value(cr_errors)));
    return Write("cluster-resources/resources.json", kinds);
  }

  Status Logs(const LogsCollector& spec) {
    const std::string& ns = spec.namespace_;
    Progress("logs/" + ns);
    if (!SafeElement(ns)) {
      Soft("logs", Errorf("invalid namespace {}", gofmt::Quote(ns)));
      return Ok();
    }
    std::string selector;
    // Kubernetes reads the comma as "and": "app=web" and "tier=db" become "app=web,tier=db", which
    // a pod must match in full. No selectors give an empty string and so no filter.
    for (const auto& s : spec.selector) selector += (selector.empty() ? "" : ",") + s;
    auto pods = client_.List(ctx_, {"", "v1", "pods"}, ns, {.label_selector = selector});
    if (!pods) {
      Soft("logs/" + ns, pods.error());
      return Ok();
    }
    int64_t max_lines = spec.limits && spec.limits->max_lines ? *spec.limits->max_lines : kDefaultMaxLines;
    for (const auto& pod : (*pods)["items"]) {
      std::string name = Text(pod, {"metadata", "name"});
      if (!SafeElement(name)) continue;
      std::vector<std::string> containers;
      // Init containers come first, and their logs are kept like the others'. A pod without one of
      // the lists adds nothing for it.
      for (const char* field : {"initContainers", "containers"}) {
        if (!pod.contains("spec") || !pod["spec"].is_object() || !pod["spec"].contains(field) ||
            !pod["spec"][field].is_array())
          continue;
        for (const auto& c : pod["spec"][field]) containers.push_back(Text(c, {"name"}));
      }
      for (const auto& c : containers) {
        if (!SafeElement(c)) continue;
        // An empty list of names means all containers.
        if (!spec.container_names.empty() &&
            std::find(spec.container_names.begin(), spec.container_names.end(), c) == spec.container_names.end())
          continue;
        QO_TRY(ctx_.Check());
        auto log = client_.PodLogs(ctx_, ns, name, {.container = c, .tail_lines = max_lines});
        if (!log) {
          // One container without a readable log does not stop the others.
          Soft(fmt::format("logs/{}/{}/{}", ns, name, c), log.error());
          continue;
        }
        std::string rel = fmt::format("logs/{}/{}/{}.log", ns, name, c);
        QO_TRY(WriteText(rel, redactors_.RedactText(rel, *log)));
      }
    }
    return Ok();
  }

  const ctx::Ctx& ctx_;
  kube::Client client_;
  Redactors redactors_;
  std::string root_;
  const ProgressCallback& progress_;
  fs::FsPtr fs_;
  std::vector<std::string> errors_;
};

// Local time to the second, after the mark by which FindBundleRoot recognises the folder once the
// archive is unpacked. The time takes 15 characters for a four-digit year, so the buffer has room
// to spare.
std::string RootName(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(kBundleMark) + buf;
}

}  // namespace

Result<CollectResponse> Collector::Collect(const ctx::Ctx& ctx, const Options& options) const {
  // The options are checked before any work, so a bad call makes no folder and no request.
  if (!options.Spec) return Fail("spec is required");
  if (!options.RestConfig) return Fail("rest config is required");
  if (options.OutputPath.empty()) return Fail("output path is required");
  auto wrap = [](const Error& e) { return Fail(Wrap(e, "failed to collect support bundle")); };

  std::vector<Redact> extra;
  if (options.AdditionalRedactors) extra = options.AdditionalRedactors->spec.redactors;
  auto redactors = Redactors::New(extra);
  if (!redactors) return wrap(redactors.error());
  auto client = kube::Client::New(*options.RestConfig);
  if (!client) return wrap(client.error());

  auto staging = MakeTempDir("support-bundle-collect-*");
  if (!staging) return wrap(staging.error());
  TempDir cleanup(*staging);
  auto now = options.Now ? options.Now() : std::chrono::system_clock::now();
  // The root lies one level below the staging folder because Repackage takes the archive's top
  // folder name from it.
  std::string root = fs::Join(*staging, RootName(now));

  Run run(ctx, std::move(*client), std::move(*redactors), root, options.Progress);
  if (auto st = run.Collect(*options.Spec); !st) return wrap(st.error());
  // The steps run in order on the staged files, so no unpacking is needed as in Apply. The first
  // failure ends the run, reading "failed to post-process bundle: processor failed: CAUSE".
  for (const auto& step : options.Processors)
    if (auto st = step(ctx, root); !st)
      return Fail(Wrap(Wrap(st.error(), "processor failed"), "failed to post-process bundle"));
  // The output path is first touched here, so a failure before this leaves an existing archive
  // there as it was.
  if (auto st = Repackage(root, options.OutputPath); !st) return wrap(st.error());
  // Success does not mean a complete bundle: callers find the soft errors in the response.
  return CollectResponse{.ArchivePath = options.OutputPath, .Errors = run.errors()};
}

}  // namespace qo::supportbundle
