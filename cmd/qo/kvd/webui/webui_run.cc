/*
 * Does the work of `qo kvd web-ui`. Enable and disable both go through SetWebUI, which upgrades
 * the installed release in place with one value changed. Open first tries the ingress of a local
 * development control plane; failing that, it picks a local port with LocalPort, finds a pod and
 * its port with ServiceBackend, and runs a port-forward on a second thread. That thread and the
 * command share two flags under one mutex, and the thread is joined on each way out.
 */
#include "cmd/qo/kvd/webui/webui.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "cmd/qo/chartcmd/chartcmd.h"
#include "cmd/qo/kvd/bind.h"
#include "internal/ctp/spaces.h"
#include "lib/kube/portforward.h"
#include "internal/install/helm/installer.h"
#include "internal/kvd/versions.h"

namespace qo::cmd::kvd::webui {

Status SetWebUI(const ctx::Ctx& ctx, const install::Context& ictx, bool enabled, bool unstable,
                qoterm::Printer& printer) {
  // The release and namespace are spelled out here and have to stay equal to kChart and kNamespace
  // in kvd.h, or the installed release would not be found.
  auto manager = install::helm::NewInstaller(ictx.kubeconfig, "crossplane", "crossplane-system",
                                             ::qo::kvd::ChartRepoURL().String(),
                                             {install::helm::UpgradeReuseValues(),
                                              install::helm::WithVersionFilter(chartcmd::KVDVersionFilter(unstable)),
                                              install::helm::Wait()});
  if (!manager) return Fail(Wrap(manager.error(), "failed to create helm manager"));
  (*manager)->ctx = ctx;
  // Holds just the switch. UpgradeReuseValues brings in the rest from the current release, so a
  // webui.port of 9000 set at install survives.
  install::Values values = {{"webui", {{"enabled", enabled}}}};
  QO_TRY(printer.WrapWithSuccessSpinner(enabled ? "Enabling KVD web UI" : "Disabling KVD web UI", [&]() -> Status {
    // Upgrading to the version already installed changes the values and not the chart. Without a
    // release this step fails, and no upgrade is tried.
    auto current = (*manager)->GetCurrentVersion();
    if (!current) return Fail(Wrap(current.error(), "failed to get current KVD version"));
    if (auto st = (*manager)->Upgrade(*current, values, {}); !st) {
      return Fail(Wrap(st.error(), enabled ? "failed to enable web UI" : "failed to disable web UI"));
    }
    return Ok();
  }));
  if (enabled) {
    printer.PrintSuccess("KVD web UI enabled");
  } else {
    printer.PrintInfo("KVD web UI disabled");
  }
  return Ok();
}

Status EnableCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context&, logging::Logger&,
                        qoterm::Printer& printer) {
  return SetWebUI(ctx, *QO_TRY(BoundInstallContext(pctx)), true, unstable, printer);
}

Status DisableCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context&, logging::Logger&,
                         qoterm::Printer& printer) {
  return SetWebUI(ctx, *QO_TRY(BoundInstallContext(pctx)), false, unstable, printer);
}

Result<int> LocalPort(const std::string& host, int port, qoterm::Printer& printer) {
  // A port chosen by the user is returned untested; whether it can be bound shows when the forward
  // starts.
  if (port != 0) return port;
  // Pins "localhost" to IPv4 instead of leaving the address family to the resolver.
  std::string node = host == "localhost" ? "127.0.0.1" : host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(node.c_str(), "0", &hints, &res); rc != 0) {
    return Fail(Wrap(New(gai_strerror(rc)), "failed to listen on an available port"));
  }
  int fd = -1;
  std::string why = "no address";
  // Tries the resolved addresses in turn and stops at the first that listens. `why` keeps the
  // reason of the latest failed bind or listen.
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
      // Read before close, which may overwrite errno.
      why = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Fail(Wrap(New(why), "failed to listen on an available port"));
  // sockaddr_storage is large enough for either family. `got` stays 0 if getsockname fails or the
  // family is neither IPv4 nor IPv6, and 0 is then reported as an error.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int got = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) got = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) got = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  // The listener served only to obtain a number and must be gone before the forward can bind the
  // same port. A failed close is printed, and the port is still returned.
  if (::close(fd) != 0) printer.Printfln("Error closing listener: %s", std::strerror(errno));
  if (got == 0) return Fail("failed to get listener addr");
  return got;
}

