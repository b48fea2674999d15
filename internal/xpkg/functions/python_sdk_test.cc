// The Python SDK builder in a real Docker engine, with a stand-in build
// image whose tools record how they were called.
#include "internal/xpkg/functions/python_sdk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/language/language.h"
#include "lib/oci/empty/empty.h"
#include "lib/oci/layer/layer.h"
#include "lib/oci/mutate/mutate.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"
#include "lib/oci/v1/io.h"
#include "lib/proc/proc.h"
#include "lib/tar/tar.h"
#include "testing/dockerd/dockerd.h"
#include "testing/peer/peer.h"
#include "testing/registry/registry.h"

namespace qo::xpkg::functions {
namespace {

namespace stdfs = std::filesystem;
ctx::Ctx Bg() { return ctx::Background(); }

// Stand-ins for the build image's tools: hatch writes a wheel, python3's
// venv makes a pip that records its arguments into the environment it
// fills, next to a program bin/function.
constexpr const char* kHatch = R"SH(#!/bin/sh
echo "hatch $*" >> /calls
if [ -e slow ]; then sleep 600; fi
mkdir -p /whl
echo "wheel of $(pwd)" > /whl/function-0.1.0-py3-none-any.whl
)SH";
// The quoted PIP marker keeps the shell from expanding the inner script, so its variables are
// filled in when pip runs. The folder is "$3" because the call reads "python3 -m venv /fn_x86_64".
// pip copies the call log into its target, which carries the record out of the container inside
// the layer, where the test can read it.
constexpr const char* kPython3 = R"SH(#!/bin/sh
echo "python3 $*" >> /calls
venv="$3"
mkdir -p "$venv/bin"
cat > "$venv/bin/pip" <<'PIP'
#!/bin/sh
for a in "$@"; do case "$a" in --target=*) target="${a#--target=}" ;; esac; done
mkdir -p "$target/bin"
echo "pip $*" > "$target/pip-args"
cat /calls > "$target/calls"
ls /.qo/python > "$target/models" 2>/dev/null || true
echo '#!/bin/sh' > "$target/bin/function"
PIP
chmod +x "$venv/bin/pip"
)SH";

// Maps entry names to contents; if a name occurs twice the later entry wins, as it does when a
// layer is unpacked.
std::map<std::string, std::string> LayerFiles(const v1::Layer& l) {
  std::map<std::string, std::string> out;
  auto src = l.Uncompressed(Bg());
  EXPECT_TRUE(src);
  auto data = v1::ReadAll(**src);
  EXPECT_TRUE(data);
  tar::StringSource in(*data);
  tar::Reader r(in);
  while (true) {
    auto h = r.Next();
    EXPECT_TRUE(h);
    // Two endings meet here: a failed read, which the line above has already reported, and an
    // empty result, which marks the end of the archive.
    if (!h || !*h) break;
    auto body = r.ReadAll();
    EXPECT_TRUE(body);
    out[(*h)->name] = *body;
  }
  return out;
}

