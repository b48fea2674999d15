// Validating objects against structural schemas.
#include "internal/schemas/openapi/structural.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "internal/schemas/openapi/schema_props.h"
#include "lib/json/parse.h"
#include "lib/proc/proc.h"
#include "lib/yaml/reader.h"
#include "testing/peer/peer.h"

namespace qo::schemas::openapi {
namespace {

// A parse failure is recorded as a test failure without ending the test, and the caller then gets
// null, so a value is never read out of an error.
json::Value Y(std::string_view text) {
  auto v = yaml::YAMLToJSON(text);
  EXPECT_TRUE(v) << v.error().Message();
  return v.value_or(json::Value());
}

// Each property under spec exercises a different check or group of checks. Since region is
// required there, a case that has a spec but leaves region out gets a 602 for it on top of
// whatever it is about; that is why most cases set `region: eu`.
constexpr std::string_view kSchema = R"(
type: object
required: [spec]
properties:
  apiVersion: {type: string}
  kind: {type: string}
  spec:
    type: object
    required: [region]
    properties:
      region: {type: string, enum: [eu, us]}
      size: {type: integer, minimum: 1, maximum: 10}
      ratio: {type: number, multipleOf: 0.5}
      name: {type: string, maxLength: 3, pattern: '^[a-z]+$'}
      port: {x-kubernetes-int-or-string: true}
      tags:
        type: array
        maxItems: 2
        uniqueItems: true
        items: {type: object, required: [key], properties: {key: {type: string}}}
      labels: {type: object, additionalProperties: {type: string}}
      note: {type: string, nullable: true}
)";

}  // namespace

// Stands outside the unnamed namespace because gtest finds PrintTo by argument-dependent lookup in
// the namespace of SchemaError, which would not look into an unnamed one. Without it a failed
// comparison would show the errors as raw bytes.
void PrintTo(const SchemaError& e, std::ostream* os) { *os << e.code << " [" << e.field << "] " << e.message; }

namespace {

// The name becomes part of the gtest name, so it must be unique and hold only letters, digits and
// underscores. An empty `want` means that the object is valid.
struct Case {
  std::string name;
  std::string object;
  std::vector<SchemaError> want;
};

class ValidateTest : public ::testing::TestWithParam<Case> {};

// Decodes the schema, builds its structural form and validates one object, the same three steps a
// caller of the library takes. The ASSERTs stop the case before a failed result is dereferenced.
TEST_P(ValidateTest, ReportsCodesFieldsAndTexts) {
  auto decoded = DecodeSchemaProps(Y(kSchema), "openAPIV3Schema");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  auto s = NewStructural(*decoded);
  ASSERT_TRUE(s) << s.error().Message();
  // Vectors compare element by element, so this pins the order and number of the errors as well as
  // their contents.
  EXPECT_EQ(Validate(Y(GetParam().object), *s), GetParam().want);
}

// Expected errors stand in the order Validate gives them. Values of an object go by name, so with
// size 11 and ratio 0.3 the 607 for ratio comes before the 608 for size. One value can fail
// several checks: a null region breaks both its type (601) and its enum (606), and three tags with
// two alike give 611 for the count, then 610 for the duplicate.
INSTANTIATE_TEST_SUITE_P(
    Objects, ValidateTest,
    ::testing::Values(
        Case{"valid_with_unknown_fields_and_null_nullable",
             "{kind: X, extra: 1, spec: {region: eu, size: 3, port: http, note: null, labels: {a: b}}}", {}},
        Case{"top_level_required_has_a_leading_dot", "{kind: X}", {{602, ".spec", ".spec in body is required"}}},
        Case{"nested_required", "{spec: {size: 2}}", {{602, "spec.region", "spec.region in body is required"}}},
        Case{"wrong_type", "{spec: {region: eu, size: big}}",
             {{601, "spec.size", "spec.size in body must be of type integer: \"string\""}}},
        Case{"float_is_no_integer", "{spec: {region: eu, size: 1.5}}",
             {{601, "spec.size", "spec.size in body must be of type integer: \"number\""}}},
        Case{"null_where_not_nullable", "{spec: {region: null}}",
             {{601, "spec.region", "spec.region in body must be of type string: \"null\""},
              {606, "spec.region", "spec.region in body should be one of [eu us]"}}},
        Case{"enum", "{spec: {region: asia}}", {{606, "spec.region", "spec.region in body should be one of [eu us]"}}},
        Case{"bounds_and_multiples", "{spec: {region: eu, size: 11, ratio: 0.3}}",
             {{607, "spec.ratio", "spec.ratio in body should be a multiple of 0.5"},
              {608, "spec.size", "spec.size in body should be less than or equal to 10"}}},
        // The first failing string check is the only one reported.
        Case{"string_length_before_pattern", "{spec: {region: eu, name: Abcd}}",
             {{603, "spec.name", "spec.name in body should be at most 3 chars long"}}},
        Case{"pattern", "{spec: {region: eu, name: Ab}}",
             {{605, "spec.name", "spec.name in body should match '^[a-z]+$'"}}},
        Case{"int_or_string", "{spec: {region: eu, port: [1]}}",
             {{601, "spec.port", "spec.port in body must be of type integer,string: \"array\""}}},
        Case{"list_items_are_indexed", "{spec: {region: eu, tags: [{key: a}, {value: b}]}}",
             {{602, "spec.tags[1].key", "spec.tags[1].key in body is required"}}},
        Case{"list_counts_and_duplicates", "{spec: {region: eu, tags: [{key: a}, {key: a}, {key: c}]}}",
             {{611, "spec.tags", "spec.tags in body should have at most 2 items"},
              {610, "spec.tags", "spec.tags in body shouldn't contain duplicates"}}},
        Case{"map_values", "{spec: {region: eu, labels: {a: 1}}}",
             {{601, "spec.labels.a", "spec.labels.a in body must be of type string: \"integer\""}}}),
    [](const auto& info) { return info.param.name; });

// The schemas go to NewStructural directly, without DecodeSchemaProps, so that the refusal is its
// own. The $ref sits inside property `a`, which shows that nested schemas are checked too and that
// the message names the construct but not its path.
TEST(StructuralTest, RefusesWhatAStructuralSchemaCannotHold) {
  auto ref = NewStructural(Y("{type: object, properties: {a: {$ref: '#/x'}}}"));
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().Message(), "OpenAPIV3Schema '$ref' is not supported");
  auto items = NewStructural(Y("{type: array, items: [{type: string}]}"));
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().Message(), "OpenAPIV3Schema 'items' must be a schema, but is an array");
}

