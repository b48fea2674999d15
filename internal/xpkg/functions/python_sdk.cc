/*
 * Produces runnable Python function images by doing the pip work in a container and the image work
 * in this process. Build checks the engine, gets a map from architecture to environment archive
 * out of BuildVenv, and passes each archive to Layered, which stacks it on the runtime image and
 * has Configure set how it starts. Architectures appear in two spellings: the image one ("arm64")
 * keys the map and selects the platform, while the Python one ("aarch64") names the folders and
 * wheel platforms. The folder names in the build script, in BuildVenv and in Configure have to
 * agree.
 */
#include "internal/xpkg/functions/python_sdk.h"


#include "internal/docker/docker.h"
#include "internal/filesystem/filesystem.h"
#include "internal/imageutil/imageutil.h"
#include "internal/language/language.h"
#include "lib/crypto/random.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"

namespace qo::xpkg::functions {

namespace {

namespace dk = qo::internal_docker;

// Builds the wheel once, then installs it for every architecture as
// prebuilt manylinux2014 wheels.
constexpr std::string_view kBuildScript =
    "set -euo pipefail\n"
    "/build/bin/hatch build -t wheel /whl\n"
    "for arch in $ARCHS ; do\n"
    "  python3 -m venv /fn_$arch\n"
    "  /fn_$arch/bin/pip install --platform=manylinux2014_$arch \\\n"
    "    --only-binary=:all: \\\n"
    "    --target=/fn_$arch/lib/python3.13/site-packages \\\n"
    "    /whl/*.whl\n"
    "done\n";

// "qo-python-sdk-build-" and 16 random hex digits.
Result<std::string> ContainerName() {
  // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 8 bytes make 16 digits. If
  // no random bytes can be had, the build ends before any container exists.
  uint8_t bytes[8];
  QO_TRY(crypto::RandomBytes(bytes, sizeof bytes));
  std::string name = "qo-python-sdk-build-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

// Keeps the project's file system and the function's path inside it, because the build needs files
// from outside the function folder as well, namely the generated models. That is why Build ignores
// the file system it is given.
class PythonSDKBuilder final : public Builder {
 public:
  PythonSDKBuilder(BuilderSettings s, fs::FsPtr project_fs, std::string fn_path)
      : settings_(std::move(s)), project_fs_(std::move(project_fs)), fn_path_(std::move(fn_path)) {}

  std::string Name() const override { return "python-sdk"; }

  // Needs both the project file and a "function" folder. Having only one of them is a plain false,
  // so a different builder may still fit, while a lookup that fails is returned as an error.
  Result<bool> Match(fs::Fs& f) const override {
    auto project = fs::Exists(f, "pyproject.toml");
    auto function = fs::DirExists(f, "function");
    if (!project) return Fail(project.error());
    if (!function) return Fail(function.error());
    return *project && *function;
  }

  Result<std::vector<v1::ImagePtr>> Build(const ctx::Ctx& ctx, fs::FsPtr, const std::vector<std::string>& architectures,
                                          const std::string& os_path) const override {
    if (auto st = dk::Check(ctx); !st) {
      return Fail(Wrap(st.error(), "python-sdk builds require a Docker-compatible container runtime"));
    }
    // One container run serves all architectures, so this comes before the per-image work. Its
    // errors pass through without a prefix, which is how an unsupported architecture reaches the
    // caller in its original wording.
    auto venvs = QO_TRY(BuildVenv(ctx, os_path, architectures));
    auto runtime_text = language::Image(language::kPythonSDK, language::kRuntimeImage);
    if (!runtime_text) return Fail(Wrap(runtime_text.error(), "failed to parse python-sdk runtime base image"));
    auto runtime = name::ParseReference(imageutil::RewriteImage(*runtime_text, settings_.image_configs),
                                        {.insecure = settings_.insecure_registries});
    if (!runtime) return Fail(Wrap(runtime.error(), "failed to parse python-sdk runtime base image"));

    return BuildEach(ctx, architectures.size(),
                     [&](size_t i) { return Layered(ctx, *runtime, architectures[i], venvs.at(architectures[i])); });
  }

 private:
  Result<v1::ImagePtr> Layered(const ctx::Ctx& ctx, const name::Reference& runtime, const std::string& arch,
                               const std::string& venv) const {
    remote::Options o{.keychain = settings_.keychain};
    // The runtime reference is the same for all architectures; this platform is what selects the
    // matching image behind it.
    o.platform = v1::Platform{.architecture = arch, .os = "linux"};
    auto base = remote::Image(ctx, runtime, o);
    if (!base) return Fail(Wrap(base.error(), "failed to fetch python-sdk runtime base image"));
    v1::LayerPtr layer = oci::layer::FromBytes(venv);
    // FromBytes and AppendLayers give back bare pointers with no error of their own. Asking for
    // the digest brings a failure out here, where the message can still name the step that caused
    // it.
    if (auto d = layer->Digest(ctx); !d) return Fail(Wrap(d.error(), "failed to create venv layer"));
    v1::ImagePtr img = oci::mutate::AppendLayers(*base, {layer});
    if (auto d = img->Digest(ctx); !d) return Fail(Wrap(d.error(), "failed to append venv layer"));
    auto configured = Configure(ctx, img, arch);
    if (!configured) return Fail(Wrap(configured.error(), "failed to configure python-sdk image"));
    return *configured;
  }

  // Entry point in the architecture's environment, no command, working
  // folder "/", a non-root user and the function's port.
  static Result<v1::ImagePtr> Configure(const ctx::Ctx& ctx, v1::ImagePtr img, const std::string& arch) {
    auto cfg = img->ConfigFile(ctx);
    if (!cfg) return Fail(Wrap(cfg.error(), "failed to get config file"));
    std::string py = QO_TRY(PythonArchitecture(arch));
    // pip's --target option puts console scripts in "bin" under the target folder, so for arm64
    // this is "/fn_aarch64/lib/python3.13/site-packages/bin/function". The Python version in this
    // path must change together with the one in kBuildScript.
    cfg->SetEntrypoint({"/fn_" + py + "/lib/python3.13/site-packages/bin/function"});
    // A command left over from the runtime image would be passed to the entry point as arguments.
    cfg->SetCmd({});
    cfg->SetWorkingDir("/");
    cfg->SetUser("nonroot:nonroot");
    // The reference reaches into cfg itself, so the edits below take effect there. Only a missing
    // or non-object value is replaced; ports the runtime image already exposes stay.
    auto& config = cfg->MutableRaw()["config"];
    if (!config.is_object()) config = json::OrderedValue::object();
    auto& ports = config["ExposedPorts"];
    if (!ports.is_object()) ports = json::OrderedValue::object();
    // In an image config the exposed ports are the keys of an object, and each value is an empty
    // object.
    ports["9443/tcp"] = json::OrderedValue::object();
    v1::ImagePtr out = oci::mutate::ConfigFile(img, *cfg);
    // Forces the changed config to be worked out now, so an error surfaces in this function and
    // not when the image is pushed.
    QO_TRY(out->Digest(ctx));
    return out;
  }

  // Architecture → the tar archive of its virtual environment.
  Result<std::map<std::string, std::string>> BuildVenv(const ctx::Ctx& ctx, const std::string& os_path,
                                                       const std::vector<std::string>& architectures) const {
    fs::FsPtr fn_fs = fn_path_.empty() || fn_path_ == "/" ? project_fs_ : fs::NewBasePathFs(project_fs_, fn_path_);
    // A developer's local environment is built for their own machine, and the script creates fresh
    // ones anyway.
    std::vector<filesystem::FSToTarOption> opts{filesystem::WithExcludePrefix(".venv")};
    // Resolving links needs a real folder on disk, so a project that exists only in memory goes
    // without these options. The project folder is the preferred root, with the function's own
    // folder as the fallback.
    if (!os_path.empty()) {
      opts.push_back(filesystem::WithSymlinkBasePath(os_path));
      opts.push_back(filesystem::WithSymlinkRoot(settings_.project_dir.empty() ? os_path : settings_.project_dir));
    }
    // The second argument puts the entries under the function's path, so unpacking at "/"
    // recreates the project layout and the files end up in the working directory set below.
    auto source = filesystem::FSToTar(*fn_fs, fn_path_, opts);
    if (!source) return Fail(Wrap(source.error(), "failed to tar function source"));
    std::optional<std::string> models;
    // Generated models are optional. They keep their place at "/.qo/python", so a relative path
    // from the function to the models means the same in the container as in the project.
    if (auto has = fs::Exists(*project_fs_, ".qo/python/pyproject.toml"); has && *has) {
      auto models_fs = fs::NewBasePathFs(project_fs_, ".qo/python");
      auto t = filesystem::FSToTar(*models_fs, ".qo/python");
      if (!t) return Fail(Wrap(t.error(), "failed to tar python schemas"));
      models = std::move(*t);
    }
    std::string build_image = imageutil::RewriteImage(
        QO_TRY(language::Image(language::kPythonSDK, language::kBuildImage)), settings_.image_configs);
    std::vector<std::string> py_archs;
    // Done before the container starts, so an unsupported architecture costs no container run. The
    // entries keep the order of architectures, and the copy loop at the end pairs the two lists by
    // index.
    for (const auto& a : architectures) py_archs.push_back(QO_TRY(PythonArchitecture(a)));
    std::string archs_env = "ARCHS=";
    // For amd64 and arm64 this gives "ARCHS=x86_64 aarch64"; the script's for loop splits it at
    // the spaces.
    for (size_t i = 0; i < py_archs.size(); ++i) archs_env += (i ? " " : "") + py_archs[i];
    std::string workdir = "/" + fn_path_;
    // A path written with Windows separators would otherwise name a folder that does not exist in
    // the container.
    std::replace(workdir.begin(), workdir.end(), '\\', '/');

    std::vector<dk::StartContainerOption> start{
        dk::StartWithCopyFiles("/", std::move(*source)),
        dk::StartWithEnv({archs_env}),
        dk::StartWithCommand({"sh", "-c", std::string(kBuildScript)}),
        dk::StartWithWorkingDirectory(workdir),
        dk::StartWithVolumeMount(kPipCacheVolume, "/root/.cache/pip"),
    };
    if (models) start.push_back(dk::StartWithCopyFiles("/", std::move(*models)));
    // The container gets a name of its own: when the start is interrupted
    // (Ctrl+C) before the engine's answer arrives, the name is the only way
    // to find and remove it.
    std::string name = QO_TRY(ContainerName());
    auto id = dk::StartContainer(ctx, name, build_image, start);
    if (!id) {
      // The start may have failed because ctx ended, and calls on that same ctx would then fail
      // too, hence the background context. Whatever the cleanup yields, the caller gets the start
      // error.
      if (auto found = dk::GetContainerIDByName(ctx::Background(), name, true); found && *found) {
        (void)dk::StopContainerByID(ctx::Background(), **found);
      }
      return Fail(Wrap(id.error(), "failed to start python-sdk build container"));
    }
    // The build container goes whatever happens, also when ctx has ended.
    struct Remove {
      std::string id;
      ~Remove() { (void)dk::StopContainerByID(ctx::Background(), id); }
    } remove{*id};
    // The environments are complete only when the script has ended. Its "set -e" stops at the
    // first failing command, so a failed pip install is not followed by the next architecture.
    if (auto st = dk::WaitForContainerByID(ctx, *id); !st) {
      return Fail(Wrap(st.error(), "python-sdk build container failed"));
    }
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < architectures.size(); ++i) {
      // The archive's entries start with the folder name, as in "fn_x86_64/lib/...", so it serves
      // unchanged as a layer that unpacks at the image root. The container has to exist until the
      // last copy, which the guard above ensures by waiting for the return.
      auto tar = dk::TarFromContainer(ctx, *id, "/fn_" + py_archs[i]);
      if (!tar) return Fail(Wrapf(tar.error(), "failed to retrieve built function for architecture {}", architectures[i]));
      out[architectures[i]] = std::move(*tar);
    }
    return out;
  }

  BuilderSettings settings_;
  fs::FsPtr project_fs_;
  std::string fn_path_;
};

}  // namespace

// The only place where the two spellings meet, so supporting a further architecture starts here.
// The result also has to be a valid ending for pip's "manylinux2014_" platform tag.
Result<std::string> PythonArchitecture(const std::string& arch) {
  if (arch == "amd64") return std::string("x86_64");
  if (arch == "arm64") return std::string("aarch64");
  return Fail(Errorf("unable to determine python architecture for architecture {}", arch));
}

std::unique_ptr<Builder> NewPythonSDKBuilder(const BuilderSettings& settings, fs::FsPtr project_fs,
                                             std::string fn_path) {
  return std::make_unique<PythonSDKBuilder>(settings, std::move(project_fs), std::move(fn_path));
}

}  // namespace qo::xpkg::functions
