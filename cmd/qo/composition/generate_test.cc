// `qo composition generate` through the built program, against a real
// registry holding the function packages the compositions call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/qo/composition/generate.h"
#include "internal/xpkg/dep/deptest/graph.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/projecttest/projecttest.h"
#include "testing/registry/registry.h"

namespace qo::cmd::composition {
namespace {

using ::testing::HasSubstr;

// Ends inside the spec mapping, so tests can extend it by appending text that starts with an
// indented dependsOn key.
const std::string kProject =
    projecttest::ProjectFile({.repository = "xpkg.example.com/acme/demo", .languages = "[go, json]"});

// The unusable version comes first on purpose: code that simply took the first entry would yield
// v1alpha1 instead of v1beta1.
constexpr std::string_view kXRD = R"(apiVersion: apiextensions.crossplane.io/v2
kind: CompositeResourceDefinition
metadata:
  name: xnetworks.net.example.io
spec:
  group: net.example.io
  names: {kind: XNetwork, plural: xnetworks}
  versions:
  - {name: v1alpha1, served: false, referenceable: false}
  - {name: v1beta1, served: true, referenceable: true}
)";

// Describes the same type as kXRD but gives no plural, so xnetworks has to be derived from the
// kind. Its matchLabels should turn up as the composition's labels.
constexpr std::string_view kXR = R"(apiVersion: net.example.io/v1beta1
kind: XNetwork
metadata:
  name: example
spec:
  compositionSelector:
    matchLabels: {provider: aws}
)";

// Covers each branch: a plain s, y after a consonant, y after a vowel, and the s and x endings
// that take es.
TEST(PluralizeTest, Kinds) {
  const std::pair<std::string, std::string> cases[] = {
      {"XNetwork", "XNetworks"}, {"Policy", "Policies"},   {"Address", "Addresses"},
      {"Box", "Boxes"},          {"Gateway", "Gateways"}, {"Postgres", "Postgreses"},
  };
  for (const auto& [kind, want] : cases) EXPECT_EQ(Pluralize(kind), want) << kind;
}

TEST(SetRawExtensionTest, FixedInputsAndTheStorageVersion) {
  // Builds the smallest definition setRawExtension can use, with one served version whose storage
  // flag the caller picks.
  auto crd = [](std::string group, std::string kind, bool storage) {
    return json::Value{{"spec",
                        {{"group", group},
                         {"names", {{"kind", kind}}},
                         {"versions", {{{"name", "v1beta1"}, {"served", true}, {"storage", storage}}}}}}};
  };
  auto kcl = setRawExtension(crd("template.fn.crossplane.io", "KCLInput", true));
  ASSERT_TRUE(kcl) << kcl.error().Message();
  // dump() writes keys in sorted order, so the expected text does not follow the order in which
  // the code lists them.
  EXPECT_EQ(kcl->dump(), R"({"apiVersion":"template.fn.crossplane.io/v1beta1","kind":"KCLInput","spec":{"source":""}})");
  auto gt = setRawExtension(crd("gotemplating.fn.crossplane.io", "GoTemplate", true));
  ASSERT_TRUE(gt);
  EXPECT_EQ(gt->dump(),
            R"({"apiVersion":"gotemplating.fn.crossplane.io/v1beta1","inline":{"template":""},"kind":"GoTemplate",)"
            R"("source":"Inline"})");
  auto pt = setRawExtension(crd("pt.fn.crossplane.io", "Resources", true));
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->dump(), R"({"apiVersion":"pt.fn.crossplane.io/v1beta1","kind":"Resources","resources":[]})");
  // Same group and kind as the first case, but without a storage version: the lookup of a fixed
  // document is not reached.
  auto none = setRawExtension(crd("template.fn.crossplane.io", "KCLInput", false));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no served and storage version found in CustomResourceDefinition");
}

