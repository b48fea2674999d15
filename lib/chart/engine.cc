/*
 * Turns a chart and the user's values into what Helm would install: manifests, hooks, notes and
 * custom resource definitions. RenderChart works on a clone, settles dependencies, coalesces and
 * checks the values, then has RenderTemplates gather the templates of the chart tree, parse them
 * into one set and execute those that are not partials. The resulting text is split into
 * documents, and each document's annotations decide whether it becomes a hook or a manifest. Both
 * lists end up in install order by kind. The object classes give templates .Files and
 * .Capabilities.
 */
#include "lib/chart/engine.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/fs/fs.h"
#include "lib/gofmt/strconv.h"
#include "lib/json/base64.h"
#include "lib/semver/semver.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::chart {

using lib_template::Function;
using lib_template::Kind;
using lib_template::Record;
using lib_template::Template;
using lib_template::Value;
using lib_template::ValueList;
using lib_template::ValueMap;

Value JsonToValue(const nlohmann::json& j);
std::string StrVal(const Value& v);

// Kinds earlier in the list sort first, so namespaces, accounts and roles come before the
// workloads that rely on them. The list is built on the first call and kept, so the returned
// reference stays valid.
const std::vector<std::string>& InstallOrder() {
  static const std::vector<std::string> kOrder = {
      "PriorityClass", "Namespace", "NetworkPolicy", "ResourceQuota", "LimitRange", "PodSecurityPolicy",
      "PodDisruptionBudget", "ServiceAccount", "Secret", "SecretList", "ConfigMap", "StorageClass",
      "PersistentVolume", "PersistentVolumeClaim", "CustomResourceDefinition", "ClusterRole", "ClusterRoleList",
      "ClusterRoleBinding", "ClusterRoleBindingList", "Role", "RoleList", "RoleBinding", "RoleBindingList",
      "Service", "DaemonSet", "Pod", "ReplicationController", "ReplicaSet", "Deployment",
      "HorizontalPodAutoscaler", "StatefulSet", "Job", "CronJob", "IngressClass", "Ingress", "APIService"};
  return kOrder;
}

// The install order reversed, with one exception: Service stands directly after IngressClass,
// ahead of the workloads, instead of following DaemonSet. Neither list is computed from the other,
// so a kind added to one needs its place in the other too.
const std::vector<std::string>& UninstallOrder() {
  static const std::vector<std::string> kOrder = {
      "APIService", "Ingress", "IngressClass",
      "Service", "CronJob", "Job", "StatefulSet", "HorizontalPodAutoscaler", "Deployment", "ReplicaSet",
      "ReplicationController", "Pod", "DaemonSet", "RoleBindingList", "RoleBinding", "RoleList", "Role",
      "ClusterRoleBindingList", "ClusterRoleBinding", "ClusterRoleList", "ClusterRole", "CustomResourceDefinition",
      "PersistentVolumeClaim", "PersistentVolume", "StorageClass", "ConfigMap", "SecretList", "Secret",
      "ServiceAccount", "PodDisruptionBudget", "PodSecurityPolicy", "LimitRange", "ResourceQuota", "NetworkPolicy",
      "Namespace", "PriorityClass"};
  return kOrder;
}

// Used when the capabilities name no versions at all. A caller's own list replaces this one and is
// not added to it.
const std::vector<std::string>& DefaultAPIVersions() {
  // The group versions of the Kubernetes 1.32 client, without kinds: what
  // helm answers when it renders without a cluster.
  static const std::vector<std::string> kVersions = {
      "v1",
      "admissionregistration.k8s.io/v1",
      "admissionregistration.k8s.io/v1alpha1",
      "admissionregistration.k8s.io/v1beta1",
      "internal.apiserver.k8s.io/v1alpha1",
      "apps/v1",
      "apps/v1beta1",
      "apps/v1beta2",
      "authentication.k8s.io/v1",
      "authentication.k8s.io/v1alpha1",
      "authentication.k8s.io/v1beta1",
      "authorization.k8s.io/v1",
      "authorization.k8s.io/v1beta1",
      "autoscaling/v1",
      "autoscaling/v2",
      "autoscaling/v2beta1",
      "autoscaling/v2beta2",
      "batch/v1",
      "batch/v1beta1",
      "certificates.k8s.io/v1",
      "certificates.k8s.io/v1beta1",
      "certificates.k8s.io/v1alpha1",
      "coordination.k8s.io/v1alpha2",
      "coordination.k8s.io/v1beta1",
      "coordination.k8s.io/v1",
      "discovery.k8s.io/v1",
      "discovery.k8s.io/v1beta1",
      "events.k8s.io/v1",
      "events.k8s.io/v1beta1",
      "extensions/v1beta1",
      "flowcontrol.apiserver.k8s.io/v1",
      "flowcontrol.apiserver.k8s.io/v1beta1",
      "flowcontrol.apiserver.k8s.io/v1beta2",
      "flowcontrol.apiserver.k8s.io/v1beta3",
      "networking.k8s.io/v1",
      "networking.k8s.io/v1alpha1",
      "networking.k8s.io/v1beta1",
      "node.k8s.io/v1",
      "node.k8s.io/v1alpha1",
      "node.k8s.io/v1beta1",
      "policy/v1",
      "policy/v1beta1",
      "rbac.authorization.k8s.io/v1",
      "rbac.authorization.k8s.io/v1beta1",
      "rbac.authorization.k8s.io/v1alpha1",
      "resource.k8s.io/v1beta1",
      "resource.k8s.io/v1alpha3",
      "scheduling.k8s.io/v1alpha1",
      "scheduling.k8s.io/v1beta1",
      "scheduling.k8s.io/v1",
      "storage.k8s.io/v1beta1",
      "storage.k8s.io/v1",
      "storage.k8s.io/v1alpha1",
      "storagemigration.k8s.io/v1alpha1",
      "apiextensions.k8s.io/v1beta1",
      "apiextensions.k8s.io/v1",
  };
  return kVersions;
}

