// Function runtimes: making each composition function of a render reachable
// over gRPC, and saying where.
//
//   QO_TRY(OverrideFunctionAnnotations(functions, {"render.crossplane.io/runtime=Development"}));
//   FunctionAddresses fns = QO_TRY(StartFunctionRuntimes(ctx, log, functions));
//   ... fns.Addresses() goes into the render request ...
//   (void)fns.Stop(ctx::Background());
//
// The annotations below, on a Function object, choose and configure its
// runtime; an empty value counts as absent and values are compared byte for
// byte. The Docker runtime starts the function's image as a container
// serving gRPC on port 9443 ("--insecure"), published on a loopback port or
// joined to a Docker network; the Development runtime points at a function
// the user runs; the InProcess runtime starts nothing. Every Docker runtime
// opens its own engine client from the environment.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crossplane/render/objects.h"
#include "internal/logging/logging.h"
#include "lib/ctx/ctx.h"
#include "lib/docker/client.h"
#include "lib/errors/errors.h"
#include "lib/oci/authn/authn.h"
#include "proto/render/v1alpha1/render.pb.h"

namespace qo::crossplane::render {

inline constexpr std::string_view kAnnotationRuntime = "render.crossplane.io/runtime";
inline constexpr std::string_view kAnnotationRuntimeDevelopmentTarget =
    "render.crossplane.io/runtime-development-target";
inline constexpr std::string_view kAnnotationRuntimeDockerImage = "render.crossplane.io/runtime-docker-image";
inline constexpr std::string_view kAnnotationRuntimeDockerName = "render.crossplane.io/runtime-docker-name";
inline constexpr std::string_view kAnnotationRuntimeDockerEnv = "render.crossplane.io/runtime-docker-env";
inline constexpr std::string_view kAnnotationRuntimeDockerPublishAddress =
    "render.crossplane.io/runtime-docker-publish-address";
inline constexpr std::string_view kAnnotationRuntimeDockerTarget = "render.crossplane.io/runtime-docker-target";
inline constexpr std::string_view kAnnotationRuntimeDockerNetwork = "render.crossplane.io/runtime-docker-network";
inline constexpr std::string_view kAnnotationRuntimeDockerCleanup = "render.crossplane.io/runtime-docker-cleanup";
inline constexpr std::string_view kAnnotationRuntimeDockerPullPolicy =
    "render.crossplane.io/runtime-docker-pull-policy";

using RuntimeType = std::string;
inline constexpr std::string_view kRuntimeTypeDocker = "Docker";
inline constexpr std::string_view kRuntimeTypeDevelopment = "Development";
inline constexpr std::string_view kRuntimeTypeInProcess = "InProcess";

using DockerCleanup = std::string;
inline constexpr std::string_view kDockerCleanupRemove = "Remove";
inline constexpr std::string_view kDockerCleanupStop = "Stop";
inline constexpr std::string_view kDockerCleanupOrphan = "Orphan";

using DockerPullPolicy = std::string;
inline constexpr std::string_view kDockerPullPolicyIfNotPresent = "IfNotPresent";
inline constexpr std::string_view kDockerPullPolicyAlways = "Always";
inline constexpr std::string_view kDockerPullPolicyNever = "Never";

// The port a function serves gRPC on inside its container.
inline constexpr int kFunctionPort = 9443;
// The name under which a container reaches the workstation.
inline constexpr std::string_view kDockerHostAlias = "host.docker.internal";

// How long a stopped function container may take to end before the
// engine kills it.
inline constexpr int kStopGraceSeconds = 1;

// A runtime whose function is no longer running: its exit status and the
// last lines it wrote.
struct EndedRuntime {
  int ExitCode = 0;
  std::string Output;
};

// A started runtime: where the function answers, and how to end it.
struct RuntimeContext {
  std::string Target;
  // Where this machine reaches the function, when not at Target (a
  // container on a Docker network: its address there).
  std::string HostTarget;
  std::function<Status(const ctx::Ctx&)> Stop;
  // Whether the function has ended on its own (null for runtimes that
  // cannot tell: a function the user runs, an in-process one).
  std::function<std::optional<EndedRuntime>(const ctx::Ctx&)> Ended;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual Result<RuntimeContext> Start(const ctx::Ctx& ctx) = 0;
};

class RuntimeDocker : public Runtime {
 public:
  std::string Image;
  std::string Name;
  DockerCleanup Cleanup = std::string(kDockerCleanupRemove);
  DockerPullPolicy PullPolicy = std::string(kDockerPullPolicyIfNotPresent);
  authn::KeychainPtr Keychain;
  logging::Logger log;
  std::vector<std::string> Env;
  std::string BindAddress = "127.0.0.1";
  std::string Target;
  std::string Network;