// The API server's own validator (k8s.io/kube-openapi, Debian's Go
// sources) on the same schemas and objects: testdata/oracle.
class OracleTest : public ::testing::Test {
 protected:
  // Only probed for existence. The build in Oracle finds the packages through GOPATH, so the part
  // of this path before /src has to stay equal to the GOPATH set there.
  static constexpr const char* kGoSources = "/usr/share/gocode/src/k8s.io/kube-openapi/pkg/validation/validate";

  // Runs before each test of the fixture and leaves in go_ the command that Oracle builds with.
  void SetUp() override {
    QO_REQUIRE_PEER(go, "go");
    if (!std::filesystem::exists(kGoSources)) {
      QO_PEER_UNAVAILABLE("the kube-openapi Go sources are not installed (scripts/setup installs them)");
    }
    go_ = go;
  }

  // Per line of `input`, the oracle's errors.
  std::vector<std::vector<SchemaError>> Oracle(const std::string& input) {
    // GO111MODULE=off makes Go resolve imports from GOPATH, that is from the installed sources,
    // instead of from modules it might have to download. GOFLAGS is emptied so that flags from the
    // caller's environment do not change the build, and the cache goes to the temporary folder so
    // that none is needed in the home folder. The package is ".", hence the working folder.
    proc::Command build{.args = {go_, "build", "-o", dir_.Path("oracle"), "."},
                        .extra_env = {"GO111MODULE=off", "GOPATH=/usr/share/gocode", "GOFLAGS=",
                                      "GOCACHE=" + dir_.Path("cache")},
                        .dir = std::string(QO_TEST_SRCDIR_PATH) + "/testdata/oracle"};
    auto built = proc::Run(ctx::Background(), build);
    EXPECT_TRUE(built && built->state.code == 0) << (built ? built->stderr_data : built.error().Message());
    // One process answers all cases: it reads them as lines on stdin and prints one line for each.
    proc::Command run{.args = {dir_.Path("oracle")}, .stdin_source = proc::Source::Bytes(input)};
    auto ran = proc::Run(ctx::Background(), run);
    EXPECT_TRUE(ran && ran->state.code == 0) << (ran ? ran->stderr_data : ran.error().Message());
    std::vector<std::vector<SchemaError>> out;
    // Without a result there is no output to read. The empty list then fails the size check in the
    // test.
    if (!ran) return out;
    std::istringstream lines(ran->stdout_data);
    // A line is a JSON array of [code, field, message] triples, and [] for a valid object. A line
    // that does not parse is recorded as a failure and still adds an empty entry, so that later
    // results keep the index of their case.
    for (std::string line; std::getline(lines, line);) {
      auto parsed = json::Parse(line);
      EXPECT_TRUE(parsed) << line;
      std::vector<SchemaError> errs;
      for (const auto& e : parsed.value_or(json::Value::array())) {
        errs.push_back({e[0].get<int32_t>(), e[1].get<std::string>(), e[2].get<std::string>()});
      }
      out.push_back(std::move(errs));
    }
    return out;
  }

