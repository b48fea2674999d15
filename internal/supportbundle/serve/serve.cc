#include "internal/supportbundle/serve/serve.h"

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"
#include "lib/json/parse.h"
#include "lib/kube/client.h"
#include "lib/yaml/reader.h"
#include "testing/fakekube/fakekube.h"

namespace qo::supportbundle {

namespace {

std::string Text(const json::Value& obj, std::initializer_list<std::string_view> path) {
  return kube::NestedString(obj, path);
}

struct Loaded {
  std::unique_ptr<TempDir> unpacked;  // set for an archive
  std::string root;
};

Result<Loaded> Load(const ServeOptions& options) {
  auto osfs = fs::NewOsFs();
  auto info = osfs->Stat(options.path);
  if (!info) return Fail(info.error());
  Loaded out;
  if (info->IsDir()) {
    out.root = QO_TRY(FindBundleRoot(options.path));
  } else if (options.path.ends_with(".tar.gz") || options.path.ends_with(".tgz")) {
    std::string dir = QO_TRY(MakeTempDir("support-bundle-serve-*"));
    out.unpacked = std::make_unique<TempDir>(dir);
    QO_TRY(Extract(options.path, dir, options.extract));
    out.root = QO_TRY(FindBundleRoot(dir));
  } else {
    return Fail("not a bundle folder or a .tar.gz archive");
  }
  auto has = fs::DirExists(*osfs, fs::Join(out.root, kClusterResources));
  if (!has || !*has) return Fail("no cluster-resources folder in the bundle");
  return out;
}

// The objects of a bundle file: a List, a bare list or one object.
Result<std::vector<json::Value>> ObjectsOf(fs::Fs& fsys, const std::string& path) {
  std::string text = QO_TRY(fs::ReadFile(fsys, path));
  json::Value v = QO_TRY(yaml::YAMLToJSON(text));
  std::vector<json::Value> out;
  if (v.is_object() && v.contains("items") && v["items"].is_array()) v = v["items"];
  if (v.is_array()) {
    for (auto& item : v)
      if (item.is_object()) out.push_back(std::move(item));
  } else if (v.is_object()) {
    out.push_back(std::move(v));
  }
  return out;
}

class Importer {
 public:
  Importer(fakekube::FakeKube& kube, std::string root, const std::function<void(const std::string&)>& debug)
      : kube_(kube), root_(std::move(root)), debug_(debug), fs_(fs::NewOsFs()) {}