// Gives the spelling that the helm.sh/hook annotation uses. The empty text after the switch is
// reached just for a value outside the enumerators, such as a cast integer.
std::string_view HookEventName(HookEvent e) {
  switch (e) {
    case HookEvent::kPreInstall: return "pre-install";
    case HookEvent::kPostInstall: return "post-install";
    case HookEvent::kPreDelete: return "pre-delete";
    case HookEvent::kPostDelete: return "post-delete";
    case HookEvent::kPreUpgrade: return "pre-upgrade";
    case HookEvent::kPostUpgrade: return "post-upgrade";
    case HookEvent::kPreRollback: return "pre-rollback";
    case HookEvent::kPostRollback: return "post-rollback";
    case HookEvent::kTest: return "test";
  }
  return "";
}

namespace {

bool HasSuffix(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

Value StrList(const std::vector<std::string>& s) {
  ValueList l;
  for (const auto& e : s) l.emplace_back(e);
  return Value(std::move(l));
}

using ObjectPtr = std::shared_ptr<const lib_template::Object>;

// Builds .Chart under the Go field names that templates use. The metadata is dereferenced
// directly, so it must be set before the call. The root flag is true for the chart being rendered
// and false for its subcharts.
Value ChartObject(const Chart& c, bool is_root) {
  auto r = std::make_shared<Record>("struct { chart.Metadata; IsRoot bool }");
  const Metadata& m = *c.metadata;
  r->Set("Name", Value(m.name));
  r->Set("Home", Value(m.home));
  r->Set("Sources", StrList(m.sources));
  r->Set("Version", Value(m.version));
  r->Set("Description", Value(m.description));
  r->Set("Keywords", StrList(m.keywords));
  ValueList maintainers;
  for (const auto& mt : m.maintainers) {
    auto mr = std::make_shared<Record>("*chart.Maintainer");
    mr->Set("Name", Value(mt.name)).Set("Email", Value(mt.email)).Set("URL", Value(mt.url));
    maintainers.emplace_back(ObjectPtr(mr));
  }
  r->Set("Maintainers", Value(std::move(maintainers)));
  r->Set("Icon", Value(m.icon));
  r->Set("APIVersion", Value(m.api_version));
  r->Set("Condition", Value(m.condition));
  r->Set("Tags", Value(m.tags));
  r->Set("AppVersion", Value(m.app_version));
  r->Set("Deprecated", Value(m.deprecated));
  ValueMap annotations;
  for (const auto& [k, v] : m.annotations) annotations.emplace(k, Value(v));
  r->Set("Annotations", Value(std::move(annotations)));
  r->Set("KubeVersion", Value(m.kube_version));
  ValueList deps;
  for (const auto& d : m.dependencies) {
    auto dr = std::make_shared<Record>("*chart.Dependency");
    dr->Set("Name", Value(d.name)).Set("Version", Value(d.version)).Set("Repository", Value(d.repository));
    dr->Set("Condition", Value(d.condition)).Set("Tags", StrList(d.tags)).Set("Enabled", Value(d.enabled));
    // An import entry may be a string or a {child, parent} object, so the list goes through the
    // general JSON conversion and not through StrList.
    dr->Set("ImportValues", JsonToValue(d.import_values)).Set("Alias", Value(d.alias));
    deps.emplace_back(ObjectPtr(dr));
  }
  r->Set("Dependencies", Value(std::move(deps)));
  r->Set("Type", Value(m.type));
  r->Set("IsRoot", Value(is_root));
  return Value(ObjectPtr(r));
}

// A Go []byte: prints as its numbers, converts to its text.
class BytesObject : public lib_template::Object {
 public:
  explicit BytesObject(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  std::string TypeName() const override { return "[]uint8"; }
  // Points into the shared data, so the pointer is good for as long as this object lives.
  const std::string* Bytes() const override { return data_.get(); }
  const ValueList* Items() const override {
    // The list of numbers is built on the first request, since a file of n bytes needs n values.
    // call_once keeps this correct when several threads ask at once, and the const method is why
    // both members are mutable.
    std::call_once(once_, [this] {
      items_.reserve(data_->size());
      for (unsigned char c : *data_) items_.push_back(Value::Byte(c));
    });
    return &items_;
  }

 private:
  std::shared_ptr<const std::string> data_;
  mutable std::once_flag once_;
  mutable ValueList items_;
};

using FileMap = std::map<std::string, std::shared_ptr<const std::string>>;

// .Files: the chart's plain files, a map of names to bytes with Helm's
// accessors (Get, GetBytes, Glob, Lines, AsConfig, AsSecrets).
class FilesObject : public lib_template::Object {
 public:
  // Each element shares the file's bytes through the pointer, so building the map copies names but
  // not contents.
  explicit FilesObject(std::shared_ptr<const FileMap> files) : files_(std::move(files)) {
    for (const auto& [k, v] : *files_) elements_.emplace(k, Value(ObjectPtr(std::make_shared<BytesObject>(v))));
  }
  std::string TypeName() const override { return "engine.files"; }
  const ValueMap* Elements() const override { return &elements_; }
  // Encoders see []byte values as base64 text, as Go's encoders write them.
  std::vector<std::pair<std::string, Value>> Fields() const override {
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& [k, v] : *files_) {
      std::string b;
      json::AppendBase64(b, reinterpret_cast<const uint8_t*>(v->data()), v->size());
      out.emplace_back(k, Value(std::move(b)));
    }
    return out;
  }
  // A key read as a field (.Files.name): the bytes, none when absent.
  std::optional<Value> Field(std::string_view name) const override {
    auto it = elements_.find(name);
    if (it != elements_.end()) return it->second;
    return Value(ObjectPtr(std::make_shared<BytesObject>(std::make_shared<const std::string>())));
  }
  std::optional<Function> Method(std::string_view name) const override {
    // The functions returned below hold the file map and not this object, so they stay usable
    // after the object is gone.
    auto self = files_;
    if (name == "Get") {
      return Function::Typed({lib_template::Param::kString}, false, [self](auto a) -> Result<Value> {
        auto it = self->find(a[0].AsString());
        // An absent file reads as empty text and not as an error, so a template can test the
        // result.
        return Value(it == self->end() ? std::string() : *it->second);
      });
    }
    if (name == "GetBytes") {
      return Function::Typed({lib_template::Param::kString}, false, [self](auto a) -> Result<Value> {
        auto it = self->find(a[0].AsString());
        auto data = it == self->end() ? std::make_shared<const std::string>() : it->second;
        return Value(ObjectPtr(std::make_shared<BytesObject>(data)));
      });
    }
    if (name == "Glob") {
      return Function::Typed({lib_template::Param::kString}, false, [self](auto a) -> Result<Value> {
        // The matches form another files object over the same bytes, so calls can be chained, for
        // instance Glob and then AsConfig on what it found.
        auto out = std::make_shared<FileMap>();
        for (const auto& [k, v] : *self) {
          if (GlobMatch(a[0].AsString(), k)) out->emplace(k, v);
        }
        return Value(ObjectPtr(std::make_shared<FilesObject>(std::move(out))));
      });
    }
    if (name == "Lines") {
      return Function::Typed({lib_template::Param::kString}, false, [self](auto a) -> Result<Value> {
        auto it = self->find(a[0].AsString());
        ValueList out;
        // An empty or absent file gives no lines at all. Otherwise one final line break is dropped
        // before splitting: "a\nb\n" gives a and b, while a file that holds just a line break
        // gives one empty line.
        if (it == self->end() || it->second->empty()) return Value(std::move(out));
        std::string s = *it->second;
        if (s.back() == '\n') s.pop_back();
        size_t pos = 0;
        while (true) {
          size_t p = s.find('\n', pos);
          out.emplace_back(s.substr(pos, p == std::string::npos ? std::string::npos : p - pos));
          if (p == std::string::npos) break;
          pos = p + 1;
        }
        return Value(std::move(out));
      });
    }
    if (name == "AsConfig" || name == "AsSecrets") {
      bool secrets = name == "AsSecrets";
      return Function::Fixed(0, [self, secrets](auto) -> Result<Value> {
        nlohmann::json m = nlohmann::json::object();
        // Keys are base names without the folder, so conf/a.txt and extra/a.txt share the key
        // a.txt, and the later one in name order, extra/a.txt, wins. Secrets are stored as base64,
        // which is what the data of a Kubernetes Secret holds.
        for (const auto& [k, v] : *self) {
          if (secrets) {
            std::string b;
            json::AppendBase64(b, reinterpret_cast<const uint8_t*>(v->data()), v->size());
            m[fs::Base(k)] = b;
          } else {
            m[fs::Base(k)] = *v;
          }
        }
        auto y = yaml::JSONToYAML(m);
        // A failed conversion gives empty text instead of an error. On success one final line
        // break is cut off, so an indented block does not end in a blank line.
        if (!y) return Value(std::string());
        std::string s = *y;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return Value(s);
      });
    }
    return std::nullopt;
  }

  // Glob patterns as charts write them: "*" within a path segment, "**"
  // across segments, "?" and classes as path.Match has them.
  static bool GlobMatch(std::string_view pattern, std::string_view name) {
    auto dstar = pattern.find("**");
    // Without "**" the pattern goes to fs::Match as it is, and a malformed one counts as no match.
    if (dstar == std::string_view::npos) return fs::Match(pattern, name).value_or(false);
    std::string_view head = pattern.substr(0, dstar);
    std::string_view tail = pattern.substr(dstar + 2);
    if (name.substr(0, head.size()) != head) return false;
    std::string_view rest = name.substr(head.size());
    if (!tail.empty() && tail[0] == '/') tail.remove_prefix(1);
    for (size_t i = 0; i <= rest.size(); ++i) {
      if (i > 0 && rest[i - 1] != '/' && !tail.empty()) continue;
      if (GlobMatch(tail, rest.substr(i))) return true;
      if (tail.empty()) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<const FileMap> files_;
  ValueMap elements_;
};

// chartutil.VersionSet: a list of API versions with a Has method.
class VersionSetObject : public lib_template::Object {
 public:
  explicit VersionSetObject(const std::vector<std::string>& versions) {
    for (const auto& v : versions) items_.emplace_back(v);
  }
  std::string TypeName() const override { return "chartutil.VersionSet"; }
  const ValueList* Items() const override { return &items_; }
  std::optional<Function> Method(std::string_view name) const override {
    if (name != "Has") return std::nullopt;
    // The closure gets its own copy of the list, so the function does not depend on the lifetime
    // of this object.
    ValueList items = items_;
    return Function::Typed({lib_template::Param::kString}, false, [items](auto a) -> Result<Value> {
      for (const auto& i : items) {
        // Whole texts are compared, so against the built-in list "apps/v1" is found and
        // "apps/v1/Deployment" is not.
        if (i.AsString() == a[0].AsString()) return Value(true);
      }
      return Value(false);
    });
  }

 private:
  ValueList items_;
};

Value CapabilitiesObject(const Capabilities& caps) {
  const auto& versions = caps.api_versions.empty() ? DefaultAPIVersions() : caps.api_versions;
  auto vs = std::make_shared<VersionSetObject>(versions);
  auto kv = std::make_shared<Record>("chartutil.KubeVersion");
  std::string major = caps.kube_major, minor = caps.kube_minor;
  // If either part is missing, both are taken from the version, so that they cannot come from
  // different sources: 1.32.0 gives 1 and 32. A version that does not parse gives 0 and 0.
  if (major.empty() || minor.empty()) {
    major = minor = "0";
    if (auto v = semver::Version::Parse(caps.kube_version)) {
      major = std::to_string(v->Major());
      minor = std::to_string(v->Minor());
    }
  }
  kv->Set("Version", Value(caps.kube_version)).Set("Major", Value(major)).Set("Minor", Value(minor));
  // Copied for the closures, which may be called after the referenced capabilities are gone.
  std::string kver = caps.kube_version;
  kv->SetMethod("String", Function::Fixed(0, [kver](auto) -> Result<Value> { return Value(kver); }));
  kv->SetMethod("GitVersion", Function::Fixed(0, [kver](auto) -> Result<Value> { return Value(kver); }));
  auto hv = std::make_shared<Record>("chartutil.HelmVersion");
  hv->Set("Version", Value(caps.helm_version)).Set("GitCommit", Value(std::string(kHelmGitCommit)));
  hv->Set("GitTreeState", Value("clean")).Set("GoVersion", Value(std::string(kHelmGoVersion)));
  auto c = std::make_shared<Record>("*chartutil.Capabilities");
  c->Set("APIVersions", Value(ObjectPtr(vs)));
  c->Set("KubeVersion", Value(ObjectPtr(kv)));
  c->Set("HelmVersion", Value(ObjectPtr(hv)));
  return Value(ObjectPtr(c));
}

// A template's text with the values its chart sees. One map is shared by the templates of a chart,
// so it must not be changed for a single template; RenderTemplates copies it first.
struct Renderable {
  std::string text;
  std::shared_ptr<ValueMap> vals;
  std::string base_path;
};

// Helm's recAllTpls: every template of the chart tree with the values its
// chart sees.
std::shared_ptr<ValueMap> Collect(const Chart& c, const std::string& path, const Value& values, bool is_root,
                                  const Value& release, const Value& caps, std::map<std::string, Renderable>& out) {
  // The top-level map of this chart's templates. It is also returned, so that the parent can list
  // it under its own Subcharts.
  auto next = std::make_shared<ValueMap>();
  auto files = std::make_shared<FileMap>();
  for (const auto& f : c.files) files->emplace(f.name, std::make_shared<const std::string>(f.data));
  (*next)["Chart"] = ChartObject(c, is_root);
  (*next)["Files"] = Value(ObjectPtr(std::make_shared<FilesObject>(std::move(files))));
  (*next)["Release"] = release;
  (*next)["Capabilities"] = caps;
  (*next)["Values"] = values;
  ValueMap subcharts;
  for (const auto& d : c.dependencies) {
    // A subchart sees as .Values just the table under its own name. If that key is absent or holds
    // no table, it gets an empty one, so its templates still have a map to look into. Globals are
    // not added here; coalescing must have put them into that table before.
    Value sub_values = Value(ValueMap{});
    if (values.kind() == Kind::kMap) {
      auto it = values.AsMap().find(d->Name());
      if (it != values.AsMap().end() && it->second.kind() == Kind::kMap) sub_values = it->second;
    }
    // Names repeat the folder layout, so a template of sub below demo becomes
    // demo/charts/sub/templates/a.yaml. This keeps equal file names in different charts apart, and
    // SortTemplates reads the depth from it.
    auto child = Collect(*d, path + "/charts/" + d->Name(), sub_values, false, release, caps, out);
    subcharts[d->Name()] = Value(*child);
  }
  (*next)["Subcharts"] = Value(std::move(subcharts));
  for (const auto& t : c.templates) {
    // A library chart contributes just its partials, the files whose name begins with an
    // underscore. Its other templates are neither parsed nor rendered.
    if (c.IsLibrary() && fs::Base(t.name).rfind('_', 0) != 0) continue;
    out[path + "/" + t.name] = Renderable{t.data, next, path + "/templates"};
  }
  return next;
}

// Deeper paths first, then reverse lexical order (Helm's parse order).
std::vector<std::string> SortTemplates(const std::map<std::string, Renderable>& tpls) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : tpls) keys.push_back(k);
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    // The order decides which definition wins, since in Go's templates a later define replaces an
    // earlier one of the same name. demo/charts/sub/templates/a.yaml has 4 slashes and is parsed
    // before demo/templates/a.yaml with 2, so a parent chart can override what its subcharts
    // define.
    auto ca = std::count(a.begin(), a.end(), '/'), cb = std::count(b.begin(), b.end(), '/');
    if (ca != cb) return ca > cb;
    return a > b;
  });
  return keys;
}

