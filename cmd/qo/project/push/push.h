// `qo project push`: pushes the packages of a project build (the build
// output file) to the project's repository, or to --repository.
#pragma once

#include <cstdint>
#include <string>

#include "internal/morvane/context.h"
#include "internal/project/builder/builder.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/fs/fs.h"
#include "lib/oci/authn/authn.h"
#include "lib/oci/remote/transport.h"

namespace qo::cmd::project::push {

struct Cmd {
  morvane::RequiresContext requirer;
  std::string ProjectFile = "morvane.yaml";
  std::string Repository;
  std::string Tag;
  std::string PackageFile;
  uint32_t MaxConcurrency = 8;
  bool Public = false;

  static void Describe(qo::cli::Schema<Cmd>& s);
  Status AfterApply(morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qo::cli::Context& pctx, morvane::Context& c, qoterm::Printer& printer) const;
  std::string Help() const;

  // The images of the package file, by tag. Errors: "failed to read
  // package file manifest", "failed to parse image tag %q", "failed to load
  // image %q from package".
  Result<qo::project::builder::ImageTagMap> LoadPackages(const std::string& package_file) const;

 private:
  // Where a package file without a folder is looked for: the working
  // folder when --package-file is given, else the project's "_output".
  std::string package_dir_;
  remote::TransportOptions transport;
  authn::KeychainPtr keychain;
  uint32_t concurrency = 1;
};

}  // namespace qo::cmd::project::push
