// `qo mirror`: copies container images, packages and charts out of their
// upstream registries for offline and air-gapped installations, into one
// gzip tar of an OCI image layout per artifact in a local folder, into
// another registry, or both.
//
// Every command builds one `Mirrorer` in its after-apply hook and only reads
// it afterwards, so concurrent copies share it. Before anything is copied a
// command hands its whole list to `CheckTargets`, which refuses two distinct
// references that would land in one archive or at one destination.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/morvane/context.h"
#include "internal/oci/chart.h"
#include "internal/qoterm/printer.h"
#include "internal/registry/registry.h"
#include "internal/xpkg/dep/cache/cache.h"
#include "internal/xpkg/dep/manager/manager.h"
#include "lib/chart/chart.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/authn/authn.h"
#include "lib/oci/remote/remote.h"

namespace qo::cmd::mirror {

// The flags every mirror command has.
struct CommonFlags {
  std::string OutputDir;
  std::string DestinationRegistry;
  bool DryRun = false;
};

// --output-dir and --destination-registry; --dry-run. Commands with flags of
// their own between them declare the two parts apart.
template <typename T>
void DescribeTargetFlags(qo::cli::Schema<T>& s) {
  using Str = std::string T::*;
  s.Flag(static_cast<Str>(&T::OutputDir), "output-dir")
      .Short('o')
      .Help("The local directory path where exported artifacts will be saved as .tgz files.");
  s.Flag(static_cast<Str>(&T::DestinationRegistry), "destination-registry")
      .Short('r')
      .Help("The target container registry where the artifacts will be mirrored.");
}
template <typename T>
void DescribeDryRunFlag(qo::cli::Schema<T>& s) {
  s.Flag(static_cast<bool T::*>(&T::DryRun), "dry-run").Default("false").Telemetry().Help(
      "Print what would be mirrored but do not take action.");
}
template <typename T>
void DescribeCommonFlags(qo::cli::Schema<T>& s) {
  DescribeTargetFlags(s);
  DescribeDryRunFlag(s);
}

// The fetch of a manifest from its source registry, used by dry runs.
using FetchFunc =
    std::function<Result<remote::Descriptor>(const ctx::Ctx&, const name::Reference&, const remote::Options&)>;

// The copy settings of one command run. Read-only once built.
struct Mirrorer {
  std::string output_dir;            // empty: no archives
  std::string destination_registry;  // empty: no registry copy
  bool dry_run = false;
  remote::Options options;
  FetchFunc fetch;

  // The reference of repository and identifier: R:I, or R@I for a digest.
  static std::string Reference(std::string_view repository, std::string_view identifier);
  // Where a reference's archive goes, and where its registry copy goes.
  std::string ArchivePath(std::string_view reference) const;
  std::string Destination(std::string_view reference) const;

  // Fails, naming both, when two distinct references map to one archive
  // (with an output folder) or one destination (with a registry).
  Status CheckTargets(const std::vector<std::string>& references) const;

  // Mirrors one artifact: the dry-run lines, or the archive and then the
  // registry copy.
  Status Mirror(const ctx::Ctx& ctx, qoterm::Printer& printer, std::string_view repository,
                std::string_view identifier) const;

  Status DryRun(const ctx::Ctx& ctx, qoterm::Printer& printer, const std::string& reference) const;
  Status Archive(const ctx::Ctx& ctx, qoterm::Printer& printer, const std::string& reference) const;
  Status Copy(const ctx::Ctx& ctx, qoterm::Printer& printer, const std::string& reference) const;
};

// The common validation of the after-apply hooks: one of --output-dir and
// --destination-registry, the output folder made (0750). Returns a
// `Mirrorer` authenticating through `keychain`.
Result<Mirrorer> NewMirrorer(const CommonFlags& flags, authn::KeychainPtr keychain);

// Repository ("host/path") and identifier (tag or digest) of an image
// reference read with the default rules (Docker Hub, "library/", "latest").
Result<std::pair<std::string, std::string>> ParseImageRef(std::string_view reference);
// The repository part of a reference: before "@", or before a ":" that
// follows the last "/".
std::string RepoOf(std::string_view reference);

// The imageConfig entries that send project builds to the mirror.
void PrintImageConfigOverlay(qoterm::Printer& printer, std::string_view destination,
                             const std::vector<std::string>& references);

// Credentials per registry host; anonymous for every other host.
class StaticKeychain : public authn::Keychain {
 public:
  struct Credentials {
    std::string username, password;
  };
  explicit StaticKeychain(std::map<std::string, Credentials> entries) : entries_(std::move(entries)) {}
  Result<authn::AuthenticatorPtr> Resolve(const ctx::Ctx& ctx, std::string_view registry) const override;