// A failure of `fail` or `required`, however deeply included, is reported
// as Helm reports it: "execution error at (NAME:L:C): MSG" with the
// outermost template's place and the message given to the function. Other
// failures keep Go's text.
Error ExecError(const std::string& filename, const Error& err) {
  const std::string& msg = err.Message();
  // Go's execution errors begin with this prefix, and the cutting below relies on it. An error
  // without it is returned as it came.
  if (msg.rfind("template: ", 0) != 0) return err;
  size_t at = std::string::npos, len = 0;
  // The leftmost phrase is taken, whichever of the two it is, so a message that quotes the other
  // phrase is kept whole.
  for (std::string_view phrase : {"error calling fail: ", "error calling required: "}) {
    size_t p = msg.find(phrase);
    if (p != std::string::npos && p < at) {
      at = p;
      len = phrase.size();
    }
  }
  if (at == std::string::npos) return err;
  // The prefix "template: " is 10 characters long, and the place runs from there to the next ": ".
  // So "template: demo/templates/a.yaml:3:4: executing ... error calling fail: boom" becomes
  // "execution error at (demo/templates/a.yaml:3:4): boom".
  std::string rest = msg.substr(10);
  auto colon = rest.find(": ");
  std::string location = colon == std::string::npos ? filename : rest.substr(0, colon);
  return WrapWithMessage(err, fmt::format("execution error at ({}): {}", location, msg.substr(at + len)));
}

