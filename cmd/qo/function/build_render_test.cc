// A function made by `qo function generate` and added to a composition:
// the project builds with `qo project build` (the go-templating base image
// served by a test registry through the project's image configuration),
// and its composition renders with `qo composition render`, the built
// function loaded into a test Docker engine and answered, like every
// function of the render, by the test function through the Development
// runtime, the renderer being the stand-in.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/version/build.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/dockerd/dockerd.h"
#include "testing/peer/peer.h"
#include "testing/projecttest/projecttest.h"
#include "testing/registry/registry.h"
#include "testing/render/render.h"

namespace qo::cmd::functioncmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

ctx::Ctx bg = ctx::Background();

const projecttest::Definition kThing{.group = "example.org", .kind = "XThing", .scope = "Namespaced"};
const std::string kXRD = projecttest::XRD(kThing);

const std::string kComposition = projecttest::Composition(kThing);

constexpr std::string_view kXR = R"(apiVersion: example.org/v1
kind: XThing
metadata:
  name: thing
  namespace: default
spec:
  region: eu
)";

TEST(FunctionBuildRenderTest, AGeneratedFunctionBuildsAndItsCompositionRenders) {
  QO_REQUIRE_DOCKERD(daemon);
  QO_REQUIRE_REGISTRY(reg, {});
  std::string arch(version::Arch());
  ASSERT_TRUE(render_test::PushFunctionBase(bg, reg->Host() + "/morvane/function-go-templating-base:v0.9.0-13-gd1fa2e3"));

  cmdtest::Sandbox s;
  s.WriteFile("work/morvane.yaml",
              "apiVersion: meta.dev.morvane.io/v2alpha1\nkind: Project\nmetadata:\n  name: demo\nspec:\n"
              "  repository: xpkg.example.io/acme/demo\n  architectures:\n  - " + arch + "\n"
              "  schemas:\n    languages:\n    - json\n"
              "  imageConfig:\n  - matchImages:\n    - type: Prefix\n      prefix: xpkg.morvane.io/morvane\n"
              "    rewriteImage:\n      prefix: " + reg->Host() + "/morvane\n");
  s.WriteFile("work/apis/xthings/definition.yaml", kXRD);
  s.WriteFile("work/apis/xthings/composition.yaml", kComposition);
  s.WriteFile("work/examples/xthings/xr.yaml", kXR);
  s.SetEnv("DOCKER_HOST", daemon->Host());
  s.SetEnv("DOCKER_CONFIG", daemon->Dir() + "/cli");

  auto generated = s.Run(cmdtest::RunOptions{.args = {"function", "generate", "fn1", "apis/xthings/composition.yaml"}});
  ASSERT_EQ(generated.exit_code, 0) << generated.Describe();
  EXPECT_THAT(s.ReadFile("work/apis/xthings/composition.yaml").value_or(""),
              HasSubstr("  pipeline:\n  - functionRef:\n      name: acme-demofn1\n    step: fn1\n"));

  auto built = s.Run({.args = {"project", "build"}, .timeout = std::chrono::minutes(3)});
  ASSERT_EQ(built.exit_code, 0) << built.Describe();
  EXPECT_TRUE(std::filesystem::exists(s.WorkDir() / "_output/demo.qopkg")) << built.Describe();

  auto fn = render_test::StartTestFunction(bg);
  ASSERT_TRUE(fn) << fn.error().Message();
  auto rendered = s.Run({.args = {"composition", "render", "apis/xthings/composition.yaml", "examples/xthings/xr.yaml",
                                  "--crossplane-binary=" + render_test::StandinRendererProgram(),
                                  "--function-annotations=render.crossplane.io/runtime=Development,"
                                  "render.crossplane.io/runtime-development-target=" + fn->target},
                         .timeout = std::chrono::minutes(3)});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.Describe();
  EXPECT_THAT(rendered.stdout_text, StartsWith("---\napiVersion: example.org/v1\nkind: XThing\nmetadata:\n"))
      << rendered.Describe();
  EXPECT_THAT(rendered.stderr_text, HasSubstr("Pushing embedded functions to local daemon"));
  // The function's image is in the engine under its package's name.
  auto images = daemon->Docker(bg, {"images", "--format", "{{.Repository}}"});
  ASSERT_TRUE(images) << images.error().Message();
  EXPECT_THAT(*images, HasSubstr("xpkg.example.io/acme/demo_fn1"));
  (void)daemon->Reset(bg);
}

}  // namespace
}  // namespace qo::cmd::functioncmd
