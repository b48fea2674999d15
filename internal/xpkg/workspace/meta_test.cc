/*
 * Runs the metadata wrapper over tables of JSON objects. Each case text is parsed into a fresh
 * wrapper; reading cases compare the whole dependency list, while updating cases compare the
 * stored JSON and then read it back through the same wrapper, which ties the two operations
 * together. A case with an error text expects that failure and, for updates, an unchanged object.
 * A last test covers the YAML form and the type name.
 */
#include "internal/xpkg/workspace/meta.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers/matchers.h"

namespace qo::xpkg::workspace {
namespace {

// Takes the kind from the document before moving the document into the object. A failure to find
// the kind fails the expectation but does not stop the test, so value_or supplies an empty kind to
// go on with.
Meta FromJSON(std::string_view text) {
  json::Value doc = json::Value::parse(text);
  auto gvk = KindOf(doc);
  EXPECT_THAT(gvk, IsOk());
  return Meta::New(xpkg::Object(gvk.value_or(GroupVersionKind{}), std::move(doc)));
}

std::string WithDeps(std::string_view api, std::string_view kind, std::string_view deps) {
  // Doubled braces are literal braces to fmt. `deps` is pasted in unquoted, so it must be valid
  // JSON, such as [].
  return fmt::format(R"({{"apiVersion":"{}","kind":"{}","metadata":{{"name":"m"}},"spec":{{"dependsOn":{}}}}})", api,
                     kind, deps);
}

// Leaves api_version and kind unset, so cases that need them spell out the Dependency.
Dependency Dep(std::string package, std::optional<std::string> type, std::string constraints) {
  return Dependency{.package = std::move(package), .type = std::move(type), .constraints = std::move(constraints)};
}

TEST(MetaDependsOn, Cases) {
  struct Case {
    std::string label;
    std::string object;
    std::vector<Dependency> want;
    // Empty means the call must succeed and give `want`; the case without a spec leaves both empty
    // and so expects an empty list.
    std::string error;
  };
  // Entries given by provider, configuration or function come back with a type; those in package
  // form come back without one, keeping the apiVersion and kind when the entry has them.
  const std::vector<Case> cases = {
      {.label = "every form of entry of a v1 Configuration",
       .object = WithDeps("meta.pkg.crossplane.io/v1", "Configuration",
                          R"([{"provider":"x.io/a/p","version":">=v1.0.0"},
                              {"configuration":"x.io/a/c","version":"v2"},
                              {"function":"x.io/a/f","version":"v3"},
                              {"apiVersion":"pkg.crossplane.io/v1","kind":"Provider","package":"x.io/a/q","version":"v4"},
                              {"package":"x.io/a/bare","version":"v5"}])"),
       .want = {Dep("x.io/a/p", "Provider", ">=v1.0.0"), Dep("x.io/a/c", "Configuration", "v2"),
                Dep("x.io/a/f", "Function", "v3"),
                Dependency{.package = "x.io/a/q",
                           .api_version = "pkg.crossplane.io/v1",
                           .kind = "Provider",
                           .constraints = "v4"},
                Dependency{.package = "x.io/a/bare", .constraints = "v5"}}},
      {.label = "an older Configuration is read through the newest version",
       .object = WithDeps("meta.pkg.crossplane.io/v1alpha1", "Configuration",
                          R"([{"provider":"x.io/a/p","version":"v1"}])"),
       .want = {Dep("x.io/a/p", "Provider", "v1")}},
      {.label = "a project",
       .object = R"({"apiVersion":"meta.dev.morvane.io/v2alpha1","kind":"Project","metadata":{"name":"p"},
                     "spec":{"repository":"x.io/a/p","dependsOn":[{"function":"x.io/a/f","version":"v1"}]}})",
       .want = {Dep("x.io/a/f", "Function", "v1")}},
      {.label = "no dependencies",
       .object = R"({"apiVersion":"meta.pkg.crossplane.io/v1","kind":"Function","metadata":{"name":"f"}})"},
      {.label = "an entry naming no package",
       .object = WithDeps("meta.pkg.crossplane.io/v1", "Configuration",
                          R"([{"provider":"x.io/a/p","version":"v1"},{"version":"v1"}])"),
       .error = "meta file contains invalid dependency"},
      {.label = "a kind without dependencies",
       .object = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})",
       .error = "unsupported package version supplied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = FromJSON(c.object).DependsOn();
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOkAndHolds(c.want));
    } else {
      EXPECT_THAT(got, HasErrorMessage(c.error));
    }
  }
}

