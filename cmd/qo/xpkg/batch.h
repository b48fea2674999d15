// `qo xpkg batch`: a family of service-scoped provider packages built from
// one code base and pushed as multi-platform packages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/async/async.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/oci/v1/v1.h"

namespace qo::cmd::xpkg {

// A platform entry "<OS>_<arch>".
struct BatchPlatform {
  std::string text;
  std::string os;
  std::string arch;
};
// Reads every entry of `platforms`; the first that is not exactly two parts
// joined by "_" fails with "failed to parse platform name. Expected syntax is
// <OS>_<arch>: ENTRY".
Result<std::vector<BatchPlatform>> ParsePlatforms(const std::vector<std::string>& platforms);

struct BatchCmd {
  morvane::RequiresContext requirer;
  std::string family_base_image;
  std::string provider_name;
  std::string family_package_url_format;
  std::vector<std::string> smaller_providers = {"monolith"};
  int concurrency = 0;
  int push_retry = 3;
  std::vector<std::string> platform = {"linux_amd64", "linux_arm64"};
  std::string provider_bin_root;
  std::string output_dir;
  std::vector<std::string> store_packages;
  std::string package_metadata_template = "./package/crossplane.yaml.tmpl";
  std::map<std::string, std::string> template_var;
  std::map<std::string, std::string> examples_group_override;
  std::map<std::string, std::string> crd_group_override;
  std::map<std::string, std::string> package_repo_override;
  std::vector<std::string> providers_with_auth_ext = {"monolith", "config"};
  std::string examples_root = "./examples";
  std::string crd_root = "./package/crds";
  std::string auth_ext = "./package/auth.yaml";
  std::vector<std::string> ignore;
  bool create = false;
  bool build_only = false;
  std::string provider_name_suffix_for_push;

  static void Describe(qo::cli::Schema<BatchCmd>& s);
  Status AfterApply();
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, morvane::Context& c) const;

  // Names formed for a smaller provider.
  std::string RepositoryName(const std::string& service) const;
  std::string PushRepositoryName(const std::string& service) const;
  std::string PackageURL(const std::string& service) const;
  std::string Version() const;
  std::string CRDPrefix(const std::string& service) const;
  std::string ExamplesFolder(const std::string& service) const;
  // The rendered package metadata of a smaller provider.
  Result<std::string> RenderMetadata(const std::string& service) const;

 private:
  class Run_;
};

}  // namespace qo::cmd::xpkg
