#include "internal/supportbundle/serve/replay.h"

#include <set>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"
#include "lib/json/parse.h"
#include "internal/supportbundle/archive/archive.h"
#include "lib/kube/apiserver/server.h"
#include "lib/kube/client.h"
#include "lib/yaml/reader.h"

namespace qo::supportbundle {

namespace {

std::string Text(const json::Value& obj, std::initializer_list<std::string_view> path) {
  return kube::NestedString(obj, path);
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
  Importer(apiserver::Store& kube, std::string root, const std::function<void(const std::string&)>& debug)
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
      apiserver::ResourceType t;
      t.gvr = {Text(k, {"group"}), Text(k, {"version"}), Text(k, {"name"})};
      t.kind = Text(k, {"kind"});
      if (t.gvr.version.empty() || t.gvr.resource.empty() || t.kind.empty()) continue;
      if (kube_.Lookup(t.gvr.GroupVersion(), t.kind)) continue;
      t.singular = Text(k, {"singularName"});
      const json::Value* namespaced = kube::NestedField(k, {"namespaced"});
      t.namespaced = namespaced != nullptr && namespaced->is_boolean() && namespaced->get<bool>();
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

  apiserver::Store& kube_;
  std::string root_;
  const std::function<void(const std::string&)>& debug_;
  fs::FsPtr fs_;
  std::set<std::string> namespaces_;
};

std::string GitVersion(const std::string& root) {
  auto osfs = fs::NewOsFs();
  auto text = fs::ReadFile(*osfs, fs::Join(root, "cluster-info/cluster_version.json"));
  if (!text) return "";
  auto v = json::Parse(*text);
  if (!v) return "";
  std::string version = Text(*v, {"info", "gitVersion"});
  // Only a version the server can report back.
  if (!version.starts_with("v") || version.find('.') == std::string::npos) return "";
  return version;
}

}  // namespace

Status RunReplay(const ReplayOptions& options, const std::function<void(const std::string& url)>& ready,
                 const std::function<void()>& wait) {
  apiserver::Server::Options sopts;
  sopts.host = options.host;
  sopts.port = options.port;
  sopts.check_namespaces = false;
  sopts.read_only = true;
  if (std::string v = GitVersion(options.root); !v.empty()) sopts.git_version = v;
  apiserver::Server server(sopts);
  Importer importer(server.store(), options.root, options.warn);
  if (auto st = importer.Import(); !st) return Fail(Wrap(st.error(), "import"));
  if (auto st = server.Start(); !st) return Fail(Wrap(st.error(), "listen"));
  ready(server.URL());
  wait();
  server.Stop();
  return Ok();
}

}  // namespace qo::supportbundle