// Gives each test its own sandbox project and a registry that holds the packages, so that
// dependencies resolve for real. The Pushed values are kept because expected package paths are
// built from them.
class CompositionGenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QO_REQUIRE_REGISTRY(reg, {});
    reg_ = std::move(reg);
    // Pushed under crossplane-contrib, since the command looks for the two functions at that path
    // below the registry host. Neither has a CRD, which is why their steps show no input.
    auto contrib = xpkg::dep::deptest::Push(
        ctx::Background(), reg_->Host(),
        {{.name = "function-auto-ready", .kind = "Function", .versions = {"v0.5.0"}},
         {.name = "function-kro", .kind = "Function", .versions = {"v0.1.0"}}},
        "crossplane-contrib");
    ASSERT_TRUE(contrib) << contrib.error().Message();
    contrib_ = *contrib;
    // This one carries a CRD, so its step must come with a generated example input.
    auto acme = xpkg::dep::deptest::Push(
        ctx::Background(), reg_->Host(),
        {{.name = "function-input", .kind = "Function", .versions = {"v1.0.0"}, .crd = true}});
    ASSERT_TRUE(acme) << acme.error().Message();
    acme_ = *acme;
    s_.WriteFile("work/apis/xnetworks/definition.yaml", kXRD);
    s_.WriteFile("work/examples/xnetwork.yaml", kXR);
  }

  // Runs the command in the sandbox with the given project text and with the test registry's host
  // in place of the usual one.
  cmdtest::RunResult Run(const std::vector<std::string>& args, const std::string& project = kProject) {
    return projecttest::RunWithRegistry(s_, project, {"composition", "generate"}, args, reg_->Host());
  }

  // The exact YAML that the command writes to the project for auto-ready. Tests use it both as
  // expected output and as a dependency that is present beforehand.
  std::string AutoReadyEntry() const {
    return "  - apiVersion: pkg.crossplane.io/v1\n    kind: Function\n    package: " +
           contrib_.Package("function-auto-ready") + "\n    version: '>=v0.0.0'\n";
  }

  std::unique_ptr<registry::Registry> reg_;
  xpkg::dep::deptest::Pushed contrib_, acme_;
  cmdtest::Sandbox s_;
};

