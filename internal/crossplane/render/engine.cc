/*
 * Runs a Crossplane renderer once per render, feeding it a serialized request and turning its exit
 * status, standard output and standard error into a response or an error. On the Docker path Setup
 * comes first: it settles the network name, which Render then uses for the renderer's container
 * and RelayHost for the gateway lookup. Both Render methods end alike: the output of a successful
 * run goes to DecodeResponse, status 3 with output to FatalResult, and other failures to
 * RendererFailed. A network made by Setup lives until the returned cleanup function runs.
 */
#include "internal/crossplane/render/engine.h"

#include "internal/crossplane/render/runtime.h"
#include "internal/crossplane/render/structs.h"
#include "lib/crypto/random.h"
#include "lib/proc/proc.h"

namespace qo::crossplane::render {

namespace {

using ::crossplane::render::v1alpha1::RenderRequest;
using ::crossplane::render::v1alpha1::RenderResponse;

constexpr std::string_view kNetworkPrefix = "crossplane-render-";
// 27 characters; the limit of 243 in RandomNetworkSuffix is 9 * 27, so changing this length needs
// a new limit there.
constexpr std::string_view kNetworkAlphabet = "bcdfghjklmnpqrstvwxz2456789";

// Draws 16 random bytes at a time and maps the accepted ones to characters until there are 8; too
// many rejected bytes lead to another draw. Byte 242 gives 242 % 27 = 26, the last character '9',
// while 243 is dropped because it would begin a tenth, incomplete round of the alphabet.
Result<std::string> RandomNetworkSuffix() {
  std::string out;
  while (out.size() < 8) {
    uint8_t buf[16];
    QO_TRY(crypto::RandomBytes(buf, sizeof buf));
    for (uint8_t b : buf) {
      // Rejection keeps every character equally likely.
      if (b >= 243 || out.size() == 8) continue;
      out.push_back(kNetworkAlphabet[b % kNetworkAlphabet.size()]);
    }
  }
  return out;
}

// try_emplace leaves a network annotation that is already there, so a function that names its own
// network keeps it.
void AnnotateNetwork(std::vector<Function>& functions, const std::string& network) {
  for (Function& fn : functions) {
    fn.metadata.annotations.try_emplace(std::string(kAnnotationRuntimeDockerNetwork), network);
  }
}

// The renderer's output for a message: without trailing line breaks and
// spaces.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The error of a renderer that failed: "<what> returned error with output:
// <output>" when it wrote something on standard error, else "<what>
// returned error", then ": " and the cause.
Error RendererFailed(Error cause, std::string_view what, std::string_view stderr_data) {
  // Trimming comes before the emptiness test, so standard error holding only line breaks or blanks
  // counts as no output.
  std::string_view output = Trimmed(stderr_data);
  if (output.empty()) return Wrapf(std::move(cause), "{} returned error", what);
  return Wrapf(std::move(cause), "{} returned error with output: {}", what, output);
}

// A partial response of a fatal pipeline, or the decoding error.
Result<RenderResponse> FatalResult(std::string_view stdout_data, std::string_view stderr_data,
                                   std::string_view what) {
  // Both paths return an error, since a fatal pipeline is a failed render; the Result type only
  // lets Render return this call directly. The parsed message travels as the error's payload.
  RenderResponse partial;
  if (!partial.ParseFromString(std::string(stdout_data))) {
    return Fail(Wrapf(New("cannot parse the protobuf message"),
                      "cannot unmarshal partial render response after pipeline fatal: {}", Trimmed(stderr_data)));
  }
  auto payload = std::make_shared<PartialRenderResponse>();
  payload->response = std::move(partial);
  return Fail(New(fmt::format("{}: pipeline returned fatal: {}", what, Trimmed(stderr_data)))
                  .WithPayload(std::move(payload)));
}

Result<RenderResponse> DecodeResponse(std::string_view data) {
  RenderResponse rsp;
  if (!rsp.ParseFromString(std::string(data))) {
    return Fail(Wrap(New("cannot parse the protobuf message"), "cannot unmarshal render response"));
  }
  return rsp;
}

}  // namespace

Result<internal_docker::RunContainerOutput> RealContainerRunner::Run(
    const ctx::Ctx& ctx, std::string_view image, const std::vector<internal_docker::RunContainerOption>& options) {
  return internal_docker::RunContainer(ctx, image, options);
}

DockerRenderEngine::DockerRenderEngine(std::string image, std::string network, logging::Logger log,
                                       std::shared_ptr<ContainerRunner> runner)
    : image_(std::move(image)), network_(std::move(network)), log_(std::move(log)), runner_(std::move(runner)) {}

Status DockerRenderEngine::CheckContextSupport() const {
#ifdef _WIN32
  // Decided when the program is built, not by asking the Docker daemon for its platform.
  return Fail("context handling via --context-values/--context-files/--include-context is not supported on Windows");
#else
  return Ok();
#endif
}

Result<RenderNetwork> CreateRenderNetwork(const ctx::Ctx& ctx) {
  auto client = internal_docker::NewClient();
  if (!client) return Fail(Wrap(client.error(), "cannot create Docker client"));
  RenderNetwork net;
  net.name = std::string(kNetworkPrefix) + QO_TRY(RandomNetworkSuffix());
  auto id = (*client)->NetworkCreate(ctx, {.Name = net.name, .Driver = "bridge"});
  if (!id) return Fail(Wrapf(id.error(), "cannot create Docker network \"{}\"", net.name));
  net.id = *id;
  return net;
}

Status RemoveRenderNetwork(const ctx::Ctx& ctx, std::string_view id) {
  auto client = internal_docker::NewClient();
  if (!client) return Fail(Wrap(client.error(), "cannot create Docker client"));
  if (auto st = (*client)->NetworkRemove(ctx, id); !st) return Fail(Wrap(st.error(), "cannot remove Docker network"));
  return Ok();
}

Result<CleanupFunc> DockerRenderEngine::Setup(const ctx::Ctx& ctx, std::vector<Function>& functions) {
  // A network named by the user is only written into the annotations; the cleanup is empty, so the
  // network stays after the render.
  if (!network_.empty()) {
    AnnotateNetwork(functions, network_);
    return CleanupFunc([] {});
  }
  auto net = CreateRenderNetwork(ctx);
  if (!net) return Fail(Wrap(net.error(), "cannot create Docker network for rendering"));
  // Keeping the name here makes Render join this network and RelayHost inspect it.
  network_ = net->name;
  AnnotateNetwork(functions, network_);
  // The cleanup holds its own copy of the ID and so does not depend on the engine. It uses the
  // background context because the render's context may already be cancelled when the network has
  // to go, and it drops a removal error.
  std::string id = net->id;
  return CleanupFunc([id] { (void)RemoveRenderNetwork(ctx::Background(), id); });
}

Result<std::string> Engine::RelayHost(const ctx::Ctx&) const {
  return Fail("the render engine offers no address for relays");
}

Result<std::string> DockerRenderEngine::RelayHost(const ctx::Ctx& ctx) const {
  if (network_.empty()) return Fail("the renderer runs on no known Docker network");
  auto client = internal_docker::NewClient();
  if (!client) return Fail(Wrap(client.error(), "cannot create Docker client"));
  auto net = (*client)->NetworkInspect(ctx, network_);
  if (!net) return Fail(Wrapf(net.error(), "cannot inspect Docker network \"{}\"", network_));
  const json::Value* configs = net->IPAM.is_object() && net->IPAM.contains("Config") ? &net->IPAM["Config"] : nullptr;
  if (configs != nullptr && configs->is_array()) {
    for (const json::Value& c : *configs) {
      if (!c.is_object()) continue;
      auto gw = c.find("Gateway");
      if (gw == c.end() || !gw->is_string()) continue;
      // IPv4 first: a bridge network has an IPv4 gateway unless made
      // without one.
      std::string address = gw->get<std::string>();
      // A colon marks an IPv6 address: with an IPv6 gateway listed before an IPv4 one, the first
      // is skipped and the second returned.
      if (!address.empty() && address.find(':') == std::string::npos) return address;
    }
  }
  return Fail(Errorf("Docker network \"{}\" has no IPv4 gateway", network_));
}

Result<RenderResponse> DockerRenderEngine::Render(const ctx::Ctx& ctx, RenderRequest& request) {
  // Rewriting must come before serializing, and it changes the caller's request: inside the
  // container a loopback address would mean the container itself. The alias used instead resolves
  // through the extra host entry below.
  if (request.has_composite()) {
    RewriteAddressesForDocker(request.mutable_composite()->mutable_functions());
  } else if (request.has_operation()) {
    RewriteAddressesForDocker(request.mutable_operation()->mutable_functions());
  }
  std::string encoded = SerializeDeterministic(request);

  std::vector<internal_docker::RunContainerOption> options = {
      internal_docker::RunWithCommand({"internal", "render"}),
      internal_docker::RunWithStdin(std::move(encoded)),
      internal_docker::RunWithExtraHosts({fmt::format("{}:host-gateway", kDockerHostAlias)}),
  };
  if (!network_.empty()) options.push_back(internal_docker::RunWithNetworkName(network_));
  log_.Debug("Running crossplane internal render in Docker", {{"image", image_}, {"network", network_}});

  RealContainerRunner real;
  ContainerRunner& runner = runner_ ? *runner_ : real;
  auto out = runner.Run(ctx, image_, options);
  if (!out) {
    // exit is null when the failure was not a container's exit, such as a cancelled context; the
    // cause is then wrapped without output. Status 3 without standard output is an ordinary
    // failure too, as there is no partial response to decode.
    const auto* exit = As<internal_docker::ContainerExitError>(out.error());
    if (exit != nullptr && exit->ExitCode == 3 && !exit->Stdout.empty()) {
      return FatalResult(exit->Stdout, exit->Stderr, "crossplane internal render in Docker");
    }
    std::string stderr_text = exit != nullptr ? exit->Stderr : std::string();
    return Fail(RendererFailed(out.error(), "crossplane internal render in Docker", stderr_text));
  }
  return DecodeResponse(out->stdout_data);
}

Result<RenderResponse> LocalRenderEngine::Render(const ctx::Ctx& ctx, RenderRequest& request) {
  std::string encoded = SerializeDeterministic(request);
  proc::Command cmd{.args = {BinaryPath, "internal", "render"}};
  cmd.stdin_source = proc::Source::Bytes(std::move(encoded));
  auto run = proc::Run(ctx, cmd);
  if (!run) return Fail(RendererFailed(run.error(), "crossplane internal render", ""));
  if (!run->state.Success()) {
    // Only a plain exit with status 3 counts as fatal; a process ended by a signal is an ordinary
    // failure, whatever it wrote.
    if (run->state.signal == 0 && run->state.code == 3 && !run->stdout_data.empty()) {
      return FatalResult(run->stdout_data, run->stderr_data, "crossplane internal render");
    }
    // The renderer's exit status is its own, not the program's.
    return Fail(RendererFailed(New(run->state.String()), "crossplane internal render", run->stderr_data));
  }
  return DecodeResponse(run->stdout_data);
}

std::unique_ptr<Engine> NewEngineFromFlags(const EngineFlags& flags, const logging::Logger& log) {
  if (!flags.CrossplaneBinary.empty()) return std::make_unique<LocalRenderEngine>(flags.CrossplaneBinary);
  return std::make_unique<DockerRenderEngine>(flags.CrossplaneImage, flags.CrossplaneDockerNetwork, log);
}

}  // namespace qo::crossplane::render
