/*
 * Runs `qo alpha query` and `qo alpha get` in a sandbox against a fake Space and checks what they
 * print and how they exit. The fixture fills the Space in SetUp; a test then picks its scope by
 * writing a kubeconfig into the sandbox and runs the command, which finds the server, group or
 * control plane and namespace through that file. The kubeconfig therefore has to be written before
 * the command runs, and it stays in force until the next write. The last test uses kubectl as the
 * reference and compares output byte for byte.
 */
#include "cmd/qo/query/query.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/gofmt/duration.h"
#include "lib/gofmt/time.h"
#include "testing/cmdtest/cmdtest.h"
#include "testing/fakekube/query.h"
#include "testing/fakekube/space.h"
#include "testing/peer/peer.h"

namespace qo::cmd::querycmd {
namespace {

// Pins the wording to the byte, including its uneven quoting: the namespace is in quotes in each
// row that names one, except with a group and no control plane, where the group is quoted instead.
// A group and control plane together are written unquoted as g/c.
TEST(NotFoundLineTest, EachScopeHasItsLine) {
  struct Case {
    Scope scope;
    std::string want;
  };
  // The scope fields are namespace, group, control plane and the `get` flag, in that order. The
  // last two rows repeat a control-plane scope with `get` set and expect the same text as `query`.
  std::vector<Case> cases = {
      {{"ns", "", "", false}, "No resources found in \"ns\" namespace in any control plane.\n"},
      {{"ns", "g", "c", false}, "No resources found in \"ns\" namespace in control plane g/c.\n"},
      {{"ns", "g", "", false}, "No resources found in ns namespace in control plane group \"g\".\n"},
      {{"", "", "", false}, "No resources found in any control plane.\n"},
      {{"", "g", "c", false}, "No resources found in control plane g/c.\n"},
      {{"", "g", "", false}, "No resources found in control plane group \"g\".\n"},
      {{"ns", "g", "c", true}, "No resources found in \"ns\" namespace in control plane g/c.\n"},
      {{"", "g", "c", true}, "No resources found in control plane g/c.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(NotFoundLine(c.scope), c.want);
}

// A Space with the query API, groups "team" and "ops", a control plane in
// each, and config maps created long ago (so that ages are stable).
class QueryCommandTest : public ::testing::Test {
 protected:
  // Both control planes get the namespace `apps` besides the ones they start with, so tests can
  // tell a filter on the namespace from a filter on the control plane. The assertions stop the
  // setup at the first failure, and GoogleTest then skips the test body.
  void SetUp() override {
    ASSERT_TRUE(space_.Start());
    fakekube::ServeQueryAPI(space_);
    for (auto [group, ctp] : {std::pair{"team", "ctp1"}, std::pair{"ops", "ctp2"}}) {
      ASSERT_TRUE(space_.AddGroup(group));
      auto kube = space_.AddControlPlane(group, ctp);
      ASSERT_TRUE(kube) << kube.error().Message();
      ASSERT_TRUE((*kube)->Put(json::Value{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}}));
    }
    // The objects are spread so that each scope gives a different answer. Namespace `default` of
    // team/ctp1 holds cm10 and cm9, `apps` there holds only cm1, and ops/ctp2 holds a single
    // config map, `other`. Names sort as text, so cm10 comes before cm9 in the expected outputs.
    // Changing a name, label or date here changes what the tests below expect.
    fakekube::FakeKube* team = space_.ControlPlane("team", "ctp1");
    Restore(team, "default", "cm10", {{"tier", "web"}}, "2020-01-01T00:00:00Z");
    Restore(team, "default", "cm9", {{"tier", "db"}}, "2020-01-02T00:00:00Z");
    Restore(team, "apps", "cm1", {}, "2019-06-01T00:00:00Z");
    Restore(space_.ControlPlane("ops", "ctp2"), "default", "other", {}, "2020-01-01T00:00:00Z");
    // A cluster-scoped kind of a CRD, asked for by its plural (a category
    // argument to the query API).
    ASSERT_TRUE(team->Seed(R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.org}
spec:
  group: example.org
  scope: Cluster
  names: {kind: Widget, plural: widgets, singular: widget, listKind: WidgetList}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
---
apiVersion: example.org/v1
kind: Widget
metadata: {name: w1, creationTimestamp: "2020-01-01T00:00:00Z"}
)"));
  }

  // Stores a config map with the given creation time instead of the current one. The uid and the
  // data derive from the name, so cm10 gets uid-cm10 and the value cm10-value, which the template
  // case reads back. A failed assertion here leaves only this helper; the caller goes on, with the
  // failure recorded.
  void Restore(fakekube::FakeKube* kube, const std::string& ns, const std::string& name,
               std::map<std::string, std::string> labels, const std::string& created) {
    json::Value obj = {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", name}, {"namespace", ns}, {"creationTimestamp", created},
                                     {"uid", "uid-" + name}}},
                       {"data", {{"key", name + "-value"}}}};
    // Without labels the key is left out altogether, not stored as an empty map, so cm1 exercises
    // label columns and paths on an object that has no labels.
    if (!labels.empty()) obj["metadata"]["labels"] = labels;
    auto r = kube->Restore(obj);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The kubeconfig of a control-plane context (`get`), or of the Space with
  // a namespace (empty: none).
  void UseControlPlane(const std::string& group, const std::string& ctp, const std::string& ns = "default") {
    // Starts from the Space's kubeconfig and appends the control plane's path to the server URL.
    // Apart from the namespace, that path is all that sets this context apart from the one
    // UseSpace writes.
    std::string kc = space_.Kubeconfig("ctx");
    std::string url = space_.Hub().URL();
    kc.replace(kc.find(url), url.size(), url + fakekube::FakeSpace::ControlPlanePath(group, ctp));
    Write(kc, ns);
  }
  void UseSpace(const std::string& ns) { Write(space_.Kubeconfig("ctx"), ns); }
  void Write(std::string kc, const std::string& ns) {
    // Matches the whole line with its indentation and newline, so an empty namespace removes the
    // line and leaves valid YAML, while "ops" turns it into `namespace: ops`. The text must occur
    // in the kubeconfig: otherwise find returns npos and replace throws std::out_of_range.
    std::string from = "    namespace: default\n";
    kc.replace(kc.find(from), from.size(), ns.empty() ? "" : "    namespace: " + ns + "\n");
    sandbox_.WriteFile("home/.kube/config", kc);
  }

  // Adds `alpha` in front, so callers begin with the subcommand: {"get", "configmaps"} runs as
  // `alpha get configmaps`.
  cmdtest::RunResult Qo(std::vector<std::string> args) {
    args.insert(args.begin(), "alpha");
    return sandbox_.Run(args);
  }

  fakekube::FakeSpace space_{{.token = "secret"}};
  cmdtest::Sandbox sandbox_;
};

// Each row sets its own kubeconfig through `use` and only reads from the Space, so rows don't
// depend on their order and a new one can go anywhere. Rows that leave out `err` and `code` expect
// a silent standard error and exit code 0.
TEST_F(QueryCommandTest, ScopesAndOutputs) {
  struct Case {
    const char* label;
    std::function<void()> use;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code = 0;
  };
  // Some rows pin rules that are easy to break. With `-n apps`, `get configmaps,namespaces`
  // narrows the config maps to cm1 but still lists all five namespaces, whereas `query namespaces
  // --namespace default` finds none. A single result is printed as the object itself, so
  // `{.metadata.name}` gives "other" without going through `.items`. An empty result is no
  // failure: the exit code is 0 and standard output stays empty. With a jsonpath output and no
  // type, an empty List is printed in place of the not-found line.
  std::vector<Case> cases = {
      {"get lists the context's namespace as a table", [&] { UseControlPlane("team", "ctp1"); },
       {"get", "configmaps", "-o", "name"}, "configmap/cm10\nconfigmap/cm9\n"},
      {"get by name", [&] { UseControlPlane("team", "ctp1"); }, {"get", "configmaps", "cm9", "-o", "name"},
       "configmap/cm9\n"},
      {"get of a cluster-scoped kind lists every object without -A", [&] { UseControlPlane("team", "ctp1"); },
       {"get", "namespaces", "-o", "name"},
       "namespace/apps\nnamespace/default\nnamespace/kube-node-lease\nnamespace/kube-public\nnamespace/kube-system\n"},
      {"get of a cluster-scoped custom kind by its plural", [&] { UseControlPlane("team", "ctp1"); },
       {"get", "widgets", "-n", "apps", "-o", "name"}, "widget.example.org/w1\n"},
      {"get of a namespaced kind still filters by namespace", [&] { UseControlPlane("team", "ctp1"); },
       {"get", "configmaps,namespaces", "-n", "apps", "-o", "name"},
       "configmap/cm1\nnamespace/apps\nnamespace/default\nnamespace/kube-node-lease\nnamespace/kube-public\n"
       "namespace/kube-system\n"},
      {"the query API's namespace filter leaves cluster-scoped objects out", [&] { UseControlPlane("ops", "ctp2"); },
       {"query", "namespaces", "--namespace", "default"}, "",
       "No resources found in \"default\" namespace in control plane ops/ctp2.\n"},
      {"get across namespaces with kinds", [&] { UseControlPlane("team", "ctp1"); },
       {"get", "configmaps", "-A", "-o", "name", "--sort-by", ".metadata.name"},
       "configmap/cm1\nconfigmap/cm10\nconfigmap/cm9\n"},
      {"query of the whole Space", [&] { UseSpace(""); }, {"query", "configmaps", "-o", "name"},
       "configmap/other\nconfigmap/cm1\nconfigmap/cm10\nconfigmap/cm9\n"},
      {"query of the context's group", [&] { UseSpace("ops"); },
       {"query", "configmap", "-o", "jsonpath={.metadata.name}"}, "other"},
      {"--group wins over --all-groups", [&] { UseSpace(""); },
       {"query", "configmaps", "-A", "--group", "ops", "-o", "jsonpath={.metadata.name}"}, "other"},
      {"a control-plane context queries that control plane", [&] { UseControlPlane("ops", "ctp2"); },
       {"query", "configmaps", "--namespace", "default", "-o", "name"}, "configmap/other\n"},
      {"a template alone prints whole objects", [&] { UseControlPlane("team", "ctp1"); },
       {"get", "configmaps", "cm10", "--template", "{{.data.key}}"}, "cm10-value"},
      {"an empty result is a line on standard error", [&] { UseControlPlane("team", "ctp1"); },
       {"get", "configmaps", "nothing"}, "", "No resources found in \"default\" namespace in control plane team/ctp1.\n"},
      {"no type sends nothing", [&] { UseSpace(""); }, {"query"}, "", "No resources found in any control plane.\n"},
      {"no type prints an empty List", [&] { UseSpace(""); }, {"query", "-o", "jsonpath={.kind} {.items}"},
       "List []"},
      {"get outside a control plane", [&] { UseSpace("team"); }, {"get", "configmaps"}, "",
       "qo: error: you are not connected to a control plane\n", 1},
      {"--group in a control-plane context", [&] { UseControlPlane("team", "ctp1"); },
       {"query", "configmaps", "--group", "x"}, "",
       "qo: error: cannot use --group in a control plane context; use `qo ctx ..' to switch to the Space\n", 1},
      {"--all-groups in a control-plane context", [&] { UseControlPlane("team", "ctp1"); },
       {"query", "configmaps", "-A"}, "",
       "qo: error: cannot use --all-groups in a control plane context; use `qo ctx ..' to switch to the Space\n", 1},
      {"--show-labels with json", [&] { UseSpace(""); }, {"query", "configmaps", "--show-labels", "-o", "json"}, "",
       "qo: error: --show-labels option cannot be used with json printer\n", 1},
      {"bad arguments", [&] { UseSpace(""); }, {"query", "pods.v1"}, "",
       "qo: error: resource may not be specified by version\n", 1},
      {"unknown output", [&] { UseSpace(""); }, {"query", "configmaps", "-o", "xml"}, "",
       "qo: error: unable to match a printer suitable for the output format \"xml\", allowed formats are: json, "
       "yaml, name, go-template, go-template-file, template, templatefile, jsonpath, jsonpath-as-json, "
       "jsonpath-file, custom-columns, custom-columns-file, wide\n",
       1},
  };
  // The checks are EXPECT, so one failing row doesn't hide the rest, and the trace names the row.
  // Standard error is compared in full, which makes a stray warning fail the row too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.use();
    auto r = Qo(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.Describe();
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
  }
}

// Asking for two types prints one table per kind with a blank line between them. Names carry their
// kind although --show-kind isn't given, and each table sizes its own columns: the first is padded
// to fit configmap/cm10, the second to fit the shorter secret/s1.
TEST_F(QueryCommandTest, TablesOfSeveralKindsAreSeparatedAndPrefixed) {
  ASSERT_TRUE(space_.ControlPlane("team", "ctp1")
                  ->Restore(json::Value{{"apiVersion", "v1"},
                                        {"kind", "Secret"},
                                        {"metadata",
                                         {{"name", "s1"}, {"namespace", "default"}, {"creationTimestamp", "2020-01-01T00:00:00Z"}}}}));
  UseControlPlane("team", "ctp1");
  auto r = Qo({"get", "configmaps,secrets"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  auto created = gofmt::ParseRFC3339("2020-01-01T00:00:00Z");
  ASSERT_TRUE(created);
  // Ages count from the present, so the expected text can't be a constant. It is worked out from
  // the clock just after the run, with the duration formatter.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string age = gofmt::HumanDuration(now - std::chrono::seconds(created->unix_seconds));
  // cm9 was created on 2020-01-02, one day or 86400 seconds after cm10, so its age is a day
  // shorter and may read differently.
  std::string age9 = gofmt::HumanDuration(now - std::chrono::seconds(created->unix_seconds + 86400));
  EXPECT_EQ(r.stdout_text, fmt::format("NAME             AGE\nconfigmap/cm10   {}\nconfigmap/cm9    {}\n\n"
                                       "NAME        AGE\nsecret/s1   {}\n",
                                       age, age9, age))
      << r.Describe();
}

// Covers paging and the debug echo together. The 501 config maps don't fit in the first answer, so
// one more request follows, announced as page 1; a page 2 would mean a request too many. The kind
// is GroupQuery because the context names the group `ops` and no control plane.
TEST_F(QueryCommandTest, DebugEchoesRequestsAndPages) {
  fakekube::FakeKube* ops = space_.ControlPlane("ops", "ctp2");
  for (int i = 0; i < 501; ++i) {
    ASSERT_TRUE(ops->Restore(json::Value{{"apiVersion", "v1"},
                                         {"kind", "ConfigMap"},
                                         {"metadata", {{"name", fmt::format("m{}", i)}, {"namespace", "apps"}}}}));
  }
  UseSpace("ops");
  auto r = Qo({"query", "configmaps", "-n", "apps", "-o", "name", "--debug"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // One line per object shows that no page was lost or printed twice. The config map `other` lies
  // in `default`, so `-n apps` keeps it out and the count is exactly 501. The debug text goes to
  // standard error and can't disturb the count.
  EXPECT_EQ(std::count(r.stdout_text.begin(), r.stdout_text.end(), '\n'), 501);
  EXPECT_NE(r.stderr_text.find("Sending query:\n\napiVersion: query.spaces.morvane.io/v1alpha2\nkind: GroupQuery\n"),
            std::string::npos)
      << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("Fetching page 1\nSending query:"), std::string::npos);
  EXPECT_EQ(r.stderr_text.find("Fetching page 2"), std::string::npos);
}

// Tells two failures apart that need different advice: a Space that serves the query API only as
// v1alpha1, and one that doesn't serve it at all. The first message suggests updating qo, the
// second enabling the feature on the Space.
TEST_F(QueryCommandTest, SpacesWithoutTheQueryVersionAreNamed) {
  fakekube::FakeSpace old_space{{.token = "secret"}};
  ASSERT_TRUE(old_space.Start());
  fakekube::ServeQueryAPI(old_space, {.version = "v1alpha1"});
  fakekube::FakeSpace bare{{.token = "secret"}};
  ASSERT_TRUE(bare.Start());
  struct Case {
    fakekube::FakeSpace* space;
    std::string err;
  };
  for (const Case& c :
       std::vector<Case>{{&old_space,
                          "qo: error: server does not support the query.spaces.morvane.io/v1alpha2 API anymore; "
                          "update 'qo' to a later version\n"},
                         {&bare,
                          "qo: error: server does not support the query.spaces.morvane.io/v1alpha2 API; make sure "
                          "the 'tessel' tech preview feature is enabled on the Space\n"}}) {
    // Calls Write directly because UseSpace is tied to the fixture's own Space. The empty
    // namespace drops the group from the context, so the query covers the whole Space.
    Write(c.space->Kubeconfig("ctx"), "");
    auto r = Qo({"query", "configmaps"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.stderr_text, c.err);
  }
}

// kubectl prints the same objects, read straight from the control plane,
// byte for byte as we print the query API's answer.
TEST_F(QueryCommandTest, PrintsAsKubectlDoes) {
  QO_REQUIRE_PEER(kubectl, "kubectl");
  ASSERT_TRUE(space_.ControlPlane("team", "ctp1")
                  ->Restore(json::Value{{"apiVersion", "v1"},
                                        {"kind", "Secret"},
                                        {"metadata", {{"name", "s1"}, {"namespace", "default"},
                                                      {"creationTimestamp", "2020-01-01T00:00:00Z"}}}}));
  UseControlPlane("team", "ctp1");
  // Each form is the tail of a `get` command line that both programs accept. Together they cover
  // tables with and without headers, labels and wide columns, sort keys with and without braces,
  // lists against single objects, several types at once, type/name arguments, and cluster-scoped
  // kinds, also with a namespace given that must not filter them.
  std::vector<std::vector<std::string>> forms = {
      {"configmaps", "-A"},
      {"configmaps", "-A", "-o", "wide"},
      {"configmaps", "-A", "--sort-by", ".metadata.name"},
      {"configmaps", "-A", "--sort-by", "{.metadata.creationTimestamp}", "-o", "wide"},
      {"configmaps", "-A", "--no-headers"},
      {"configmaps", "-A", "-L", "tier", "--show-labels"},
      {"configmaps", "-A", "-o", "jsonpath={range .items[*]}{.metadata.namespace}/{.metadata.name}{\"\\n\"}{end}"},
      {"configmaps", "-A", "-o", "jsonpath={.items[*].data.key}"},
      {"configmaps", "-A", "-o", "jsonpath={.items[?(@.metadata.name==\"cm9\")].metadata.uid}"},
      {"configmaps", "-A", "-o", "custom-columns=NAME:.metadata.name,NS:.metadata.namespace,DATA:.data,LABELS:.metadata.labels"},
      {"configmaps", "-A", "-o", "custom-columns=NAME:.metadata.name,UID:{.metadata.uid}", "--sort-by", ".metadata.uid"},
      {"configmaps", "-A", "-o", "name"},
      {"configmaps", "-A", "-o", "json"},
      {"configmaps", "-A", "-o", "yaml"},
      {"configmaps", "cm9", "-o", "json"},
      {"configmaps", "cm9", "-o", "jsonpath={.data}"},
      {"configmaps"},
      {"configmaps", "--show-labels", "-o", "wide"},
      {"configmaps,secrets", "-A"},
      {"configmaps,secrets", "-A", "-o", "wide", "--show-kind"},
      {"configmap/cm9", "secret/s1", "-o", "name"},
      {"namespaces", "-o", "name"},
      {"namespaces", "-n", "apps", "-o", "jsonpath={.items[*].metadata.name}"},
      {"widgets", "-o", "name"},
  };
  for (const auto& form : forms) {
    // The flag is spelled out so that the comparison doesn't rest on either program's default for
    // missing keys.
    std::vector<std::string> args = {"get", "--allow-missing-template-keys=true"};
    args.insert(args.end(), form.begin(), form.end());
    std::string label;
    for (const auto& a : form) label += a + " ";
    SCOPED_TRACE(label);
    // kubectl gets the arguments as they are, while Qo adds `alpha` for ours. Both read the same
    // sandbox kubeconfig. A failing kubectl run ends the test, since there would be nothing to
    // compare with.
    auto want = sandbox_.Run(cmdtest::RunOptions{.args = args, .program = kubectl});
    ASSERT_EQ(want.exit_code, 0) << want.Describe();
    auto got = Qo(args);
    ASSERT_EQ(got.exit_code, 0) << got.Describe();
    EXPECT_EQ(got.stdout_text, want.stdout_text);
  }
}

}  // namespace
}  // namespace qo::cmd::querycmd
