// Records of the Docker engine API (the fields this program reads and
// writes; `extra` members carry any other key through unchanged).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record.h"

namespace qo::docker {

using json::Extra;
using json::Field;
using json::kOmitEmpty;

// A host address and port a container port is published on.
struct PortBinding {
  std::string HostIp;
  std::string HostPort;
  static constexpr auto kFields =
      json::Fields(Field(&PortBinding::HostIp, "HostIp"), Field(&PortBinding::HostPort, "HostPort"));
};

// Container ports ("9443/tcp") and where they are published.
using PortMap = std::map<std::string, std::vector<PortBinding>>;

// A container's own settings (create, inspect).
struct ContainerConfig {
  // Fields marked kOmitEmpty below are left out of a request when empty, so the engine or the
  // image supplies its own default.
  std::string Hostname;
  std::string User;
  // The stream flags carry no kOmitEmpty, so a false is written out as false.
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  // With a terminal the engine sends stdout and stderr merged as one raw stream; without one, each
  // chunk has an 8-byte header naming its stream. A reader of the attached output has to know
  // which was chosen.
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  // Entries have the form NAME=value.
  std::vector<std::string> Env;
  // Arguments appended to Entrypoint, with no shell in between: Entrypoint {"sh"} with Cmd {"-c",
  // "ls"} runs sh -c ls.
  std::vector<std::string> Cmd;
  std::string Image;
  std::string WorkingDir;
  std::vector<std::string> Entrypoint;
  std::map<std::string, std::string> Labels;
  std::string StopSignal;
  // Ports the container listens on ("9443/tcp"), each with an empty object.
  std::map<std::string, json::Value> ExposedPorts;
  // Takes the keys that have no Field below. Giving such a key its own Field moves it out of this
  // map, so code that looks it up here has to change too.
  std::map<std::string, json::Value> extra;

  static constexpr std::string_view kName = "Config";
  // The list ties each member to its exact JSON key. A new member needs an entry here as well, or
  // it is neither read nor written.
  static constexpr auto kFields = json::Fields(
      Field(&ContainerConfig::Hostname, "Hostname", kOmitEmpty), Field(&ContainerConfig::User, "User", kOmitEmpty),
      Field(&ContainerConfig::AttachStdin, "AttachStdin"), Field(&ContainerConfig::AttachStdout, "AttachStdout"),
      Field(&ContainerConfig::AttachStderr, "AttachStderr"), Field(&ContainerConfig::Tty, "Tty"),
      Field(&ContainerConfig::OpenStdin, "OpenStdin"), Field(&ContainerConfig::StdinOnce, "StdinOnce"),
      Field(&ContainerConfig::Env, "Env", kOmitEmpty), Field(&ContainerConfig::Cmd, "Cmd", kOmitEmpty),
      Field(&ContainerConfig::Image, "Image"), Field(&ContainerConfig::WorkingDir, "WorkingDir", kOmitEmpty),
      Field(&ContainerConfig::Entrypoint, "Entrypoint", kOmitEmpty),
      Field(&ContainerConfig::Labels, "Labels", kOmitEmpty),
      Field(&ContainerConfig::StopSignal, "StopSignal", kOmitEmpty),
      Field(&ContainerConfig::ExposedPorts, "ExposedPorts", kOmitEmpty), Extra(&ContainerConfig::extra));
};

// A mount of a volume, a host path or a tmpfs.
struct Mount {
  // Decides how Source is read: a volume's name for "volume", a path on the engine's host for
  // "bind". A "tmpfs" has no source, which is why an empty Source is omitted.
  std::string Type;  // "volume", "bind", "tmpfs"
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
  std::map<std::string, json::Value> extra;

