/*
 * Starts, addresses and stops the function runtimes of a render. StartFunctionRuntimes picks a
 * Runtime for each function from its annotations, starts it and keeps the returned RuntimeContext,
 * whose Stop and Ended callbacks do the later work. Only the Docker runtime manages a process; the
 * development and in-process runtimes return a target and a Stop that does nothing.
 * FunctionAddresses holds the contexts, and its Stop must be called to carry out the cleanup
 * policies. The last functions change annotations before the start, or rewrite addresses for a
 * renderer that itself runs in Docker.
 */
#include "internal/crossplane/render/runtime.h"

#include <arpa/inet.h>

#include <cctype>

#include "internal/crossplane/docker/run_container.h"
#include "lib/docker/stdcopy.h"
#include "lib/json/base64.h"
#include "lib/oci/name/name.h"

namespace qo::crossplane::render {

namespace {

using logging::Field;

// A missing annotation and an empty one both give "", so setting an annotation to nothing means
// taking the default.
std::string Annotation(const Function& fn, std::string_view key) {
  auto it = fn.metadata.annotations.find(std::string(key));
  return it == fn.metadata.annotations.end() ? std::string() : it->second;
}

// Accepts IPv4 and IPv6 literals only; "localhost" and a bracketed "[::1]" give false. The buffer
// has the size of the larger address, so it serves both calls.
bool IsIP(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// An IPv6 host needs brackets, or its colons would run into the port: "::1" and "80" give
// "[::1]:80", while "fn-a" gives "fn-a:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Docker keys ports as number/protocol. Exposing, binding and looking up the port all use this one
// key, so they cannot drift apart.
const std::string kPortKey = fmt::format("{}/tcp", kFunctionPort);

}  // namespace

// Only the listed policies pass, so later code can compare the value without handling unknown
// ones.
Result<DockerCleanup> GetDockerCleanup(const Function& fn) {
  std::string v = Annotation(fn, kAnnotationRuntimeDockerCleanup);
  if (v.empty()) return std::string(kDockerCleanupRemove);
  if (v == kDockerCleanupStop || v == kDockerCleanupOrphan || v == kDockerCleanupRemove) return v;
  return Fail(Errorf("unsupported \"{}\" annotation value \"{}\" (unknown cleanup policy)",
                     kAnnotationRuntimeDockerCleanup, v));
}

// Works like GetDockerCleanup; the value decides in RuntimeDocker::Start when an image is pulled.
Result<DockerPullPolicy> GetDockerPullPolicy(const Function& fn) {
  std::string v = Annotation(fn, kAnnotationRuntimeDockerPullPolicy);
  if (v.empty()) return std::string(kDockerPullPolicyIfNotPresent);
  if (v == kDockerPullPolicyNever || v == kDockerPullPolicyAlways || v == kDockerPullPolicyIfNotPresent) return v;
  return Fail(Errorf("unsupported \"{}\" annotation value \"{}\" (unknown pull policy)",
                     kAnnotationRuntimeDockerPullPolicy, v));
}

// Builds the runtime from annotations without talking to Docker. A bad policy fails here, before
// any container exists.
Result<std::unique_ptr<RuntimeDocker>> GetRuntimeDocker(const logging::Logger& log, const Function& fn) {
  auto cleanup = GetDockerCleanup(fn);
  if (!cleanup) return Fail(Wrapf(cleanup.error(), "cannot get cleanup policy for Function \"{}\"", fn.metadata.name));
  auto pull = GetDockerPullPolicy(fn);
  if (!pull) return Fail(Wrapf(pull.error(), "cannot get pull policy for Function \"{}\"", fn.metadata.name));
  auto r = std::make_unique<RuntimeDocker>();
  // The package is the default image; the image annotation below replaces it.
  r->Image = fn.spec.package;
  r->Cleanup = *cleanup;
  r->PullPolicy = *pull;
  r->Keychain = authn::DefaultKeychain();
  r->log = log;
  // From here on only non-empty annotations are applied, so the defaults of RuntimeDocker stay for
  // the others.
  if (auto v = Annotation(fn, kAnnotationRuntimeDockerImage); !v.empty()) r->Image = v;
  if (auto v = Annotation(fn, kAnnotationRuntimeDockerName); !v.empty()) r->Name = v;
  if (auto v = Annotation(fn, kAnnotationRuntimeDockerPublishAddress); !v.empty()) r->BindAddress = v;
  if (auto v = Annotation(fn, kAnnotationRuntimeDockerTarget); !v.empty()) r->Target = v;
  if (auto v = Annotation(fn, kAnnotationRuntimeDockerNetwork); !v.empty()) r->Network = v;
  // The list is split at each comma, so a value cannot hold one. "A=1,B,C=2" gives A=1 and C=2; B
  // has no '=' and is logged and skipped, not treated as an error.
  if (auto env = Annotation(fn, kAnnotationRuntimeDockerEnv); !env.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = env.find(',', start);
      std::string pair = env.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (pair.find('=') != std::string::npos) {
        r->Env.push_back(pair);
      } else {
        log.Debug("ignoring invalid environment variable", {{"pair", pair}});
      }
      // The last piece has no comma after it, so the end is tested only after that piece was
      // handled.
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return r;
}

Result<std::unique_ptr<Runtime>> GetRuntime(const logging::Logger& log, const Function& fn) {
  std::string type = Annotation(fn, kAnnotationRuntime);
  // A function without the annotation runs in Docker.
  if (type.empty() || type == kRuntimeTypeDocker) {
    return std::unique_ptr<Runtime>(QO_TRY(GetRuntimeDocker(log, fn)));
  }
  if (type == kRuntimeTypeInProcess) return std::unique_ptr<Runtime>(std::make_unique<RuntimeInProcess>());
  if (type == kRuntimeTypeDevelopment) {
    auto r = std::make_unique<RuntimeDevelopment>();
    // The default is set first and then replaced if the annotation names another target.
    r->Target = "localhost:9443";
    if (auto t = Annotation(fn, kAnnotationRuntimeDevelopmentTarget); !t.empty()) r->Target = t;
    r->Function = fn.metadata.name;
    r->log = log;
    return std::unique_ptr<Runtime>(std::move(r));
  }
  return Fail(Errorf("unsupported \"{}\" annotation value \"{}\" (unknown runtime)", kAnnotationRuntime, type));
}

// Builds the encoded registry credentials for an image. The registry comes from the parsed
// reference, since credentials are kept per registry and not per image.
Result<std::string> PullAuth(const ctx::Ctx& ctx, const authn::Keychain& keychain, std::string_view image) {
  auto ref = name::ParseReference(image);
  if (!ref) return Fail(Errorf("Image is not a valid reference {}", image));
  std::string registry = ref->Context().Registry().RegistryStr();
  auto auth = keychain.Resolve(ctx, registry);
  if (!auth) return Fail(Wrapf(auth.error(), "Cannot resolve auth for {}", registry));
  auto cfg = (*auth)->Authorization(ctx);
  if (!cfg) return Fail(Wrapf(cfg.error(), "Cannot get auth config for {}", registry));
  std::string basic = cfg->Auth;
  // A user name or password takes precedence over a ready-made Auth value. The pair is encoded as
  // base64 of "user:password", so u and p give "dTpw".
  if (!cfg->Username.empty() || !cfg->Password.empty()) {
    std::string plain = cfg->Username + ":" + cfg->Password;
    basic.clear();
    json::AppendBase64(basic, reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  }
  return docker::EncodeAuth(cfg->Username, cfg->Password, basic, "", cfg->IdentityToken, cfg->RegistryToken);
}

Status PullImage(const ctx::Ctx& ctx, docker::Client& client, std::string_view image,
                 const docker::PullOptions& opts) {
  // Docker answers a pull with a stream of progress messages and can report a failure in the
  // middle of it. The stream must be read to its end before the image can be counted on.
  auto stream = QO_TRY(client.ImagePull(ctx, image, opts));
  QO_TRY(docker::ReadJSONMessages(*stream, false));
  return Ok();
}

namespace {

// Whether `s` can be resolved as a host name: labels of letters, digits and
// '-', separated by '.'.
bool IsHostName(std::string_view s) {
  // A DNS name has at most 253 characters in text form.
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    // The cast matters: isalnum is undefined for negative values, which a plain char above 127 may
    // be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// Reuses the container called Name if there is one, otherwise creates it, pulling the image as the
// policy asks. It then starts the container, inspects it to learn where it can be reached, and
// returns callbacks that outlive this object. Failures after creation go through `discard`.
Result<RuntimeContext> RuntimeDocker::Start(const ctx::Ctx& ctx) {
  auto made = internal_docker::NewClient();
  if (!made) return Fail(Wrap(made.error(), "cannot create Docker client using environment variables"));
  // Shared because the Stop and Ended callbacks each keep a copy and use it long after this call
  // returned.
  std::shared_ptr<docker::Client> client(std::move(*made));

  std::string id;
  // Tells a container made here from one found by name; only the former may be removed when the
  // start fails.
  bool created_here = false;
  if (!Name.empty()) {
    auto found = client->ContainerInspect(ctx, Name);
    if (found) {
      // A reused container keeps its own image, environment and ports; the settings below apply
      // only to a new one.
      id = found->ID;
    } else if (!docker::IsNotFound(found.error())) {
      // Not found just means that the container must be created. Any other error leaves its
      // existence unknown, so creation is not tried.
      return Fail(Wrapf(found.error(), "cannot inspect Docker container \"{}\"", Name));
    }
  }

  if (id.empty()) {
    log.Debug("Starting Docker container runtime setup", {{"image", Image}});
    docker::ContainerConfig config;
    config.Image = Image;
    config.Cmd = {"--insecure"};
    config.ExposedPorts[kPortKey] = json::Value::object();
    config.Env = Env;
    docker::HostConfig host;
    std::optional<docker::NetworkingConfig> net;
    // A container on a named network is reached over that network and publishes no port. Without
    // one, the port is published on the bind address.
    if (!Network.empty()) {
      net.emplace();
      net->EndpointsConfig[Network] = docker::EndpointSettings{};
      host.NetworkMode = Network;
      log.Debug("Connecting container to Docker network", {{"network", Network}});
    } else {
      if (!IsIP(BindAddress)) return Fail(Errorf("invalid bind address \"{}\"", BindAddress));
      // Host port 0 lets the engine pick a free port, so several functions can run side by side.
      // The real number is read back after the start.
      host.PortBindings[kPortKey] = {docker::PortBinding{.HostIp = BindAddress, .HostPort = "0"}};
    }

    docker::PullOptions pull_opts;
    if (Keychain) {
      auto auth = PullAuth(ctx, *Keychain, Image);
      if (auth) {
        pull_opts.registry_auth = *auth;
      } else {
        // Missing credentials do not stop the start: the image may be public or already present,
        // and a pull that does need them fails with its own error.
        log.Info("Cannot get pull options", {{"image", Image}, {"err", auth.error().Message()}});
      }
    }

    // Pulling before the create is what refreshes an image that is already present; the other
    // policies go straight to the create.
    if (PullPolicy == kDockerPullPolicyAlways) {
      log.Debug("Pulling image with pullPolicy: Always", {{"image", Image}});
      if (auto st = PullImage(ctx, *client, Image, pull_opts); !st) {
        return Fail(Wrapf(st.error(), "cannot pull Docker image \"{}\"", Image));
      }
    }

    // Used by both create attempts. It names the network when one is set, because a missing
    // network also makes the create fail.
    auto create_failed = [&](const Error& err) {
      if (!Network.empty()) {
        return Wrapf(err,
                     "cannot create Docker container for image \"{}\" on network \"{}\"; verify the network "
                     "exists and is accessible by the Docker daemon",
                     Image, Network);
      }
      return Wrapf(err, "cannot create Docker container for image \"{}\"", Image);
    };

    log.Debug("Creating Docker container", {{"image", Image}, {"name", Name}, {"network", Network}});
    auto created = client->ContainerCreate(ctx, config, &host, net ? &*net : nullptr, Name);
    if (!created) {
      // A create that reports not found is taken to mean a missing image, which is worth one pull
      // and one more try. Other errors would not be cured by a pull.
      if (!docker::IsNotFound(created.error())) return Fail(create_failed(created.error()));
      // Checked before the pull below, so this policy never reaches the registry.
      if (PullPolicy == kDockerPullPolicyNever) {
        return Fail(Errorf("cannot create Docker container: image \"{}\" not found and pull policy is \"{}\"",
                           Image, PullPolicy));
      }
      log.Debug("Image not found, pulling", {{"image", Image}});
      if (auto st = PullImage(ctx, *client, Image, pull_opts); !st) {
        return Fail(Wrapf(st.error(), "cannot pull Docker image \"{}\"", Image));
      }
      // Tried once more only; a second failure is final, even if it is again not found.
      created = client->ContainerCreate(ctx, config, &host, net ? &*net : nullptr, Name);
      if (!created) return Fail(create_failed(created.error()));
    }
    id = created->ID;
    created_here = true;
  }

  // A container this start created and could not make reachable is removed
  // again (whatever the cleanup policy), so a failed start leaves nothing.
  // A container that already ended is reported with its exit status and
  // what it wrote, which is what explains the failure.
  auto discard = [&](Error err) -> Result<RuntimeContext> {
    // A container that was there before belongs to someone else and is left as it is.
    if (!created_here) return Fail(std::move(err));
    // The cleanup runs on the background context, so it still happens when `ctx` was cancelled or
    // ran out of time, which may be why the start failed.
    auto state = client->ContainerInspect(ctx::Background(), id);
    if (state && !state->State.Running && state->State.Status == "exited") {
      std::string output;
      if (auto body = client->ContainerLogs(ctx::Background(), id, {}); body) {
        (void)docker::StdCopy(
            **body, [&](std::string_view b) -> Status { output.append(b); return Ok(); },
            [&](std::string_view b) -> Status { output.append(b); return Ok(); });
      }
      // For status 1 and output "boom" the message ends with "; the container exited with status
      // 1: boom". Standard output and standard error are joined in the order they arrive.
      err = WrapWithMessage(err, fmt::format("{}; the container exited with status {}: {}", err.Message(),
                                             state->State.ExitCode, output));
    }
    (void)client->ContainerRemove(ctx::Background(), id, /*force=*/true);
    return Fail(std::move(err));
  };

  // Also runs for a reused container, which an earlier render may have stopped under the stop
  // policy.
  if (auto st = client->ContainerStart(ctx, id); !st) return discard(Wrap(st.error(), "cannot start Docker container"));
  // Inspected only now, as the published port and the network address are assigned when the
  // container starts.
  auto info = client->ContainerInspect(ctx, id);
  if (!info) return discard(Wrap(info.error(), "cannot inspect Docker container"));
  std::string container_name = info->Name;
  // Docker reports names with a leading slash, which would spoil both the host name and the
  // messages.
  if (container_name.starts_with('/')) container_name.erase(0, 1);
  // A container that ended right away serves nothing; say so, with what it
  // wrote, instead of handing out a target nobody answers at.
  if (!info->State.Running) {
    return discard(Errorf("container \"{}\" is not running", container_name));
  }

  // `target` is the address for the renderer; `host_target` is set only when this machine needs a
  // different one.
  std::string target, host_target;
  if (!Network.empty()) {
    // Can happen with a reused container, which was not created on this network by the code above.
    if (!info->NetworkSettings.Networks.contains(Network)) {
      return discard(Errorf(
          "container \"{}\" is not connected to Docker network \"{}\"; verify the \"{}\" annotation value matches "
          "an existing network",
          container_name, Network, kAnnotationRuntimeDockerNetwork));
    }
    if (container_name.empty()) {
      return discard(Errorf("cannot determine hostname for container \"{}\" on network \"{}\"", id, Network));
    }
    // Names the engine makes up ("eager_bohr") hold '_', which no host name
    // may; gRPC cannot resolve them, so such a container is reached by its
    // address on the network.
    std::string host = container_name;
    // The container name is preferred, as Docker resolves it for other containers on the network;
    // the address is the fallback.
    if (!IsHostName(host)) host = info->NetworkSettings.Networks.at(Network).IPAddress;
    if (host.empty()) {
      return discard(Errorf("cannot determine hostname for container \"{}\" on network \"{}\"", id, Network));
    }
    target = JoinHostPort(host, std::to_string(kFunctionPort));
    // Container names do not resolve on the host itself, so the host gets the address. If none is
    // known, host_target stays empty and HostAddresses falls back to the target.
    if (const std::string& ip = info->NetworkSettings.Networks.at(Network).IPAddress; !ip.empty()) {
      host_target = JoinHostPort(ip, std::to_string(kFunctionPort));
    }
    log.Debug("Function container reachable on network", {{"network", Network}, {"address", target}});
  } else {
    auto it = info->NetworkSettings.Ports.find(kPortKey);
    // The key can be there with an empty list when a port is exposed but not published, so both
    // cases are tested before front() is used.
    if (it == info->NetworkSettings.Ports.end() || it->second.empty()) {
      return discard(Errorf("container \"{}\" has no published binding for port {}", Name, kFunctionPort));
    }
    const docker::PortBinding& b = it->second.front();
    // The target annotation replaces only the host, for when the bind address is not the one to
    // connect to; the port is still the published one.
    std::string host = !Target.empty() ? Target : b.HostIp;
    if (host.empty()) {
      return discard(Errorf("container \"{}\" has port binding for {} but no host address", Name, kFunctionPort));
    }
    target = JoinHostPort(host, b.HostPort);
  }

  // Copied so that the callback does not refer to this object, which StartFunctionRuntimes
  // destroys right after the start.
  DockerCleanup cleanup = Cleanup;
  RuntimeContext rc;
  rc.Target = target;
  rc.HostTarget = host_target;
  // Applies the cleanup policy, also to a reused container: orphan leaves it running, remove
  // deletes it, and the remaining policy, stop, keeps it for the next start.
  rc.Stop = [client, id, cleanup](const ctx::Ctx& stop_ctx) -> Status {
    if (cleanup == kDockerCleanupOrphan) return Ok();
    if (cleanup == kDockerCleanupRemove) {
      // The container is thrown away: killing and removing it in one call
      // waits for no grace period (its logs were read before this).
      if (auto st = client->ContainerRemove(stop_ctx, id, /*force=*/true, false); !st) {
        return Fail(Wrap(st.error(), "cannot remove Docker container"));
      }
      return Ok();
    }
    // Kept for a later render: a short grace period, then the engine kills.
    if (auto st = client->ContainerStop(stop_ctx, id, kStopGraceSeconds); !st) {
      return Fail(Wrap(st.error(), "cannot stop Docker container"));
    }
    return Ok();
  };
  rc.Ended = [client, id](const ctx::Ctx& probe_ctx) -> std::optional<EndedRuntime> {
    auto state = client->ContainerInspect(probe_ctx, id);
    // No answer from the engine counts as not ended, so a failed probe never blames the function.
    if (!state || state->State.Running) return std::nullopt;
    EndedRuntime ended{.ExitCode = static_cast<int>(state->State.ExitCode), .Output = {}};
    // Only the last 20 lines are fetched, enough to explain an exit without flooding the error. If
    // the logs cannot be read, the exit status is still reported.
    if (auto body = client->ContainerLogs(probe_ctx, id, {.tail = "20"}); body) {
      (void)docker::StdCopy(
          **body, [&](std::string_view b) -> Status { ended.Output.append(b); return Ok(); },
          [&](std::string_view b) -> Status { ended.Output.append(b); return Ok(); });
    }
    return ended;
  };
  return rc;
}

// Starts nothing: the function is expected to be listening at the target already. Ended stays
// unset, so this runtime is never reported as ended.
Result<RuntimeContext> RuntimeDevelopment::Start(const ctx::Ctx&) {
  log.Debug("Starting development runtime. Remember to run the function manually.",
            {{"function", Function}, {"target", Target}});
  return RuntimeContext{.Target = Target, .Stop = [](const ctx::Ctx&) -> Status { return Ok(); }};
}

Result<RuntimeContext> RuntimeInProcess::Start(const ctx::Ctx&) {
  // There is no address to connect to, so the target is empty; callers must not dial it.
  return RuntimeContext{.Target = "", .Stop = [](const ctx::Ctx&) -> Status { return Ok(); }};
}

// Goes on after a failure so that one stuck container does not keep the others running. Only the
// first error is returned.
Status FunctionAddresses::Stop(const ctx::Ctx& ctx) {
  std::optional<Error> first;
  for (auto& [name, rc] : contexts_) {
    if (!rc.Stop) continue;
    if (auto st = rc.Stop(ctx); !st && !first) {
      first = Wrapf(st.error(), "cannot stop function \"{}\" runtime (target \"{}\")", name, rc.Target);
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

// Addresses as this machine reaches the functions, which differ from the targets only for
// containers on a named network.
std::map<std::string, std::string> FunctionAddresses::HostAddresses() const {
  std::map<std::string, std::string> out;
  for (const auto& [name, rc] : contexts_) out[name] = rc.HostTarget.empty() ? rc.Target : rc.HostTarget;
  return out;
}

// Asks each runtime that can tell whether it has ended. Functions still running, and those without
// an Ended callback, are left out, so an empty result means that no exit was seen.
std::vector<std::string> FunctionAddresses::EndedFunctions(const ctx::Ctx& ctx) const {
  std::vector<std::string> out;
  for (const auto& [name, rc] : contexts_) {
    if (!rc.Ended) continue;
    auto ended = rc.Ended(ctx);
    if (!ended) continue;
    std::string text = fmt::format("function \"{}\" exited with status {}", name, ended->ExitCode);
    std::string_view output = ended->Output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
    // A function that wrote nothing, or only line breaks, gets just its exit status.
    if (!output.empty()) text += fmt::format("; its last log lines:\n{}", output);
    out.push_back(std::move(text));
  }
  return out;
}

// All or nothing: either every function is started or the ones already running are stopped and the
// error is returned. Functions start one after the other, in list order.
Result<FunctionAddresses> StartFunctionRuntimes(const ctx::Ctx& ctx, const logging::Logger& log,
                                                const std::vector<Function>& functions) {
  FunctionAddresses out;
  // Stops on the background context, so that a cancelled `ctx` cannot leave containers behind.
  // Errors of that stop are dropped in favour of the one that caused it.
  auto fail = [&](Error err) -> Result<FunctionAddresses> {
    (void)out.Stop(ctx::Background());
    return Fail(std::move(err));
  };
  for (const Function& fn : functions) {
    const std::string& name = fn.metadata.name;
    auto runtime = GetRuntime(log, fn);
    if (!runtime) return fail(Wrapf(runtime.error(), "cannot get runtime for Function \"{}\"", name));
    auto rc = (*runtime)->Start(ctx);
    if (!rc) return fail(Wrapf(rc.error(), "cannot start Function \"{}\"", name));
    // A later function of the same name replaces the earlier one, which is
    // ended rather than left running unseen.
    if (auto it = out.contexts_.find(name); it != out.contexts_.end() && it->second.Stop) {
      (void)it->second.Stop(ctx::Background());
    }
    // The target is copied before the next line moves `rc` away; swapping the two would store a
    // moved-from string.
    out.addrs_[name] = rc->Target;
    out.contexts_[name] = std::move(*rc);
  }
  return out;
}

// Applies each key=value to every function, replacing what the function's own metadata says. On a
// malformed entry the overrides before it have already been applied, so the functions should not
// be used after an error.
Status OverrideFunctionAnnotations(std::vector<Function>& functions, const std::vector<std::string>& overrides) {
  for (Function& fn : functions) {
    for (const std::string& o : overrides) {
      size_t eq = o.find('=');
      if (eq == std::string::npos) {
        return Fail(Errorf("invalid function annotation format \"{}\", expected key=value", o));
      }
      // Split at the first '=' only, so "k=a=b" sets k to "a=b". When a key is given twice, the
      // later one wins.
      fn.metadata.annotations[o.substr(0, eq)] = o.substr(eq + 1);
    }
  }
  return Ok();
}

std::string RewriteAddressForDocker(std::string_view address) {
  size_t start = 0;
  if (size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    start = scheme + 3;
    while (start < address.size() && address[start] == '/') ++start;
  }
  std::string_view rest = address.substr(start);
  // The last colon separates the port, even when the host is an IPv6 address. An address without a
  // port is returned unchanged.
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string_view host = rest.substr(0, colon);
  // Compared literally: only these two spellings are rewritten, and "[::1]:9443" stays as it is.
  if (host != "localhost" && host != "127.0.0.1") return std::string(address);
  return fmt::format("{}{}{}", address.substr(0, start), kDockerHostAlias, rest.substr(colon));
}

void RewriteAddressesForDocker(
    google::protobuf::RepeatedPtrField<::crossplane::render::v1alpha1::FunctionInput>* fns) {
  // Rewrites the request in place; running it twice does no more than once unless the alias is
  // itself one of the two loopback spellings.
  for (auto& f : *fns) f.set_address(RewriteAddressForDocker(f.address()));
}

}  // namespace qo::crossplane::render
