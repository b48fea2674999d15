// `qo xpkg` (deprecated) and `qo alpha xpkg`: single Crossplane packages
// outside of projects. `build` turns a package folder into a package file
// (an untagged image archive in the `docker save` layout), `push` sends
// package files to a registry (several as one multi-platform index),
// `batch` builds and pushes a family of provider packages (batch.h),
// `append` adds extension files to a pushed package and `xp-extract` writes a
// package's YAML stream as Crossplane caches it (append.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qo/xpkg/append.h"
#include "cmd/qo/xpkg/batch.h"
#include "internal/async/async.h"
#include "internal/feature/maturity.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "internal/xpkg/build.h"
#include "internal/xpkg/source.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/oci/name/name.h"
#include "lib/oci/v1/v1.h"

namespace qo::cmd::xpkg {

namespace v1 = qo::oci::v1;

// Reads an image for a reference.
using FetchFn = std::function<Result<v1::ImagePtr>(const ctx::Ctx& ctx, const name::Reference& ref)>;

// From the image's registry, without credentials.
Result<v1::ImagePtr> RegistryFetch(const ctx::Ctx& ctx, const name::Reference& ref);
// From the local Docker engine.
Result<v1::ImagePtr> DaemonFetch(const ctx::Ctx& ctx, const name::Reference& ref);
// From the package file at `path` (cleaned); the reference is not used.
FetchFn XpkgFetch(std::string path);

// The file filters of a package folder: files that are not ".yaml" or
// ".yml", empty files, and every path matching root/IGNORE (shell glob, "*"
// within one path element) for each ignore entry are left out. Folders are
// always entered and never streamed. A malformed pattern fails the read
// when the first file reaches it.
std::vector<::qo::xpkg::FilterFn> BuildFilters(const std::string& root, const std::vector<std::string>& ignore);

// Skips every file whose own name is not `name` (folders pass).
::qo::xpkg::FilterFn SkipNotNamed(std::string name);

// The chart of a package: the one non-empty file named "chart.tgz" below
// `root`, streamed as it is. None is "no chart" (the not-found error);
// several are an error naming them.
::qo::xpkg::BackendPtr NewChartSource(fs::FsPtr fsys, std::string root, std::vector<::qo::xpkg::FilterFn> filters);

// The registry host the Morvane registry endpoint names: its host, with
// ":port" when the endpoint gives a port.
std::string RegistryAuthority(const morvane::Context& c);

// Pushes `images` to `tag` (a reference without registry goes to the
// registry endpoint's host; one without tag is "latest"): one image under
// the tag, or each image by digest and then an OCI index of them, entries in
// image order with their platforms, under the tag. Blobs and images go first
// and the tag is written last, so a failed push leaves the tag where it was.
// With `create` the repository is first created (or updated) through the
// cloud API; only repositories of the Morvane registry (compared by exact
// host) with an account and a name can be created. `events` (may be null)
// hears one step per image and one for the index. The caller prints
// "xpkg pushed to TAG" once the spinners are done.
Status PushImages(morvane::Context& c, const std::vector<v1::ImagePtr>& images, const std::string& tag, bool create,
                  async::EventChannel* events = nullptr);

struct BuildCmd {
  std::string name;
  std::string output;
  std::string controller;
  std::string package_root = ".";
  std::string examples_root = "./examples";
  std::string helm_root = "./helm";
  std::string auth_ext = "auth.yaml";
  std::vector<std::string> ignore;

  static void Describe(qo::cli::Schema<BuildCmd>& s);
  std::string Help() const;
  // Resolves the folders and makes the package builder.
  Status AfterApply();
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;

 private:
  fs::FsPtr fs_;
  std::shared_ptr<::qo::xpkg::Builder> builder_;
  std::string root_;
  FetchFn fetch_;
};

struct PushCmd {
  morvane::RequiresContext requirer;
  std::string tag;
  std::vector<std::string> package;
  bool create = false;

  static void Describe(qo::cli::Schema<PushCmd>& s);
  // Starts loading the HTTP library while the rest of the command is set up.
  Status BeforeApply() const;
  Status AfterApply();
  Status Run(qoterm::Printer& printer, morvane::Context& c) const;

 private:
  fs::FsPtr fs_;
};

// The package command group.
struct Cmd {
  BuildCmd build;
  XpExtractCmd xp_extract;
  PushCmd push;
  BatchCmd batch;
  AppendCmd append;

  static void Describe(qo::cli::Schema<Cmd>& s);
  std::string Help() const;
  // Hides the sub-commands whose maturity differs from the run's level.
  Status BeforeReset(qo::cli::Node& element, const feature::Maturity& maturity) const;
};

// The long help of the group and of `build`.
std::string DeprecatedHelp();

}  // namespace qo::cmd::xpkg