// Go's templates print a missing key of an untyped map as this text even under missingkey=zero,
// and Helm removes it. The marker is 10 characters long. The search goes on at the place of the
// erased text, so adjacent markers are all found, but a marker formed by joining the text around
// an erased one stays.
void ReplaceNoValue(std::string& s) {
  size_t p = 0;
  while ((p = s.find("<no value>", p)) != std::string::npos) s.erase(p, 10);
}

}  // namespace

// Works in two passes over one template set: the files are all parsed before the first one runs,
// since an include may name a definition from a later file or from another chart of the tree. The
// values must be coalesced already. The first failure ends the call with no partial result.
Result<std::map<std::string, std::string>> RenderTemplates(const Chart& c, const Values& values,
                                                           const RenderOptions& opts) {
  if (!c.metadata) return Fail("chart has no metadata");
  ValueMap release{{"Name", Value(opts.release_name)},
                   {"Namespace", Value(opts.namespace_)},
                   {"IsUpgrade", Value(opts.is_upgrade)},
                   {"IsInstall", Value(!opts.is_upgrade)},
                   {"Revision", Value(static_cast<int64_t>(opts.revision))},
                   {"Service", Value("Helm")}};
  std::map<std::string, Renderable> tpls;
  Collect(c, c.Name(), JsonToValue(values), true, Value(std::move(release)), CapabilitiesObject(opts.capabilities),
          tpls);
  Template t("gotpl");
  QO_TRY(t.Option("missingkey=zero"));
  // Functions are registered before any parsing, because Go's templates reject an unknown function
  // name at parse time.
  QO_TRY(AddFunctions(t, opts.lookup));
  auto keys = SortTemplates(tpls);
  for (const auto& name : keys) {
    if (auto st = t.New(name).Parse(tpls[name].text); !st) {
      return Fail(WrapWithMessage(st.error(), fmt::format("parse error at ({}): {}", name,
                                                          [&] {
                                                            // Cuts the place off the parser's message, as the
                                                            // wrapping text names the file already: from
                                                            // "template: demo/templates/a.yaml:3: unexpected
                                                            // ..." it keeps "unexpected ...". If the name or the
                                                            // ": " after it is not found, the whole message is
                                                            // used.
                                                            std::string m = st.error().Message();
                                                            auto p = m.find(name + ":");
                                                            if (p != std::string::npos) {
                                                              auto q = m.find(": ", p);
                                                              if (q != std::string::npos) return m.substr(q + 2);
                                                            }
                                                            return m;
                                                          }())));
    }
  }
  std::map<std::string, std::string> out;
  for (const auto& name : keys) {
    // Partials are parsed for their definitions but produce no output of their own.
    if (fs::Base(name).rfind('_', 0) == 0) continue;
    const Renderable& r = tpls[name];
    // Copied because the map is shared by the chart's templates, while the Template entry added
    // next belongs to this one alone.
    ValueMap vals = *r.vals;
    vals["Template"] = Value(ValueMap{{"Name", Value(name)}, {"BasePath", Value(r.base_path)}});
    auto text = t.ExecuteTemplateToString(name, Value(std::move(vals)));
    if (!text) return Fail(ExecError(name, text.error()));
    ReplaceNoValue(*text);
    out.emplace(name, std::move(*text));
  }
  return out;
}