TEST(MetaUpsert, Cases) {
  struct Case {
    std::string label;
    std::string object;
    Dependency dep;
    // spec.dependsOn afterwards, as JSON.
    std::string want;
    // When set, `want` is ignored and the object must stay as it was.
    std::string error;
  };
  // Matching goes by package name alone: the case in package form passes a Dependency of type
  // Function, yet the entry keeps its apiVersion, kind and package, and just its version becomes
  // v2.
  const std::vector<Case> cases = {
      {.label = "the version of a matching entry changes, in place",
       .object = WithDeps("meta.pkg.crossplane.io/v1", "Configuration",
                          R"([{"provider":"x.io/a/p","version":"v1"},{"function":"x.io/a/f","version":"v1"}])"),
       .dep = Dep("x.io/a/p", "Provider", "v2"),
       .want = R"([{"provider":"x.io/a/p","version":"v2"},{"function":"x.io/a/f","version":"v1"}])"},
      {.label = "an entry in package form matches by its package",
       .object = WithDeps("meta.dev.morvane.io/v2alpha1", "Project",
                          R"([{"apiVersion":"pkg.crossplane.io/v1","kind":"Function","package":"x.io/a/f","version":"v1"}])"),
       .dep = Dep("x.io/a/f", "Function", "v2"),
       .want = R"([{"apiVersion":"pkg.crossplane.io/v1","kind":"Function","package":"x.io/a/f","version":"v2"}])"},
      {.label = "a new dependency is added by the reference of its type",
       .object = WithDeps("meta.pkg.crossplane.io/v1", "Configuration", R"([{"provider":"x.io/a/p","version":"v1"}])"),
       .dep = Dep("x.io/a/f", "Function", "v3"),
       .want = R"([{"provider":"x.io/a/p","version":"v1"},{"function":"x.io/a/f","version":"v3"}])"},
      {.label = "a new dependency without a type is added by package",
       .object = R"({"apiVersion":"meta.pkg.crossplane.io/v1","kind":"Provider","metadata":{"name":"p"}})",
       .dep = Dependency{.package = "x.io/a/c", .api_version = "pkg.crossplane.io/v1", .kind = "Configuration",
                         .constraints = "v1"},
       .want = R"([{"apiVersion":"pkg.crossplane.io/v1","kind":"Configuration","package":"x.io/a/c","version":"v1"}])"},
      {.label = "an older Configuration keeps entries of its own form",
       .object = WithDeps("meta.pkg.crossplane.io/v1alpha1", "Configuration",
                          R"([{"configuration":"x.io/a/c","version":"v1"}])"),
       .dep = Dep("x.io/a/p", "Provider", "v2"),
       .want = R"([{"configuration":"x.io/a/c","version":"v1"},{"provider":"x.io/a/p","version":"v2"}])"},
      {.label = "two entries for the package",
       .object = WithDeps("meta.pkg.crossplane.io/v1", "Configuration",
                          R"([{"provider":"x.io/a/p","version":"v1"},{"provider":"x.io/a/p","version":"v2"}])"),
       .dep = Dep("x.io/a/p", "Provider", "v3"),
       .error = "meta file contains duplicate dependency"},
      {.label = "a kind without dependencies",
       .object = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})",
       .dep = Dep("x.io/a/p", "Provider", "v3"),
       .error = "unsupported package version supplied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Meta m = FromJSON(c.object);
    Status st = m.Upsert(c.dep);
    if (!c.error.empty()) {
      EXPECT_THAT(st, HasErrorMessage(c.error));
      // Comparing the whole document also catches a partly applied update, such as the first of
      // two duplicate entries already set to v3.
      EXPECT_EQ(m.Object().JSON(), json::Value::parse(c.object)) << "changed on failure";
      continue;
    }
    // A fatal check, because the lines after it index into spec.dependsOn, which may not exist
    // after a failure. It ends the whole test, so the cases after it do not run.
    ASSERT_THAT(st, IsOk());
    EXPECT_EQ(m.Object().JSON()["spec"]["dependsOn"], json::Value::parse(c.want));
    // The older Configuration is read through a newer version, so this shows that the object still
    // declares v1alpha1 after the update.
    EXPECT_EQ(m.Object().JSON()["apiVersion"], json::Value::parse(c.object)["apiVersion"]);
    // What was written reads back.
    auto deps = m.DependsOn();
    ASSERT_THAT(deps, IsOk());
    // Other fields may differ: in the package-form case the dependency passed in has type
    // Function, but reads back without a type.
    EXPECT_TRUE(std::any_of(deps->begin(), deps->end(), [&](const Dependency& d) {
      return d.package == c.dep.package && d.constraints == c.dep.constraints;
    }));
  }
}

TEST(Meta, BytesAndTypeName) {
  // The input has kind before apiVersion and a null creationTimestamp, so the expected text shows
  // both the sorting and the dropping.
  Meta m = FromJSON(R"({"kind":"Project","apiVersion":"meta.dev.morvane.io/v1alpha1",
                        "metadata":{"name":"p","creationTimestamp":null},"spec":{"repository":"x.io/a/p"}})");
  EXPECT_THAT(m.Bytes(), IsOkAndHolds("apiVersion: meta.dev.morvane.io/v1alpha1\nkind: Project\nmetadata:\n  name: p\n"
                                      "spec:\n  repository: x.io/a/p\n"));
  EXPECT_EQ(m.TypeName(), "*v1alpha1.Project");
  EXPECT_EQ(Meta().TypeName(), "<nil>");
}

}  // namespace
}  // namespace qo::xpkg::workspace
