// Finding the engine the way the docker command does.
//
// DOCKER_HOST names the engine; without it the current CLI context
// (DOCKER_CONTEXT, else "currentContext" of $DOCKER_CONFIG/config.json)
// does, through the context's meta store; without a context other than
// "default" it is unix:///var/run/docker.sock. TLS for DOCKER_HOST and the
// default comes from DOCKER_TLS_VERIFY and DOCKER_CERT_PATH; a context
// carries its own TLS files and SkipTLSVerify. DOCKER_API_VERSION fixes the
// API version instead of negotiating it.
#pragma once

#include <functional>
#include <string>

#include "lib/docker/conn.h"
#include "lib/errors/errors.h"

namespace qo::docker {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

struct EnvOptions {
  // Reads an environment variable; the process environment when empty. An
  // unset variable and an empty one are alike.
  std::function<std::string(const char*)> getenv;
};

// The engine endpoint from the environment and the CLI configuration.
// Errors: a malformed DOCKER_HOST, an unreadable config.json, a context
// that does not exist ("context %q does not exist") or whose meta data does
// not decode.
Result<Endpoint> EndpointFromEnv(const EnvOptions& opts = {});

// The folder of the docker command's configuration: DOCKER_CONFIG, else
// $HOME/.docker.
std::string ConfigDir(const EnvOptions& opts = {});

}  // namespace qo::docker