Result<ServiceTarget> ServiceBackend(const ctx::Ctx& ctx, const kube::Client& client, const std::string& ns,
                                     const std::string& service) {
  auto svc = client.Get(ctx, {"", "v1", "services"}, ns, service);
  if (!svc) {
    if (kube::IsNotFound(svc.error())) {
      return Fail(fmt::format("Service \"{}\" not found. Verify your kubeconfig is pointing at a KVD control plane "
                              "and the web UI is enabled",
                              service));
    }
    return Fail(Wrap(svc.error(), fmt::format("failed to get service \"{}\"", service)));
  }
  // The target of the port named "http": a name or a number.
  std::optional<json::Value> target;
  // `ports` points at the service's spec here; the list itself is the "ports" member looked up
  // next.
  if (const json::Value* ports = kube::NestedField(*svc, {"spec"}); ports != nullptr) {
    auto it = ports->find("ports");
    if (it != ports->end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_object() || p.value("name", json::Value()) != "http") continue;
        auto t = p.find("targetPort");
        // Kubernetes treats a missing targetPort as equal to port, and so does this: {name: http,
        // port: 80} gives 80, and with targetPort "web" it gives "web".
        target = t != p.end() ? *t : p.value("port", json::Value());
        break;
      }
    }
  }
  if (!target) return Fail(Wrap(New("not found"), "failed to get service port"));

  auto pod = [&]() -> Result<json::Value> {
    std::vector<std::string> terms;
    if (const json::Value* sel = kube::NestedField(*svc, {"spec", "selector"}); sel != nullptr) {
      for (const auto& [k, v] : sel->items()) {
        if (v.is_string()) terms.push_back(k + "=" + v.get<std::string>());
      }
    }
    // An empty label selector would match every pod in the namespace, so a service without one is
    // refused.
    if (terms.empty()) return Fail(fmt::format("service \"{}\" has no selector", service));
    std::string selector;
    // Joins the labels with commas, which Kubernetes reads as "and": app=a and tier=b become
    // "app=a,tier=b".
    for (const auto& t : terms) selector += (selector.empty() ? "" : ",") + t;
    auto pods = client.List(ctx, {"", "v1", "pods"}, ns, {.label_selector = selector});
    if (!pods) return Fail(Wrap(pods.error(), "failed to list pods"));
    auto items = pods->find("items");
    if (items == pods->end() || !items->is_array() || items->empty()) {
      return Fail("no pods match selector for service: " + service);
    }
    return (*items)[0];
  }();
  if (!pod) return Fail(Wrap(pod.error(), fmt::format("failed to get pod for service \"{}\"", service)));

  std::string pod_name = kube::NestedString(*pod, {"metadata", "name"});
  if (const json::Value* spec = kube::NestedField(*pod, {"spec"}); spec != nullptr) {
    auto containers = spec->find("containers");
    if (containers != spec->end() && containers->is_array()) {
      for (const auto& c : *containers) {
        if (!c.is_object()) continue;
        auto ports = c.find("ports");
        if (ports == c.end() || !ports->is_array()) continue;
        for (const auto& p : *ports) {
          if (!p.is_object()) continue;
          auto number = p.find("containerPort");
          if (number == p.end() || !number->is_number_integer()) continue;
          // A string target is compared with the port's name, a number with containerPort. Target
          // "web" and a port {name: web, containerPort: 8080} give 8080. A numeric target also has
          // to be declared by some container, or the search ends in the error below.
          bool match = target->is_string() ? p.value("name", json::Value()) == *target
                                           : target->is_number_integer() && *number == *target;
          if (match) return ServiceTarget{pod_name, number->get<int>()};
        }
      }
    }
  }
  return Fail(Wrap(New("not found"), fmt::format("failed to get container port for pod \"{}\"", pod_name)));
}

Status OpenCmd::Open(const ctx::Ctx& ctx, const std::string& address, qoterm::Printer& printer) const {
  printer.Printfln("The web UI is available at: %s", address);
  if (!browser) return Ok();
  if (auto st = opener(ctx, address); !st) return Fail(Wrap(st.error(), "failed to open web UI in browser"));
  return Ok();
}