// The project starts without any dependencies, so the single step comes entirely from the function
// the command adds itself.
TEST_F(CompositionGenerateTest, FromAnXRDWithoutFunctionsOnlyAutoReady) {
  // The definition names its own plural. If --plural were honoured here, both the metadata name
  // and the output folder would start with "ignored".
  auto r = Run({"apis/xnetworks/definition.yaml", "--plural", "ignored"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string path = (s_.WorkDir() / "apis/xnetworks/composition.yaml").string();
  EXPECT_EQ(r.stdout_text, "successfully created Composition and saved to " + path + "\n");
  EXPECT_EQ(s_.ReadFile("work/apis/xnetworks/composition.yaml"),
            "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n"
            "  name: xnetworks.net.example.io\nspec:\n  compositeTypeRef:\n    apiVersion: net.example.io/v1beta1\n"
            "    kind: XNetwork\n  mode: Pipeline\n  pipeline:\n  - functionRef:\n"
            "      name: crossplane-contrib-function-auto-ready\n    step: crossplane-contrib-function-auto-ready\n");
  // Besides the composition, the run must have recorded the new dependency, leaving the rest of
  // the project file as it was.
  EXPECT_EQ(s_.ReadFile("work/morvane.yaml"), std::string(kProject) + "  dependsOn:\n" + AutoReadyEntry());
}

TEST_F(CompositionGenerateTest, FromAnXRWithAProjectFunctionAndAName) {
  // Auto-ready is listed ahead of the other function, so the expected output below only holds if
  // its step is moved to the end. The second entry uses the short `function:` form, which covers
  // normalization too.
  std::string project = std::string(kProject) + "  dependsOn:\n" + AutoReadyEntry() +
                        "  - function: " + acme_.Package("function-input") + "\n    version: v1.0.0\n";
  auto r = Run({"examples/xnetwork.yaml", "--name", "aws", "-o", "yaml"}, project);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_text,
            "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n  labels:\n    provider: aws\n"
            "  name: aws.xnetworks.net.example.io\nspec:\n  compositeTypeRef:\n    apiVersion: net.example.io/v1beta1\n"
            "    kind: XNetwork\n  mode: Pipeline\n  pipeline:\n  - functionRef:\n      name: acme-function-input\n"
            "    input:\n      apiVersion: function-input.acme.example.io/v1beta1\n      kind: Input\n"
            "      metadata: {}\n      spec:\n        forProvider: {}\n"
            "    step: acme-function-input\n  - functionRef:\n      name: crossplane-contrib-function-auto-ready\n"
            "    step: crossplane-contrib-function-auto-ready\n")
      << r.Describe();
  // With -o yaml the result goes to stdout only; this is the path --name aws would otherwise have
  // written.
  EXPECT_FALSE(s_.ReadFile("work/apis/xnetworks/composition-aws.yaml"));
}

TEST_F(CompositionGenerateTest, AResourceGraphDefinitionRunsKroFirst) {
  // Has both resources and a non-empty schema.status, so the test sees both copied into the kro
  // input. The ${...} expression must come through as plain text.
  s_.WriteFile("work/rgd/network.yaml",
               "apiVersion: kro.run/v1alpha1\nkind: ResourceGraphDefinition\nmetadata:\n  name: network\nspec:\n"
               "  schema:\n    status:\n      ready: ${vpc.status.ready}\n  resources:\n  - id: vpc\n"
               "    template: {apiVersion: ec2.aws.example.io/v1, kind: VPC}\n");
  auto r = Run({"examples/xnetwork.yaml", "--input", "rgd", "--input-file", "rgd/network.yaml", "-o", "yaml"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // function-kro appears twice: first as kro-run with the input built from the file, then as the
  // ordinary step made for the dependency that was added. Auto-ready still closes the pipeline.
  EXPECT_THAT(r.stdout_text,
              HasSubstr("  pipeline:\n  - functionRef:\n      name: crossplane-contrib-function-kro\n    input:\n"
                        "      apiVersion: kro.fn.crossplane.io/v1beta1\n      kind: ResourceGraph\n"
                        "      resources:\n      - id: vpc\n        template:\n"
                        "          apiVersion: ec2.aws.example.io/v1\n          kind: VPC\n"
                        "      status:\n        ready: ${vpc.status.ready}\n    step: kro-run\n"
                        "  - functionRef:\n      name: crossplane-contrib-function-kro\n"
                        "    step: crossplane-contrib-function-kro\n  - functionRef:\n"
                        "      name: crossplane-contrib-function-auto-ready\n"
                        "    step: crossplane-contrib-function-auto-ready\n"))
      << r.Describe();
}

TEST_F(CompositionGenerateTest, FailuresNameTheirCause) {
  s_.WriteFile("work/rgd/empty.yaml", "apiVersion: kro.run/v1alpha1\nkind: ResourceGraphDefinition\nspec: {}\n");
  // The version is served but has no referenceable flag, which reads as false, so no version
  // qualifies.
  s_.WriteFile("work/apis/bad.yaml",
               "apiVersion: apiextensions.crossplane.io/v2\nkind: CompositeResourceDefinition\nspec:\n"
               "  group: g.io\n  names: {kind: X, plural: xs}\n  versions: [{name: v1, served: true}]\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  };
  // The first case fails in AfterApply, so its message lacks the "failed to create composition"
  // prefix that Run puts on the others.
  const std::vector<Case> cases = {
      {"rgd without file", {"examples/xnetwork.yaml", "--input", "ResourceGraphDefinition"},
       "--input-file is required when --input=rgd is specified"},
      {"rgd without resources", {"examples/xnetwork.yaml", "--input", "rgd", "--input-file", "rgd/empty.yaml"},
       "failed to create composition: failed create pipelines from project: failed to create kro pipeline step: "
       "invalid ResourceGraphDefinition: spec.resources is required"},
      {"xrd without referenceable version", {"apis/bad.yaml"},
       "failed to create composition: failed to load resource: failed to retrieve XRD version: no referenceable "
       "version found in CompositeResourceDefinition"},
      {"missing resource", {"examples/none.yaml"}, "failed to create composition: failed to load resource: failed "
                                                   "to read resource file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // A substring match, because the missing-file case ends in a system error that the expected
    // text leaves out.
    EXPECT_THAT(r.stderr_text, HasSubstr("qo: error: " + c.want)) << r.Describe();
    // The sandbox is shared by all cases, so a file left behind by one would also show up in the
    // checks of those after it.
    EXPECT_EQ(s_.ReadFile("work/apis/xnetworks/composition.yaml"), std::nullopt);
  }
}

}  // namespace
}  // namespace qo::cmd::composition
