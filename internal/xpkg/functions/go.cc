/*
 * Turns a Go module folder on disk into one runnable image per architecture. Build tidies the
 * module, fetches the base index once, checks that the go tool can name the package, and then
 * hands each architecture to BuildOne through BuildEach. BuildOne picks the matching linux base
 * image, cross-compiles into its own scratch subfolder and appends the program as a layer. The
 * scratch folder is owned by Build, so it stays until the images have been made and goes on every
 * return path after that.
 */
#include "internal/xpkg/functions/go.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/imageutil/imageutil.h"
#include "internal/language/language.h"
#include "lib/fs/temp.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"
#include "lib/proc/proc.h"

namespace qo::xpkg::functions {

namespace {

namespace stdfs = std::filesystem;

// Runs the Go tool in `dir`; the result holds standard output and error
// together.
Result<std::string> Go(const ctx::Ctx& ctx, const std::string& dir, std::vector<std::string> args,
                       std::vector<std::string> env = {}) {
  proc::Command cmd;
  cmd.args.push_back("go");
  for (auto& a : args) cmd.args.push_back(std::move(a));
  cmd.dir = dir;
  cmd.extra_env = std::move(env);
  cmd.stderr_sink = proc::Sink::Stdout();
  cmd.new_process_group = true;  // cancelling ends the compiler too
  cmd.kill_grace = std::chrono::milliseconds(500);
  auto res = proc::Run(ctx, cmd);
  if (!res) return Fail(res.error());
  // A run that could not be carried out and a non-zero exit are separate cases. The second packs
  // the tool's merged output into the exit error, and Build takes it out again through
  // ExitErrorInfo to show why tidy failed.
  if (!res->state.Success()) return Fail(proc::ExitError(res->state, res->stdout_data));
  return std::move(res->stdout_data);
}

// A private folder removed with the handle.
class ScratchDir {
 public:
  static Result<ScratchDir> Make() {
    auto made = fs::MakeUserTempDir("go-build-");
    if (!made) return Fail(Wrap(made.error(), "creating a build folder"));
    return ScratchDir(*made);
  }
  // Emptying the source's path hands over the duty to delete. Without it the moved-from handle in
  // the Result would remove the folder while the new owner still uses it.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  ~ScratchDir() {
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters in a destructor: an exception leaving it would end the program.
    std::error_code ec;
    if (!path_.empty()) stdfs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("reading {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GoBuilder final : public Builder {
 public:
  explicit GoBuilder(BuilderSettings s) : settings_(std::move(s)) {}
  std::string Name() const override { return "go"; }
  Result<bool> Match(fs::Fs& f) const override { return fs::Exists(f, "go.mod"); }

  // Works on os_path alone, because the go tool needs a real folder; the file system argument is
  // ignored. Tidy comes first since it can rewrite go.mod and go.sum, which the later list and
  // build commands read.
  Result<std::vector<v1::ImagePtr>> Build(const ctx::Ctx& ctx, fs::FsPtr, const std::vector<std::string>& architectures,
                                          const std::string& os_path) const override {
    if (auto tidy = Go(ctx, os_path, {"mod", "tidy"}); !tidy) {
      std::string output;
      if (auto* info = As<proc::ExitErrorInfo>(tidy.error())) output = info->stderr_data;
      while (!output.empty() && output.back() == '\n') output.pop_back();
      return Fail(Wrapf(tidy.error(), "failed to run go mod tidy: {}", output));
    }
    // The result is looked at only after the list command, so when both fail the caller hears
    // about the broken package and not about the registry.
    auto index = BaseIndex(ctx);
    auto import_path = Go(ctx, os_path, {"list", "-f", "{{.ImportPath}}", "."});
    if (!import_path) return Fail(Wrap(import_path.error(), "failed to determine go module path for function"));
    if (!index) return Fail(Wrap(index.error(), "failed to build function"));
    auto scratch = ScratchDir::Make();
    if (!scratch) return Fail(Wrap(scratch.error(), "failed to build function"));

    // The position in the list names the output folder, so architecture 1 compiles to
    // "<scratch>/1/function" and no two builds share an output path.
    auto images = BuildEach(ctx, architectures.size(), [&](size_t i) {
      return BuildOne(ctx, **index, architectures[i], os_path, scratch->path() + "/" + std::to_string(i));
    });
    if (!images) return Fail(Wrap(images.error(), "failed to build function"));
    return images;
  }

 private:
  // The toolchain table's Go base index, fetched once for every platform.
  Result<v1::IndexPtr> BaseIndex(const ctx::Ctx& ctx) const {
    // The rewrite happens on the text before parsing, so the user's image configuration decides
    // which registry is contacted.
    std::string ref_text = imageutil::RewriteImage(QO_TRY(language::Image("go", language::kBaseImage)),
                                                   settings_.image_configs);
    auto ref = name::ParseReference(ref_text, {.strict = true, .insecure = settings_.insecure_registries});
    if (!ref) return Fail(ref.error());
    return remote::Index(ctx, *ref, remote::Options{.keychain = settings_.keychain});
  }

  Result<v1::ImagePtr> BuildOne(const ctx::Ctx& ctx, const v1::ImageIndex& index, const std::string& arch,
                                const std::string& os_path, const std::string& out_dir) const {
    auto manifest = QO_TRY(index.IndexManifest(ctx));
    // Points into manifest.manifests, so the manifest copy has to live as long as this pointer is
    // used. The first linux entry for the architecture wins, and entries without a platform are
    // passed over.
    const v1::Descriptor* found = nullptr;
    for (const auto& d : manifest.manifests) {
      if (d.platform && d.platform->os == "linux" && d.platform->architecture == arch) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) return Fail(Errorf("the base image has no linux/{} image", arch));
    v1::ImagePtr base = QO_TRY(index.Image(ctx, found->digest));
    auto cfg = QO_TRY(base->ConfigFile(ctx));
    // The index entry and the image's own config can disagree. Stopping here prevents, for
    // example, an arm64 program from landing on an image that calls itself amd64.
    if (cfg.Architecture() != arch) return Fail(Errorf("the base image's linux/{} entry is built for {}", arch,
                                                       cfg.Architecture()));
    std::string binary = out_dir + "/function";
    // With cgo off, cross-compiling needs no C toolchain for the target and the program does not
    // depend on a C library in the base image. Trimmed paths and an empty build ID keep
    // machine-specific details out of the binary, which helps equal sources give equal layers.
    QO_TRY(Go(ctx, os_path, {"build", "-trimpath", "-ldflags=-buildid=", "-o", binary, "."},
              {"CGO_ENABLED=0", "GOOS=linux", "GOARCH=" + arch}));
    // The program is read into memory so that the layer does not depend on the scratch folder,
    // which is gone once Build returns.
    std::string program = QO_TRY(ReadFile(binary));
    v1::LayerPtr layer = QO_TRY(oci::layer::FromEntries({{.path = kGoFunctionPath, .content = std::move(program),
                                                          .mode = 0755}}));
    v1::ImagePtr img = oci::mutate::Append(base, {{.layer = layer, .history = {.created_by = "qo function build (go)"}}});
    // The path constant has no leading slash because it doubles as the tar entry name; the entry
    // point needs an absolute path, "/usr/local/bin/function".
    return oci::mutate::Entrypoint(ctx, img, {std::string("/") + kGoFunctionPath});
  }

  BuilderSettings settings_;
};

}  // namespace

std::unique_ptr<Builder> NewGoBuilder(const BuilderSettings& settings) { return std::make_unique<GoBuilder>(settings); }

}  // namespace qo::xpkg::functions