// Listed kinds come before unlisted ones, and two unlisted kinds compare by name. Equal kinds give
// false both ways, as a sort's ordering requires. In install order Secret precedes Deployment, and
// both precede a custom kind.
bool KindBefore(const std::string& a, const std::string& b, const std::vector<std::string>& order) {
  auto index = [&](const std::string& kind) {
    auto it = std::find(order.begin(), order.end(), kind);
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
  };
  int ia = index(a), ib = index(b);
  if (ia < 0 && ib < 0) return a < b;
  if (ia < 0) return false;
  if (ib < 0) return true;
  return ia < ib;
}

std::vector<std::string> SplitManifests(std::string_view text) {
  // A separator counts at the start of the text or after a line break, so "---" in the middle of a
  // line does not split. Blanks and line breaks on both sides are part of the match. The pattern
  // is compiled once, on the first call.
  static const RE2 kSep("(?:^|\\s*\n)---\\s*");
  std::string big(text);
  auto b = big.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string::npos) return {};
  big = big.substr(b, big.find_last_not_of(" \t\n\r\v\f") - b + 1);
  std::vector<std::string> out;
  // input and m point into big, so big must not change while the loop runs. This is also what
  // makes the match offset a plain pointer difference.
  re2::StringPiece input(big);
  re2::StringPiece m;
  size_t pos = 0, last = 0;
  auto push = [&](std::string d) {
    if (d.empty()) return;
    auto s = d.find_first_not_of(" \t\n\r\v\f");
    if (s == std::string::npos) {
      return;
    }
    d = d.substr(s, d.find_last_not_of(" \t\n\r\v\f") - s + 1);
    out.push_back(std::move(d));
  };
  // last is where the current document begins, and each match ends it. In "a: 1\n---\nb: 2" the
  // match starts at 4 and is 5 long, so characters 0 to 3 are pushed and the next document begins
  // at 9. The whole text is searched from a start position, not a shortened copy, so ^ cannot
  // match again at pos.
  while (pos <= big.size() && kSep.Match(input, pos, big.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - big.data());
    if (m.empty()) {
      pos = start + 1;
      continue;
    }
    push(big.substr(last, start - last));
    last = start + m.size();
    pos = last;
  }
  // What follows the last separator is a document too; with no separator this is the whole trimmed
  // input.
  push(big.substr(last));
  return out;
}