  std::string go_;
  // Holds the built oracle and Go's build cache.
  peer::TempDir dir_{"qo-openapi-oracle"};
};

// Orders by code, then field, then message, so that two lists with the same errors compare equal
// whatever order they were found in. Duplicates stay, so a problem reported twice on one side only
// still shows. The order itself is covered by ValidateTest.
std::vector<SchemaError> Sorted(std::vector<SchemaError> v) {
  std::sort(v.begin(), v.end(), [](const SchemaError& a, const SchemaError& b) {
    return std::tie(a.code, a.field, a.message) < std::tie(b.code, b.field, b.message);
  });
  return v;
}

std::string Describe(const std::vector<SchemaError>& v) {
  std::string out;
  for (const auto& e : v) out += fmt::format("  {} [{}] {}\n", e.code, e.field, e.message);
  return out;
}

// One property per format, none required, so that a case can set just the ones it is about. Three
// are special: `count` puts a number format on a string, `when` has a format but no type and so
// accepts values that are not strings, and `at2` spells the format without the hyphen.
constexpr std::string_view kFormats = R"(
type: object
properties:
  at: {type: string, format: date-time}
  day: {type: string, format: date}
  id: {type: string, format: uuid}
  id4: {type: string, format: uuid4}
  host: {type: string, format: hostname}
  ip: {type: string, format: ipv4}
  ip6: {type: string, format: ipv6}
  net: {type: string, format: cidr}
  mac: {type: string, format: mac}
  mail: {type: string, format: email}
  uri: {type: string, format: uri}
  color: {type: string, format: hexcolor}
  rgb: {type: string, format: rgbcolor}
  data: {type: string, format: byte}
  wait: {type: string, format: duration}
  ssn: {type: string, format: ssn}
  isbn: {type: string, format: isbn}
  card: {type: string, format: creditcard}
  oid: {type: string, format: bsonobjectid}
  secret: {type: string, format: password}
  count: {type: string, format: int32}
  when: {format: date}
  at2: {type: string, format: datetime}
)";

// `port` joins the int-or-string extension with an anyOf that says the same. In `source` the
// alternatives differ only in the property they require, so {} matches neither and {git: a, oci:
// b} matches both; oneOf refuses each. The alternatives of `target` take different types, which
// lets the cases fail close to one or far from both.
constexpr std::string_view kCombinations = R"(
type: object
properties:
  port:
    x-kubernetes-int-or-string: true
    anyOf: [{type: integer}, {type: string}]
  source:
    type: object
    oneOf:
    - required: [git]
    - required: [oci]
    properties:
      git: {type: string}
      oci: {type: string}
  size:
    type: integer
    allOf: [{minimum: 1}, {maximum: 10}]
  name:
    type: string
    not: {enum: [admin, root]}
  target:
    anyOf:
    - {type: object, required: [host, port], properties: {host: {type: string}, port: {type: integer}}}
    - {type: string, minLength: 3}
)";

