/*
 * Pins down how annotations turn into configured runtimes, how a list of functions becomes a set
 * of addresses, and how engine flags are checked and applied. Functions come from one small
 * builder, and the results are compared as exact fields or messages. The runtimes started here are
 * Development and InProcess ones, so starting them launches no container. The flag tests go
 * through a real command parser, while the engine test fills the flags struct directly and so
 * skips the parser's checks.
 */
#include "internal/crossplane/render/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crossplane/render/engine.h"
#include "lib/cli/parser.h"
#include "testing/matchers/matchers.h"

namespace qo::crossplane::render {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The package is fixed because the Docker runtime falls back to it as its image when no image
// annotation has a value.
Function Fn(std::string name, std::map<std::string, std::string> annotations = {}) {
  Function f;
  f.metadata.name = std::move(name);
  f.metadata.annotations = std::move(annotations);
  f.spec.package = "xpkg.example.io/fn:v1";
  return f;
}

TEST(GetRuntimeTest, AnnotationsChooseAndConfigure) {
  // The environment list splits at commas and nothing is trimmed, so " D=2" keeps its leading
  // space. "B" has no "=" and is dropped, while "C=x=y" stays whole.
  auto docker = GetRuntimeDocker({}, Fn("f", {{std::string(kAnnotationRuntimeDockerEnv), "A=1,B,C=x=y, D=2"},
                                              {std::string(kAnnotationRuntimeDockerPublishAddress), "::1"},
                                              {std::string(kAnnotationRuntimeDockerName), "n"},
                                              {std::string(kAnnotationRuntimeDockerImage), ""}}));
  ASSERT_THAT(docker, IsOk());
  EXPECT_EQ((*docker)->Image, "xpkg.example.io/fn:v1");  // an empty annotation counts as absent
  EXPECT_EQ((*docker)->Name, "n");
  EXPECT_EQ((*docker)->BindAddress, "::1");
  EXPECT_EQ((*docker)->Cleanup, "Remove");
  EXPECT_EQ((*docker)->PullPolicy, "IfNotPresent");
  EXPECT_THAT((*docker)->Env, ElementsAre("A=1", "C=x=y", " D=2"));

  // Without a target annotation the Development runtime points at localhost on the same port
  // number as kFunctionPort.
  auto dev = GetRuntime({}, Fn("d", {{std::string(kAnnotationRuntime), "Development"}}));
  ASSERT_THAT(dev, IsOk());
  auto started = (*dev)->Start(ctx::Background());
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ(started->Target, "localhost:9443");

  // "docker" and "always" differ from accepted values only in case, which is enough to be refused.
  // The cleanup and pull policy cases name no runtime, yet their errors surface through
  // GetRuntime, because Docker is the default.
  struct Case {
    std::string key, value, error;
  } bad[] = {
      {std::string(kAnnotationRuntime), "docker",
       "unsupported \"render.crossplane.io/runtime\" annotation value \"docker\" (unknown runtime)"},
      {std::string(kAnnotationRuntimeDockerCleanup), "Delete",
       "cannot get cleanup policy for Function \"f\": unsupported \"render.crossplane.io/runtime-docker-cleanup\" "
       "annotation value \"Delete\" (unknown cleanup policy)"},
      {std::string(kAnnotationRuntimeDockerPullPolicy), "always",
       "cannot get pull policy for Function \"f\": unsupported \"render.crossplane.io/runtime-docker-pull-policy\" "
       "annotation value \"always\" (unknown pull policy)"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.value);
    auto r = GetRuntime({}, Fn("f", {{c.key, c.value}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(StartFunctionRuntimesTest, LaterFunctionOfANameWinsAndErrorsNameTheFunction) {
  // Both entries named "a" start, but the map keeps one target per name, the later one. "b" has an
  // empty target and is still listed, so an empty address does not mean that the function is
  // absent.
  std::vector<Function> fns = {
      Fn("a", {{std::string(kAnnotationRuntime), "Development"}}),
      Fn("a", {{std::string(kAnnotationRuntime), "Development"},
               {std::string(kAnnotationRuntimeDevelopmentTarget), "127.0.0.1:1234"}}),
      Fn("b", {{std::string(kAnnotationRuntime), "InProcess"}}),
  };
  auto started = StartFunctionRuntimes(ctx::Background(), {}, fns);
  ASSERT_THAT(started, IsOk());
  EXPECT_EQ(started->Addresses(), (std::map<std::string, std::string>{{"a", "127.0.0.1:1234"}, {"b", ""}}));
  EXPECT_THAT(started->Stop(ctx::Background()), IsOk());

  // The unsupported runtime comes last, after "a" and "b", and still the whole call fails instead
  // of returning the two that worked. The message adds the function's name in front of
  // GetRuntime's own error.
  fns.push_back(Fn("c", {{std::string(kAnnotationRuntime), "Podman"}}));
  auto failed = StartFunctionRuntimes(ctx::Background(), {}, fns);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("cannot get runtime for Function \"c\": unsupported"));
}

TEST(OverrideFunctionAnnotationsTest, KeyValueStrings) {
  std::vector<Function> fns = {Fn("a"), Fn("b", {{"x", "old"}})};
  // Overrides apply in order and split at the first "=": "x" goes from "old" to "1" to "2", and
  // "y=a=b" gives "a=b". "z=" stores an empty value instead of removing the key.
  ASSERT_THAT(OverrideFunctionAnnotations(fns, {"x=1", "y=a=b", "x=2", "z="}), IsOk());
  EXPECT_EQ(fns[1].metadata.annotations,
            (std::map<std::string, std::string>{{"x", "2"}, {"y", "a=b"}, {"z", ""}}));
  auto bad = OverrideFunctionAnnotations(fns, {"novalue"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid function annotation format \"novalue\", expected key=value");
  // With no function to apply it to, even a malformed override passes, so success here does not
  // prove that the strings were well formed.
  std::vector<Function> none;
  EXPECT_THAT(OverrideFunctionAnnotations(none, {"novalue"}), IsOk());
}

TEST(RewriteAddressForDockerTest, OnlyAWholeLoopbackHost) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"localhost:9443", "host.docker.internal:9443"},
      {"127.0.0.1:34567", "host.docker.internal:34567"},
      {"dns:///localhost:9443", "dns:///host.docker.internal:9443"},
      {"mylocalhost:9443", "mylocalhost:9443"},
      {"127.0.0.10:9443", "127.0.0.10:9443"},
      {"fn-container:9443", "fn-container:9443"},
      {"[::1]:9443", "[::1]:9443"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteAddressForDocker(c.in), c.out) << c.in;
}

// EngineFlags inside a command, as the render commands embed it.
struct RenderCmd {
  EngineFlags engine;
  static void Describe(cli::Schema<RenderCmd>& s) { s.Embed(&RenderCmd::engine); }
  Status Run() const { return Ok(); }
};
// The arguments below begin with "render", so the flags need a parent command that has a
// subcommand of that name.
struct Root {
  RenderCmd render;
  static void Describe(cli::Schema<Root>& s) { s.Cmd(&Root::render, "render"); }
};

TEST(EngineFlagsTest, ExclusiveGroupsAreUsageErrors) {
  // "/bin/sh" stands for a path that exists and is no directory, so that case gets as far as the
  // exclusivity error, while "/" fails on the path itself. The last case shows that an image and a
  // network may be combined.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"render", "--crossplane-version", "v2", "--crossplane-image", "x"}, 80,
       "--crossplane-version and --crossplane-image can't be used together"},
      {{"render", "--crossplane-binary", "/bin/sh", "--crossplane-docker-network", "n"}, 80,
       "--crossplane-binary and --crossplane-docker-network can't be used together"},
      {{"render", "--crossplane-binary", "/"}, 80, "\"/\" exists but is a directory"},
      {{"render", "--crossplane-image", "x", "--crossplane-docker-network", "n"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    // A fresh root for each case keeps flag values parsed earlier from affecting the next one.
    Root root;
    cli::Options opts;
    opts.name = "qo";
    // Hiding the environment keeps variables set on the test machine from supplying flag values.
    opts.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    auto parser = cli::Parser::New(root, opts);
    ASSERT_THAT(parser, IsOk());
    auto r = (*parser)->Parse(c.args);
    if (c.status == 0) {
      EXPECT_THAT(r, IsOk());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(ExitStatus(r.error()), c.status);
  }
}

TEST(NewEngineFromFlagsTest, BinaryMeansLocal) {
  auto local = NewEngineFromFlags({.CrossplaneBinary = "/x/crossplane"}, {});
  ASSERT_NE(dynamic_cast<LocalRenderEngine*>(local.get()), nullptr);
  std::vector<Function> fns = {Fn("a")};
  auto cleanup = local->Setup(ctx::Background(), fns);
  ASSERT_THAT(cleanup, IsOk());
  // The local engine leaves the functions' annotations alone, where the Docker engine below adds
  // its network to them.
  EXPECT_TRUE(fns[0].metadata.annotations.empty());
  auto docker = NewEngineFromFlags({.CrossplaneImage = "img", .CrossplaneDockerNetwork = "net"}, {});
  auto* d = dynamic_cast<DockerRenderEngine*>(docker.get());
  ASSERT_NE(d, nullptr);
  // Setup fills in the network only where the key is missing. "b" has the key with an empty value
  // and keeps it, even though the runtime lookup treats empty as absent, and "c" keeps its own
  // network.
  fns = {Fn("a"), Fn("b", {{std::string(kAnnotationRuntimeDockerNetwork), ""}}),
         Fn("c", {{std::string(kAnnotationRuntimeDockerNetwork), "other"}})};
  ASSERT_THAT(d->Setup(ctx::Background(), fns), IsOk());
  EXPECT_EQ(fns[0].metadata.annotations.at(std::string(kAnnotationRuntimeDockerNetwork)), "net");
  EXPECT_EQ(fns[1].metadata.annotations.at(std::string(kAnnotationRuntimeDockerNetwork)), "");
  EXPECT_EQ(fns[2].metadata.annotations.at(std::string(kAnnotationRuntimeDockerNetwork)), "other");
}

}  // namespace
}  // namespace qo::crossplane::render