namespace {

// What sorting reads of a document: Helm decodes it into a small struct, so
// scalars where a text belongs become that text, and other shapes are an
// error in encoding/json's words.
struct Head {
  std::string kind, name;
  std::map<std::string, std::string> annotations;
};

// Names the JSON type for the error texts. Null would fall under "number", so callers deal with
// null before they get here.
std::string JsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

// A member as encoding/json finds it: the exact key, else one that differs
// only in case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // The exact key wins even if another spelling comes earlier in the object. The returned pointer
  // leads into obj and is good no longer than obj is; a null pointer means that there is no such
  // member.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &v;
    }
  }
  return nullptr;
}

Result<std::string> HeadText(const nlohmann::json* v, std::string_view field) {
  if (!v || v->is_null()) return std::string();
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return std::string(v->get<bool>() ? "true" : "false");
  // Tested before is_number, which holds for integers as well: a detour through a double would
  // lose digits above 2^53.
  if (v->is_number_integer()) return v->dump();
  if (v->is_number()) return gofmt::FormatFloat(v->get<double>(), 'g', -1);
  return Fail(fmt::format("json: cannot unmarshal {} into Go struct field {} of type string", JsonKind(*v), field));
}

// Checks run in a fixed order, apiVersion, kind, metadata, name, annotations, and the first bad
// shape is the one reported. A null document, for instance one with nothing but comments, gives an
// empty head and no error.
Result<Head> ReadHead(const nlohmann::json& doc) {
  Head h;
  if (doc.is_null()) return h;
  if (!doc.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type releaseutil.SimpleHead", JsonKind(doc)));
  }
  // The text itself is not kept; the call is there so that an apiVersion of the wrong shape fails
  // the document.
  QO_TRY(HeadText(Member(doc, "apiVersion"), "SimpleHead.apiVersion"));
  h.kind = QO_TRY(HeadText(Member(doc, "kind"), "SimpleHead.kind"));
  const nlohmann::json* md = Member(doc, "metadata");
  if (!md || md->is_null()) return h;
  if (!md->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field SimpleHead.metadata of type struct {{ "
                            "Name string \"json:\\\"name\\\"\"; Annotations map[string]string "
                            "\"json:\\\"annotations\\\"\" }}",
                            JsonKind(*md)));
  }
  h.name = QO_TRY(HeadText(Member(*md, "name"), ".metadata.name"));
  const nlohmann::json* a = Member(*md, "annotations");
  if (!a || a->is_null()) return h;
  if (!a->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field .metadata.annotations of type "
                            "map[string]string",
                            JsonKind(*a)));
  }
  // Annotation values are turned into text too, so an unquoted hook weight of 5 arrives as "5",
  // and a null value as empty text.
  for (const auto& [k, v] : a->items()) h.annotations[k] = QO_TRY(HeadText(&v, ".metadata.annotations"));
  return h;
}

