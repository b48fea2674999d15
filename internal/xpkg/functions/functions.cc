/*
 * Builds function images, one per architecture, by adding a function's files as a layer on top of
 * a language's base image. Identify asks a fixed list of builders in turn and returns the first
 * that matches the function's directory; the caller then runs its Build. LayeredBuilder serves the
 * kinds that differ only in the data of a Layered record, and works from base image to code layer
 * to environment variables. BaseImageForArch, SetImageEnvvars and BuildEach supply the pull with
 * package layers removed, the config change and the parallel run over architectures.
 */
#include "internal/xpkg/functions/functions.h"

#include <optional>

#include "internal/filesystem/filesystem.h"
#include "internal/imageutil/imageutil.h"
#include "internal/language/language.h"
#include "lib/ctx/task_group.h"
#include "lib/gofmt/quote.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"
#include "internal/xpkg/functions/go.h"
#include "internal/xpkg/functions/python_sdk.h"

namespace qo::xpkg::functions {

namespace {

constexpr std::string_view kPackageLayerAnnotation = "io.crossplane.xpkg";
constexpr const char* kPythonPackagePath = "/venv/fn/lib/python3.11/site-packages/function";
// Used as both UID and GID of the files in the code layer, for the kinds that set owner_override.
constexpr int64_t kFunctionOwner = 2000;

// The operating system is fixed to linux; only the architecture varies between the images of one
// build.
remote::Options PullOptions(const BuilderSettings& s, const std::string& arch) {
  remote::Options o;
  o.keychain = s.keychain;
  o.platform = v1::Platform{.architecture = arch, .os = "linux"};
  return o;
}

name::Options NameOptions(const BuilderSettings& s, bool strict = false) {
  return name::Options{.strict = strict, .insecure = s.insecure_registries};
}

// What a layered builder does differently.
struct Layered {
  std::string name;
  std::string language;
  std::string tag_message;
  std::string fetch_message;
  bool strip_package_layers;  // through BaseImageForArch; else a plain pull
  // Directory inside the image under which the function's files are placed. Where `env` names a
  // source path, the two must agree.
  std::string code_folder;
  bool owner_override;
  std::map<std::string, std::string> env;
  // Read only when `env` is not empty, so a kind without variables can leave it blank.
  std::string configure_message;
};

class LayeredBuilder final : public Builder {
 public:
  LayeredBuilder(Layered kind, BuilderSettings settings) : kind_(std::move(kind)), settings_(std::move(settings)) {}

  std::string Name() const override { return kind_.name; }

  Result<bool> Match(fs::Fs& f) const override {
    // Dispatch is by name, and any name other than these two falls through to the template check,
    // so a new layered kind needs its own branch here.
    if (kind_.name == "kcl") return fs::Exists(f, "kcl.mod");
    if (kind_.name == "python") return fs::Exists(f, "main.py");
    return MatchTemplates(f);
  }

  Result<std::vector<v1::ImagePtr>> Build(const ctx::Ctx& ctx, fs::FsPtr fn_fs,
                                          const std::vector<std::string>& architectures,
                                          const std::string& os_path) const override {
    auto ref_text = language::Image(kind_.language, language::kBaseImage);
    if (!ref_text) return Fail(Wrap(ref_text.error(), kind_.tag_message));
    // The rewrite comes before parsing, so a configured mirror is what gets validated and pulled.
    std::string rewritten = imageutil::RewriteImage(*ref_text, settings_.image_configs);
    auto tag = name::Tag::New(rewritten, NameOptions(settings_));
    if (!tag) return Fail(Wrap(tag.error(), kind_.tag_message));

    // The base image name is worked out once and shared; only the architecture differs per call.
    // The images come back in the order of `architectures`.
    return BuildEach(ctx, architectures.size(),
                     [&](size_t i) { return BuildOne(ctx, *fn_fs, tag->Name(), architectures[i], os_path); });
  }

