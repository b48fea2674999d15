// Running one container to completion, the way a command runs in a shell.
//
//   auto out = RunContainer(ctx, "crossplane/crossplane:v2.0.0",
//                           {RunWithCommand({"internal", "render"}), RunWithStdin(request_bytes)});
//   if (!out) {
//     if (const auto* exit = As<ContainerExitError>(out.error())) { ... exit->ExitCode, exit->Stdout ... }
//   }
//
// RunContainer pulls the image when the engine lacks it, creates an unnamed
// container, attaches to it, starts it, writes the standard input and ends
// it, reads standard output and standard error apart, waits for the end and
// removes the container forcibly whatever happened after its creation (also
// when `ctx` ended: the removal runs without a deadline). A non-zero exit is
// a ContainerExitError carrying both outputs. It talks to the engine through
// lib/docker's client, made from the environment (NewClient).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/docker/client.h"
#include "lib/errors/errors.h"

namespace qo::crossplane::internal_docker {

// The kind and payload of a container that ended with a non-zero status.
// Its text is "container exited with status %d"; it is found through any
// wrapping with As<ContainerExitError>.
inline constexpr ErrorKind kContainerExitError{"*docker.ContainerExitError"};
struct ContainerExitError : ErrorPayload {
  int ExitCode = 0;
  std::string Stderr;
  // The container's standard output, which the caller may still read.
  std::string Stdout;
};
Error NewContainerExitError(int exit_code, std::string stdout_data, std::string stderr_data);

struct RunContainerConfig {
  docker::ContainerConfig container_config;
  docker::HostConfig host_config;
  std::optional<docker::NetworkingConfig> network_config;
  std::optional<std::string> stdin_data;
};

using RunContainerOption = std::function<void(RunContainerConfig&)>;

// The container's command (the arguments for the image's entry point).
RunContainerOption RunWithCommand(std::vector<std::string> command);
// Bytes for the container's standard input, which is opened, attached and
// closed once they are written.
RunContainerOption RunWithStdin(std::string data);
// Extra /etc/hosts entries, each "name:address".
RunContainerOption RunWithExtraHosts(std::vector<std::string> hosts);
// Joins the named network (an endpoint with default settings).
RunContainerOption RunWithNetworkName(std::string network);

struct RunContainerOutput {
  std::string stdout_data;
  std::string stderr_data;
};

// Runs the container as described above. Errors are "failed to ..." phrases
// around the engine's error, "error waiting for container", the client's
// and credential errors unchanged, or a ContainerExitError.
Result<RunContainerOutput> RunContainer(const ctx::Ctx& ctx, std::string_view image,
                                        const std::vector<RunContainerOption>& options = {});

// A Docker engine client from DOCKER_HOST, DOCKER_API_VERSION,
// DOCKER_CERT_PATH and DOCKER_TLS_VERIFY (or the CLI's current context);
// "failed to create docker client: ..." on a bad setting.
Result<std::unique_ptr<docker::Client>> NewClient();

// The registry host of an image reference, read as Docker reads it (a name
// without registry is on Docker Hub, without tag it is "latest"): "cannot
// parse image reference %q" for what is no reference.
Result<std::string> ResolveRegistryFromImage(std::string_view image);

// The X-Registry-Auth value for pulling `image`, from the docker command's
// configuration (DOCKER_CONFIG or ~/.docker, with credential helpers);
// anonymous when it has no entry for the registry.
Result<std::string> DefaultRegistryAuth(const ctx::Ctx& ctx, std::string_view image);

}  // namespace qo::crossplane::internal_docker
