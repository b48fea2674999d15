// A client of the Docker engine API over a unix socket, TCP or TLS.
//
//   auto client = QO_TRY(docker::Client::FromEnv());
//   auto created = QO_TRY(client->ContainerCreate(ctx, {.Cmd = {"true"}, .Image = "busybox"}));
//   QO_TRY(client->ContainerStart(ctx, created.ID));
//   auto exit = QO_TRY(client->ContainerWait(ctx, created.ID, "not-running"));
//
// Each call opens its own connection, so a client may be used by several
// threads at once. The API version is negotiated once through /_ping
// (unless the endpoint fixes it). Every call takes a context: ending it
// closes the call's connection and the call fails with the context's error;
// a stream returned by a call keeps observing that context while it is read.
// Streams (image save and load, container archives, logs, attach) pass
// their bytes through as they come and never hold a whole archive.
//
// Engine errors read "Error response from daemon: <message>" and carry a
// kind by HTTP status (IsNotFound, IsConflict...) and an APIError payload.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/docker/conn.h"
#include "lib/docker/endpoint.h"
#include "lib/docker/stdcopy.h"
#include "lib/docker/types.h"
#include "lib/errors/errors.h"
#include "lib/tar/tar.h"

namespace qo::docker {

// The newest API version this client speaks; a newer engine is spoken to in
// this version, an older one in its own.
inline constexpr std::string_view kMaxAPIVersion = "1.41";

inline constexpr ErrorKind kNotFound{"errdefs.NotFound"};
inline constexpr ErrorKind kConflict{"errdefs.Conflict"};
inline constexpr ErrorKind kInvalidParameter{"errdefs.InvalidParameter"};
inline constexpr ErrorKind kUnauthorized{"errdefs.Unauthorized"};
inline constexpr ErrorKind kForbidden{"errdefs.Forbidden"};
inline constexpr ErrorKind kSystem{"errdefs.System"};

// The engine's answer to a failed request.
struct APIError : ErrorPayload {
  int status = 0;
  std::string message;
};

inline bool IsNotFound(const Error& e) { return Is(e, kNotFound); }
inline bool IsConflict(const Error& e) { return Is(e, kConflict); }

// Compares API versions ("1.41" < "1.9" is false): -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b);

// A response body read as it arrives. Destroying it closes the connection.
class BodyReader : public tar::Source {
 public:
  ~BodyReader() override;
  // Some bytes of the body; 0 at its end.
  Result<size_t> Read(std::span<char> buf) override;
  // The rest of the body.
  Result<std::string> ReadAll();
  int StatusCode() const;
  // A response header's value; empty when absent.
  std::string Header(std::string_view name) const;

 private:
  friend class Client;
  struct Impl;
  explicit BodyReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A connection taken over for a raw stream (attach, exec start): reads give
// the container's output (multiplexed unless it has a terminal), writes go
// to its standard input.
class HijackedConn : public tar::Source {
 public:
  ~HijackedConn() override;
  Result<size_t> Read(std::span<char> buf) override;
  Status Write(std::string_view data);
  // Ends the container's standard input while its output can still be read.
  Status CloseWrite();
  void Close();

 private:
  friend class Client;
  HijackedConn(std::unique_ptr<Conn> conn, std::string leftover);
  std::unique_ptr<Conn> conn_;
  std::string leftover_;
  size_t pos_ = 0;
};

struct ContainerListOptions {
  bool all = false;
  Filters filters;
};

struct LogsOptions {
  bool stdout = true;
  bool stderr = true;
  bool follow = false;
  bool timestamps = false;
  std::string tail;  // empty: all
  // Only what was written since then, in Unix seconds with an optional
  // fraction of up to nine digits ("1700000000.123456789"); empty: from the
  // start.
  std::string since;
};

struct AttachOptions {
  bool stream = true;
  bool stdin = false;
  bool stdout = true;
  bool stderr = true;
  bool logs = false;
};

struct PullOptions {
  // The X-Registry-Auth value (see EncodeAuth); empty sends none.
  std::string registry_auth;
  // "os/arch[/variant]"; empty is the engine's own.
  std::string platform;
};

struct CopyToContainerOptions {
  bool allow_overwrite_dir_with_file = false;
  bool copy_uid_gid = false;
};

class Client {
 public:
  explicit Client(Endpoint endpoint);