// Runs three builds against one engine and one builder: a full one for two architectures, one
// cancelled while its container runs, and one for an unsupported architecture. The order matters,
// because the file that slows the tools down is added only after the full build has finished.
TEST(PythonSDKBuilderTest, BuildsOneEnvironmentPerArchitectureInTheEngine) {
  QO_REQUIRE_DOCKERD(daemon);
  QO_REQUIRE_REGISTRY(reg, {});
  auto busybox = daemon->Busybox(Bg());
  ASSERT_TRUE(busybox) << busybox.error().Message();
  // The builder finds its engine through the environment. The fresh config folder and the cleared
  // context keep the developer's own Docker settings from leading it to another engine.
  peer::ScopedEnv host("DOCKER_HOST", daemon->Host());
  peer::TempDir docker_config("qo-pysdk-docker-config");
  peer::ScopedEnv config("DOCKER_CONFIG", docker_config.str());
  peer::ScopedEnv no_context("DOCKER_CONTEXT", std::nullopt);

  // The build image: busybox with the stand-in tools, under the name the
  // image configuration rewrites the table's reference to.
  project::v2alpha1::ImageConfig cfg;
  cfg.match_images.push_back({.type = "Prefix", .prefix = "xpkg.morvane.io/morvane"});
  cfg.rewrite_image.prefix = reg->Host() + "/morvane";
  BuilderSettings settings{.image_configs = {cfg}};
  auto build_ref = language::Image(language::kPythonSDK, language::kBuildImage);
  ASSERT_TRUE(build_ref);
  // Does by hand what the rewrite rule does: swaps the prefix and keeps the rest of the reference.
  // The image then carries exactly the name the builder will ask the engine for.
  std::string build_image = reg->Host() + "/morvane" + build_ref->substr(std::string("xpkg.morvane.io/morvane").size());
  peer::TempDir ctxdir("qo-pysdk-image");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before docker reads the folder.
  std::ofstream(ctxdir / "hatch") << kHatch;
  std::ofstream(ctxdir / "python3") << kPython3;
  std::ofstream(ctxdir / "Dockerfile") << "FROM " << *busybox
                                       << "\nCOPY hatch /build/bin/hatch\nCOPY python3 /bin/python3\n"
                                          "RUN chmod +x /build/bin/hatch /bin/python3\n";
  proc::Command docker_build{.args = {daemon->DockerCommand(), "build", "-q", "-t", build_image, ctxdir.str()}};
  docker_build.extra_env = daemon->Env();
  // Selects the classic builder, which works inside the engine and needs no separate build plugin.
  docker_build.extra_env.push_back("DOCKER_BUILDKIT=0");
  auto built_image = proc::Output(Bg(), docker_build);
  ASSERT_TRUE(built_image) << built_image.error().Message();

  // The runtime image, for both architectures, in the registry.
  std::vector<oci::mutate::IndexAddendum> adds;
  for (std::string arch : {"amd64", "arm64"}) {
    auto l = oci::layer::FromEntries({{.path = "usr/bin/python3.13", .content = "python-" + arch}});
    ASSERT_TRUE(l);
    auto img = oci::mutate::Config(Bg(), oci::mutate::AppendLayers(oci::empty::Image(), {*l}), [&](v1::ConfigFile& c) {
      c.SetArchitecture(arch);
      c.SetOS("linux");
      // Gives the runtime image a command, so the later check for an empty one shows that the
      // builder really cleared it.
      c.SetCmd({"python3"});
    });
    ASSERT_TRUE(img);
    adds.push_back({.image = *img, .platform = v1::Platform{.architecture = arch, .os = "linux"}});
  }
  auto runtime_ref = language::Image(language::kPythonSDK, language::kRuntimeImage);
  ASSERT_TRUE(runtime_ref);
  // Unlike the build image, which only has to be known to the engine, the runtime image is fetched
  // from a registry by the builder itself and so must be pushed.
  auto pushed = name::ParseReference(reg->Host() + "/morvane" +
                                     runtime_ref->substr(std::string("xpkg.morvane.io/morvane").size()));
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(remote::WriteIndex(Bg(), *pushed, *oci::mutate::AppendManifests(oci::empty::Index(), adds)));

  // A project with a Python SDK function and generated models.
  auto project = fs::NewMemMapFs();
  ASSERT_TRUE(project->MkdirAll("functions/fn/function", 0755));
  ASSERT_TRUE(project->MkdirAll("functions/fn/.venv/lib", 0755));
  ASSERT_TRUE(project->MkdirAll(".qo/python/models", 0755));
  ASSERT_TRUE(fs::WriteFile(*project, "functions/fn/pyproject.toml", "[project]\nname = \"function\"\n", 0644));
  ASSERT_TRUE(fs::WriteFile(*project, "functions/fn/function/fn.py", "def run(): pass\n", 0644));
  ASSERT_TRUE(fs::WriteFile(*project, "functions/fn/.venv/lib/big", "local environment", 0644));
  ASSERT_TRUE(fs::WriteFile(*project, ".qo/python/pyproject.toml", "[project]\nname = \"models\"\n", 0644));
  // The builder is chosen from the folder's contents: pyproject.toml next to a "function" folder
  // has to lead to the Python SDK builder.
  auto b = Identify(project, "functions/fn", settings);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ((*b)->Name(), "python-sdk");
  // This builder reads from the project it was created with, so no file system is needed, and the
  // empty path leaves out the symlink options.
  auto images = (*b)->Build(Bg(), nullptr, {"amd64", "arm64"}, "");
  ASSERT_TRUE(images) << images.error().Message();
  ASSERT_EQ(images->size(), 2u);
  // In the same order as the architectures passed to Build, since image i belongs to architecture
  // i.
  const char* py[] = {"x86_64", "aarch64"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(py[i]);
    auto cfg_file = (*images)[i]->ConfigFile(Bg());
    ASSERT_TRUE(cfg_file);
    std::string site = std::string("/fn_") + py[i] + "/lib/python3.13/site-packages";
    EXPECT_EQ(cfg_file->Entrypoint(), std::vector<std::string>{site + "/bin/function"});
    EXPECT_TRUE(cfg_file->Cmd().empty());
    EXPECT_EQ(cfg_file->User(), "nonroot:nonroot");
    EXPECT_EQ(cfg_file->WorkingDir(), "/");
    EXPECT_EQ(cfg_file->ExposedPorts(), std::vector<std::string>{"9443/tcp"});
    auto layers = (*images)[i]->Layers(Bg());
    ASSERT_TRUE(layers);
    // One layer comes from the runtime image and one is the environment, which is appended and
    // therefore last.
    ASSERT_EQ(layers->size(), 2u);
    auto files = LayerFiles(*layers->back());
    // Tar entry names have no leading slash, while the entry point in the config does.
    std::string prefix = std::string("fn_") + py[i] + "/lib/python3.13/site-packages/";
    // The shell joins the recorded arguments with single spaces and has already expanded "*.whl",
    // so the line also shows that the wheel hatch wrote was the one installed.
    EXPECT_EQ(files[prefix + "pip-args"],
              std::string("pip install --platform=manylinux2014_") + py[i] +
                  " --only-binary=:all: --target=/fn_" + py[i] +
                  "/lib/python3.13/site-packages /whl/function-0.1.0-py3-none-any.whl\n");
    // rfind with position 0 tests for a prefix. Only the start is compared because the log grows:
    // by the time the second architecture is installed it holds another python3 line.
    EXPECT_EQ(files[prefix + "calls"].rfind("hatch build -t wheel /whl\npython3 -m venv /fn_x86_64\n", 0), 0u)
        << files[prefix + "calls"];
    // Lists what the container had under "/.qo/python", in the sorted order of ls, and so proves
    // that the generated models were copied in.
    EXPECT_EQ(files[prefix + "models"], "models\npyproject.toml\n");
  }
  // The build container is gone.
  auto left = daemon->ContainerIDs(Bg());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // Cancelling a build ends its container.
  ASSERT_TRUE(fs::WriteFile(*project, "functions/fn/slow", "", 0644));
  auto [cctx, cancel] = ctx::WithCancel(Bg());
  std::thread canceller([&, cctx = cctx] {
    // Waits for the container to show up, so that the cancellation hits a running build. After
    // 3000 rounds of 10 ms, about 30 seconds, it cancels regardless and the test cannot hang on
    // the sleep.
    for (int i = 0; i < 3000 && !cctx.Done(); ++i) {
      auto ids = daemon->ContainerIDs(Bg());
      if (ids && !ids->empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto cancelled = (*b)->Build(cctx, nullptr, {"amd64"}, "");
  // Has to come before the assertions: a failing one returns from the test, and destroying a
  // thread that was not joined ends the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  // The builder wraps the error with its own message, so the cause is looked for inside the chain
  // instead of being compared directly.
  EXPECT_TRUE(Is(cancelled.error(), ctx::Canceled())) << cancelled.error().Message();
  left = daemon->ContainerIDs(Bg());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  auto bad = (*b)->Build(Bg(), nullptr, {"riscv64"}, "");
  ASSERT_FALSE(bad);
  // The exact text, without a prefix, shows that the build stopped while translating the
  // architecture and never got as far as a container.
  EXPECT_EQ(bad.error().Message(), "unable to determine python architecture for architecture riscv64");
  EXPECT_TRUE(daemon->Reset(Bg()));
}

}  // namespace
}  // namespace qo::xpkg::functions
