// `qo version`: the program's build and, unless --client is given, the
// Crossplane and Spaces controller versions of the current kubeconfig
// context's cluster.
#pragma once

#include <string>

#include "internal/morvane/context.h"
#include "internal/otel/trace.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/json/json.h"
#include "lib/kube/client.h"

namespace qo::cmd::version {

// Reported when a cloud-hosted Space runs no Spaces controller of its own.
inline constexpr std::string_view kCloudManaged = "Morvane Cloud Managed";
inline constexpr std::string_view kUnknown = "unknown";

struct ClientVersion {
  std::string Arch;
  std::string GitCommit;
  std::string GCCVersion;
  std::string OS;
  std::string Version;

  static constexpr std::string_view kName = "ClientVersion";
  static constexpr auto kFields = json::Fields(json::Field(&ClientVersion::Arch, "arch", json::kOmitEmpty),
                                               json::Field(&ClientVersion::GitCommit, "gitCommit", json::kOmitEmpty),
                                               json::Field(&ClientVersion::GCCVersion, "gccVersion", json::kOmitEmpty),
                                               json::Field(&ClientVersion::OS, "os", json::kOmitEmpty),
                                               json::Field(&ClientVersion::Version, "version", json::kOmitEmpty));
};

struct ServerVersion {
  std::string CrossplaneVersion;
  std::string SpacesControllerVersion;

  static constexpr std::string_view kName = "ServerVersion";
  static constexpr auto kFields =
      json::Fields(json::Field(&ServerVersion::CrossplaneVersion, "crossplaneVersion", json::kOmitEmpty),
                   json::Field(&ServerVersion::SpacesControllerVersion, "spacesControllerVersion", json::kOmitEmpty));
};

struct Info {
  ClientVersion Client;
  std::optional<ServerVersion> Server;

  static constexpr std::string_view kName = "Info";
  static constexpr auto kFields = json::Fields(json::Field(&Info::Client, "client"),
                                               json::Field(&Info::Server, "server", json::kOmitEmpty));
};

// The client part from the build values.
ClientVersion BuildClientVersion();

// The Crossplane version of the cluster: of the Deployments labelled
// "app=crossplane" (all namespaces, in list order), the first with a
// version label ("v" put in front when missing), else with a tag on its
// first container's image (likewise). The tag is what follows the last ":"
// of the image's last path segment; a digest is ignored. Errors: "could not
// fetch deployments: CAUSE", "Crossplane version or image tag not found".
Result<std::string> FetchCrossplaneVersion(const ctx::Ctx& ctx, const kube::Client& client);

// The Spaces controller version: the version label of the first Deployment
// labelled "app=spaces-controller" (unchanged), else "Morvane Cloud Managed"
// when `current` carries a cloud Space extension. Errors: "could not fetch
// deployments: CAUSE", "spaces-controller version not found".
Result<std::string> FetchSpacesVersion(const ctx::Ctx& ctx, const kubeconfig::Context* current,
                                       const kube::Client& client);

struct Cmd {
  morvane::RequiresContext requirer;
  bool Client = false;

  static void Describe(qo::cli::Schema<Cmd>& s);
  std::string Help() const;

  // The report; problems reaching the cluster are written to the parser's
  // standard error and leave the server part out or "unknown".
  Info BuildVersionInfo(const ctx::Ctx& ctx, qo::cli::Context& pctx, const morvane::Context& mctx) const;
  Status Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& mctx, qoterm::Printer& printer,
             otel::Span& span) const;
};

}  // namespace qo::cmd::version