// The sort is stable, so documents of one kind keep the order in which they were added.
// RenderChart adds them by path and, within a file, in the order written.
template <typename T>
void SortByKind(std::vector<T>& items, const std::vector<std::string>& order,
                const std::function<const std::string&(const T&)>& kind_of) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return KindBefore(kind_of(a), kind_of(b), order); });
}

// Cuts at commas and trims spaces and tabs from each part. Empty parts are kept, so "a, b," gives
// a, b and an empty text, and an empty input gives one empty part; callers must expect them.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    std::string part = s.substr(start, p == std::string::npos ? std::string::npos : p - start);
    auto b = part.find_first_not_of(" \t");
    part = b == std::string::npos ? "" : part.substr(b, part.find_last_not_of(" \t") - b + 1);
    out.push_back(part);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

Result<Rendered> RenderChart(const Chart& chart, const Values& user_values, const RenderOptions& opts) {
  // Processing dependencies drops, renames and fills charts in place, so it works on a deep copy
  // and the caller's chart stays as it was.
  auto c = chart.Clone();
  if (!c->metadata) return Fail("chart has no metadata");
  if (!c->metadata->kube_version.empty()) {
    auto cons = semver::Constraints::Parse(c->metadata->kube_version);
    auto kv = semver::Version::Parse(opts.capabilities.kube_version);
    // The check applies when both the constraint and the cluster version parse.
    if (cons && kv && !cons->Check(*kv)) {
      return Fail(fmt::format("chart requires kubeVersion: {} which is incompatible with Kubernetes {}",
                              c->metadata->kube_version, opts.capabilities.kube_version));
    }
  }
  // Dependencies come first: disabled subcharts must be gone and aliases in effect before values
  // are coalesced under the charts' names, and imported child values must have reached the parent.
  // The schema check needs the coalesced result, since a required value may come from the
  // defaults.
  QO_TRY(ProcessDependencies(*c, user_values));
  Rendered out;
  out.values = QO_TRY(CoalesceValues(*c, user_values));
  QO_TRY(ValidateAgainstSchema(*c, out.values));
  auto files = QO_TRY(RenderTemplates(*c, out.values, opts));
  // Taken after the dependencies are settled, so a disabled subchart brings none. These files do
  // not go through the template engine.
  out.crds = c->CRDObjects();

  const std::string notes_name = c->Name() + "/templates/NOTES.txt";
  std::vector<std::string> sorted;
  for (auto it = files.begin(); it != files.end();) {
    // Notes are taken out before the YAML step, as they are plain text. The root chart's notes are
    // kept, those of subcharts just on request, joined by a line break in path order. Notes that
    // are not wanted are erased all the same.
    if (HasSuffix(it->first, "NOTES.txt")) {
      if (it->first == notes_name || opts.sub_notes) {
        if (!out.notes.empty()) out.notes += "\n";
        out.notes += it->second;
      }
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [path, content] : files) {
    if (fs::Base(path).rfind('_', 0) == 0) continue;
    // A template whose whole content sits in a false condition renders to blanks and adds nothing.
    if (content.find_first_not_of(" \t\n\r\v\f") == std::string::npos) continue;
    for (auto& doc : SplitManifests(content)) {
      auto parsed = yaml::YAMLToJSON(doc);
      if (!parsed) {
        return Fail(Wrapf(parsed.error(), "YAML parse error on {}: error converting YAML to JSON", path));
      }
      auto head = ReadHead(*parsed);
      if (!head) {
        return Fail(WrapWithMessage(head.error(), fmt::format("YAML parse error on {}: error unmarshaling JSON: while "
                                                              "decoding JSON: {}",
                                                              path, head.error().Message())));
      }
      std::string kind = head->kind, name = head->name;
      std::map<std::string, std::string>& annotations = head->annotations;
      auto hook = annotations.find("helm.sh/hook");
      // Without the hook annotation the document is an ordinary manifest. Its text is moved out
      // here, which is fine because the kind and name were copied before.
      if (hook == annotations.end()) {
        out.manifests.push_back({path, std::move(doc), kind, name});
        continue;
      }
      Hook h{name, kind, path, doc, {}, 0, {}};
      // The weight counts if the whole text is an integer: "-5" gives -5, while "5x" stops at
      // position 1 of 2 and leaves the 0 set above. stoi throws on text without a number or out of
      // range, and the catch keeps 0 then as well.
      if (auto w = annotations.find("helm.sh/hook-weight"); w != annotations.end()) {
        try {
          size_t pos = 0;
          int v = std::stoi(w->second, &pos);
          if (pos == w->second.size()) h.weight = v;
        } catch (...) {
        }
      }
      static const std::vector<std::string> kEvents = {"pre-install",  "post-install", "pre-delete",
                                                       "post-delete",  "pre-upgrade",  "post-upgrade",
                                                       "pre-rollback", "post-rollback", "test", "test-success"};
      bool unknown = false;
      // Events are compared in lower case, so "Pre-Install" is accepted, and test-success is
      // stored as test. One unknown name ends the loop, and an empty part, as after a trailing
      // comma, is unknown too.
      for (auto e : SplitList(hook->second)) {
        for (auto& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (std::find(kEvents.begin(), kEvents.end(), e) == kEvents.end()) {
          unknown = true;
          break;
        }
        h.events.push_back(e == "test-success" ? "test" : e);
      }
      // A document with an unknown event is left out altogether: it becomes neither a hook nor a
      // manifest, even if its other events are known.
      if (unknown) continue;
      // Empty parts are dropped here and do not spoil the rest, unlike with events. The policies
      // keep their case.
      if (auto d = annotations.find("helm.sh/hook-delete-policy"); d != annotations.end()) {
        for (auto& p : SplitList(d->second)) {
          if (!p.empty()) h.delete_policies.push_back(p);
        }
      }
      out.hooks.push_back(std::move(h));
    }
  }
  // Hooks are ordered by kind just as manifests are. Their weight is recorded but plays no part in
  // this order.
  SortByKind<Manifest>(out.manifests, InstallOrder(), [](const Manifest& m) -> const std::string& { return m.kind; });
  SortByKind<Hook>(out.hooks, InstallOrder(), [](const Hook& h) -> const std::string& { return h.kind; });
  return out;
}

// Joins the parts as a YAML stream: CRDs if asked for, then manifests, then hooks, each after a
// separator and a comment naming its source. Notes are not part of it. The order within each part
// is taken as it stands, so sorting must be done before.
std::string TemplateText(const Rendered& r, bool include_crds) {
  std::string out;
  if (include_crds) {
    for (const auto& c : r.crds) out += fmt::format("---\n# Source: {}\n{}\n", c.name, c.data);
  }
  for (const auto& m : r.manifests) out += fmt::format("---\n# Source: {}\n{}\n", m.source, m.content);
  for (const auto& h : r.hooks) out += fmt::format("---\n# Source: {}\n{}\n", h.path, h.manifest);
  return out;
}

}  // namespace qo::chart