Status OpenCmd::DoRun(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& mctx, logging::Logger&,
                      qoterm::Printer& printer) {
  const kubeconfig::RestConfig* rest = pctx.bindings().Get<kubeconfig::RestConfig>();
  if (rest == nullptr) return Fail("no REST configuration is bound");
  auto client = kube::Client::New(*rest);
  if (!client) return Fail(Wrap(client.error(), "failed to create client"));

  // A local development control plane serves the web UI through its
  // ingress.
  if (auto raw = mctx.GetRawKubeconfig(); raw) {
    const std::string& current = raw->current_context;
    // The kubeconfig context is "kind-" plus the control plane's name, so substr(5) turns
    // "kind-qo-dev" into "qo-dev". If the lookup fails, finds nothing or finds a control plane
    // without an ingress, no error is reported and the port-forward below is used.
    if (current.size() > 7 && current.starts_with("kind-qo-")) {
      auto found = ctp::FindDevControlPlane(
          ctx, mctx, {ctp::FindWithControlPlaneName(current.substr(5)), ctp::FindForceLocal(true)});
      if (found && *found) {
        if (auto* ingress = dynamic_cast<ctp::IngressControlPlane*>(found->get()); ingress != nullptr) {
          return Open(ctx, ingress->WebUIAddress(), printer);
        }
      }
    }
  }

  // Wrapped in a lambda so that QO_TRY returns from it and not from DoRun, which lets both
  // failures get the same prefix.
  auto forward = [&]() -> Result<std::pair<int, ServiceTarget>> {
    int local = QO_TRY(LocalPort(host, port, printer));
    auto target = QO_TRY(ServiceBackend(ctx, *client, "crossplane-system", "webui"));
    return std::make_pair(local, target);
  }();
  if (!forward) return Fail(Wrap(forward.error(), "failed to create port-forward"));
  auto [local, target] = *forward;
  std::string address = Address(host, local);

  // The forward runs in its own task until the command is interrupted.
  std::mutex mu;
  std::condition_variable cv;
  // `mu` guards both: `ready` is set once the forward is up, `result` once PortForward has
  // returned.
  bool ready = false;
  std::optional<Status> result;
  // The task captures this function's locals by reference, so each return from here on has to join
  // it first. Destroying a joinable std::thread would also terminate the program.
  std::thread task([&] {
    auto st = kube::PortForward(ctx, *client,
                                {.ns = "crossplane-system", .pod = target.pod, .address = host, .local_port = local,
                                 .remote_port = target.container_port},
                                [&](int) {
                                  std::lock_guard lock(mu);
                                  ready = true;
                                  cv.notify_all();
                                });
    // Locked only after PortForward returns. Holding `mu` during the call would block the ready
    // callback, which takes it too.
    std::lock_guard lock(mu);
    result = std::move(st);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // Waiting for `ready` alone would hang if the forward failed before it came up.
    cv.wait(lock, [&] { return ready || result.has_value(); });
    if (!ready) {
      Status st = *result;
      lock.unlock();
      task.join();
      return Fail(Wrap(st.error(), "failed to start port-forward"));
    }
  }
  printer.Printfln("Port forwarding started; interrupt to stop");
  // A browser that fails to open does not end the command here: the error is printed and the
  // forward stays up for the address already shown.
  if (auto st = Open(ctx, address, printer); !st) {
    printer.Println();
    printer.Println(st.error().Message());
  }
  // Until the first interrupt, or until the session ends on its own: that
  // is a failure, also when an interrupt comes after it.
  {
    // The callback takes `mu` so that its notification cannot fall between the waiter's check of
    // ctx.Done() and its going to sleep, where it would be lost. `woken` is declared before the
    // lock, so `mu` is released before `woken` is destroyed.
    auto woken = ctx.OnCancel([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ctx.Done() || result.has_value(); });
  }
  // Joined with `mu` released, since the task needs it to store its result. After the join
  // `result` is set and can be read without the lock.
  task.join();
  if (!*result) return Fail(Wrap(result->error(), "port-forward failed"));
  return Ok();
}

void InstallRun() {
  rendercmd::InstallProgramHooks<EnableCmd>();
  rendercmd::InstallProgramHooks<DisableCmd>();
  rendercmd::InstallProgramHooks<OpenCmd>();
}

}  // namespace qo::cmd::kvd::webui
