// Collecting what the Docker-run functions of one render wrote.
//
//   FunctionLogCollector logs(log);
//   logs.AnnotateFunctions(functions);   // before the runtimes start
//   ... render ...
//   logs.Collect(ctx);                   // before the containers are removed
//   logs.WriteLogs(std::cerr);
//
// AnnotateFunctions gives every Docker-run function (no runtime annotation,
// or "Docker") a container name of its own, "qo-render-" and the function
// name cut to 54 bytes without trailing "-", then "-" and 8 random
// hexadecimal digits, unless it already names its container. Collect reads
// each container's standard output and error written since the collector
// was made, in function-name order; a problem is a debug message and leaves
// that function without logs. Nothing here returns an error. Used by one
// thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/crossplane/render/objects.h"
#include "internal/logging/logging.h"
#include "lib/ctx/ctx.h"
#include "lib/docker/client.h"
#include "lib/errors/errors.h"
#include "lib/tar/tar.h"

namespace qo::render {

// The part of the Docker client the collector uses.
class DockerLogsClient {
 public:
  virtual ~DockerLogsClient() = default;
  // The container's multiplexed log stream.
  virtual Result<std::unique_ptr<tar::Source>> ContainerLogs(const ctx::Ctx& ctx, std::string_view container,
                                                             const docker::LogsOptions& opts) = 0;
};

using DockerLogsClientFactory = std::function<Result<std::unique_ptr<DockerLogsClient>>()>;

// A client of the engine the environment names.
Result<std::unique_ptr<DockerLogsClient>> NewEnvDockerLogsClient();

class FunctionLogCollector {
 public:
  explicit FunctionLogCollector(logging::Logger log, DockerLogsClientFactory new_client = NewEnvDockerLogsClient,
                                std::chrono::system_clock::time_point since = std::chrono::system_clock::now());

  void AnnotateFunctions(std::vector<crossplane::render::Function>& functions);
  void Collect(const ctx::Ctx& ctx);
  // Function name to collected text; only non-empty outputs are present.
  const std::map<std::string, std::string>& Logs() const { return logs_; }
  // The names with logs, in byte order.
  std::vector<std::string> FunctionNames() const;
  // "\n--- Function Logs ---\n", then "\n=== Function: NAME ===\nTEXT" per
  // function, then "\n--- End Function Logs ---\n"; nothing without logs.
  void WriteLogs(std::ostream& out) const;

  // The container name for a function.
  static std::string ContainerName(std::string_view function_name);
  // 8 lower-case hexadecimal digits of 4 random bytes; "00000000" when the
  // random source fails.
  static std::string RandomSuffix();

  const std::map<std::string, std::string>& Containers() const { return containers_; }

 private:
  logging::Logger log_;
  std::chrono::system_clock::time_point since_;
  DockerLogsClientFactory new_client_;
  std::map<std::string, std::string> containers_;
  std::map<std::string, std::string> logs_;
};

// A time as the engine's "since" parameter: Unix seconds and nanoseconds.
std::string DockerSince(std::chrono::system_clock::time_point t);

}  // namespace qo::render