 private:
  std::map<std::string, Credentials> entries_;
};

// Packs the layout folder `dir` into a gzip tar at `path`: entries relative
// to `dir` in lexical walk order, folders with a trailing "/". The archive is
// written under a temporary name beside `path` and renamed when whole.
Status PackLayout(const std::string& dir, const std::string& path);

// Runs `fn` for every item, at most `limit` at once (below 1 counts as 1); a
// failure does not stop the others; the first error is returned at the end.
Status ForEachBounded(const ctx::Ctx& ctx, size_t n, int limit, const std::function<Status(const ctx::Ctx&, size_t)>& fn);

// The work of the commands that read charts. It needs the chart library and
// what that brings (libcrypto among others), which qo keeps out of its
// start: it is linked only into the helper program beside qo (qo-render),
// whose main installs it (InstallChartCommands), and into the tests. In qo
// such a command replaces the process with the helper on the same command
// line.
template <class Cmd>
struct ChartHooks {
  static inline std::function<Status(Cmd&)> after_apply;
  static inline std::function<Status(const Cmd&, const ctx::Ctx&, qoterm::Printer&)> run;
};
void InstallChartCommands();
// Hands the process over to the helper program; returns only on failure.
Status HandOver();

// ---------------------------------------------------------------------------
// Commands

// The sources of build images, replaceable in tests.
using ImageTableFunc = std::function<Result<std::map<std::string, std::map<std::string, std::string>>>()>;
using DevImagesFunc = std::function<Result<std::vector<std::string>>()>;

struct BuildImagesCmd : CommonFlags {
  std::vector<std::string> Language;

  static void Describe(qo::cli::Schema<BuildImagesCmd>& s);
  Status AfterApply();
  Status DoAfterApply();
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;

  Mirrorer m_;
  ImageTableFunc images_;
  DevImagesFunc dev_images_;
};

struct PackageImagesCmd : CommonFlags {
  morvane::RequiresContext requirer;
  std::string Package;
  std::string CacheDir;
  int Concurrency = 8;

  static void Describe(qo::cli::Schema<PackageImagesCmd>& s);
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;

  Mirrorer m_;
  std::shared_ptr<xpkg::dep::cache::Cache> cache_;
  std::shared_ptr<const xpkg::dep::manager::ImageResolver> resolver_;
};

// The images a default installation of a KVD chart runs, in this order;
// empty when not used.
struct KVDImages {
  std::string crossplane, controller_manager, prometheus, tessel_api_server, tessel_syncer, postgres, webui;
  std::vector<std::string> List() const;
};
Result<KVDImages> ResolveKVDImages(std::string_view reference, std::string_view version,
                                   const std::shared_ptr<chart::Chart>& chart);
// The Helm values that make the mirrored chart use the mirrored images.
void PrintKVDValuesOverlay(qoterm::Printer& printer, std::string_view destination, const KVDImages& images);

using ChartLoadFunc = std::function<Result<std::shared_ptr<chart::Chart>>(std::string_view reference,
                                                                          std::string_view version)>;

struct KVDImagesCmd : CommonFlags {
  std::string Version;
  int Concurrency = 8;

  static void Describe(qo::cli::Schema<KVDImagesCmd>& s);
  Status AfterApply();
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;
  // The hooks' work (ChartHooks).
  Status DoAfterApply();
  Status DoRun(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  // "xpkg.morvane.io/morvane/crossplane" by default.
  static std::string ChartReference();

  Mirrorer m_;
  ChartLoadFunc load_;
  std::string chart_ref_;
};

// One chart entry of the Spaces artifact list.
struct SpaceArtifact {
  struct SubResource {
    std::string navigator_type;
    std::string chart;  // a chart repository, or empty
    std::string image;  // an image repository, or empty
    bool tag_as_specified = false;
    std::shared_ptr<oci_chart::PathNavigator> navigator;  // null without a type
  };
  struct Image {
    std::string image;       // repository, optionally ":" tag
    std::string constraint;  // on the Spaces version; empty: always
  };
  std::string chart;
  std::vector<Image> images;
  std::vector<Image> spaces_images;
  std::vector<SubResource> sub_resources;
};
Result<std::vector<SpaceArtifact>> ParseArtifactList(std::string_view yaml_text);
// The compiled-in list.
std::string_view DefaultSpaceArtifacts();

using ValuesFunc = std::function<Result<std::vector<std::string>>(
    std::string_view reference, std::string_view version, oci_chart::PathNavigator& navigator,
    std::string_view username, std::string_view password)>;
using ChartFileFunc = std::function<Result<std::string>(std::string_view reference, std::string_view version,
                                                        std::string_view file, std::string_view username,
                                                        std::string_view password)>;
using RuntimeTagsFunc = std::function<Result<std::pair<std::string, std::string>>(
    std::string_view reference, std::string_view version, std::string_view username, std::string_view password)>;

struct SpaceImagesCmd : CommonFlags {
  ::qo::registry::AuthorizedFlags registry;
  std::string Version;

  static void Describe(qo::cli::Schema<SpaceImagesCmd>& s);
  Status AfterApply();
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;
  std::string Help() const;
  // The hooks' work (ChartHooks).
  Status DoAfterApply();
  Status DoRun(const ctx::Ctx& ctx, qoterm::Printer& printer) const;

  Mirrorer m_;
  // The artifact list and the repository of the Spaces artifacts; the
  // compiled-in ones unless set before AfterApply.
  std::string artifacts_;
  std::string artifact_repository_;
  ValuesFunc get_values_;
  ChartFileFunc get_file_;
  RuntimeTagsFunc runtime_tags_;

 private:
  Status MirrorEntry(const ctx::Ctx& ctx, qoterm::Printer& printer, const SpaceArtifact& entry) const;
  Status MirrorImages(const ctx::Ctx& ctx, qoterm::Printer& printer,
                      const std::vector<SpaceArtifact::Image>& images) const;
};

struct Cmd {
  BuildImagesCmd build_images;
  SpaceImagesCmd space_images;
  PackageImagesCmd package_images;
  KVDImagesCmd kvd_images;

  static void Describe(qo::cli::Schema<Cmd>& s);
};

}  // namespace qo::cmd::mirror