 private:
  // Every file, at any depth, is a regular .gotmpl or .tmpl file, and there
  // is at least one.
  static Result<bool> MatchTemplates(fs::Fs& f) {
    // A private error kind that ends the walk early. It lets the code after the walk tell "found a
    // file that does not fit" from a real filesystem error.
    static constexpr ErrorKind kStop{"stop"};
    bool any = false;
    bool all = true;
    auto st = fs::Walk(f, ".", [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Status {
      if (err != nullptr) return Fail(*err);
      if (info->IsDir()) return Ok();
      std::string_view base = path;
      if (size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) base.remove_prefix(slash + 1);
      size_t dot = base.rfind('.');
      // Only the last extension counts: "a.yaml.tmpl" gives ".tmpl" and passes, while "Makefile"
      // gives an empty one and ends the walk.
      std::string_view ext = dot == std::string_view::npos ? "" : base.substr(dot);
      if (!info->IsRegular() || (ext != ".gotmpl" && ext != ".tmpl")) {
        all = false;
        return Fail(New("stop").WithKind(kStop));
      }
      any = true;
      return Ok();
    });
    if (!st && !Is(st.error(), kStop)) return Fail(st.error());
    // `any` is needed because a directory without files leaves `all` true and would otherwise
    // count as a template function.
    return any && all;
  }

  Result<v1::ImagePtr> BuildOne(const ctx::Ctx& ctx, fs::Fs& fn_fs, const std::string& ref, const std::string& arch,
                                const std::string& os_path) const {
    v1::ImagePtr base;
    if (kind_.strip_package_layers) {
      auto b = BaseImageForArch(ctx, ref, arch, settings_);
      if (!b) return Fail(Wrap(b.error(), kind_.fetch_message));
      base = *b;
    } else {
      // The plain pull keeps the base image as it is: no layers are dropped, and the architecture
      // check of BaseImageForArch is not made.
      auto r = name::ParseReference(ref, NameOptions(settings_));
      if (!r) return Fail(Wrap(r.error(), kind_.fetch_message));
      auto b = remote::Image(ctx, *r, PullOptions(settings_, arch));
      if (!b) return Fail(Wrap(b.error(), kind_.fetch_message));
      base = *b;
    }
    std::vector<filesystem::FSToTarOption> opts;
    // Symlink handling is set up only when the caller gives an on-disk path. The root is the
    // project directory if known, so it can be wider than the function's own directory; otherwise
    // it is that directory.
    if (!os_path.empty()) {
      opts.push_back(filesystem::WithSymlinkBasePath(os_path));
      opts.push_back(filesystem::WithSymlinkRoot(settings_.project_dir.empty() ? os_path : settings_.project_dir));
    }
    if (kind_.owner_override) {
      opts.push_back(filesystem::WithUIDOverride(kFunctionOwner));
      opts.push_back(filesystem::WithGIDOverride(kFunctionOwner));
    }
    auto tar = filesystem::FSToTar(fn_fs, kind_.code_folder, opts);
    if (!tar) return Fail(Wrap(tar.error(), "failed to tar layer contents"));
    v1::LayerPtr code = oci::layer::FromBytes(std::move(*tar));
    // The digest itself is thrown away. Asking for it brings out a failure here, under this step's
    // message, rather than later when the image is used. The same is done after each change to the
    // image.
    if (auto d = code->Digest(ctx); !d) return Fail(Wrap(d.error(), "failed to create code layer"));
    v1::ImagePtr img = oci::mutate::AppendLayers(base, {code});
    if (auto d = img->Digest(ctx); !d) return Fail(Wrap(d.error(), "failed to add code to image"));
    if (!kind_.env.empty()) {
      auto with_env = SetImageEnvvars(ctx, img, kind_.env);
      if (!with_env) return Fail(Wrap(with_env.error(), kind_.configure_message));
      img = *with_env;
    }
    return img;
  }

  Layered kind_;
  BuilderSettings settings_;
};

// The order is part of the behaviour, because Identify takes the first match. A directory with
// both kcl.mod and main.py is built as KCL, not plain Python, unless the Python SDK builder ahead
// of both claims it.
std::vector<std::unique_ptr<Builder>> AllBuilders(const BuilderSettings& s, fs::FsPtr project_fs,
                                                 const std::string& fn_path) {
  std::vector<std::unique_ptr<Builder>> out;
  out.push_back(NewPythonSDKBuilder(s, std::move(project_fs), fn_path));
  out.push_back(std::make_unique<LayeredBuilder>(
      Layered{"kcl", "kcl", "failed to parse KCL base image tag", "failed to fetch KCL base image", true, "/src", true,
              {{"FUNCTION_KCL_DEFAULT_SOURCE", "/src"}, {"KCL_PKG_PATH", "/src"}},
              "failed to configure KCL source path"},
      s));
  // No variables and no configure message: the files go straight into the package path of the
  // image's Python environment.
  out.push_back(std::make_unique<LayeredBuilder>(
      Layered{"python", "python", "failed to parse python base image tag", "failed to fetch python base image", false,
              kPythonPackagePath, true, {}, ""},
      s));
  out.push_back(NewGoBuilder(s));
  out.push_back(std::make_unique<LayeredBuilder>(
      Layered{"go-templating", "go-templating", "failed to parse go-templating base image tag",
              "failed to fetch go-templating base image", true, "/src", false,
              {{"FUNCTION_GO_TEMPLATING_DEFAULT_SOURCE", "/src"}}, "failed to configure go-templating source path"},
      s));
  return out;
}

}  // namespace

Result<std::unique_ptr<Builder>> Identify(fs::FsPtr project_fs, const std::string& fn_path,
                                          const BuilderSettings& settings) {
  // An empty path or "/" means the function is the project root, so no sub-filesystem is needed.
  fs::FsPtr fn_fs = fn_path.empty() || fn_path == "/" ? project_fs : fs::NewBasePathFs(project_fs, fn_path);
  for (auto& b : AllBuilders(settings, project_fs, fn_path)) {
    auto m = b->Match(*fn_fs);
    // A builder that fails to decide ends the search; going on could pick a later builder for a
    // directory that could not be read properly.
    if (!m) return Fail(Wrapf(m.error(), "builder {} returned an error", gofmt::Quote(b->Name())));
    if (*m) return std::move(b);
  }
  return Fail("no suitable builder found");
}

Result<v1::ImagePtr> BaseImageForArch(const ctx::Ctx& ctx, const std::string& image_ref, const std::string& arch,
                                      const BuilderSettings& settings) {
  auto ref = name::ParseReference(image_ref, NameOptions(settings));
  if (!ref) return Fail(Wrap(ref.error(), "failed to pull image"));
  auto pulled = remote::Image(ctx, *ref, PullOptions(settings, arch));
  if (!pulled) return Fail(Wrap(pulled.error(), "failed to pull image"));
  auto cfg = (*pulled)->ConfigFile(ctx);
  if (!cfg) return Fail(Wrap(cfg.error(), "failed to get config from image"));
  // The pull already asked for `arch`, but the image's own config has the final say, so a mismatch
  // becomes an error instead of an image for the wrong machine.
  if (cfg->Architecture() != arch) return Fail(Errorf("image not available for architecture {}", gofmt::Quote(arch)));
  auto manifest = (*pulled)->Manifest(ctx);
  if (!manifest) return Fail(Wrap(manifest.error(), "failed to get manifest from image"));
  v1::ConfigFile fresh = *cfg;
  // The layer list is rebuilt from an empty image, so the old diff IDs and history must go; they
  // would still describe layers that are dropped below. The rest of the config, such as its
  // environment, is kept.
  fresh.SetDiffIDs({});
  fresh.SetHistory({});
  v1::ImagePtr img = oci::mutate::ConfigFile(oci::empty::Image(), fresh);
  std::vector<v1::LayerPtr> keep;
  for (const auto& d : manifest->layers) {
    auto a = d.annotations.find(std::string(kPackageLayerAnnotation));
    // Layers marked as package content are left out. A layer without the annotation, or with
    // another value, is kept, in manifest order, since later layers are applied over earlier ones.
    if (a != d.annotations.end() && (a->second == "base" || a->second == "morvane")) continue;
    auto l = (*pulled)->LayerByDigest(ctx, d.digest);
    if (!l) return Fail(Wrap(l.error(), "failed to get layer from image"));
    keep.push_back(*l);
  }
  img = oci::mutate::AppendLayers(img, keep);
  if (auto d = img->Digest(ctx); !d) return Fail(Wrap(d.error(), "failed to add layer to base image"));
  return img;
}

Result<v1::ImagePtr> SetImageEnvvars(const ctx::Ctx& ctx, v1::ImagePtr img,
                                     const std::map<std::string, std::string>& vars) {
  auto cfg = img->ConfigFile(ctx);
  if (!cfg) return Fail(Wrap(cfg.error(), "failed to get config file"));
  std::vector<std::string> env = cfg->Env();
  // New entries follow the existing ones in key order, because `vars` is a sorted map, so equal
  // input gives an equal config. For KCL the first added entry is
  // "FUNCTION_KCL_DEFAULT_SOURCE=/src".
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  cfg->SetEnv(env);
  v1::ImagePtr out = oci::mutate::ConfigFile(img, *cfg);
  if (auto d = out->Digest(ctx); !d) return Fail(Wrap(d.error(), "failed to set config"));
  return out;
}

Result<std::vector<v1::ImagePtr>> BuildEach(const ctx::Ctx& ctx, size_t count,
                                            const std::function<Result<v1::ImagePtr>(size_t)>& build) {
  // One slot per index, so parallel builds write to separate elements and need no lock. The
  // optional marks a slot whose build has not run.
  std::vector<std::optional<Result<v1::ImagePtr>>> built(count);
  QO_TRY(ctx::ParallelFor(ctx, count, 0, [&](const ctx::Ctx&, size_t i) -> Status {
    built[i] = build(i);
    // A failed build is stored in its slot and not reported to the loop, so it does not by itself
    // stop the others.
    return Ok();
  }));
  std::vector<v1::ImagePtr> images;
  for (auto& b : built) {
    // Scanning by index makes the reported error the one with the lowest index, whichever build
    // failed first in time. A single failure means no images are returned.
    if (!*b) return Fail(b->error());
    images.push_back(std::move(**b));
  }
  return images;
}

}  // namespace qo::xpkg::functions