  // A client for the engine the environment names (see EndpointFromEnv).
  // Fails with "failed to create docker client: ..." on a bad setting.
  static Result<std::unique_ptr<Client>> FromEnv(const EnvOptions& opts = {});

  const Endpoint& endpoint() const { return endpoint_; }

  // GET /_ping (unversioned). Its answer is what negotiation uses.
  Result<PingResult> Ping(const ctx::Ctx& ctx);
  // The API version requests use: the fixed one, or the negotiated one
  // (pinging the engine on first use).
  Result<std::string> APIVersion(const ctx::Ctx& ctx);

  Result<ServerVersion> Version(const ctx::Ctx& ctx);
  Result<json::Value> Info(const ctx::Ctx& ctx);

  // Images.
  Result<ImageInspectResult> ImageInspect(const ctx::Ctx& ctx, std::string_view image);
  // Starts a pull; the progress stream must be read to its end for the pull
  // to finish (see ReadJSONMessages).
  Result<std::unique_ptr<BodyReader>> ImagePull(const ctx::Ctx& ctx, std::string_view ref,
                                                const PullOptions& opts = {});
  // Streams a docker-save or OCI archive to the engine; gives the engine's
  // messages ("Loaded image: ...").
  Result<std::vector<JSONMessage>> ImageLoad(const ctx::Ctx& ctx, tar::Source& archive);
  // The images as one docker-save archive, streamed.
  Result<std::unique_ptr<BodyReader>> ImageSave(const ctx::Ctx& ctx, const std::vector<std::string>& images);
  Status ImageTag(const ctx::Ctx& ctx, std::string_view source, std::string_view target);
  Result<std::vector<ImageDeleteItem>> ImageRemove(const ctx::Ctx& ctx, std::string_view image, bool force = false,
                                                   bool prune_children = true);
  Result<std::vector<ImageSummary>> ImageList(const ctx::Ctx& ctx, bool all = false, const Filters& filters = {});

  // Containers.
  Result<ContainerCreateResponse> ContainerCreate(const ctx::Ctx& ctx, const ContainerConfig& config,
                                                  const HostConfig* host_config = nullptr,
                                                  const NetworkingConfig* networking = nullptr,
                                                  std::string_view name = {}, std::string_view platform = {});
  Status ContainerStart(const ctx::Ctx& ctx, std::string_view id);
  // Waits for the condition ("not-running", "next-exit", "removed").
  Result<WaitResponse> ContainerWait(const ctx::Ctx& ctx, std::string_view id,
                                     std::string_view condition = "not-running");
  Result<std::unique_ptr<BodyReader>> ContainerLogs(const ctx::Ctx& ctx, std::string_view id,
                                                    const LogsOptions& opts = {});
  Result<std::unique_ptr<HijackedConn>> ContainerAttach(const ctx::Ctx& ctx, std::string_view id,
                                                        const AttachOptions& opts);
  Result<ContainerJSON> ContainerInspect(const ctx::Ctx& ctx, std::string_view id);
  Result<std::vector<ContainerSummary>> ContainerList(const ctx::Ctx& ctx, const ContainerListOptions& opts = {});
  // Stops with the engine's grace period unless `timeout_seconds` is given.
  Status ContainerStop(const ctx::Ctx& ctx, std::string_view id, std::optional<int> timeout_seconds = {});
  Status ContainerKill(const ctx::Ctx& ctx, std::string_view id, std::string_view signal = "KILL");
  Status ContainerRemove(const ctx::Ctx& ctx, std::string_view id, bool force = false, bool remove_volumes = false);
  // A path of the container as a tar stream, and what the engine says of it.
  Result<std::pair<std::unique_ptr<BodyReader>, PathStat>> CopyFromContainer(const ctx::Ctx& ctx,
                                                                              std::string_view id,
                                                                              std::string_view path);
  // Unpacks a tar stream into the container at `path` (a folder that exists).
  Status CopyToContainer(const ctx::Ctx& ctx, std::string_view id, std::string_view path, tar::Source& archive,
                         const CopyToContainerOptions& opts = {});

