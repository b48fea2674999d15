#include "internal/supportbundle/serve/serve.h"

#include <condition_variable>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"
#include "lib/json/json.h"
#include "lib/proc/proc.h"
#include "lib/yaml/reader.h"

#ifndef QO_BUNDLE_SERVER
#define QO_BUNDLE_SERVER ""
#endif

namespace qo::supportbundle {

namespace {

constexpr std::string_view kServerName = "qo-bundle-server";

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
  out.root = QO_TRY(fs::Abs(out.root));
  return out;
}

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

// Where the kubeconfig goes; an error when a file there is not ours.
Result<std::string> KubeconfigTarget(const std::string& given) {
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
  return abs;
}

// Lines arriving in pieces from a child's output.
class Lines {
 public:
  explicit Lines(std::function<void(const std::string&)> each) : each_(std::move(each)) {}
  void Add(std::string_view data) {
    buf_.append(data);
    for (size_t nl; (nl = buf_.find('\n')) != std::string::npos; buf_.erase(0, nl + 1)) each_(buf_.substr(0, nl));
  }

 private:
  std::function<void(const std::string&)> each_;
  std::string buf_;
};

}  // namespace

std::string BundleServerPath() {
  if (auto exe = fs::Executable()) {
    std::string beside = fs::Join(fs::Dir(*exe), kServerName);
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  std::string built = QO_BUNDLE_SERVER;
  return !built.empty() && ::access(built.c_str(), X_OK) == 0 ? built : "";
}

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

Result<std::string> WriteReplayKubeconfig(const std::string& path, const std::string& url) {
  std::string abs = QO_TRY(KubeconfigTarget(path));
  auto osfs = fs::NewOsFs();
  QO_TRY(fs::WriteFileAtomic(*osfs, abs, ReplayKubeconfig(url), 0600));
  return abs;
}

Status Serve(const ctx::Ctx& ctx, const ServeOptions& options) {
  auto loaded = Load(options);
  if (!loaded)
    return Fail(Wrap(loaded.error(), fmt::format("failed to read bundle from path {}", gofmt::Quote(options.path))));
  // A kubeconfig that must not be replaced stops the run before the server
  // starts.
  if (auto target = KubeconfigTarget(options.kubeconfig_path); !target)
    return Fail(Wrap(target.error(), "failed to create kubeconfig"));

  std::string server = options.server.empty() ? BundleServerPath() : options.server;
  if (server.empty())
    return Fail(Wrap(Errorf("{} not found beside the executable", kServerName), "failed to start API server"));

  std::mutex mu;
  std::condition_variable cv;
  std::string url, failure;
  Lines out([&](const std::string& line) {
    std::lock_guard lock(mu);
    if (line.starts_with("ready ")) url = line.substr(6);
    cv.notify_all();
  });
  Lines err([&](const std::string& line) {
    if (line.starts_with("WARNING: ")) {
      if (options.debug) options.debug(line);
      return;
    }
    std::lock_guard lock(mu);
    failure = line;
  });
  proc::Command cmd{.args = {server, loaded->root, options.host, std::to_string(options.port)},
                    .stdout_sink = proc::Sink::Callback([&](std::string_view d) { out.Add(d); }),
                    .stderr_sink = proc::Sink::Callback([&](std::string_view d) { err.Add(d); }),
                    // Ctrl+C reaches qo alone; qo stops the server.
                    .new_process_group = true};
  auto child = proc::Process::Start(ctx::Background(), cmd);
  if (!child) return Fail(Wrap(child.error(), "failed to start API server"));

  std::string address = options.host.find(':') != std::string::npos
                            ? fmt::format("[{}]:{}", options.host, options.port)
                            : fmt::format("{}:{}", options.host, options.port);
  // Until the server answers, fails, or the command is interrupted.
  while (true) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !url.empty(); })) break;
    }
    if (ctx.Done()) {
      child->Stop();
      return Ok();
    }
    if (auto st = child->WaitFor(std::chrono::milliseconds(0))) {
      std::lock_guard lock(mu);
      if (!url.empty()) break;
      std::string why = failure.empty() ? st->String() : failure;
      if (why.starts_with("listen: "))
        return Fail(Wrap(New(why.substr(8)), fmt::format("failed to listen on {}", address)));
      if (why.starts_with("import: ")) return Fail(Wrap(New(why.substr(8)), "failed to import support bundle"));
      return Fail(Wrap(New(why), "failed to start API server"));
    }
  }
  std::string served;
  {
    std::lock_guard lock(mu);
    served = url;
  }
  auto kubeconfig = WriteReplayKubeconfig(options.kubeconfig_path, served);
  if (!kubeconfig) {
    child->Stop();
    return Fail(Wrap(kubeconfig.error(), "failed to create kubeconfig"));
  }
  if (options.ready) options.ready(served, *kubeconfig);
  while (!ctx.WaitFor(std::chrono::milliseconds(200))) {
    if (auto st = child->WaitFor(std::chrono::milliseconds(0))) {
      std::lock_guard lock(mu);
      return Fail(Errorf("the API server stopped: {}", failure.empty() ? st->String() : failure));
    }
  }
  child->Stop();
  return Ok();
}

}  // namespace qo::supportbundle
