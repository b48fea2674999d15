// Fetching chart archives: from OCI registries (Helm's media types) and from
// HTTP chart repositories (index.yaml), without unpacking them.
//
//   PullOptions opts;
//   opts.oci.keychain = authn::DefaultKeychain();
//   auto archive = QO_TRY(Pull(ctx, "oci://registry.example.com/charts/app", "1.2.3", opts));
//   auto archive = QO_TRY(PullFromRepo(ctx, "https://charts.example.com", "app", "", opts));
//
// An empty version means the newest, pre-releases included. Archives larger
// than kMaxDecompressedChartSize are refused; what an index or a manifest
// names by digest is checked against it.
#pragma once

#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/http/client.h"
#include "lib/oci/remote/remote.h"

namespace qo::chart {

inline constexpr std::string_view kConfigMediaType = "application/vnd.cncf.helm.config.v1+json";
inline constexpr std::string_view kChartLayerMediaType = "application/vnd.cncf.helm.chart.content.v1.tar+gzip";
inline constexpr std::string_view kLegacyChartLayerMediaType = "application/tar+gzip";

struct PullOptions {
  remote::Options oci;
  // HTTP repositories: the client (TLS files, insecure switch) and Basic
  // credentials, sent only when both are set.
  http::Client http;
  std::string username, password;
};

// The tags of an OCI chart repository ("host/path/name", no scheme), with
// "_" read as "+" as helm writes build metadata into tags.
Result<std::vector<std::string>> ListOCIVersions(const ctx::Ctx& ctx, std::string_view repository,
                                                 const PullOptions& opts);

// The versions of `chart` in the index of the repository at `repo_url`, in
// index order.
Result<std::vector<std::string>> ListRepoVersions(const ctx::Ctx& ctx, std::string_view repo_url,
                                                  std::string_view chart, const PullOptions& opts);

// The newest version of `versions` satisfying `constraint` (empty: any,
// pre-releases included).
Result<std::string> ResolveVersion(const std::vector<std::string>& versions, std::string_view constraint,
                                   std::string_view what);

// The archive of "oci://host/path/name" at `version` (newest when empty).
// Returns the archive and the version pulled.
Result<std::pair<std::string, std::string>> Pull(const ctx::Ctx& ctx, std::string_view ref, std::string_view version,
                                                 const PullOptions& opts);

// The archive of `chart` at `version` (newest when empty) from the HTTP
// repository at `repo_url`.
Result<std::pair<std::string, std::string>> PullFromRepo(const ctx::Ctx& ctx, std::string_view repo_url,
                                                         std::string_view chart, std::string_view version,
                                                         const PullOptions& opts);

}  // namespace qo::chart