  // Exec.
  Result<std::string> ExecCreate(const ctx::Ctx& ctx, std::string_view container, const ExecConfig& config);
  Result<std::unique_ptr<HijackedConn>> ExecAttach(const ctx::Ctx& ctx, std::string_view exec_id, bool tty = false);
  Result<ExecInspectResult> ExecInspect(const ctx::Ctx& ctx, std::string_view exec_id);

  // Networks.
  Result<std::string> NetworkCreate(const ctx::Ctx& ctx, const NetworkCreateRequest& create);
  Result<NetworkResource> NetworkInspect(const ctx::Ctx& ctx, std::string_view id);
  Result<std::vector<NetworkResource>> NetworkList(const ctx::Ctx& ctx, const Filters& filters = {});
  Status NetworkRemove(const ctx::Ctx& ctx, std::string_view id);
  Status NetworkConnect(const ctx::Ctx& ctx, std::string_view network, std::string_view container,
                        const EndpointSettings* settings = nullptr);
  Status NetworkDisconnect(const ctx::Ctx& ctx, std::string_view network, std::string_view container,
                           bool force = false);

  // Volumes.
  Result<Volume> VolumeCreate(const ctx::Ctx& ctx, const VolumeCreateRequest& create);
  Result<Volume> VolumeInspect(const ctx::Ctx& ctx, std::string_view name);
  Result<std::vector<Volume>> VolumeList(const ctx::Ctx& ctx, const Filters& filters = {});
  Status VolumeRemove(const ctx::Ctx& ctx, std::string_view name, bool force = false);

  // A request of the caller's making, for endpoints without a method here.
  struct Request {
    std::string method = "GET";
    std::string path;  // "/containers/json", without the version prefix
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                     // sent as application/json when not empty
    tar::Source* body_source = nullptr;   // streamed (chunked) as application/x-tar
    bool versioned = true;
  };
  // Sends the request; an answer of 400 and above is an engine error.
  Result<std::unique_ptr<BodyReader>> Send(const ctx::Ctx& ctx, const Request& req);

 private:
  Result<std::string> Call(const ctx::Ctx& ctx, const Request& req);
  template <typename T>
  Result<T> CallJSON(const ctx::Ctx& ctx, const Request& req);
  Result<std::unique_ptr<HijackedConn>> Hijack(const ctx::Ctx& ctx, const Request& req);
  Result<std::unique_ptr<BodyReader>> RoundTrip(const ctx::Ctx& ctx, const Request& req, bool upgrade,
                                                std::unique_ptr<Conn>* hijacked, std::string* leftover);

  Endpoint endpoint_;
  std::mutex mu_;
  std::string version_;  // negotiated or fixed; guarded by mu_
};

// Reads a progress stream (pull, load, push) to its end; a message with an
// error ends it with that error.
Result<std::vector<JSONMessage>> ReadJSONMessages(tar::Source& stream, bool keep = true);

// The X-Registry-Auth form of credentials: URL-safe base64 (with padding) of
// the JSON object {username, password, auth, serveraddress, identitytoken,
// registrytoken}, each omitted when empty; the form the engine decodes.
std::string EncodeAuth(std::string_view username, std::string_view password, std::string_view auth,
                       std::string_view server_address, std::string_view identity_token,
                       std::string_view registry_token);

}  // namespace qo::docker
