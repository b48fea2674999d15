// `qo xpkg append`: a folder of extension files (one layer per sub-folder)
// added to a pushed package's index; and `qo xpkg xp-extract`: a package's
// YAML stream written as the gzip file Crossplane keeps in its package cache.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "internal/xpkg/index.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"
#include "lib/oci/v1/v1.h"

namespace qo::cmd::xpkg {

// Whether two indexes have the same digest.
Result<bool> IndexDigestsEqual(const ctx::Ctx& ctx, const oci::v1::IndexPtr& a, const oci::v1::IndexPtr& b);

struct AppendCmd {
  morvane::RequiresContext requirer;
  std::string remote_ref;
  std::string destination;
  std::string extensions_root = "./extensions";

  static void Describe(qo::cli::Schema<AppendCmd>& s);
  std::string Help() const;
  // Parses the references (registry, repository and tag or digest written
  // out) and makes the appender.
  Status AfterApply(morvane::Context& c);
  // Writes nothing when the index already lists the extensions image.
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;

 private:
  fs::FsPtr extensions_fs_;
  std::optional<name::Reference> index_ref_;
  std::optional<name::Reference> dest_ref_;
  remote::Options auth_;
  std::shared_ptr<::qo::xpkg::Appender> appender_;
};

struct XpExtractCmd {
  morvane::RequiresContext requirer;
  std::string package;
  bool from_daemon = false;
  bool from_xpkg = false;
  std::string output = "out.gz";

  static void Describe(qo::cli::Schema<XpExtractCmd>& s);
  // Chooses the source and parses the package reference.
  Status AfterApply(morvane::Context& c);
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer) const;

 private:
  std::optional<name::Reference> ref_;
  std::function<Result<oci::v1::ImagePtr>(const ctx::Ctx&, const name::Reference&)> fetch_;
};

}  // namespace qo::cmd::xpkg
