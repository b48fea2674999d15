// The few Docker engine operations the program's own tools need: checking
// the engine, finding containers and networks by name, starting a tool
// container with files copied in, waiting for it, copying files out and
// stopping it.
//
//   auto id = QO_TRY(StartContainer(ctx, "", "busybox:latest",
//                                   {StartWithCommand({"sh", "-c", "make"}),
//                                    StartWithCopyFiles("/src", tar_bytes)}));
//   QO_TRY(WaitForContainerByID(ctx, id));
//   QO_TRY(CopyFromContainer(ctx, id, "/src/out", dest_fs));
//   QO_TRY(StopContainerByID(ctx, id));
//
// Every operation makes its own engine client from the environment
// (DOCKER_HOST and friends, or the current CLI context), so they may run
// from several threads at once; ending the context ends the engine calls in
// flight.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/docker/types.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::internal_docker {

// The largest file CopyFromContainer writes; a larger one is an error.
inline constexpr int64_t kMaxCopyFileSize = 10 * 1024 * 1024;

// The settings of one StartContainer call.
struct StartContainerConfig {
  docker::ContainerConfig container_config;
  // Absent unless an option needs it.
  std::optional<docker::HostConfig> host_config;
  // Networks (IDs or names) the container joins after it started.
  std::vector<std::string> networks;
  // Tar archives unpacked at a container path before the start.
  std::map<std::string, std::vector<std::string>> copy_files;
};

using StartContainerOption = std::function<void(StartContainerConfig&)>;

StartContainerOption StartWithCommand(std::vector<std::string> command);
StartContainerOption StartWithEnv(std::vector<std::string> env);
StartContainerOption StartWithWorkingDirectory(std::string dir);
StartContainerOption StartWithBindMount(std::string host_path, std::string container_path);
StartContainerOption StartWithVolumeMount(std::string volume, std::string container_path);
StartContainerOption StartWithNetworkID(std::string network_id);
StartContainerOption StartWithCopyFiles(std::string container_path, std::string tar_archive);

// Pings the engine ("failed to ping docker daemon").
Status Check(const ctx::Ctx& ctx);

// The container whose name is exactly `name` (stopped ones too when `all`);
// nothing when there is none.
Result<std::optional<docker::ContainerSummary>> GetContainerByName(const ctx::Ctx& ctx, std::string_view name,
                                                                   bool all);
Result<std::optional<std::string>> GetContainerIDByName(const ctx::Ctx& ctx, std::string_view name, bool all);
// The ID of the network whose name is exactly `name`; nothing when none.
Result<std::optional<std::string>> GetNetworkIDByName(const ctx::Ctx& ctx, std::string_view name);

// Creates (named `name` unless empty), fills and starts a container of
// `image`, pulling the image first when the engine lacks it, and connects it
// to the option's networks. Gives the container's ID. A named container
// created before a later step failed stays (StopContainerByID removes it),
// unless the failure is `ctx` ending; an unnamed one, which nobody could
// find again, and one whose start was cancelled are removed at once.
Result<std::string> StartContainer(const ctx::Ctx& ctx, std::string_view name, std::string_view image,
                                   const std::vector<StartContainerOption>& options = {});
Status StartContainerByID(const ctx::Ctx& ctx, std::string_view id);
// Stops the container, then removes it (forced) with its anonymous volumes,
// also when the engine failed to stop it.
Status StopContainerByID(const ctx::Ctx& ctx, std::string_view id);
// Removes the container at once, killing it when it still runs, with its
// anonymous volumes ("failed to remove container").
Status RemoveContainerByID(const ctx::Ctx& ctx, std::string_view id);
// Waits until the container is not running. A non-zero exit fails with
// "container exited with non-zero status: N, logs: TEXT", TEXT being its
// standard output and error as they came; the error carries N as its exit
// status.
Status WaitForContainerByID(const ctx::Ctx& ctx, std::string_view id);
// Copies `src` of the container into `dest`: the content of a folder lands
// at the root of `dest`, a file under its own name. Folders and regular
// files are written; links and other entries are skipped. An entry whose
// name leads outside `dest`, or a file larger than kMaxCopyFileSize, fails
// the copy.
Status CopyFromContainer(const ctx::Ctx& ctx, std::string_view id, std::string_view src, fs::Fs& dest);
// `src` of the container as the engine's tar archive (entries named under
// the base name of `src`).
Result<std::string> TarFromContainer(const ctx::Ctx& ctx, std::string_view id, std::string_view src);

}  // namespace qo::internal_docker