  Result<RuntimeContext> Start(const ctx::Ctx& ctx) override;
};

class RuntimeDevelopment : public Runtime {
 public:
  std::string Target;
  std::string Function;
  logging::Logger log;

  Result<RuntimeContext> Start(const ctx::Ctx& ctx) override;
};

class RuntimeInProcess : public Runtime {
 public:
  Result<RuntimeContext> Start(const ctx::Ctx& ctx) override;
};

// The runtime the function's annotations ask for.
Result<std::unique_ptr<Runtime>> GetRuntime(const logging::Logger& log, const Function& fn);
Result<std::unique_ptr<RuntimeDocker>> GetRuntimeDocker(const logging::Logger& log, const Function& fn);
Result<DockerCleanup> GetDockerCleanup(const Function& fn);
Result<DockerPullPolicy> GetDockerPullPolicy(const Function& fn);

// The started runtimes of one render, keyed by function name.
class FunctionAddresses {
 public:
  // Function name to gRPC target.
  const std::map<std::string, std::string>& Addresses() const { return addrs_; }
  // Function name to the gRPC target this machine reaches it at (the
  // container's address on its network for a container that joined one).
  std::map<std::string, std::string> HostAddresses() const;
  // Ends every runtime (in name order), also when one fails; the first
  // failure is returned as "cannot stop function %q runtime (target %q)".
  Status Stop(const ctx::Ctx& ctx);
  // One line per function whose container has ended (a function serves
  // until it is stopped, so an ended one has failed), in name order:
  // "function %q exited with status %d", then "; its last log lines:" and
  // its last 20 lines of output when it wrote any.
  std::vector<std::string> EndedFunctions(const ctx::Ctx& ctx) const;

 private:
  friend Result<FunctionAddresses> StartFunctionRuntimes(const ctx::Ctx&, const logging::Logger&,
                                                         const std::vector<Function>&);
  std::map<std::string, std::string> addrs_;
  std::map<std::string, RuntimeContext> contexts_;
};

// Starts every function's runtime in list order (a later function of a name
// replaces an earlier one, which is ended). When one fails, those already
// started are ended before the error returns.
Result<FunctionAddresses> StartFunctionRuntimes(const ctx::Ctx& ctx, const logging::Logger& log,
                                                const std::vector<Function>& functions);

// Applies "key=value" overrides to every function's annotations; a string
// without "=" fails with "invalid function annotation format %q, expected
// key=value".
Status OverrideFunctionAnnotations(std::vector<Function>& functions, const std::vector<std::string>& overrides);

// Targets as a container sees them: an address whose host part is exactly
// "localhost" or "127.0.0.1" gets Docker's host alias instead; a scheme in
// front ("dns:///localhost:9443") stays.
std::string RewriteAddressForDocker(std::string_view address);
void RewriteAddressesForDocker(google::protobuf::RepeatedPtrField<::crossplane::render::v1alpha1::FunctionInput>* fns);

// Pulls an image through the engine and reads the progress to its end.
Status PullImage(const ctx::Ctx& ctx, docker::Client& client, std::string_view image,
                 const docker::PullOptions& opts);

// The X-Registry-Auth value for pulling `image` with the keychain's
// credentials.
Result<std::string> PullAuth(const ctx::Ctx& ctx, const authn::Keychain& keychain, std::string_view image);

}  // namespace qo::crossplane::render
