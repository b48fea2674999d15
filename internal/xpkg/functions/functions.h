// Building a project's composition functions into runtime images, one per
// target architecture.
//
//   auto builder = QO_TRY(functions::Identify(project_fs, "functions/fn1", keychain, image_configs,
//                                             project_dir));
//   auto images = QO_TRY(builder->Build(ctx, fn_fs, {"amd64", "arm64"}, project_dir + "/functions/fn1"));
//
// `Identify` picks the builder by the marker files at the top of the
// function folder: "python-sdk" (pyproject.toml and a folder "function"),
// "kcl" (kcl.mod), "python" (main.py), "go" (go.mod), "go-templating"
// (nothing but .gotmpl and .tmpl files). The layered builders (KCL, Python,
// Go templates) lay the function's files on the toolchain's base image of
// each architecture; the Go builder compiles the function with the local Go
// toolchain. Base image references come from the toolchain image table,
// rewritten by the project's image configurations, and are pulled with the
// keychain's credentials.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/oci/authn/authn.h"
#include "lib/oci/v1/v1.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::xpkg::functions {

namespace v1 = qo::oci::v1;
using ImageConfigs = std::vector<project::v2alpha1::ImageConfig>;

class Builder {
 public:
  virtual ~Builder() = default;
  // One image per architecture ("amd64", "arm64"), in the order given. The
  // file system is rooted at the function folder; `os_path` is that folder
  // on disk (links are resolved there; the Go toolchain runs there).
  virtual Result<std::vector<v1::ImagePtr>> Build(const ctx::Ctx& ctx, fs::FsPtr fn_fs,
                                                  const std::vector<std::string>& architectures,
                                                  const std::string& os_path) const = 0;
  virtual std::string Name() const = 0;
  // Whether the folder is written in this builder's style.
  virtual Result<bool> Match(fs::Fs& fn_fs) const = 0;
};

// Builds one image per architecture with build(i) for every i below `count`,
// on the worker pool, and returns them in order. Every build runs to its end;
// the error returned is the first in architecture order.
Result<std::vector<v1::ImagePtr>> BuildEach(const ctx::Ctx& ctx, size_t count,
                                            const std::function<Result<v1::ImagePtr>(size_t)>& build);

// The settings every builder shares.
struct BuilderSettings {
  authn::KeychainPtr keychain;  // credentials for pulls; anonymous when empty
  ImageConfigs image_configs;
  // The project folder on disk: links in a function folder may lead
  // anywhere inside it, never outside. Empty: the function folder itself.
  std::string project_dir;
  // Plain HTTP towards registries that the name rules do not already treat
  // as insecure (tests).
  bool insecure_registries = false;
};

// The builder for the function at `fn_path` of the project file system
// ("" or "/": the project itself). Fails with "no suitable builder found".
Result<std::unique_ptr<Builder>> Identify(fs::FsPtr project_fs, const std::string& fn_path,
                                          const BuilderSettings& settings);

// The base image for one architecture with its package layers dropped: the
// run settings and runtime layers of `image_ref`'s linux/`arch` image.
Result<v1::ImagePtr> BaseImageForArch(const ctx::Ctx& ctx, const std::string& image_ref, const std::string& arch,
                                      const BuilderSettings& settings);

// `img` with NAME=value appended to its environment for each entry, in
// name order.
Result<v1::ImagePtr> SetImageEnvvars(const ctx::Ctx& ctx, v1::ImagePtr img,
                                     const std::map<std::string, std::string>& vars);

}  // namespace qo::xpkg::functions
