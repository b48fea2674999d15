// Render engines: running Crossplane's renderer (`crossplane internal
// render`) once per render, with one RenderRequest on its standard input and
// one RenderResponse read from its standard output.
//
//   EngineFlags flags = ...;                       // from the command line
//   auto engine = NewEngineFromFlags(flags, log);
//   auto cleanup = QO_TRY(engine->Setup(ctx, functions));   // may add annotations
//   ... start the function runtimes, build the request ...
//   auto rsp = engine->Render(ctx, req);
//   cleanup();                                     // after the runtimes stopped
//
// The Docker image engine runs the renderer as a one-shot container of a
// Crossplane image on a Docker network shared with the function containers
// (one it creates per render, "crossplane-render-" and 8 characters, unless
// the user names one); it rewrites loopback targets to Docker's host alias.
// The local executable engine runs a Crossplane executable on the
// workstation and sends the request unchanged.
//
// Exit status 3 with output means the pipeline ended with a fatal result:
// Render then fails with an error carrying the partial response
// (As<PartialRenderResponse>); callers treat it as a failed render.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/crossplane/docker/run_container.h"
#include "internal/crossplane/render/engine_flags.h"
#include "internal/crossplane/render/objects.h"
#include "internal/logging/logging.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "proto/render/v1alpha1/render.pb.h"

namespace qo::crossplane::render {

// The payload of a render whose pipeline returned a fatal result.
struct PartialRenderResponse : ErrorPayload {
  ::crossplane::render::v1alpha1::RenderResponse response;
};

// Gives nothing back; runs once at the end of a render.
using CleanupFunc = std::function<void()>;

class Engine {
 public:
  virtual ~Engine() = default;
  // An error when the engine cannot seed or capture the pipeline context.
  virtual Status CheckContextSupport() const = 0;
  // Runs the renderer once. The request may be changed in place.
  virtual Result<::crossplane::render::v1alpha1::RenderResponse> Render(
      const ctx::Ctx& ctx, ::crossplane::render::v1alpha1::RenderRequest& request) = 0;
  // Prepares the engine for the render's functions, which it may annotate.
  virtual Result<CleanupFunc> Setup(const ctx::Ctx& ctx, std::vector<Function>& functions) = 0;
  // An IP address of this machine that the renderer reaches, for relays
  // between it and the functions (CallRelays), once Setup has run; an error
  // when the engine has none.
  virtual Result<std::string> RelayHost(const ctx::Ctx& ctx) const;
};

// Runs a one-shot container; replaceable as a whole in tests.
class ContainerRunner {
 public:
  virtual ~ContainerRunner() = default;
  virtual Result<internal_docker::RunContainerOutput> Run(
      const ctx::Ctx& ctx, std::string_view image, const std::vector<internal_docker::RunContainerOption>& options) = 0;
};

// The runner of RunContainer.
class RealContainerRunner : public ContainerRunner {
 public:
  Result<internal_docker::RunContainerOutput> Run(
      const ctx::Ctx& ctx, std::string_view image,
      const std::vector<internal_docker::RunContainerOption>& options) override;
};

class DockerRenderEngine : public Engine {
 public:
  DockerRenderEngine(std::string image, std::string network, logging::Logger log,
                     std::shared_ptr<ContainerRunner> runner = nullptr);
  Status CheckContextSupport() const override;
  Result<::crossplane::render::v1alpha1::RenderResponse> Render(
      const ctx::Ctx& ctx, ::crossplane::render::v1alpha1::RenderRequest& request) override;
  Result<CleanupFunc> Setup(const ctx::Ctx& ctx, std::vector<Function>& functions) override;
  // The gateway of the render network: this machine's address on the
  // network the renderer's container runs in.
  Result<std::string> RelayHost(const ctx::Ctx& ctx) const override;

  const std::string& network() const { return network_; }

 private:
  std::string image_;
  std::string network_;
  logging::Logger log_;
  std::shared_ptr<ContainerRunner> runner_;
};

class LocalRenderEngine : public Engine {
 public:
  explicit LocalRenderEngine(std::string binary_path) : BinaryPath(std::move(binary_path)) {}
  Status CheckContextSupport() const override { return Ok(); }
  Result<::crossplane::render::v1alpha1::RenderResponse> Render(
      const ctx::Ctx& ctx, ::crossplane::render::v1alpha1::RenderRequest& request) override;
  Result<CleanupFunc> Setup(const ctx::Ctx&, std::vector<Function>&) override {
    return CleanupFunc([] {});
  }
  // The renderer runs on this machine.
  Result<std::string> RelayHost(const ctx::Ctx&) const override { return std::string("127.0.0.1"); }

  std::string BinaryPath;
};

// The local executable engine when CrossplaneBinary is set, else the Docker
// image engine for CrossplaneImage on CrossplaneDockerNetwork (maybe empty).
std::unique_ptr<Engine> NewEngineFromFlags(const EngineFlags& flags, const logging::Logger& log);

// A new render network: its ID and name ("crossplane-render-" and 8
// characters of "bcdfghjklmnpqrstvwxz2456789").
struct RenderNetwork {
  std::string id;
  std::string name;
};
Result<RenderNetwork> CreateRenderNetwork(const ctx::Ctx& ctx);
Status RemoveRenderNetwork(const ctx::Ctx& ctx, std::string_view id);

}  // namespace qo::crossplane::render
