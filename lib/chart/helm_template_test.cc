// helm is the oracle: for the fixture charts in testdata (shaped after
// ingress-nginx, cert-manager and Crossplane), `helm template` and our
// renderer must give the same documents, in the same order, compared as data.
#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/chart/chart.h"
#include "lib/chart/engine.h"
#include "lib/chart/strvals.h"
#include "lib/json/base64.h"
#include "lib/proc/proc.h"
#include "lib/yaml/reader.h"
#include "testing/chart/helm.h"
#include "testing/peer/peer.h"

namespace qo::chart {
namespace {

// Renders one chart twice, with the helm program and with Load and RenderChart, and fails where
// the results differ. Each parameterised suite prepares a chart folder in a temporary directory
// and writes one input in two forms: command-line flags for helm, and a Values tree with
// RenderOptions for our side. Both forms go to ExpectSameAsHelm, which compares either the
// documents or the error. The two forms have to change together, since a flag given to one side
// only makes the sides render different inputs. The tables hold inputs rather than expected
// output, because helm supplies that on each run. The closing test calls RenderBoth instead and
// examines the generated certificates with openssl.
struct Case {
  // Becomes the last part of the test's name through the lambda at the end of the table, so it has
  // to be unique there and made of characters googletest accepts in a name, such as letters and
  // digits.
  std::string label;
  std::string chart;                // folder below testdata (copied, with the metrics archive)
  // Holds the YAML text itself, not a path: the test writes it to values.yaml for helm's -f and
  // parses the same text with ReadValues for our side.
  std::string values;               // a values file, empty for none
  // Applied in list order after the values text, so a pair here overrides the same key there, as
  // --set overrides -f in helm.
  std::vector<std::string> sets;    // --set pairs
  std::string error;                // a part of the error both must report
  // These are added to the default API versions rather than replacing them. The initialiser lets a
  // case that needs neither this nor the next field stop after the error.
  std::vector<std::string> api_versions = {};  // --api-versions
  // Written without a leading v: helm gets 1.29.3 as it stands, while our capabilities get
  // v1.29.3.
  std::string kube_version = {};               // --kube-version
};

// The lines of `s`, sorted: helm lists some schema violations in the
// random order of Go's maps.
std::vector<std::string> SortedLines(const std::string& s) {
  // The pieces between newlines are kept even when empty: "b\na\n" gives "", "a", "b", and an
  // empty string gives one empty line. Duplicates stay too, so a message that repeats a line is
  // not equal to one that has it once.
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes s.size() so that text ending in a newline still yields its empty last
  // piece. At that point find returns npos and substr(s.size()) is a valid empty string, after
  // which the break ends the loop.
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Works on its own copy and removes only newlines and spaces, in any mix, from the end; tabs and
// carriage returns stay. ExpectSameAsHelm applies it to our message alone, before comparing it
// with the text HelmError takes from helm's stderr.
std::string TrimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Renders `chart_dir` with helm (`args` after the chart) and with us (the
// same values), and checks both give the same documents in the same order,
// or the same error (its lines in any order).
void ExpectSameAsHelm(const testing_chart::Helm& helm, const std::string& chart_dir,
                      const std::vector<std::string>& args, const Values& user, const RenderOptions& opts,
                      bool include_crds = true) {
  // Release name and namespace are taken from opts, so helm and our renderer cannot disagree on
  // them. A caller passes in args only what follows the chart, such as -f, --set or
  // --api-versions, and has to put the same settings into user and opts.
  std::vector<std::string> full = {"template", opts.release_name, chart_dir, "--namespace", opts.namespace_};
  // The same flag decides below whether TemplateText writes the CRDs. If only one side followed
  // it, a chart with CRDs would give lists of different lengths.
  if (include_crds) full.push_back("--include-crds");
  full.insert(full.end(), args.begin(), args.end());
  auto theirs = helm.Run(full);
  auto loaded = Load(chart_dir);
  // Loading has to succeed even for a chart helm refuses, because this comes before the look at
  // helm's result. A bad schema or an unmet kubeVersion therefore has to surface as an error of
  // RenderChart, not of Load.
  ASSERT_TRUE(loaded) << loaded.error().Message();
  auto ours = RenderChart(**loaded, user, opts);
  if (!theirs.ok) {
    // The text after the assertion is evaluated only when it fails, that is when ours holds a
    // result, so the dereference here is valid. In the same way error() is read elsewhere only
    // when there is an error.
    ASSERT_FALSE(ours) << "helm refused: " << theirs.stderr_text << "\nwe rendered:\n" << TemplateText(*ours, true);
    // The whole message has to match, not a part of it. Sorting both sides drops the order of the
    // lines but keeps their number and wording, so a violation that is absent or reported twice
    // still fails.
    EXPECT_EQ(SortedLines(TrimEnd(ours.error().Message())), SortedLines(testing_chart::HelmError(theirs.stderr_text)))
        << "ours:\n" << ours.error().Message() << "\nhelm:\n" << theirs.stderr_text;
    return;
  }
  ASSERT_TRUE(ours) << ours.error().Message();
  // Both outputs are parsed by the same function, so differences of layout, such as quoting or
  // indentation, do not count, while the order of the documents and the template each came from
  // do.
  auto want = testing_chart::Documents(theirs.stdout_text);
  auto got = testing_chart::Documents(TemplateText(*ours, include_crds));
  ASSERT_TRUE(want) << want.error().Message();
  ASSERT_TRUE(got) << got.error().Message();
  // Has to stop the function on a mismatch, since the loop indexes got by the length of want. Both
  // full texts are printed because a single document too many would shift the ones after it.
  ASSERT_EQ(got->size(), want->size()) << TemplateText(*ours, include_crds) << "\n=== helm:\n" << theirs.stdout_text;
  for (size_t i = 0; i < want->size(); ++i) {
    // Puts the template's path on failures of this round, which tells apart documents that
    // otherwise print alike.
    SCOPED_TRACE((*want)[i].source);
    EXPECT_EQ((*got)[i].source, (*want)[i].source);
    // Keys and certificates generated while rendering differ on each run, so both sides pass
    // through MaskPEM before they are compared. Dumping with an indent of 2 spreads the fields
    // over lines, which lets googletest show the lines that differ instead of two long strings.
    EXPECT_EQ(testing_chart::MaskPEM((*got)[i].doc).dump(2), testing_chart::MaskPEM((*want)[i].doc).dump(2));
  }
}

class HelmTemplateTest : public ::testing::TestWithParam<Case> {};

// Builds helm's flags and our values side by side, in the order helm applies them: values text
// first, --set pairs after it. A case with an error text runs helm one extra time to see that it
// refuses for the intended reason; the comparison of the two messages is left to ExpectSameAsHelm.
TEST_P(HelmTemplateTest, SameDocumentsAsHelm) {
  const Case& c = GetParam();
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  peer::TempDir dir("qo-chart");
  std::string chart_dir = testing_chart::CopyFixture(c.chart, dir.str());
  // The first six entries form a complete command, needed for the direct run of an error case
  // below. They are removed again before the comparison, so a change in their number needs the
  // same change in the erase.
  std::vector<std::string> args = {"template", "my-release", chart_dir, "--namespace", "apps", "--include-crds"};
  Values user = Values::object();
  if (!c.values.empty()) {
    dir.Put("values.yaml", c.values);
    args.push_back("-f");
    args.push_back(dir.Path("values.yaml"));
    auto v = ReadValues(c.values);
    ASSERT_TRUE(v) << v.error().Message();
    // Merged onto an empty object, so that user stays a map that the --set pairs can be written
    // into even when the case has no values text.
    user = MergeMaps(user, *v);
  }
  for (const auto& s : c.sets) {
    args.push_back("--set");
    args.push_back(s);
    // ParseInto changes user in place, so each pair sees the result of those before it. A pair
    // that does not parse stops the test here, before the two sides could be given different
    // values.
    ASSERT_TRUE(ParseInto(s, user)) << s;
  }
  RenderOptions opts{.release_name = "my-release", .namespace_ = "apps"};
  for (const auto& v : c.api_versions) {
    args.push_back("--api-versions");
    args.push_back(v);
  }
  if (!c.api_versions.empty()) {
    // Setting the list replaces what opts held, whereas helm adds --api-versions to its built-in
    // set. Starting from DefaultAPIVersions keeps the two alike; with the extra entries alone, a
    // template asking for a built-in API would get a different answer from us.
    opts.capabilities.api_versions = DefaultAPIVersions();
    opts.capabilities.api_versions.insert(opts.capabilities.api_versions.end(), c.api_versions.begin(),
                                          c.api_versions.end());
  }
  if (!c.kube_version.empty()) {
    args.push_back("--kube-version");
    args.push_back(c.kube_version);
    opts.capabilities.kube_version = "v" + c.kube_version;
  }
  // Guards against a case that is refused by both sides for some other reason, which the
  // comparison alone would accept. With an empty error nothing is asserted here about success:
  // ExpectSameAsHelm then takes whichever outcome helm gives.
  if (!c.error.empty()) {
    auto theirs = helm.Run(args);
    EXPECT_FALSE(theirs.ok) << theirs.stdout_text;
    EXPECT_NE(theirs.stderr_text.find(c.error), std::string::npos) << theirs.stderr_text;
  }
  // Drops the entries from "template" to "--include-crds", six in all. For a case with only
  // replicas=3, what remains is "--set", "replicas=3".
  args.erase(args.begin(), args.begin() + 6);  // ExpectSameAsHelm adds the command and the chart
  ExpectSameAsHelm(helm, chart_dir, args, user, opts);
}

// Picks values whose type or layout is easily lost between YAML and a template: "true" in quotes
// has to stay text while enabled is a boolean, multi is a block of two lines, "9000" is a key that
// looks like a number, and extraArgs mixes a number with a boolean. The newline at the start of
// the raw string is a blank line to YAML.
const char* kIngressValues = R"(
controller:
  replicaCount: 3
  podAnnotations:
    prometheus.io/scrape: "true"
  service:
    type: NodePort
    annotations:
      service.beta.kubernetes.io/aws-load-balancer-type: nlb
      multi: |
        line one
        line two
  metrics:
    enabled: true
  autoscaling:
    enabled: true
    minReplicas: 2
  admissionWebhooks:
    patch:
      priorityClassName: high
  extraArgs:
    v: 3
    enable-ssl-passthrough: false
commonLabels:
  team: edge
tcp:
  "9000": "default/tcp-svc:9000"
)";

// An empty error is the usual case; a filled one has to be found in helm's stderr. A pair ending
// in =null removes the chart's default for that key instead of setting it.
// PlatformKubeVersionTooOld passes {} for the API versions only to reach the field after it.
// PlatformSchemaRefusesValues breaks many rules at once, which exercises a message of many lines
// whose order may vary.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, HelmTemplateTest,
    ::testing::Values(
        Case{"IngressDefaults", "ingress", "", {}, ""},
        Case{"IngressValues", "ingress", kIngressValues, {}, ""},
        Case{"IngressSets", "ingress", "", {"controller.replicaCount=2", "fullnameOverride=edge", "rbac.create=false",
                                           "controller.nodeSelector=null", "controller.config.keep-alive=75"}, ""},
        Case{"CertsDefaults", "certs", "", {}, ""},
        Case{"CertsCRDsAndGlobals", "certs",
             "installCRDs: true\nglobal:\n  logLevel: 4\n  commonLabels: {owner: sec}\n  leaderElection:\n    namespace: le\n"
             "extraArgs: [--enable-certificate-owner-ref=true]\nwebhook:\n  config: {apiVersion: v1, kind: WebhookConfiguration}\n",
             {"startupapicheck.enabled=false"}, ""},
        Case{"CertsSchemaViolation", "certs", "replicaCount: many\n", {}, "replicaCount"},
        Case{"CertsFail", "certs", "", {"installCRDs=true", "crds.enabled=true"},
             "ERROR: the deprecated .installCRDs option cannot be enabled"},
        Case{"CrossplaneDefaults", "crossplane", "", {}, ""},
        Case{"CrossplaneDependenciesOff", "crossplane", "", {"rbacManager.deploy=false", "tags.monitoring=false"}, ""},
        Case{"CrossplaneConditionFallsBack", "crossplane", "rbacManager:\n  deploy: notabool\nrbac-manager:\n  enabled: false\n",
             {}, ""},
        Case{"CrossplaneOverrides", "crossplane",
             "global:\n  registry: mirror.example.com\n  labels: {team: infra, env: prod}\nargs: [--debug]\n"
             "provider:\n  packages: [xpkg.example.io/provider-aws:v1]\nrbac-manager:\n  replicas: 5\n"
             "metrics:\n  port: 7000\nmetricsService:\n  protocol: UDP\nimagePullSecrets: [a, b]\n",
             {"image.tag=v9", "replicas=3", "extraEnvVarsCrossplane.LOG_LEVEL=null"}, ""},
        Case{"CrossplaneRequired", "crossplane", "", {"image.repository="}, "image.repository is required"},
        // Files ranged over and globbed, values imported from a subchart
        // (both forms, an alias, exports), a template gated on an API the
        // cluster serves, a schema built from $ref and $defs.
        Case{"PlatformDefaults", "platform", "", {}, ""},
        Case{"PlatformMonitoringAndAlias", "platform", "labels:\n  team.example/owner: edge\n",
             {"extra.enabled=true", "limits.rps=75", "gateway.tls.minVersion=1.2"}, "",
             {"monitoring.coreos.com/v1/ServiceMonitor"}, "1.29.3"},
        Case{"PlatformSchemaRefusesValues", "platform", "owner: nobody\nmode: fast\nlabels: {Team: x}\n",
             {"replicas=-1", "gateway.host=-bad-", "replicaPolicy.max=1", "debug=yes", "gateway.tls.minVersion=1.0",
              "monitoring.interval=5d", "limits.x=y"},
             "values don't meet the specifications of the schema(s)"},
        Case{"PlatformKubeVersionTooOld", "platform", "", {}, "chart requires kubeVersion", {}, "1.18.0"}),
    [](const auto& info) { return info.param.label; });


// values.schema.json: each schema and values pair is refused (or accepted)
// by helm and by us with the same message. Keys avoid y/n/yes/no/on/off,
// which YAML 1.1 reads as booleans.
struct SchemaCase {
  // Also the test's name suffix, so it has to be unique within this table and free of spaces and
  // dashes.
  std::string label;
  // Written unchanged to values.schema.json. It may be broken on purpose, even invalid JSON, since
  // some cases are about the message for a faulty schema.
  std::string schema;
  std::string values;
  // Pairs get their type from the --set parser, not from YAML: num=15 arrives as an integer and
  // s=1.5 as text. With the schema of SetIntegersAndStrings, which asks for a string and an
  // integer, both are of the wrong type.
  std::vector<std::string> sets = {};
};

class SchemaTest : public ::testing::TestWithParam<SchemaCase> {};

// Puts the schema into a chart with a single fixed template, so that the verdict depends on schema
// and values alone. If the values are accepted, the one ConfigMap is compared; if not, the
// messages are. The case does not say which of the two is expected.
TEST_P(SchemaTest, SameVerdictAsHelm) {
  const SchemaCase& c = GetParam();
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  peer::TempDir dir("qo-chart-schema");
  dir.Put("c/Chart.yaml", "apiVersion: v2\nname: c\nversion: 0.1.0\n");
  dir.Put("c/values.schema.json", c.schema);
  dir.Put("c/templates/cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n");
  // Lies beside the chart folder c, not inside it, where it would become the chart's own defaults.
  // The chart has no defaults, so keys absent from the case are absent for the schema as well.
  dir.Put("values.yaml", c.values);
  std::vector<std::string> args = {"-f", dir.Path("values.yaml")};
  // Has to accept empty text as well, because SetIntegersAndStrings gives its values through --set
  // only. The result is then the map that ParseInto extends.
  auto user = ReadValues(c.values);
  ASSERT_TRUE(user) << user.error().Message();
  for (const auto& set : c.sets) {
    args.push_back("--set");
    args.push_back(set);
    ASSERT_TRUE(ParseInto(set, *user)) << set;
  }
  ExpectSameAsHelm(helm, dir.Path("c"), args, *user, RenderOptions{.release_name = "r", .namespace_ = "default"});
}

// Many inputs sit where a simple check goes wrong. In decimal 0.07 is seven times 0.01, but
// dividing the doubles does not give exactly 7. The text éé has two characters and four bytes, so
// minLength 3 counted in bytes would let it through. In OneOfNoneAndBoth, 5 is neither a string
// nor at least 10 and matches no branch, while 1 is both integer and number and matches two. In
// References, a~1b stands for the key a/b and a%20b for "a b".
INSTANTIATE_TEST_SUITE_P(
    Keywords, SchemaTest,
    ::testing::Values(
        SchemaCase{"IntegerGivenNumber", R"({"properties": {"num": {"type": "integer"}}})", "num: 1.5\n"},
        SchemaCase{"WholeFloatIsInteger", R"({"properties": {"num": {"type": "integer"}}})", "num: 2.0\nbig: 1e30\n"},
        SchemaCase{"TypeList", R"({"properties": {"a": {"type": ["integer", "string"]}}})", "a: true\n"},
        SchemaCase{"NullGiven", R"({"properties": {"a": {"type": "string"}, "b": {"type": "null"}}})",
                   "a: null\nb: 0\n"},
        SchemaCase{"SetIntegersAndStrings", R"({"properties": {"num": {"type": "string"}, "s": {"type": "integer"}}})",
                   "", {"num=15", "s=1.5"}},
        SchemaCase{"EnumAndConst",
                   R"({"properties": {"a": {"enum": ["x", 1, null, {"k": "v"}, 1.5, 1e21]}, "b": {"const": {"k": [1, "2"]}},
                       "c": {"enum": [1, 2]}, "d": {"const": 1}}})",
                   "a: y\nb: {k: [1]}\nc: 1.0\nd: 1\n"},
        SchemaCase{"OneOfNoneAndBoth",
                   R"({"properties": {"a": {"oneOf": [{"type": "string"}, {"type": "integer", "minimum": 10}]},
                       "b": {"oneOf": [{"type": "integer"}, {"type": "number"}]}}})",
                   "a: 5\nb: 1\n"},
        SchemaCase{"AnyOfTellsTheClosestBranch",
                   R"({"properties": {"a": {"anyOf": [{"required": ["zz"]},
                       {"properties": {"p": {"type": "string"}, "f1": {"type": "string"}, "f2": {"type": "string"}}}]},
                       "b": {"anyOf": [{"required": ["zz"]}, {"properties": {"f1": {"type": "string"}}}]}}})",
                   "a: {p: x, f1: 1, f2: 2}\nb: {f1: 1, f2: 2}\n"},
        SchemaCase{"AllOfNotIfThenElse",
                   R"({"properties": {"a": {"allOf": [{"minimum": 10}, {"type": "string"}]}, "b": {"not": {"type": "string"}},
                       "c": {"if": {"required": ["x"]}, "then": {"required": ["t"]}, "else": {"required": ["e"]}},
                       "d": {"if": {"required": ["x"]}, "then": {"required": ["t"]}, "else": {"required": ["e"]}}}})",
                   "a: 5\nb: text\nc: {x: 1}\nd: {z: 1}\n"},
        SchemaCase{"ObjectKeywords",
                   R"({"additionalProperties": false, "required": ["must"], "minProperties": 9,
                       "properties": {"p": {"type": "string"}, "l": {}, "d": {}},
                       "patternProperties": {"^x-": {"type": "boolean"}}, "propertyNames": {"maxLength": 3},
                       "dependencies": {"p": ["q"], "l": {"required": ["d2"]}}})",
                   "p: 1\nx-a: 1\nextra: 2\nl: 1\n"},
        SchemaCase{"AdditionalPropertiesSchema",
                   R"({"properties": {"m": {"maxProperties": 1, "additionalProperties": {"type": "string"}}}})",
                   "m: {a: 1, b: two}\n"},
        SchemaCase{"ArrayKeywords",
                   R"({"properties": {"l": {"items": {"type": "string"}, "minItems": 3}, "u": {"uniqueItems": true, "maxItems": 1},
                       "t": {"items": [{"type": "string"}, {"type": "integer"}], "additionalItems": false},
                       "c": {"contains": {"type": "string", "minLength": 3}}}})",
                   "l: [a, 1]\nu: [{a: 1}, {a: 1}, 2, 2.0]\nt: [1, x, 3]\nc: [1, ab]\n"},
        SchemaCase{"NumberKeywords",
                   R"({"properties": {"a": {"minimum": 5, "maximum": 1, "multipleOf": 3}, "b": {"exclusiveMinimum": 10},
                       "c": {"minimum": 5, "exclusiveMinimum": true}, "d": {"exclusiveMaximum": 3},
                       "e": {"multipleOf": 0.1}, "f": {"multipleOf": 0.01}, "g": {"maximum": 1000000}}})",
                   "a: 4\nb: 4\nc: 5\nd: 4\ne: 0.35\nf: 0.07\ng: 123456789\n"},
        SchemaCase{"StringKeywords",
                   R"({"properties": {"a": {"pattern": "^a+$"}, "b": {"minLength": 3}, "c": {"maxLength": 1},
                       "d": {"pattern": "^(?<word>[a-z]+)$"}}})",
                   "a: bb\nb: éé\nc: bé\nd: Upper\n"},
        SchemaCase{"FormatsOfAddresses",
                   R"({"properties": {
                         "email": {"items": {"format": "email"}}, "host": {"items": {"format": "hostname"}},
                         "v4": {"items": {"format": "ipv4"}}, "v6": {"items": {"format": "ipv6"}},
                         "uri": {"items": {"format": "uri"}}, "ref": {"items": {"format": "uri-reference"}}}})",
                   "email: [a@b.c, a@b, nope, a@@b, 'Abc <a@b.c>', '@b.c']\n"
                   "host: [example.com, -a.com, a_b.com, 'a..b', 1.2.3.4, example.com.]\n"
                   "v4: [1.2.3.4, 256.1.1.1, 01.2.3.4, '::1']\nv6: ['::1', 1.2.3.4, 'fe80::1%eth0', '::ffff:1.2.3.4']\n"
                   "uri: ['http://a.b/c', a.b, /path, 'mailto:x@y', 'http://a b', 'http//x', 'x:']\n"
                   "ref: ['/path', 'a b', '#frag', '%zz']\n"},
        SchemaCase{"FormatsOfTimesAndText",
                   R"({"properties": {
                         "dt": {"items": {"format": "date-time"}}, "date": {"items": {"format": "date"}},
                         "time": {"items": {"format": "time"}}, "uuid": {"items": {"format": "uuid"}},
                         "re": {"items": {"format": "regex"}}, "ptr": {"items": {"format": "json-pointer"}},
                         "rel": {"items": {"format": "relative-json-pointer"}},
                         "tpl": {"items": {"format": "uri-template"}}, "other": {"items": {"format": "no-such-format"}}}})",
                   "dt: ['2024-01-01T00:00:00Z', '2024-01-01 00:00:00Z', '2024-02-30T00:00:00Z', '2024-01-01t00:00:00z']\n"
                   "date: ['2024-01-01', '2024-1-1', '2024-02-30']\ntime: ['12:00:00', '12:00', '25:00:00', '12:00:00.5Z']\n"
                   "uuid: [123e4567-e89b-12d3-a456-426614174000, 123E4567-E89B-12D3-A456-426614174000]\n"
                   "re: ['^a+$', '(', 'a{2,1}', '(?<n>x)']\nptr: ['', /a, a, /a~2]\nrel: ['0', '1/a', '0#', '-1']\n"
                   "tpl: ['http://a/{b}', 'http://a/{b']\nother: [anything]\n"},
        SchemaCase{"References",
                   R"({"$ref": "#/$defs/root",
                       "$defs": {"root": {"type": "object", "properties": {
                         "a": {"$ref": "#/definitions/a~1b"}, "b": {"$ref": "#/definitions/a%20b"},
                         "c": {"$ref": "#/definitions/x"}, "d": {"$ref": "#/$defs/list/0"},
                         "e": {"$ref": "#anchor"}, "tree": {"$ref": "#/$defs/node"},
                         "f": {"$ref": "#/$defs/str", "type": "integer"}}},
                         "list": [{"type": "boolean"}], "str": {"type": "string"},
                         "node": {"type": "object", "properties": {"child": {"$ref": "#/$defs/node"}, "v": {"type": "integer"}}},
                         "anchored": {"$id": "#anchor", "type": "integer"}},
                       "definitions": {"a/b": {"type": "integer"}, "a b": {"type": "integer"},
                         "x": {"$ref": "#/definitions/y"}, "y": {"type": "integer"}}})",
                   "a: x\nb: x\nc: x\nd: x\ne: x\nf: true\ntree: {child: {child: {v: x}}}\n"},
        SchemaCase{"FalseAndTrueSchemas", R"({"properties": {"a": false, "b": true}})", "a: 1\nb: 1\n"},
        SchemaCase{"RootFalse", "false", "a: 1\n"},
        SchemaCase{"RootEnum", R"({"enum": [1]})", "a: 1\n"},
        SchemaCase{"NestedContexts", R"({"properties": {"a.b": {"properties": {"c": {"type": "string"}}},
                       "l": {"items": {"properties": {"c": {"type": "string"}}}}}})",
                   "a.b: {c: 1}\nl: [{c: 1}]\n"},
        // Faults of the schema itself are the chart's whole message.
        SchemaCase{"MinAboveMax", R"({"properties": {"s": {"minLength": 5, "maxLength": 1}}})", "s: x\n"},
        SchemaCase{"UnknownType", R"({"properties": {"s": {"type": "bogus"}}})", "s: x\n"},
        SchemaCase{"DuplicatedType", R"({"properties": {"s": {"type": ["string", "string"]}}})", "s: x\n"},
        SchemaCase{"BadPattern", R"({"properties": {"s": {"pattern": "("}}})", "s: x\n"},
        SchemaCase{"BadPatternProperty", R"({"patternProperties": {"(": {}}})", "s: x\n"},
        SchemaCase{"LengthNotInteger", R"({"properties": {"s": {"minLength": 2.5}}})", "s: x\n"},
        SchemaCase{"NegativeLength", R"({"properties": {"s": {"maxItems": -1}}})", "s: x\n"},
        SchemaCase{"EnumNotUnique", R"({"properties": {"s": {"enum": [1, 1]}}})", "s: x\n"},
        SchemaCase{"MultipleOfZero", R"({"properties": {"s": {"multipleOf": 0}}})", "s: x\n"},
        SchemaCase{"RequiredNotList", R"({"properties": {"s": {"required": "a"}}})", "s: x\n"},
        SchemaCase{"PropertySchemaNotObject", R"({"properties": {"s": 5}})", "s: x\n"},
        SchemaCase{"UnusedDefinitionIsChecked", R"({"definitions": {"unused": {"type": "bogus"}}})", "s: x\n"},
        SchemaCase{"UnusedDefsAreNot", R"({"$defs": {"unused": {"type": "bogus"}}})", "s: x\n"},
        SchemaCase{"MissingReference", R"({"properties": {"s": {"$ref": "#/$defs/missing"}}, "$defs": {}})", "s: x\n"},
        SchemaCase{"MissingReferenceRoot", R"({"properties": {"s": {"$ref": "#/$defs/missing"}}})", "s: x\n"},
        SchemaCase{"ReferencePastList", R"({"properties": {"s": {"$ref": "#/$defs/5"}}, "$defs": [{}]})", "s: x\n"},
        SchemaCase{"ReferenceToNumber", R"({"properties": {"s": {"$ref": "#/$defs/x"}}, "$defs": {"x": 5}})", "s: x\n"},
        SchemaCase{"RelativeReference", R"({"properties": {"s": {"$ref": "other.json"}}})", "s: x\n"},
        SchemaCase{"NotJSON", "{not json", "s: x\n"},
        SchemaCase{"RootNotObject", "[]", "s: x\n"}),
    [](const auto& info) { return info.param.label; });

// Glob, Get, GetBytes, Lines, AsConfig and AsSecrets of .Files, in the
// expressions charts write, against helm.
struct FilesCase {
  // Names the test, under the same rules as the labels above: unique in its table, letters and
  // digits.
  std::string label;
  std::string expr;  // rendered on one line as the value of "out"
};

class FilesTest : public ::testing::TestWithParam<FilesCase> {};

// Places the expression in a one-line template over three small files whose contents are fixed
// here, so a change to a file changes the result of several cases. No values are passed; the
// chart's files are the only input that matters.
TEST_P(FilesTest, SameAsHelm) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  peer::TempDir dir("qo-chart-files");
  dir.Put("f/Chart.yaml", "apiVersion: v2\nname: f\nversion: 0.1.0\n");
  dir.Put("f/files/a.txt", "a: 1\n");
  // Carries a carriage return and a blank line at its end on purpose. Cutting the text at each \n
  // gives "line1\r", "line2" and two empty pieces, so the Lines cases show which of these helm
  // keeps.
  dir.Put("f/files/b.conf", "line1\r\nline2\n\n");
  dir.Put("f/files/sub/c.txt", "x");
  dir.Put("f/templates/t.yaml", "out: " + GetParam().expr + "\n");
  // The namespace is left at the default of RenderOptions; ExpectSameAsHelm hands that same value
  // to helm. The chart has no CRDs, so they are left out on both sides.
  ExpectSameAsHelm(helm, dir.Path("f"), {}, Values::object(), RenderOptions{.release_name = "r"}, false);
}

// Results that may hold newlines mostly go through b64enc or quote, so that the rendered line
// stays valid YAML: a.txt, "a: 1\n", becomes YTogMQo=. BytesPrint shows the bytes directly, where
// plain output is the list [97 58 32 49 10] and %s is the text. An expression that helm refuses
// has to be refused by us with the same message.
INSTANTIATE_TEST_SUITE_P(
    Accessors, FilesTest,
    ::testing::Values(
        FilesCase{"RangeOverGlob", R"('{{ range $path, $bytes := .Files.Glob "files/**" }}{{ $path }}={{ $bytes | toString | b64enc }};{{ end }}')"},
        FilesCase{"BytesPrint", R"('{{ range $p, $b := .Files.Glob "files/*.txt" }}{{ $b }} {{ printf "%s|%q|%v" $b $b $b }}{{ end }}')"},
        FilesCase{"TypesAndKinds", R"('{{ range $p, $b := .Files.Glob "files/a*" }}{{ typeOf $b }} {{ kindOf $b }}{{ end }} {{ typeOf (.Files.Glob "*") }} {{ kindOf .Files }}')"},
        FilesCase{"GlobPrinted", R"({{ .Files.Glob "files/*" | quote }})"},
        FilesCase{"LenIndexAndFields", R"('{{ len (.Files.Glob "files/*") }} {{ index (.Files.Glob "files/*") "files/a.txt" | toString }} {{ len .Files }}')"},
        FilesCase{"EmptyGlobIsFalse", R"('{{ if .Files.Glob "nothing/*" }}yes{{ else }}no{{ end }} {{ if .Files.Glob "files/*" }}yes{{ end }}')"},
        FilesCase{"RangeElse", R"('{{ range .Files.Glob "nothing/*" }}x{{ else }}none{{ end }}')"},
        FilesCase{"GetAndGetBytes", R"('{{ .Files.Get "files/a.txt" | b64enc }} {{ .Files.GetBytes "files/a.txt" | toString | b64enc }} {{ typeOf (.Files.GetBytes "files/a.txt") }} [{{ .Files.Get "nope" }}]')"},
        FilesCase{"Lines", R"({{ .Files.Lines "files/b.conf" | toJson | quote }})"},
        FilesCase{"RangeOverLines", R"('{{ range $i, $l := .Files.Lines "files/b.conf" }}{{ $i }}:{{ $l | trim }};{{ end }}')"},
        FilesCase{"LinesOfMissingFile", R"({{ .Files.Lines "files/none" | toJson | quote }})"},
        FilesCase{"AsConfigAndAsSecrets", R"('{{ (.Files.Glob "files/*").AsConfig | b64enc }} {{ (.Files.Glob "files/*").AsSecrets | b64enc }} {{ (.Files.Glob "none/*").AsConfig }}')"},
        FilesCase{"EncodersSeeBase64", R"('{{ .Files.Glob "files/*.txt" | toJson }} {{ .Files.Glob "files/*.txt" | toYaml | trim }}')"},
        FilesCase{"RangeOverAsConfigFails", R"('{{ range .Files.AsConfig }}{{ . }}{{ end }}')"},
        FilesCase{"BytesAreNoString", R"('{{ .Files.GetBytes "files/a.txt" | b64enc }}')"},
        FilesCase{"GlobIsNoDict", R"('{{ keys (.Files.Glob "files/*") }}')"}),
    [](const auto& info) { return info.param.label; });

// Rendered documents as helm reads their head (kind, name, annotations):
// scalars where text belongs are taken as text, other shapes refused in
// encoding/json's words; documents of comments only sort with unknown kinds.
struct DocumentCase {
  // Names the test; unique in its table, letters and digits only.
  std::string label;
  // Becomes b.yaml as it stands and may hold several documents, or none with any content.
  std::string text;  // the rendered document
};

class DocumentHeadTest : public ::testing::TestWithParam<DocumentCase> {};

// Sets the case's text between two fixed templates, so that its place in the output is checked
// along with its content. When helm cannot read the head of the case's document the whole render
// fails, and then only the messages are compared.
TEST_P(DocumentHeadTest, SameAsHelm) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  peer::TempDir dir("qo-chart-docs");
  dir.Put("d/Chart.yaml", "apiVersion: v2\nname: d\nversion: 0.1.0\n");
  dir.Put("d/templates/a-first.yaml", "# only a comment\n");
  dir.Put("d/templates/b.yaml", GetParam().text);
  // The documents are written against helm's install order, which puts a Namespace ahead of a
  // ConfigMap and kinds it does not know, such as Alpha, at the end. Output in file order would
  // therefore not match. The part with only a comment has no kind and tests where such a document
  // ends up.
  dir.Put("d/templates/c.yaml",
          "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n---\n# a comment after it\n---\n"
          "apiVersion: example.org/v1\nkind: Alpha\nmetadata:\n  name: a\n---\napiVersion: v1\nkind: Namespace\n"
          "metadata:\n  name: n\n");
  ExpectSameAsHelm(helm, dir.Path("d"), {}, Values::object(), RenderOptions{.release_name = "r"}, false);
}

// The cases run from heads that can be read to heads of the wrong shape. KindInOtherCase works on
// the rule that Go's encoding/json matches field names without regard to case, so KIND fills the
// same field as kind. HookOfNumber gives a number where the hook annotation expects text.
INSTANTIATE_TEST_SUITE_P(
    Heads, DocumentHeadTest,
    ::testing::Values(DocumentCase{"CommentsBetweenSeparators", "# one\n---\n# two\n---\n  # indented\n---\n---\n"},
                      DocumentCase{"KindAsNumber", "kind: 5\nmetadata:\n  name: 7\n"},
                      DocumentCase{"KindInOtherCase", "KIND: Secret\nmetadata:\n  name: s\n"},
                      DocumentCase{"NoKind", "foo: bar\n"},
                      DocumentCase{"HookOfNumber", "kind: Pod\nmetadata:\n  name: p\n  annotations:\n    helm.sh/hook: 5\n"},
                      DocumentCase{"List", "- a\n- b\n"},
                      DocumentCase{"Scalar", "just a string\n"},
                      DocumentCase{"MetadataText", "kind: Pod\nmetadata: x\n"},
                      DocumentCase{"AnnotationsList", "kind: Pod\nmetadata:\n  annotations: [a]\n"},
                      DocumentCase{"AnnotationList", "kind: Pod\nmetadata:\n  annotations:\n    a: [1]\n"},
                      DocumentCase{"KindList", "kind: [a]\n"},
                      DocumentCase{"BadYAML", "!!binary x\n"}),
    [](const auto& info) { return info.param.label; });

// The public cert-manager chart, kept beside the checkout: its defaults and
// webhook and cainjector options render as with helm; values its schema
// refuses are refused in helm's words.
struct CertManagerCase {
  std::string label;
  // The texts of the files, not their paths. They are merged in list order, so a key in a later
  // text overrides the same key in an earlier one, as with repeated -f flags.
  std::vector<std::string> values_files;
  // Applied after all the values files, whatever the order in which a case was thought out.
  std::vector<std::string> sets = {};
};

class CertManagerTest : public ::testing::TestWithParam<CertManagerCase> {};

// Switches on the optional parts of webhook and cainjector together, in one render. The webhook's
// port is given as a chart value and again inside its config, both times as 10260. Nested maps
// such as config and resources have to come through with their structure and types intact.
const char* kCertManagerOptions = R"(
crds:
  enabled: true
replicaCount: 2
webhook:
  replicaCount: 3
  timeoutSeconds: 15
  hostNetwork: true
  securePort: 10260
  extraArgs: [--feature-gates=AdditionalCertificateOutputFormats=true]
  podDisruptionBudget:
    enabled: true
    minAvailable: 1
  networkPolicy:
    enabled: true
  serviceType: NodePort
  config:
    apiVersion: webhook.config.cert-manager.io/v1alpha1
    kind: WebhookConfiguration
    securePort: 10260
cainjector:
  enabled: true
  replicaCount: 2
  extraArgs: [--leader-elect=false]
  resources:
    requests: {cpu: 10m, memory: 32Mi}
  podLabels: {tier: control}
  config:
    apiVersion: cainjector.config.cert-manager.io/v1alpha1
    kind: CAInjectorConfiguration
    logging: {verbosity: 2}
prometheus:
  servicemonitor:
    enabled: true
)";

TEST_P(CertManagerTest, SameAsHelm) {
  const CertManagerCase& c = GetParam();
  // Declares both names it is given: helm, the runner, and shared, the path of the folder that
  // holds the public charts. The lines below use them without any other declaration.
  QO_REQUIRE_HELM_AND_SHARED_CHARTS(helm, shared);
  peer::TempDir dir("qo-chart-cm");
  // Without the recursive option the subfolders, templates among them, would not be copied.
  // Working on a copy leaves the shared chart untouched. This form of copy throws on failure, so a
  // chart folder that is absent ends the test instead of giving an empty chart.
  std::filesystem::copy(shared + "/cert-manager", dir.Path("cert-manager"), std::filesystem::copy_options::recursive);
  std::vector<std::string> args;
  Values user = Values::object();
  // The index gives each text its own file name, values-0.yaml, values-1.yaml and so on. The -f
  // flags and the merges happen in the same loop, which keeps helm's order of precedence and ours
  // the same.
  for (size_t i = 0; i < c.values_files.size(); ++i) {
    std::string name = fmt::format("values-{}.yaml", i);
    dir.Put(name, c.values_files[i]);
    args.push_back("-f");
    args.push_back(dir.Path(name));
    auto v = ReadValues(c.values_files[i]);
    ASSERT_TRUE(v) << v.error().Message();
    user = MergeMaps(user, *v);
  }
  for (const auto& set : c.sets) {
    args.push_back("--set");
    args.push_back(set);
    ASSERT_TRUE(ParseInto(set, user)) << set;
  }
  // Given for every case here, and matched below by the default list with the same entry added. A
  // template that asks whether the cluster serves monitoring.coreos.com/v1 then gets the same
  // answer on both sides.
  args.push_back("--api-versions");
  args.push_back("monitoring.coreos.com/v1");
  RenderOptions opts{.release_name = "cm", .namespace_ = "cert-manager"};
  opts.capabilities.api_versions = DefaultAPIVersions();
  opts.capabilities.api_versions.push_back("monitoring.coreos.com/v1");
  ExpectSameAsHelm(helm, dir.Path("cert-manager"), args, user, opts);
}

// BothRefusals spreads its bad values over two files and one --set pair, so the message has to
// cover the merged result of all three and not just the first source that fails. With several
// violations the order of the lines can vary, which the sorted comparison allows for.
INSTANTIATE_TEST_SUITE_P(
    Charts, CertManagerTest,
    ::testing::Values(CertManagerCase{"Defaults", {}},
                      CertManagerCase{"WebhookAndCainjectorOptions", {kCertManagerOptions}},
                      CertManagerCase{"ReplicaCountNotANumber", {"replicaCount: \"two\"\n"}},
                      CertManagerCase{"UnknownTopLevelKey", {"unknownKey: 1\n"}},
                      CertManagerCase{"BothRefusals", {"replicaCount: \"two\"\n", "unknownKey: 1\n"},
                                      {"webhook.replicaCount=x"}}),
    [](const auto& info) { return info.param.label; });


// The platform fixture's CA and the certificate it signs: ours verify with
// openssl and name what helm's name.
TEST(PlatformCertificatesTest, SignedByTheGeneratedCAAsWithHelm) {
  testing_chart::Helm helm;
  if (!helm.Found()) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("helm"));
  }
  auto openssl = peer::FindProgram("openssl");
  if (!openssl) {
    QO_PEER_UNAVAILABLE(peer::MissingMessage("openssl"));
  }
  peer::TempDir dir("qo-chart-certs");
  std::string chart_dir = testing_chart::CopyFixture("platform", dir.str());
  // The pair holds our documents first and helm's second. The release name edge matters further
  // down, because the Secret is looked up as edge-platform-tls.
  auto both = testing_chart::RenderBoth(helm, chart_dir, {"--namespace", "default"}, Values::object(), "edge");
  ASSERT_TRUE(both) << both.error().Message();
  // Finds the Secret by kind and name and returns its data, still in base64. Without a match it
  // returns a null value, which the is_object assertion in the loop turns into a failure for that
  // side.
  auto secret_of = [](const std::vector<testing_chart::Document>& docs) {
    for (const auto& d : docs) {
      if (d.doc.value("kind", "") == "Secret" && d.doc["metadata"].value("name", "") == "edge-platform-tls") {
        return d.doc["data"];
      }
    }
    return nlohmann::json();
  };
  // Uses EXPECT because googletest's ASSERT macros work only in functions returning void. A failed
  // run is recorded here and the lambda still returns: what the program printed if it ran, or an
  // empty string if it could not be run.
  auto openssl_out = [&](const std::vector<std::string>& args) {
    std::vector<std::string> full = {*openssl};
    full.insert(full.end(), args.begin(), args.end());
    auto r = proc::Run(ctx::Background(), proc::Command{.args = full});
    EXPECT_TRUE(r && r->state.Success()) << (r ? r->stderr_data : r.error().Message());
    return r ? r->stdout_data : std::string();
  };
  // Index 0 is our side and 1 is helm's, the same numbers that name the folders the files are
  // written to.
  std::map<std::string, std::string> facts[2];
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side == 0 ? "ours" : "helm");
    auto data = secret_of(side == 0 ? both->first : both->second);
    ASSERT_TRUE(data.is_object());
    for (const char* key : {"ca.crt", "tls.crt", "tls.key"}) {
      ASSERT_TRUE(data.contains(key)) << key;
      auto raw = json::DecodeBase64(data[key].get<std::string>());
      // A set bad_at marks the place where decoding failed, so it has to be unset before the bytes
      // are used.
      ASSERT_FALSE(raw.bad_at) << key;
      // The side is part of the path, so ours go to 0/tls.crt and helm's to 1/tls.crt. In a shared
      // folder the second round would overwrite the first.
      dir.Put(fmt::format("{}/{}", side, key), std::string(raw.bytes.begin(), raw.bytes.end()));
    }
    std::string d = dir.Path(std::to_string(side));
    // Checks the certificate against the CA from the same Secret. On success openssl prints the
    // path it was given followed by ": OK", so the expected text is built from the same path.
    EXPECT_EQ(openssl_out({"verify", "-CAfile", d + "/ca.crt", d + "/tls.crt"}), d + "/tls.crt: OK\n");
    // The public key derived from tls.key has to equal the one inside tls.crt, which shows that
    // they are a pair. Two failed runs would give equal empty strings, but openssl_out has
    // recorded those failures already.
    EXPECT_EQ(openssl_out({"pkey", "-in", d + "/tls.key", "-pubout"}),
              openssl_out({"x509", "-in", d + "/tls.crt", "-noout", "-pubkey"}))
        << "the key is the certificate's";
    // Collects only what should be the same whenever the chart is rendered: subject, issuer and
    // extensions. Serial number, validity dates and the keys themselves change from one generation
    // to the next and would make the comparison below fail.
    facts[side]["ca"] = openssl_out({"x509", "-in", d + "/ca.crt", "-noout", "-subject", "-issuer", "-ext",
                                     "basicConstraints,keyUsage"});
    facts[side]["cert"] = openssl_out({"x509", "-in", d + "/tls.crt", "-noout", "-subject", "-issuer", "-ext",
                                       "subjectAltName,basicConstraints,keyUsage,extendedKeyUsage"});
  }
  // Compares the CA and the certificate in one step, after both sides have been filled. A failed
  // ASSERT in the loop leaves the test before this point, so a half-filled side is not compared.
  EXPECT_EQ(facts[0], facts[1]);
}

}  // namespace
}  // namespace qo::chart