  Status Import() {
    std::string c = fs::Join(root_, kClusterResources);
    RegisterKinds(fs::Join(c, "resources.json"));
    RestoreFile(fs::Join(c, kCRDsFile));
    RestoreFile(fs::Join(c, "namespaces.json"));
    QO_TRY(fs::Walk(*fs_, c, [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
      if (err) return Fail(*err);
      if (!info->IsRegular()) return Ok();
      std::string rel = path.substr(c.size() + 1);
      if (rel == kCRDsFile || rel == "namespaces.json" || rel == "resources.json") return Ok();
      if (info->name.find("error") != std::string::npos) return Ok();
      if (!info->name.ends_with(".json") && !info->name.ends_with(".yaml")) return Ok();
      RestoreFile(path);
      return Ok();
    }));
    for (const auto& ns : namespaces_) {
      if (kube_.Get({"", "v1", "namespaces"}, "", ns)) continue;
      auto r = kube_.Restore(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
      if (!r) Warn(r.error().Message());
    }
    return ImportLogs(fs::Join(root_, "logs"));
  }

 private:
  void Warn(const std::string& text) {
    if (debug_) debug_("WARNING: " + text);
  }

  void RegisterKinds(const std::string& path) {
    auto exists = fs::Exists(*fs_, path);
    if (!exists || !*exists) return;
    auto kinds = ObjectsOf(*fs_, path);
    if (!kinds) {
      Warn(fmt::format("{}: {}", path, kinds.error().Message()));
      return;
    }
    for (const auto& k : *kinds) {
      fakekube::ResourceType t;
      t.gvr = {Text(k, {"group"}), Text(k, {"version"}), Text(k, {"name"})};
      t.kind = Text(k, {"kind"});
      if (t.gvr.version.empty() || t.gvr.resource.empty() || t.kind.empty()) continue;
      if (kube_.Lookup(t.gvr.GroupVersion(), t.kind)) continue;
      t.singular = Text(k, {"singularName"});
      t.namespaced = k.value("namespaced", false) == true;
      for (const char* field : {"shortNames", "categories"}) {
        if (!k.contains(field) || !k[field].is_array()) continue;
        for (const auto& s : k[field])
          if (s.is_string()) (field[0] == 's' ? t.short_names : t.categories).push_back(s.get<std::string>());
      }
      kube_.Register(std::move(t));
    }
  }

  void RestoreFile(const std::string& path) {
    auto exists = fs::Exists(*fs_, path);
    if (!exists || !*exists) return;
    auto objs = ObjectsOf(*fs_, path);
    if (!objs) {
      Warn(fmt::format("{}: {}", path, objs.error().Message()));
      return;
    }
    for (auto& obj : *objs) {
      std::string ns = Text(obj, {"metadata", "namespace"});
      auto r = kube_.Restore(std::move(obj));
      if (!r) {
        Warn(fmt::format("{}: {}", path, r.error().Message()));
        continue;
      }
      if (!ns.empty()) namespaces_.insert(ns);
    }
  }

  Status ImportLogs(const std::string& dir) {
    auto exists = fs::DirExists(*fs_, dir);
    if (!exists || !*exists) return Ok();
    return fs::Walk(*fs_, dir, [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
      if (err) return Fail(*err);
      if (!info->IsRegular() || !info->name.ends_with(".log")) return Ok();
      auto parts = fs::PathElements(path.substr(dir.size()));
      if (parts.size() != 3) return Ok();
      auto text = fs::ReadFile(*fs_, path);
      if (!text) {
        Warn(text.error().Message());
        return Ok();
      }
      std::string container = parts[2].substr(0, parts[2].size() - 4);
      kube_.SetPodLog(parts[0], parts[1], container, std::move(*text));
      return Ok();
    });
  }

  fakekube::FakeKube& kube_;
  std::string root_;
  const std::function<void(const std::string&)>& debug_;
  fs::FsPtr fs_;
  std::set<std::string> namespaces_;
};

// Whether a kubeconfig's text carries the replay mark.
bool IsReplayKubeconfig(std::string_view text) {
  auto v = yaml::YAMLToJSON(text);
  if (!v || !v->is_object() || !v->contains("clusters") || !(*v)["clusters"].is_array()) return false;
  for (const auto& c : (*v)["clusters"]) {
    if (!c.is_object() || !c.contains("cluster") || !c["cluster"].is_object()) continue;
    const json::Value& cluster = c["cluster"];
    if (!cluster.contains("extensions") || !cluster["extensions"].is_array()) continue;
    for (const auto& e : cluster["extensions"])
      if (e.is_object() && e.value("name", json::Value()) == kReplayMark) return true;
  }
  return false;
}

std::string GitVersion(const std::string& root) {
  auto osfs = fs::NewOsFs();
  auto text = fs::ReadFile(*osfs, fs::Join(root, "cluster-info/cluster_version.json"));
  if (!text) return "";
  auto v = json::Parse(*text);
  if (!v) return "";
  std::string version = Text(*v, {"info", "gitVersion"});
  // Only a version fakekube can report back.
  if (!version.starts_with("v") || version.find('.') == std::string::npos) return "";
  return version;
}

}  // namespace

std::string ReplayKubeconfig(const std::string& url) {
  return fmt::format(
      "apiVersion: v1\n"
      "kind: Config\n"
      "clusters:\n"
      "- cluster:\n"
      "    server: {}\n"
      "    extensions:\n"
      "    - name: {}\n"
      "      extension:\n"
      "        provider: qo support-bundle serve\n"
      "  name: default-cluster\n"
      "contexts:\n"
      "- context:\n"
      "    cluster: default-cluster\n"
      "    user: default\n"
      "  name: default-context\n"
      "current-context: default-context\n"
      "preferences: {{}}\n"
      "users:\n"
      "- name: default\n"
      "  user: {{}}\n",
      url, kReplayMark);
}

Result<std::string> WriteReplayKubeconfig(const std::string& given, const std::string& url) {
  std::string path = given.empty() ? "support-bundle-kubeconfig" : given;
  auto osfs = fs::NewOsFs();
  std::string abs = QO_TRY(fs::Abs(path));
  auto info = osfs->Lstat(abs);
  if (info) {
    auto text = info->IsRegular() ? fs::ReadFile(*osfs, abs) : Result<std::string>(Fail("not a file"));
    if (!text || !IsReplayKubeconfig(*text))
      return Fail(fmt::format("{} exists and is not a kubeconfig written by qo support-bundle serve; choose "
                              "another path with --kubeconfig-path",
                              gofmt::Quote(path)));
  } else if (!Is(info.error(), fs::kNotExist)) {
    return Fail(info.error());
  }
  QO_TRY(fs::WriteFileAtomic(*osfs, abs, ReplayKubeconfig(url), 0600));
  return abs;
}

Status Serve(const ctx::Ctx& ctx, const ServeOptions& options) {
  auto loaded = Load(options);
  if (!loaded)
    return Fail(Wrap(loaded.error(), fmt::format("failed to read bundle from path {}", gofmt::Quote(options.path))));

  fakekube::FakeKube::Options kopts;
  kopts.host = options.host;
  kopts.port = options.port;
  kopts.check_namespaces = false;
  kopts.read_only = true;
  if (std::string v = GitVersion(loaded->root); !v.empty()) kopts.git_version = v;
  fakekube::FakeKube kube(kopts);

  Importer importer(kube, loaded->root, options.debug);
  if (auto st = importer.Import(); !st) return Fail(Wrap(st.error(), "failed to import support bundle"));

  std::string address = options.host.find(':') != std::string::npos
                            ? fmt::format("[{}]:{}", options.host, options.port)
                            : fmt::format("{}:{}", options.host, options.port);
  if (auto st = kube.Start(); !st) return Fail(Wrap(st.error(), fmt::format("failed to listen on {}", address)));

  auto kubeconfig = WriteReplayKubeconfig(options.kubeconfig_path, kube.URL());
  if (!kubeconfig) {
    kube.Stop();
    return Fail(Wrap(kubeconfig.error(), "failed to create kubeconfig"));
  }
  if (options.ready) options.ready(kube.URL(), *kubeconfig);
  ctx.Wait();
  kube.Stop();
  return Ok();
}

}  // namespace qo::supportbundle