  static constexpr auto kFields = json::Fields(
      Field(&Mount::Type, "Type"), Field(&Mount::Source, "Source", kOmitEmpty), Field(&Mount::Target, "Target"),
      Field(&Mount::ReadOnly, "ReadOnly", kOmitEmpty), Extra(&Mount::extra));
};

// A container's settings on the host.
struct HostConfig {
  // The short text form of a mount, "source:target" with optional ":ro", next to the structured
  // form in Mounts.
  std::vector<std::string> Binds;
  // "bridge", "host", "none", "container:<id>" or the name of a network.
  std::string NetworkMode;
  // The engine deletes the container once it exits, so an inspect made afterwards can't be relied
  // on for the exit code; start the wait beforehand.
  bool AutoRemove = false;
  bool Privileged = false;
  // Lines for the container's hosts file, written "name:address".
  std::vector<std::string> ExtraHosts;
  std::vector<Mount> Mounts;
  // What is asked for, keyed like ExposedPorts. An empty HostPort lets the engine pick a free
  // port; the chosen one is then read from NetworkSettings::Ports.
  PortMap PortBindings;
  std::map<std::string, json::Value> extra;

  // PortBindings comes first here but late among the members. That is harmless, since each entry
  // carries its own member pointer and key.
  static constexpr auto kFields = json::Fields(
      Field(&HostConfig::PortBindings, "PortBindings", kOmitEmpty),
      Field(&HostConfig::Binds, "Binds", kOmitEmpty), Field(&HostConfig::NetworkMode, "NetworkMode", kOmitEmpty),
      Field(&HostConfig::AutoRemove, "AutoRemove", kOmitEmpty),
      Field(&HostConfig::Privileged, "Privileged", kOmitEmpty),
      Field(&HostConfig::ExtraHosts, "ExtraHosts", kOmitEmpty), Field(&HostConfig::Mounts, "Mounts", kOmitEmpty),
      Extra(&HostConfig::extra));
};

// A container's endpoint on one network.
struct EndpointSettings {
  // Further DNS names under which other containers on this network can reach the container.
  std::vector<std::string> Aliases;
  // This and the next three values are assigned by the engine. Being omitted when empty, they
  // don't get in the way when the record is sent with just Aliases set.
  std::string NetworkID;
  std::string EndpointID;
  std::string Gateway;
  std::string IPAddress;
  std::map<std::string, json::Value> extra;

