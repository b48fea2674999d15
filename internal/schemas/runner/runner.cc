/*
 * Generates schemas by running a tool image once per call. Generate asks the engine first, settles
 * the image reference and options, packs the tree, and only then starts a container, so a failure
 * up to that point leaves nothing to remove. From the start on, a guard owns the container id, and
 * the wait and the copy back can return at any point. The result lands in the same tree the input
 * came from.
 */
#include "internal/schemas/runner/runner.h"

#include <chrono>
#include <utility>

#include "internal/docker/docker.h"
#include "internal/filesystem/filesystem.h"
#include "internal/imageutil/imageutil.h"

// POSIX defines this variable but leaves its declaration to the program.
extern char** environ;

namespace qo::schemas::runner {

namespace {

// How long the removal of a tool container may take once Generate returns.
constexpr auto kRemoveTimeout = std::chrono::minutes(2);

// Compares whole "_"-separated words, so QO_API_KEY (QO, API, KEY) matches but QO_KEYBOARD does
// not.
bool NamesCredential(std::string_view name) {
  size_t start = 0;
  // The last word sets start to size + 1, which ends the loop. With "<=", an empty word after a
  // trailing "_" is still a valid substr.
  while (start <= name.size()) {
    size_t end = name.find('_', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view word = name.substr(start, end - start);
    if (word == "TOKEN" || word == "PASSWORD" || word == "PASSWD" || word == "SECRET" || word == "CREDENTIAL" ||
        word == "CREDENTIALS" || word == "KEY") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Removes the container when the run ends, whatever the way. The removal
// does not use the run's context: after Ctrl+C that context has ended, and
// the container would otherwise be left behind.
class ContainerGuard {
 public:
  explicit ContainerGuard(std::string id) : id_(std::move(id)) {}
  // A copy would remove the same container a second time.
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;
  ~ContainerGuard() {
    // A fresh context with its own limit keeps a stuck engine from blocking the return of Generate
    // forever. The result is dropped because a destructor has no way to report it.
    auto [rm_ctx, cancel] = ctx::WithTimeout(ctx::Background(), kRemoveTimeout);
    (void)internal_docker::RemoveContainerByID(rm_ctx, id_);
    cancel();
  }

 private:
  std::string id_;
};

}  // namespace

std::vector<std::string> ContainerEnv(char* const* env) {
  std::vector<std::string> out;
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("QO_")) continue;
    // Cut at the first "=", so only the name is tested: "QO_X=a=b" gives QO_X. Without "=", the
    // whole entry is the name.
    std::string_view name = entry.substr(0, entry.find('='));
    if (NamesCredential(name)) continue;
    out.emplace_back(entry);
  }
  return out;
}

RunnerOption WithImageConfig(std::vector<project::v2alpha1::ImageConfig> configs) {
  // Replaces the list rather than adding to it, so the last such option wins.
  return [configs = std::move(configs)](std::vector<project::v2alpha1::ImageConfig>& out) { out = configs; };
}

std::shared_ptr<RealSchemaRunner> NewRealSchemaRunner(const std::vector<RunnerOption>& options) {
  std::vector<project::v2alpha1::ImageConfig> configs;
  for (const auto& opt : options) opt(configs);
  return std::make_shared<RealSchemaRunner>(std::move(configs));
}

Status RealSchemaRunner::Generate(const ctx::Ctx& ctx, const fs::FsPtr& fs, std::string_view base_path,
                                  std::string_view symlink_base_path, std::string_view image,
                                  const std::vector<std::string>& command,
                                  const std::vector<GenerateOption>& options) const {
  // The kind set here is what WrapNoDocker looks for when it adds the advice for users without
  // Docker.
  if (auto st = internal_docker::Check(ctx); !st) {
    return Fail(Wrap(st.error(),
                     "failed to connect to Docker; schema generation requires a Docker-compatible container runtime")
                    .WithKind(kNoDocker));
  }
  std::string ref = image_configs_.empty() ? std::string(image) : imageutil::RewriteImage(image, image_configs_);

  // Defaults come first, so that each option overrides only what it names.
  GenerateOptions opts = DefaultGenerateOptions();
  for (const auto& opt : options) opt(opts);

  std::vector<filesystem::FSToTarOption> tar_opts;
  if (!symlink_base_path.empty()) tar_opts.push_back(filesystem::WithSymlinkBasePath(std::string(symlink_base_path)));
  auto archive = filesystem::FSToTar(*fs, base_path, tar_opts);
  if (!archive) return Fail(Wrap(archive.error(), "failed to create tar from fs"));

  std::vector<internal_docker::StartContainerOption> start;
  for (const auto& [volume, target] : opts.volume_mounts) {
    start.push_back(internal_docker::StartWithVolumeMount(volume, target));
  }
  // The archive is moved into the option and must not be used afterwards.
  start.push_back(internal_docker::StartWithCopyFiles(opts.copy_to_path, std::move(*archive)));
  start.push_back(internal_docker::StartWithCommand(command));
  start.push_back(internal_docker::StartWithEnv(ContainerEnv(environ)));
  start.push_back(internal_docker::StartWithWorkingDirectory(opts.work_directory));
  std::string id = QO_TRY(internal_docker::StartContainer(ctx, "", ref, start));
  // Must follow the start directly: each return below relies on it for the removal.
  ContainerGuard guard(id);

  // The tool has to finish before the copy, or the copy would take a half-written result.
  QO_TRY(internal_docker::WaitForContainerByID(ctx, id));
  if (auto st = internal_docker::CopyFromContainer(ctx, id, opts.copy_from_path, *fs); !st) {
    return Fail(Wrap(st.error(), "failed to copy tar from container"));
  }
  return Ok();
}

}  // namespace qo::schemas::runner
