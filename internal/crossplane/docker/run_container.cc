/*
 * Turns a list of options into one container run on the Docker engine and hands back its two
 * outputs. Each option edits a shared RunContainerConfig, and all are applied in the order given
 * before the engine is contacted. From then on the first failure ends the run, and once the
 * container exists a release stack takes care of its removal on every return.
 */
#include "internal/crossplane/docker/run_container.h"

#include "lib/ctx/release.h"
#include "lib/docker/auth.h"
#include "lib/oci/authn/authn.h"
#include "lib/oci/name/name.h"

namespace qo::crossplane::internal_docker {

// The message holds only the status; the outputs travel in the payload, so a caller that wants to
// show them has to fetch it from the error.
Error NewContainerExitError(int exit_code, std::string stdout_data, std::string stderr_data) {
  auto payload = std::make_shared<ContainerExitError>();
  payload->ExitCode = exit_code;
  payload->Stdout = std::move(stdout_data);
  payload->Stderr = std::move(stderr_data);
  return Error::Make(fmt::format("container exited with status {}", exit_code), {}, kContainerExitError,
                     std::nullopt, std::move(payload));
}

// Replaces the command rather than adding to it, so the last such option wins.
RunContainerOption RunWithCommand(std::vector<std::string> command) {
  return [command = std::move(command)](RunContainerConfig& c) { c.container_config.Cmd = command; };
}

// Setting stdin_data is also what makes RunContainer attach and write the input. An empty string
// still counts as set: the container then sees its input end at once.
RunContainerOption RunWithStdin(std::string data) {
  return [data = std::move(data)](RunContainerConfig& c) {
    c.stdin_data = data;
    c.container_config.OpenStdin = true;
    c.container_config.AttachStdin = true;
    // Has the engine close the container's input when the attached client ends its side; without
    // it a reader such as cat could wait forever.
    c.container_config.StdinOnce = true;
  };
}

// Appends, so several of these options add up.
RunContainerOption RunWithExtraHosts(std::vector<std::string> hosts) {
  return [hosts = std::move(hosts)](RunContainerConfig& c) {
    c.host_config.ExtraHosts.insert(c.host_config.ExtraHosts.end(), hosts.begin(), hosts.end());
  };
}

RunContainerOption RunWithNetworkName(std::string network) {
  return [network = std::move(network)](RunContainerConfig& c) {
    // Created only when absent, so the option may be given more than once: each network gets an
    // endpoint, and the first one also becomes the network mode if none was set.
    if (!c.network_config) c.network_config.emplace();
    c.network_config->EndpointsConfig[network] = docker::EndpointSettings{};
    // The engine makes the network of the network mode the container's own;
    // an endpoint alone leaves it on the default one's terms.
    if (c.host_config.NetworkMode.empty()) c.host_config.NetworkMode = network;
  };
}

Result<std::unique_ptr<docker::Client>> NewClient() { return docker::Client::FromEnv(); }

Result<std::string> ResolveRegistryFromImage(std::string_view image) {
  auto ref = name::ParseReference(image);
  if (!ref) return Fail(Wrapf(ref.error(), "cannot parse image reference \"{}\"", image));
  return ref->Context().Registry().RegistryStr();
}

Result<std::string> DefaultRegistryAuth(const ctx::Ctx& ctx, std::string_view image) {
  auto registry = ResolveRegistryFromImage(image);
  if (!registry) return Fail(Wrapf(registry.error(), "cannot resolve registry for image \"{}\"", image));
  auto keychain = authn::DefaultKeychain();
  auto auth = docker::RegistryAuthFor(ctx, *keychain, image);
  if (!auth) return Fail(Wrapf(auth.error(), "cannot get auth config for registry \"{}\"", *registry));
  return auth;
}

namespace {

// How long the engine may take to create the container.
constexpr auto kCreateTimeout = std::chrono::seconds(60);

}  // namespace

Result<RunContainerOutput> RunContainer(const ctx::Ctx& ctx, std::string_view image,
                                        const std::vector<RunContainerOption>& options) {
  RunContainerConfig cfg;
  cfg.container_config.Image = std::string(image);
  cfg.container_config.AttachStdout = true;
  cfg.container_config.AttachStderr = true;
  for (const auto& opt : options) opt(cfg);

  auto client = QO_TRY(NewClient());

  // Any failed inspection leads to a pull, not just an absent image. Credentials are looked up
  // only on this path, so a local image needs none.
  if (!client->ImageInspect(ctx, image)) {
    std::string auth = QO_TRY(DefaultRegistryAuth(ctx, image));
    auto pull = client->ImagePull(ctx, image, {.registry_auth = auth});
    if (!pull) return Fail(Wrapf(pull.error(), "failed to pull image \"{}\"", image));
    // The engine reports pull progress and late failures in the response stream, so the pull is
    // finished only when the stream has been read to its end.
    if (auto read = docker::ReadJSONMessages(**pull, false); !read) {
      return Fail(Wrapf(read.error(), "failed to read image pull output for \"{}\"", image));
    }
  }

  // The creation is not cut short by `ctx`: an engine that created the
  // container while the answer was abandoned would leave it behind, unnamed.
  // A cancellation is seen right after, with the container known.
  if (auto e = ctx.Err()) return Fail(Wrap(*e, "failed to create container"));
  auto [create_ctx, cancel_create] = ctx::WithTimeout(ctx::Background(), kCreateTimeout);
  auto created = client->ContainerCreate(create_ctx, cfg.container_config, &cfg.host_config,
                                         cfg.network_config ? &*cfg.network_config : nullptr);
  cancel_create();
  if (!created) return Fail(Wrap(created.error(), "failed to create container"));
  const std::string id = created->ID;

  // Declared before the attach connection so that the connection is closed
  // first and the container removed last; the removal also runs when the
  // program is made to end early.
  ctx::ReleaseStack remover;
  // The callback holds references to the client and the id. Both are declared before the stack and
  // therefore outlive it.
  remover.Add([&client = *client, &id] { (void)client.ContainerRemove(ctx::Background(), id, /*force=*/true); });
  // Catches a cancellation that arrived during creation; the removal is already registered, so
  // this return leaves no container behind.
  if (auto e = ctx.Err()) return Fail(Wrap(*e, "failed to create container"));

  bool with_stdin = cfg.stdin_data.has_value();
  // Attached before the start, because a short-lived command could otherwise write and exit before
  // anyone listens.
  auto conn = client->ContainerAttach(
      ctx, id, {.stream = true, .stdin = with_stdin, .stdout = true, .stderr = true});
  if (!conn) return Fail(Wrap(conn.error(), "failed to attach to container"));

  if (auto st = client->ContainerStart(ctx, id); !st) return Fail(Wrap(st.error(), "failed to start container"));

  if (with_stdin) {
    if (auto st = (*conn)->Write(*cfg.stdin_data); !st) {
      return Fail(Wrap(st.error(), "failed to write to container stdin"));
    }
    // Closes only the sending half: the container sees the end of its input while its output can
    // still be read from the same connection.
    if (auto st = (*conn)->CloseWrite(); !st) return Fail(Wrap(st.error(), "failed to close container stdin"));
  }

  // Without a terminal the engine sends both outputs over one connection in marked frames; this
  // splits them and returns when the stream ends.
  auto out = docker::Demux(**conn);
  if (!out) return Fail(Wrap(out.error(), "failed to read container output"));

  // A container that has already exited satisfies "not-running" too, so waiting after the output
  // has ended misses nothing.
  auto waited = client->ContainerWait(ctx, id, "not-running");
  if (!waited) return Fail(Wrap(waited.error(), "error waiting for container"));
  // The engine can report a failed wait in the answer itself; that is checked before the status
  // code is relied on.
  if (waited->Error && !waited->Error->Message.empty()) {
    return Fail(Wrap(New(waited->Error->Message), "error waiting for container"));
  }
  if (waited->StatusCode != 0) {
    return Fail(NewContainerExitError(static_cast<int>(waited->StatusCode), std::move(out->stdout_data),
                                      std::move(out->stderr_data)));
  }
  return RunContainerOutput{std::move(out->stdout_data), std::move(out->stderr_data)};
}

}  // namespace qo::crossplane::internal_docker