  static constexpr auto kFields = json::Fields(
      Field(&EndpointSettings::Aliases, "Aliases", kOmitEmpty),
      Field(&EndpointSettings::NetworkID, "NetworkID", kOmitEmpty),
      Field(&EndpointSettings::EndpointID, "EndpointID", kOmitEmpty),
      Field(&EndpointSettings::Gateway, "Gateway", kOmitEmpty),
      Field(&EndpointSettings::IPAddress, "IPAddress", kOmitEmpty), Extra(&EndpointSettings::extra));
};

// Networks to join at creation, keyed by network name.
struct NetworkingConfig {
  std::map<std::string, EndpointSettings> EndpointsConfig;
  static constexpr auto kFields =
      json::Fields(Field(&NetworkingConfig::EndpointsConfig, "EndpointsConfig", kOmitEmpty));
};

// The engine's answer to a create call. Warnings accompany a success: the container exists and ID
// is valid.
struct ContainerCreateResponse {
  std::string ID;
  std::vector<std::string> Warnings;
  // The member is ID but the key is "Id". The engine's spelling varies (ExecInspectResult uses
  // "ID"), so keys have to be copied exactly.
  static constexpr auto kFields =
      json::Fields(Field(&ContainerCreateResponse::ID, "Id"), Field(&ContainerCreateResponse::Warnings, "Warnings"));
};

// A snapshot of the main process. ExitCode is also 0 for a container that is running or was not
// yet started, so look at Status before taking 0 as success.
struct ContainerState {
  std::string Status;  // "created", "running", "exited", ...
  bool Running = false;
  int64_t Pid = 0;
  int64_t ExitCode = 0;
  // The engine's own message, such as a failed start, and not output of the process.
  std::string Error;
  static constexpr auto kFields = json::Fields(
      Field(&ContainerState::Status, "Status"), Field(&ContainerState::Running, "Running"),
      Field(&ContainerState::Pid, "Pid"), Field(&ContainerState::ExitCode, "ExitCode"),
      Field(&ContainerState::Error, "Error"));
};

// Addresses and ports the engine actually gave the container, with Networks keyed by network name.
struct NetworkSettings {
  std::map<std::string, EndpointSettings> Networks;
  // Published ports; a port that is exposed but not published has none.
  PortMap Ports;
  static constexpr auto kFields =
      json::Fields(Field(&NetworkSettings::Networks, "Networks"), Field(&NetworkSettings::Ports, "Ports"));
};

// The answer to a container inspect. HostConfig and NetworkSettings share their names with their
// types, so those types are written fully qualified; otherwise the name would change its meaning
// inside the struct.
struct ContainerJSON {
  std::string ID;
  // Comes with a leading slash, "/web" for a container called web; strip it before comparing with
  // a user's name.
  std::string Name;
  // The ID of the image in use, while Config.Image holds the name given at creation.
  std::string Image;
  ContainerState State;
  ContainerConfig Config;
  ::qo::docker::HostConfig HostConfig;
  ::qo::docker::NetworkSettings NetworkSettings;
  // Covers this level alone. Config and HostConfig have their own map for further keys; State and
  // NetworkSettings have none.
  std::map<std::string, json::Value> extra;
  static constexpr auto kFields = json::Fields(
      Field(&ContainerJSON::ID, "Id"), Field(&ContainerJSON::Name, "Name"),
      Field(&ContainerJSON::Image, "Image"), Field(&ContainerJSON::State, "State"),
      Field(&ContainerJSON::Config, "Config"), Field(&ContainerJSON::HostConfig, "HostConfig"),
      Field(&ContainerJSON::NetworkSettings, "NetworkSettings"), Extra(&ContainerJSON::extra));
};

// One entry of the container list.
struct ContainerSummary {
  std::string ID;
  // Like ContainerJSON::Name, these start with a slash.
  std::vector<std::string> Names;
  std::string Image;
  std::string ImageID;
  std::string Command;
  // The one-word form ("running"), which ContainerState calls Status. Here Status is text for
  // people ("Up 2 hours"), so test State.
  std::string State;
  std::string Status;
  std::map<std::string, std::string> Labels;
  static constexpr auto kFields = json::Fields(
      Field(&ContainerSummary::ID, "Id"), Field(&ContainerSummary::Names, "Names"),
      Field(&ContainerSummary::Image, "Image"), Field(&ContainerSummary::ImageID, "ImageID"),
      Field(&ContainerSummary::Command, "Command"), Field(&ContainerSummary::State, "State"),
      Field(&ContainerSummary::Status, "Status"), Field(&ContainerSummary::Labels, "Labels"));
};

// The reason a wait itself failed, as opposed to the container failing.
struct WaitError {
  std::string Message;
  static constexpr auto kFields = json::Fields(Field(&WaitError::Message, "Message"));
};

// The answer to a wait. Check Error first: when it is set, StatusCode can't be taken as the exit
// code of the process.
struct WaitResponse {
  int64_t StatusCode = 0;
  std::optional<WaitError> Error;
  static constexpr auto kFields =
      json::Fields(Field(&WaitResponse::StatusCode, "StatusCode"), Field(&WaitResponse::Error, "Error"));
};

// What GET .../archive reports of the copied path.
struct PathStat {
  std::string Name;
  int64_t Size = 0;
  // Unsigned because Go marks a directory with the top bit, 1 << 31 = 2147483648, which doesn't
  // fit in an int32_t.
  uint32_t Mode = 0;  // Go's os.FileMode bits
  // Empty unless the path is a symbolic link.
  std::string LinkTarget;
  static constexpr auto kFields =
      json::Fields(Field(&PathStat::Name, "name"), Field(&PathStat::Size, "size"), Field(&PathStat::Mode, "mode"),
                   Field(&PathStat::LinkTarget, "linkTarget"));
};

// The answer to an image inspect.
struct ImageInspectResult {
  std::string ID;
  // Tags look like "name:tag" and digests like "name@sha256:...". Either list can be empty, for
  // instance the tags of a dangling image, so check before taking the first.
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  std::string Os;
  std::string Architecture;
  int64_t Size = 0;
  // Optional, so an image without settings differs from one whose settings are all empty. Test it
  // before reading.
  std::optional<ContainerConfig> Config;
  std::map<std::string, json::Value> extra;
  static constexpr auto kFields = json::Fields(
      Field(&ImageInspectResult::ID, "Id"), Field(&ImageInspectResult::RepoTags, "RepoTags"),
      Field(&ImageInspectResult::RepoDigests, "RepoDigests"), Field(&ImageInspectResult::Os, "Os"),
      Field(&ImageInspectResult::Architecture, "Architecture"), Field(&ImageInspectResult::Size, "Size"),
      Field(&ImageInspectResult::Config, "Config"), Extra(&ImageInspectResult::extra));
};

// One entry of the image list; it has no Config, which takes an inspect by ID.
struct ImageSummary {
  std::string ID;
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  // Seconds since the Unix epoch.
  int64_t Created = 0;
  int64_t Size = 0;
  std::map<std::string, std::string> Labels;
  static constexpr auto kFields = json::Fields(
      Field(&ImageSummary::ID, "Id"), Field(&ImageSummary::RepoTags, "RepoTags"),
      Field(&ImageSummary::RepoDigests, "RepoDigests"), Field(&ImageSummary::Created, "Created"),
      Field(&ImageSummary::Size, "Size"), Field(&ImageSummary::Labels, "Labels"));
};

// One entry of an image removal's answer.
struct ImageDeleteItem {
  // An entry reports one of the two: a tag removed, or an image or layer ID deleted. Removing an
  // image's last tag typically gives an Untagged entry followed by Deleted ones.
  std::string Untagged;
  std::string Deleted;
  static constexpr auto kFields = json::Fields(Field(&ImageDeleteItem::Untagged, "Untagged", kOmitEmpty),
                                               Field(&ImageDeleteItem::Deleted, "Deleted", kOmitEmpty));
};

// Body of a network create call.
struct NetworkCreateRequest {
  std::string Name;
  std::string Driver;
  // The one flag in these records that starts as true. The engine identifies networks by ID, and
  // this asks it to refuse a name already in use.
  bool CheckDuplicate = true;
  // Cuts the network off from the outside; its containers still reach one another.
  bool Internal = false;
  bool Attachable = false;
  std::map<std::string, std::string> Labels;
  static constexpr auto kFields = json::Fields(
      Field(&NetworkCreateRequest::Name, "Name"), Field(&NetworkCreateRequest::Driver, "Driver", kOmitEmpty),
      Field(&NetworkCreateRequest::CheckDuplicate, "CheckDuplicate"), Field(&NetworkCreateRequest::Internal, "Internal"),
      Field(&NetworkCreateRequest::Attachable, "Attachable"), Field(&NetworkCreateRequest::Labels, "Labels", kOmitEmpty));
};

// A network as the engine describes it.
struct NetworkResource {
  std::string Name;
  std::string ID;
  std::string Driver;
  std::string Scope;
  bool Internal = false;
  std::map<std::string, std::string> Labels;
  // Attached containers keyed by container ID, with the endpoint details left as raw JSON.
  std::map<std::string, json::Value> Containers;
  // {"Driver": ..., "Config": [{"Subnet": ..., "Gateway": ...}]}.
  json::Value IPAM;
  static constexpr auto kFields = json::Fields(
      Field(&NetworkResource::Name, "Name"), Field(&NetworkResource::ID, "Id"),
      Field(&NetworkResource::Driver, "Driver"), Field(&NetworkResource::Scope, "Scope"),
      Field(&NetworkResource::Internal, "Internal"), Field(&NetworkResource::Labels, "Labels"),
      Field(&NetworkResource::Containers, "Containers"), Field(&NetworkResource::IPAM, "IPAM", kOmitEmpty));
};

struct Volume {
  std::string Name;
  std::string Driver;
  // A path on the engine's host, which need not be the machine this program runs on.
  std::string Mountpoint;
  std::map<std::string, std::string> Labels;
  static constexpr auto kFields =
      json::Fields(Field(&Volume::Name, "Name"), Field(&Volume::Driver, "Driver"),
                   Field(&Volume::Mountpoint, "Mountpoint"), Field(&Volume::Labels, "Labels"));
};

// Every field is omitted when empty: without a Name the engine generates one, and without a Driver
// it uses "local".
struct VolumeCreateRequest {
  std::string Name;
  std::string Driver;
  std::map<std::string, std::string> Labels;
  static constexpr auto kFields =
      json::Fields(Field(&VolumeCreateRequest::Name, "Name", kOmitEmpty), Field(&VolumeCreateRequest::Driver, "Driver", kOmitEmpty),
                   Field(&VolumeCreateRequest::Labels, "Labels", kOmitEmpty));
};

// A command to run in an already running container. Creating it doesn't start it; that is a second
// call using the returned ID.
struct ExecConfig {
  std::string User;
  bool Privileged = false;
  bool Tty = false;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  std::vector<std::string> Env;
  std::string WorkingDir;
  // The full command: the container's Entrypoint is not put in front. It has no kOmitEmpty, as the
  // engine requires it.
  std::vector<std::string> Cmd;
  static constexpr auto kFields = json::Fields(
      Field(&ExecConfig::User, "User", kOmitEmpty), Field(&ExecConfig::Privileged, "Privileged"),
      Field(&ExecConfig::Tty, "Tty"), Field(&ExecConfig::AttachStdin, "AttachStdin"),
      Field(&ExecConfig::AttachStdout, "AttachStdout"), Field(&ExecConfig::AttachStderr, "AttachStderr"),
      Field(&ExecConfig::Env, "Env", kOmitEmpty), Field(&ExecConfig::WorkingDir, "WorkingDir", kOmitEmpty),
      Field(&ExecConfig::Cmd, "Cmd"));
};

// State of an exec. ExitCode counts once Running is false; before that its 0 says nothing.
struct ExecInspectResult {
  std::string ID;
  bool Running = false;
  int64_t ExitCode = 0;
  int64_t Pid = 0;
  static constexpr auto kFields =
      json::Fields(Field(&ExecInspectResult::ID, "ID"), Field(&ExecInspectResult::Running, "Running"),
                   Field(&ExecInspectResult::ExitCode, "ExitCode"), Field(&ExecInspectResult::Pid, "Pid"));
};

// The engine's /version answer.
struct ServerVersion {
  std::string Version;
  // Versions are text such as "1.43". Compare them number by number, since as strings "1.9" sorts
  // after "1.43". A client's version must lie between MinAPIVersion and this.
  std::string ApiVersion;
  std::string MinAPIVersion;
  std::string Os;
  std::string Arch;
  std::map<std::string, json::Value> extra;
  static constexpr auto kFields = json::Fields(
      Field(&ServerVersion::Version, "Version"), Field(&ServerVersion::ApiVersion, "ApiVersion"),
      Field(&ServerVersion::MinAPIVersion, "MinAPIVersion"), Field(&ServerVersion::Os, "Os"),
      Field(&ServerVersion::Arch, "Arch"), Extra(&ServerVersion::extra));
};

// The engine's /_ping answer (from its headers).
struct PingResult {
  // There is no kFields because these values are taken from headers and not from a JSON body.
  std::string APIVersion;
  std::string OSType;
  bool Experimental = false;
};

// One message of a progress stream (pull, load, push).
struct JSONMessage {
  // Pull and push report through Status, with ID naming the layer; load output may come in Stream.
  std::string Status;
  std::string Stream;
  std::string ID;
  // A failure can arrive here after the HTTP status already said success, so a reader has to check
  // it on every message up to the stream's end.
  std::string Error;
  static constexpr auto kFields =
      json::Fields(Field(&JSONMessage::Status, "status"), Field(&JSONMessage::Stream, "stream"),
                   Field(&JSONMessage::ID, "id"), Field(&JSONMessage::Error, "error"));
};

// Filters of list calls: key -> values ({"name": ["x"]}).
using Filters = std::map<std::string, std::vector<std::string>>;

}  // namespace qo::docker
