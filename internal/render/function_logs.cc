/*
 * Gives Docker-run functions known container names before a render and reads those containers'
 * logs afterwards. AnnotateFunctions fills containers_, Collect turns that map into logs_ through
 * a client made on demand, and WriteLogs prints logs_. The calls therefore have to come in that
 * order, with Collect run while the containers still exist. Failures along the way are only logged
 * at debug level, so a render's result never depends on its logs.
 */
#include "internal/render/function_logs.h"

#include "internal/crossplane/render/runtime.h"
#include "lib/crypto/random.h"
#include "lib/docker/stdcopy.h"

namespace qo::render {

namespace {

namespace xp = crossplane::render;

// Adapts the full Docker client, which it owns, to the one call the collector needs, so that tests
// can put another client in its place.
class EnvClient : public DockerLogsClient {
 public:
  explicit EnvClient(std::unique_ptr<docker::Client> c) : client_(std::move(c)) {}
  Result<std::unique_ptr<tar::Source>> ContainerLogs(const ctx::Ctx& ctx, std::string_view container,
                                                     const docker::LogsOptions& opts) override {
    auto body = QO_TRY(client_->ContainerLogs(ctx, container, opts));
    return std::unique_ptr<tar::Source>(std::move(body));
  }

 private:
  std::unique_ptr<docker::Client> client_;
};

}  // namespace

Result<std::unique_ptr<DockerLogsClient>> NewEnvDockerLogsClient() {
  auto c = QO_TRY(docker::Client::FromEnv());
  return std::unique_ptr<DockerLogsClient>(std::make_unique<EnvClient>(std::move(c)));
}

std::string DockerSince(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The fraction is padded to nine digits because it is read as a decimal: 5 ns past second
  // 1700000000 gives "1700000000.000000005", where an unpadded ".5" would mean half a second.
  return fmt::format("{}.{:09d}", ns / 1000000000, ns % 1000000000);
}

FunctionLogCollector::FunctionLogCollector(logging::Logger log, DockerLogsClientFactory new_client,
                                           std::chrono::system_clock::time_point since)
    : log_(std::move(log)), since_(since), new_client_(std::move(new_client)) {}

std::string FunctionLogCollector::RandomSuffix() {
  uint8_t b[4];
  if (!crypto::RandomBytes(b, sizeof b)) return "00000000";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

std::string FunctionLogCollector::ContainerName(std::string_view function_name) {
  std::string name = fmt::format("qo-render-{}", function_name);
  // The prefix takes 10 bytes, leaving 44 for the function name. With "-" and 8 digits the result
  // is at most 63 bytes.
  if (name.size() > 54) name.resize(54);
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name + "-" + RandomSuffix();
}

void FunctionLogCollector::AnnotateFunctions(std::vector<xp::Function>& functions) {
  for (xp::Function& fn : functions) {
    auto& annotations = fn.metadata.annotations;
    auto rt = annotations.find(std::string(xp::kAnnotationRuntime));
    // A missing or empty runtime annotation counts as Docker; functions with another runtime get
    // no name and no entry in containers_.
    if (rt != annotations.end() && !rt->second.empty() && rt->second != xp::kRuntimeTypeDocker) continue;
    auto named = annotations.find(std::string(xp::kAnnotationRuntimeDockerName));
    if (named != annotations.end() && !named->second.empty()) {
      containers_[fn.metadata.name] = named->second;
      continue;
    }
    // Each call draws a new suffix, so the one result goes to both the annotation and containers_;
    // a second call would name a different container.
    std::string name = ContainerName(fn.metadata.name);
    annotations[std::string(xp::kAnnotationRuntimeDockerName)] = name;
    containers_[fn.metadata.name] = name;
  }
}

void FunctionLogCollector::Collect(const ctx::Ctx& ctx) {
  if (containers_.empty()) return;
  auto client = new_client_();
  if (!client) {
    log_.Debug("Cannot create Docker client to collect function logs", {logging::ErrorField(client.error())});
    return;
  }
  // Without follow the stream ends at the output present now instead of waiting for more.
  docker::LogsOptions opts{.stdout = true, .stderr = true, .follow = false, .timestamps = false,
                           .since = DockerSince(since_)};
  for (const auto& [function, container] : containers_) {
    auto stream = (*client)->ContainerLogs(ctx, container, opts);
    if (!stream) {
      log_.Debug("Cannot collect logs for function",
                 {{"function", function}, {"container", container}, logging::ErrorField(stream.error())});
      continue;
    }
    std::string buf;
    // Both streams share one sink, which keeps their frames in the order they arrive.
    auto append = [&buf](std::string_view b) -> Status {
      buf.append(b);
      return Ok();
    };
    // A failed copy does not discard buf: text read before the error is still stored below.
    if (auto copied = docker::StdCopy(**stream, append, append); !copied) {
      log_.Debug("Cannot read logs for function",
                 {{"function", function}, {"container", container}, logging::ErrorField(copied.error())});
    }
    stream->reset();
    if (!buf.empty()) logs_[function] = std::move(buf);
  }
}

std::vector<std::string> FunctionLogCollector::FunctionNames() const {
  std::vector<std::string> names;
  for (const auto& [name, text] : logs_) names.push_back(name);
  return names;
}

void FunctionLogCollector::WriteLogs(std::ostream& out) const {
  if (logs_.empty()) return;
  out << "\n--- Function Logs ---\n";
  for (const std::string& name : FunctionNames()) {
    out << "\n=== Function: " << name << " ===\n" << logs_.at(name);
  }
  out << "\n--- End Function Logs ---\n";
  out.flush();
}

}  // namespace qo::render
