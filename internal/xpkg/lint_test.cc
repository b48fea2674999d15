/*
 * Parses short YAML packages with the real parser and compares each linter's result with the exact
 * message expected, so a changed wording or order of checks shows up here. The table covers every
 * package kind through its factory. A second test calls Or, LinterFor and PackageValidSemver
 * directly, for null checks, unsupported kinds and metadata without package fields.
 */
#include "internal/xpkg/lint.h"

#include <gtest/gtest.h>

namespace qo::xpkg {
namespace {

// A parse failure is recorded and a default-constructed package returned, so the caller can go on
// to the next case.
Package Parse(std::string_view text) {
  auto p = NewPackageParser();
  EXPECT_TRUE(p);
  auto pkg = p->ParseText(std::string(text));
  EXPECT_TRUE(pkg) << pkg.error().Message();
  return pkg ? *pkg : Package();
}

// Ends in a newline and has no separator of its own, so it can stand alone or follow "---\n".
constexpr std::string_view kCRDv1 = "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n";

TEST(LinterTest, MessagesByPackageKind) {
  struct Case {
    std::string label;
    LinterPtr linter;
    std::string package;
    std::string want;  // "" passes
  };
  // Each fragment ends in a newline: "---\n" then starts a new document on its own line, and
  // "spec:" can be added as a further top-level key.
  const std::string config = "apiVersion: meta.pkg.crossplane.io/v1\nkind: Configuration\n";
  const std::string provider = "apiVersion: meta.pkg.crossplane.io/v1\nkind: Provider\n";
  const std::string webhook = "apiVersion: admissionregistration.k8s.io/v1\nkind: MutatingWebhookConfiguration\n";
  const std::string composition = "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\n";
  // An Or message lists every check in factory order, and just the XRD, Composition and Operation
  // texts name the group, version and kind found. Several cases hold metadata alone and pass,
  // since the object loop has nothing to refuse. The older Function passes with the constraint
  // "nonsense" because its linter has no constraint check, while a Configuration with a malformed
  // one fails. The Controller with a v1beta1 CRD is stopped by AtLeastOneCRD before IsCRD could
  // accept it.
  for (const Case& c : std::vector<Case>{
           {"configuration with a CRD", NewConfigurationLinter(), config + "---\n" + std::string(kCRDv1), ""},
           {"configuration with a webhook", NewConfigurationLinter(), config + "---\n" + webhook,
            "object did not pass any of the linters with following errors: "
            "object is not a CompositeResourceDefinition (XRD); got Group: admissionregistration.k8s.io, "
            "Version: v1, Kind: MutatingWebhookConfiguration, "
            "object is not a Composition; got Group: admissionregistration.k8s.io, Version: v1, "
            "Kind: MutatingWebhookConfiguration, "
            "object is not a CRD, "
            "object is not an Operation; got Group: admissionregistration.k8s.io, Version: v1, "
            "Kind: MutatingWebhookConfiguration, "
            "object is not an ManagedResourceActivationPolicy"},
           {"provider with a composition", NewProviderLinter(), provider + "---\n" + composition,
            "object did not pass any of the linters with following errors: object is not a CRD, object is not an "
            "MRD, object is not a ValidatingWebhookConfiguration, object is not a MutatingWebhookConfiguration"},
           {"provider with a webhook", NewProviderLinter(), provider + "---\n" + webhook, ""},
           {"two metadata documents", NewProviderLinter(), provider + "---\n" + provider,
            "not exactly one package meta type"},
           {"no metadata", NewFunctionLinter(), std::string(kCRDv1), "not exactly one package meta type"},
           {"provider linter on a configuration", NewProviderLinter(), config,
            "package meta type is not Provider"},
           {"older configuration converts", NewConfigurationLinter(),
            "apiVersion: meta.pkg.crossplane.io/v1alpha1\nkind: Configuration\n", ""},
           {"older function converts", NewFunctionLinter(),
            "apiVersion: meta.pkg.crossplane.io/v1beta1\nkind: Function\nspec:\n  crossplane:\n    version: "
            "nonsense\n",
            ""},
           {"range constraint", NewConfigurationLinter(), config + "spec:\n  crossplane:\n    version: '>=v1.14.0-0'\n",
            ""},
           {"malformed constraint", NewConfigurationLinter(),
            config + "spec:\n  crossplane:\n    version: 'not a constraint'\n",
            "package version constraints are poorly formatted: improper constraint: not a constraint"},
           {"controller with only a v1beta1 CRD", NewControllerLinter(),
            "apiVersion: meta.pkg.morvane.io/v1alpha1\nkind: Controller\n---\n"
            "apiVersion: apiextensions.k8s.io/v1beta1\nkind: CustomResourceDefinition\n",
            "package doesn't contain any CRDs"},
           {"controller with a CRD", NewControllerLinter(),
            "apiVersion: meta.pkg.morvane.io/v1alpha1\nkind: Controller\n---\n" + std::string(kCRDv1), ""},
           {"addon linter on a controller", NewAddOnLinter(),
            "apiVersion: meta.pkg.morvane.io/v1alpha1\nkind: Controller\n", "package meta type is not Morvane AddOn"},
       }) {
    // The messages don't name the case, so the trace adds its label to a failure.
    SCOPED_TRACE(c.label);
    Status st = c.linter->Lint(Parse(c.package));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // Must be fatal, as the next line reads an error that a passing status doesn't have. It ends
      // the whole test, so the cases after it don't run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(LinterTest, OrRefusesAnEmptyCheckAndLinterForNeedsAPackageKind) {
  // An empty JSON body is enough, because IsCRD looks at the group, version and kind alone.
  Object o(kCRDV1, json::Value::object());
  // The null check stands first, so it is met before IsCRD could accept the object.
  Status nil = Or({nullptr, IsCRD})(o);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "linter function is nil");
  // The same two checks the other way round: IsCRD passes and the null one isn't reached.
  EXPECT_TRUE(Or({IsCRD, nullptr})(o));
  EXPECT_TRUE(LinterFor("Provider"));
  // Not one of the five kinds that LinterFor knows, so the message must quote it and list those
  // that would work.
  auto project = LinterFor("Project");
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().Message(),
            "no linter for package meta type \"Project\": a package's metadata must be a Configuration, Provider, "
            "Function, Controller or AddOn");
  // Neither a Provider nor a Configuration, so it has no package fields to read. The error arrives
  // without the "poorly formatted" prefix, which is added to constraint parse errors alone.
  Object meta(kProjectV2Alpha1, json::Value::object());
  Status st = PackageValidSemver(meta);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "meta type is not a package");
}

}  // namespace
}  // namespace qo::xpkg