// Validates every case here first, collects the same schemas and objects as input for the oracle,
// then runs it once and compares case by case. The cases carry no expected errors: the oracle's
// answer is the expectation.
TEST_F(OracleTest, FormatsAndCombinationsAgreeWithTheAPIServer) {
  struct Case {
    std::string name;
    std::string_view schema;
    std::string object;
  } cases[] = {
      {"valid formats", kFormats,
       "{at: '2024-02-29T23:59:59.5+01:00', day: '2024-02-29', id: 0123456789abcdef0123456789ABCDEF, "
       "id4: 123e4567-e89b-42d3-a456-426614174000, host: my-host.example.org, ip: 010.1.1.1, ip6: 'fe80::1', "
       "net: 10.0.0.0/8, mac: '01-23-45-67-89-ab', mail: 'Ann <ann@example.org>', uri: 'mailto:ann', "
       "color: '#fff', rgb: 'rgb(1, 2, 255)', data: aGk=, wait: 1h30m, ssn: 123-45-6789, isbn: 0-306-40615-2, "
       "card: '4111 1111 1111 1111', oid: 507f1f77bcf86cd799439011, secret: anything, count: x, at2: 2020-01-01t10:00:00z}"},
      {"more valid forms", kFormats,
       "{at: '2020-01-01T10:00:00Z', day: '2000-02-29', host: localhost, ip: '::ffff:1.2.3.4', ip6: '::ffff:1.2.3.4', "
       "net: 'fd00::/8', mac: 0123.4567.89ab, mail: ann@example.org, uri: /just/a/path?q=1, color: A0B1C2, "
       "wait: 3 days, isbn: 978-3-16-148410-0}"},
      {"invalid formats", kFormats,
       "{at: '2020-01-01T25:00:00Z', day: '2023-02-29', id: not-a-uuid, id4: 123e4567-e89b-12d3-a456-426614174000, "
       "host: -bad-, ip: 1.2.3, ip6: 1.2.3.4, net: 10.0.0.0/33, mac: '01:23:45:67:89', mail: ann@, "
       "uri: no-scheme, color: '#ffff', rgb: 'rgb(256,0,0)', data: aGk, wait: soon, ssn: 12-345-6789, "
       "isbn: 0-306-40615-3, card: '4111 1111 1111 1112', oid: 507f1f77bcf86cd79943901, at2: yesterday}"},
      {"uri forms", kFormats, "{uri: 'http://a b/'}"},
      {"uri with a bad escape", kFormats, "{uri: '/a%zz'}"},
      {"uri with a host and port", kFormats, "{uri: 'https://user@example.org:8443/x'}"},
      {"date-time without a zone", kFormats, "{at: '2020-01-01T10:00:00'}"},
      {"format on values of other types", kFormats, "{day: 5, when: 5, at: true, count: 7}"},
      {"format without a type on a string", kFormats, "{when: nope}"},
      {"int or string", kCombinations, "{port: true}"},
      {"int or string holds", kCombinations, "{port: http}"},
      {"oneOf none", kCombinations, "{source: {}}"},
      {"oneOf both", kCombinations, "{source: {git: a, oci: b}}"},
      {"oneOf exactly one", kCombinations, "{source: {oci: b}}"},
      {"allOf one fails", kCombinations, "{size: 11}"},
      {"allOf holds", kCombinations, "{size: 5}"},
      {"not matches", kCombinations, "{name: root}"},
      {"not holds", kCombinations, "{name: ann}"},
      {"anyOf reports the closest alternative", kCombinations, "{target: {host: h, port: x}}"},
      {"anyOf string too short", kCombinations, "{target: ab}"},
      {"anyOf of another type", kCombinations, "{target: 7}"},
      {"null outside the enum", kSchema, "{spec: {region: null}}"},
      {"the checks of the table above", kSchema,
       "{spec: {size: 1.5, ratio: 0.3, name: Abcd, port: [1], tags: [{key: a}, {key: a}, {key: c}], labels: {a: 1}}}"},
      {"an integral float is an integer", kSchema, "{spec: {region: eu, size: 2.0}}"},
  };
  // Line i of `input` and entry i of `ours` belong to case i; the comparison below relies on it.
  std::string input;
  std::vector<std::vector<SchemaError>> ours;
  for (const auto& c : cases) {
    json::Value schema = Y(c.schema);
    json::Value object = Y(c.object);
    // dump() without an indent puts the whole value on one line and escapes line breaks inside
    // strings, which keeps to the one line per case that the oracle reads.
    input += json::Value{{"schema", schema}, {"object", object}}.dump() + "\n";
    auto decoded = DecodeSchemaProps(schema, "openAPIV3Schema");
    ASSERT_TRUE(decoded) << decoded.error().Message();
    auto s = NewStructural(*decoded);
    ASSERT_TRUE(s) << s.error().Message();
    ours.push_back(Validate(object, *s));
  }
  auto want = Oracle(input);
  // Must hold before the loop, which uses the index of `want` for `cases` and `ours` as well.
  ASSERT_EQ(want.size(), std::size(cases));
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The API server names no field for the combinations; the language
    // server shows them on the value they are about.
    for (SchemaError& e : ours[i])
      if (e.code == kCompositeErrorCode) e.field.clear();
    // Compares with EXPECT_TRUE and prints both lists in full, one error per line, which is easier
    // to read than gtest's dump of two vectors. Sorting comes after the fields are cleared, as the
    // field is part of the sort key.
    EXPECT_TRUE(Sorted(ours[i]) == Sorted(want[i])) << "ours:\n" << Describe(ours[i]) << "API server:\n" << Describe(want[i]);
  }
}

}  // namespace
}  // namespace qo::schemas::openapi
