// The schema runner that uses the local Docker-compatible engine: the input
// tree is packed into a tar archive, copied into a fresh container of the
// tool image, the tool runs, and the container's working folder is copied
// back into the same tree.
//
//   auto runner = NewRealSchemaRunner({WithImageConfig(project.spec.image_config)});
//   QO_TRY(runner->Generate(ctx, work, "workdir", "", image, {"sh", "-c", "kcl import ..."}));
//
// What reaches the container: the archive, the command, and the variables of
// this process whose names begin with "QO_", except those that hold
// credentials (see `ContainerEnv`). What comes back: folders and regular
// files below the copy-back path, each at most 10 MiB (a larger file fails
// the run); links, devices and names that would lead outside the tree are
// never written. The container is removed whenever Generate returns, also
// after the context was cancelled.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/schemas/generator.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::schemas::runner {

// The kind of the error of a generation that found no Docker engine.
inline constexpr ErrorKind kNoDocker{"no Docker for schema generation"};
// What a user without Docker can do about it, for the messages of commands
// whose models could not be generated for want of Docker.
inline constexpr std::string_view kNoDockerWayOut =
    "the KCL and Python models are generated in containers: start a Docker engine, or list in spec.schemas.languages "
    "of the project file only the languages you use (Go and JSON models need no Docker)";
// `err` wrapped by `message`, followed by "; " and kNoDockerWayOut when
// `err` is for want of Docker.
inline Error WrapNoDocker(const Error& err, std::string message) {
  if (Is(err, kNoDocker)) message += "; " + std::string(kNoDockerWayOut);
  return Wrap(err, message);
}

class RealSchemaRunner : public SchemaRunner {
 public:
  explicit RealSchemaRunner(std::vector<project::v2alpha1::ImageConfig> image_configs = {})
      : image_configs_(std::move(image_configs)) {}

  // Fails with "failed to connect to Docker; ..." when the engine does not
  // answer, "failed to create tar from fs" when `fs` cannot be packed (a link
  // without `symlink_base_path`), the engine's error when the container
  // cannot start, "container exited with non-zero status: N, logs: ..." (exit
  // status N) when the tool fails, and "failed to copy tar from container"
  // when the result cannot be copied back. Safe for concurrent calls.
  Status Generate(const ctx::Ctx& ctx, const fs::FsPtr& fs, std::string_view base_path,
                  std::string_view symlink_base_path, std::string_view image,
                  const std::vector<std::string>& command,
                  const std::vector<GenerateOption>& options = {}) const override;

  const std::vector<project::v2alpha1::ImageConfig>& ImageConfigs() const { return image_configs_; }

 private:
  std::vector<project::v2alpha1::ImageConfig> image_configs_;
};

using RunnerOption = std::function<void(std::vector<project::v2alpha1::ImageConfig>&)>;
// Image rewriting rules of the project; images are run from the rewritten
// reference.
RunnerOption WithImageConfig(std::vector<project::v2alpha1::ImageConfig> configs);
std::shared_ptr<RealSchemaRunner> NewRealSchemaRunner(const std::vector<RunnerOption>& options = {});

// The "NAME=value" entries of `environ` handed to tool containers: names
// beginning with "QO_", in the order given, without those naming a
// credential (a "_"-separated word TOKEN, PASSWORD, PASSWD, SECRET,
// CREDENTIAL(S) or KEY, as in QO_GIT_TOKEN or QO_PASSWORD).
std::vector<std::string> ContainerEnv(char* const* environ);

}  // namespace qo::schemas::runner
