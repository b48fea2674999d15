/*
 * Decodes small YAML documents into typed tests, then checks their validation, their selection by
 * kind and the treatment of absent fields. The helpers build the common header so that a case
 * shows only its spec. Several cases turn on the difference between an absent, a null and an empty
 * value.
 */
#include "pkg/apis/testkinds/tests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/yaml/reader.h"

namespace qo::testapis {
namespace {

TestObject Decoded(const std::string& yaml) {
  auto j = yaml::YAMLToJSON(yaml);
  EXPECT_TRUE(j) << yaml;
  auto t = DecodeTest(*j);
  EXPECT_TRUE(t.has_value()) << yaml;
  // A failed decode is already recorded above; the fallback is an empty CompositionTest, the
  // variant's first alternative, so the caller still gets a usable object.
  return t.value_or(TestObject{});
}

// The spec text is pasted below "spec:", so each of its lines must bring its own indentation and
// line end.
std::string Comp(const std::string& name, const std::string& spec) {
  return "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: CompositionTest\nmetadata:\n  name: " + name +
         "\nspec:\n" + spec;
}
std::string Op(const std::string& spec) {
  return "apiVersion: meta.dev.morvane.io/v1alpha1\nkind: OperationTest\nmetadata:\n  name: op\nspec:\n" + spec;
}

TEST(ValidateTest, MutuallyExclusivePairs) {
  // A null xr counts as absent, but an empty map counts as given and clashes with xrPath. For
  // requiredResources an empty list counts as absent, and operation beside operationPath is
  // accepted. A single problem is reported bare, while several are joined inside brackets in the
  // order xr, xrd, composition.
  struct Case {
    std::string yaml, want;  // empty: valid
  } cases[] = {
      {Comp("t", "  xr: {a: 1}\n  xrPath: xr.yaml\n"), "only one of 'xr' or 'xrPath' may be specified"},
      {Comp("t", "  xr: null\n  xrPath: xr.yaml\n"), ""},
      {Comp("t", "  xr: {}\n  xrPath: xr.yaml\n"), "only one of 'xr' or 'xrPath' may be specified"},
      {Comp("t", "  timeoutSeconds: 5\n"), ""},
      {Comp("t", "  xr: {}\n  xrPath: a\n  xrd: {}\n  xrdPath: b\n  composition: {}\n  compositionPath: c\n"),
       "[only one of 'xr' or 'xrPath' may be specified, only one of 'xrd' or 'xrdPath' may be specified, "
       "only one of 'composition' or 'compositionPath' may be specified]"},
      {Op("  requiredResources: []\n  requiredResourcesPath: r.yaml\n"), ""},
      {Op("  requiredResources: [{kind: A}]\n  requiredResourcesPath: r.yaml\n"),
       "only one of 'requiredResources' or 'requiredResourcesPath' may be specified"},
      {Op("  operation: {kind: Operation}\n  operationPath: op.yaml\n"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    TestObject t = Decoded(c.yaml);
    std::optional<Error> err =
        std::visit([](const auto& x) -> std::optional<Error> {
          // A type without Validate counts as valid; the compile-time test drops the call so that
          // the visitor still builds for such a type.
          if constexpr (requires { x.Validate(); }) return x.Validate();
          return std::nullopt;
        }, t);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so an empty err is not
      // dereferenced.
      EXPECT_FALSE(err.has_value()) << err->Message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Message(), c.want);
    }
  }
}

TEST(ConvertTest, PicksTheKindAndAggregates) {
  // Both bad tests break the same rule and so produce the same message, which the aggregate below
  // must show once.
  TestObject bad1 = Decoded(Comp("bad1", "  xr: {}\n  xrPath: a\n"));
  TestObject bad2 = Decoded(Comp("bad2", "  xr: {}\n  xrPath: b\n"));
  TestObject good = Decoded(Comp("good", "  xrPath: a\n"));
  TestObject e2e = Decoded("apiVersion: meta.dev.morvane.io/v1alpha1\nkind: E2ETest\nmetadata:\n  name: e\n"
                        "spec:\n  crossplane: {version: 2.0.0}\n  manifests: [{kind: X}]\n");
  TestObject op = Decoded(Op("  timeoutSeconds: 3\n"));

  // An object of another kind is not an error in itself, but a list holding nothing else counts as
  // having no tests of the wanted kind.
  auto only_e2e = ConvertCompositionTests({e2e});
  ASSERT_FALSE(only_e2e);
  EXPECT_EQ(only_e2e.error().Message(), "no valid CompositionTests found");
  auto ops = ConvertOperationTests({e2e, good});
  ASSERT_FALSE(ops);
  EXPECT_EQ(ops.error().Message(), "no valid OperationTests found");

  std::vector<CompositionTest> valid;
  // op is passed over, good is kept and the two equal messages collapse into one, so the text has
  // no brackets. The valid list is filled although the call fails.
  auto two_bad = ConvertCompositionTests({bad1, op, good, bad2}, &valid);
  ASSERT_FALSE(two_bad);
  EXPECT_EQ(two_bad.error().Message(), "only one of 'xr' or 'xrPath' may be specified");
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0].metadata.name, "good");

  auto fine = ConvertOperationTests({good, op});
  ASSERT_TRUE(fine);
  ASSERT_EQ(fine->size(), 1u);
  EXPECT_EQ((*fine)[0].spec.timeout_seconds, 3);
  EXPECT_EQ(TestName(e2e), "e");
}

TEST(DecodeTest, KindsDefaultsAndSkips) {
  // No schema default is applied on decoding; the flows use the default.
  TestObject t = Decoded(Comp("t", "  assertResources: []\n"));
  const auto& c = std::get<CompositionTest>(t);
  // Zero stands for a timeout that was not given; EffectiveTimeoutSeconds turns it into 30 without
  // changing the field.
  EXPECT_EQ(c.spec.timeout_seconds, 0);
  EXPECT_EQ(c.EffectiveTimeoutSeconds(), 30);
  EXPECT_FALSE(c.spec.validate.has_value());

  // In turn: an unknown kind, no kind at all, and a known kind whose timeout is text and so cannot
  // be decoded. All three give nothing instead of an error.
  for (const char* skipped : {"kind: Foo\n", "metadata: {name: x}\n", "kind: CompositionTest\nspec: {timeoutSeconds: x}\n"}) {
    auto j = yaml::YAMLToJSON(skipped);
    ASSERT_TRUE(j);
    EXPECT_FALSE(DecodeTest(*j).has_value()) << skipped;
  }

  TestObject e = Decoded("apiVersion: meta.dev.morvane.io/v1alpha1\nkind: E2ETest\nmetadata:\n  name: e\nspec:\n"
                      "  crossplane:\n    version: 2.0.0\n    autoUpgrade: {channel: Rapid}\n  timeoutSeconds: 4500\n"
                      "  defaultConditions: [Ready]\n  manifests: [{kind: X}]\n  skipDelete: false\n");
  const auto& et = std::get<E2ETest>(e);
  ASSERT_TRUE(et.spec.crossplane.has_value());
  EXPECT_EQ(et.spec.crossplane->auto_upgrade_spec->channel.value_or(""), "Rapid");
  EXPECT_EQ(et.spec.timeout_seconds.value_or(0), 4500);
  // An explicit false must stay distinct from an absent field, so the comparison is with a filled
  // optional.
  EXPECT_EQ(et.spec.skip_delete, std::optional<bool>(false));
  EXPECT_FALSE(et.spec.cleanup_timeout_seconds.has_value());
}

}  // namespace
}  // namespace qo::testapis
