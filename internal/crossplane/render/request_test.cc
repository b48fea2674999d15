/*
 * Tests the request builders, the response parsers and the context data functions. Most tests
 * build small JSON objects with Obj, run one conversion and compare the result after turning it
 * back to JSON. One test hands the serialized request to protoc, so that the wire form is checked
 * by a decoder other than this program's. Error tests match the leading phrase, which names the
 * failing input, and mostly leave the cause open.
 */
#include "internal/crossplane/render/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crossplane/render/structs.h"
#include "lib/proc/proc.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::crossplane::render {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Dereferences the parse result unchecked, so `text` must be valid JSON; it may be any JSON value,
// which the failure tests use.
json::Value Obj(std::string_view text) { return *json::Parse(text); }

// The smallest Composition the tests need: one pipeline step, whose name is looked up again after
// conversion.
Composition MakeComposition() {
  Composition c;
  c.api_version = "apiextensions.crossplane.io/v1";
  c.kind = "Composition";
  c.metadata.name = "comp";
  c.spec = Obj(R"({"mode":"Pipeline","pipeline":[{"step":"a","functionRef":{"name":"fn-a"}}]})");
  return c;
}

// Each optional input gets exactly one entry and the XRD none, so a size of 1 shows that an input
// reached its own field.
TEST(BuildCompositeRequestTest, FillsEveryInputAndNothingElse) {
  Secret s;
  s.api_version = "v1";
  s.kind = "Secret";
  s.metadata.name = "creds";
  s.data["k"] = "dg==";
  auto req = BuildCompositeRequest(Obj(R"({"apiVersion":"x/v1","kind":"XR","spec":{"n":3}})"), MakeComposition(),
                                   {{"fn-b", "127.0.0.1:2"}, {"fn-a", "localhost:1"}}, {s},
                                   {Obj(R"({"kind":"Observed"})")}, {Obj(R"({"kind":"Extra"})")},
                                   {Obj(R"({"openapi":"3.0.0"})")}, std::nullopt);
  ASSERT_THAT(req, IsOk());
  ASSERT_TRUE(req->has_meta());
  ASSERT_TRUE(req->has_composite());
  const auto& in = req->composite();
  // A Struct stores every number as a double, so the 3 that went in is compared with 3.0.
  EXPECT_EQ(JSONFromStruct(in.composite_resource()), Obj(R"({"apiVersion":"x/v1","kind":"XR","spec":{"n":3.0}})"));
  // Looks deep into the spec to show that nested arrays and objects survive the conversion.
  EXPECT_EQ(JSONFromStruct(in.composition())["spec"]["pipeline"][0]["step"], "a");
  ASSERT_EQ(in.functions_size(), 2);
  EXPECT_EQ(in.functions(0).name(), "fn-a");  // name order
  EXPECT_EQ(in.functions(0).address(), "localhost:1");
  EXPECT_EQ(in.observed_resources_size(), 1);
  EXPECT_EQ(in.required_resources_size(), 1);
  // Secret data is base64 text ("dg==" is "v") and must pass through as it is, neither decoded nor
  // encoded a second time.
  EXPECT_EQ(JSONFromStruct(in.credentials(0))["data"]["k"], "dg==");
  EXPECT_EQ(in.required_schemas_size(), 1);
  // The nullopt XRD must leave the field absent, not present and empty.
  EXPECT_FALSE(in.has_composite_resource_definition());
}

// Needs the protoc program, which QO_REQUIRE_PEER looks up before anything is built.
TEST(BuildCompositeRequestTest, ProtocDecodesTheWireForm) {
  QO_REQUIRE_PEER(protoc, "protoc");
  auto req = BuildCompositeRequest(Obj(R"({"kind":"XR","metadata":{"name":"x"}})"), MakeComposition(),
                                   {{"fn-a", "localhost:9443"}}, {}, {}, {}, {}, Obj(R"({"kind":"XRD"})"));
  ASSERT_THAT(req, IsOk());
  std::string wire = SerializeDeterministic(*req);
  // meta is always there, as an empty message: field 1, length 0.
  ASSERT_GE(wire.size(), 2u);
  // The tag byte is (1 << 3) | 2 = 0x0a, for field 1 with a length-delimited value. The explicit
  // length 2 keeps the NUL byte, at which a plain C string would end.
  EXPECT_EQ(wire.substr(0, 2), std::string("\x0a\x00", 2));
  std::string root = QO_TEST_SOURCE_ROOT;
  // protoc reads the message from standard input and prints it as text, using the schema in the
  // source tree.
  auto text = proc::Output(ctx::Background(),
                           {.args = {protoc, "--decode=crossplane.render.v1alpha1.RenderRequest",
                                     "--proto_path=" + root, root + "/proto/render/v1alpha1/render.proto"},
                            .stdin_source = proc::Source::Bytes(wire)});
  ASSERT_THAT(text, IsOk());
  // An empty message still prints its braces, so this fails if meta were left out.
  EXPECT_THAT(*text, HasSubstr("meta {\n}\n"));
  // The indentation is part of the match: functions sits inside composite, so its fields are four
  // spaces deep and its closing brace two.
  EXPECT_THAT(*text, HasSubstr("functions {\n    name: \"fn-a\"\n    address: \"localhost:9443\"\n  }"));
  EXPECT_THAT(*text, HasSubstr("composite_resource_definition {"));
  EXPECT_THAT(*text, HasSubstr("string_value: \"XRD\""));
}

// Credentials and schemas are empty here, showing that they are no precondition of the operation
// variant.
TEST(BuildOperationRequestTest, OperationVariant) {
  Operation op;
  op.api_version = "ops.crossplane.io/v1alpha1";
  op.kind = "Operation";
  op.metadata.name = "op";
  op.spec = Obj(R"({"pipeline":[]})");
  auto req = BuildOperationRequest(op, {{"f", "t:1"}}, {}, {Obj(R"({"kind":"A"})")}, {});
  ASSERT_THAT(req, IsOk());
  ASSERT_TRUE(req->has_operation());
  EXPECT_EQ(JSONFromStruct(req->operation().operation())["metadata"]["name"], "op");
  EXPECT_EQ(req->operation().functions_size(), 1);
  EXPECT_EQ(req->operation().required_resources_size(), 1);
}

// A Struct can only hold a JSON object, so an array, a number and a string each make a conversion
// fail.
TEST(BuildCompositeRequestTest, ConversionFailuresNameTheInput) {
  auto bad = BuildCompositeRequest(Obj("[1]"), MakeComposition(), {}, {}, {}, {}, {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("cannot convert composite resource to protobuf: "));
  // The composite resource is now a valid empty object, so the conversion gets past it and fails
  // at the observed resource 3.
  bad = BuildCompositeRequest(Obj("{}"), MakeComposition(), {}, {}, {Obj("3")}, {}, {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("cannot convert observed resources to protobuf: "));
  // All earlier inputs are valid or empty, which leaves the schema as the only possible cause.
  bad = BuildCompositeRequest(Obj("{}"), MakeComposition(), {}, {}, {}, {}, {Obj("\"x\"")}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("cannot convert required schemas to protobuf: "));
}

// Covers every part of a composite output in one message: resources, events and both kinds of
// selector.
TEST(ParseCompositeResponseTest, ObjectsEventsAndSelectors) {
  renderv1::CompositeOutput out;
  *out.mutable_composite_resource() = *StructFromJSON(Obj(R"({"kind":"XR"})"));
  *out.add_composed_resources() = *StructFromJSON(Obj(R"({"kind":"A","spec":{"replicas":2}})"));
  auto* e = out.add_events();
  e->set_type("Warning");
  e->set_reason("R");
  e->set_message("careful");
  // A second event with no field set, to pin down what an empty event turns into.
  out.add_events();
  *out.add_required_resources() = *StructFromJSON(Obj(R"({"apiVersion":"v1","kind":"ConfigMap","matchName":"c"})"));
  *out.add_required_schemas() = *StructFromJSON(Obj(R"({"apiVersion":"v1","kind":"Secret"})"));
  auto r = ParseCompositeResponse(&out);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->CompositeResource, Obj(R"({"kind":"XR"})"));
  ASSERT_EQ(r->ComposedResources.size(), 1u);
  // Compares the marshalled text, not the value: the double that held replicas must print as 2,
  // not as 2.0.
  EXPECT_EQ(json::Marshal(r->ComposedResources[0]).value_or(""), R"({"kind":"A","spec":{"replicas":2}})");
  // ElementsAre also checks order and count, so events must come out as sent, the blank one with
  // empty strings.
  EXPECT_THAT(r->Results,
              ElementsAre(Obj(R"({"apiVersion":"render.crossplane.io/v1beta1","kind":"Result","severity":"Warning","reason":"R","message":"careful"})"),
                          Obj(R"({"apiVersion":"render.crossplane.io/v1beta1","kind":"Result","severity":"","reason":"","message":""})")));
  ASSERT_EQ(r->RequiredResources.size(), 1u);
  EXPECT_EQ(r->RequiredResources[0].match_name(), "c");
  ASSERT_EQ(r->RequiredSchemas.size(), 1u);
  EXPECT_EQ(r->RequiredSchemas[0].kind(), "Secret");
}

// A null output and one with nothing set must give the same empty object, so callers need not tell
// them apart.
TEST(ParseCompositeResponseTest, AbsentOutputsAndBadSelectors) {
  auto empty = ParseCompositeResponse(nullptr);
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->CompositeResource, json::Value::object());
  renderv1::CompositeOutput out;
  auto none = ParseCompositeResponse(&out);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->CompositeResource, json::Value::object());

  *out.add_required_resources() = *StructFromJSON(Obj(R"({"kind":"A","bogus":1})"));
  // The unknown field bogus is rejected instead of skipped. The match covers both the phrase and
  // the start of its cause.
  auto bad = ParseCompositeResponse(&out);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("cannot convert resource selectors from structs: cannot unmarshal message from json"));
  // The same failure through the operation parser, this time in a schema selector, where the other
  // phrase must appear.
  renderv1::OperationOutput op;
  *op.add_required_schemas() = *StructFromJSON(Obj(R"({"x":1})"));
  auto bad_op = ParseOperationResponse(&op);
  ASSERT_FALSE(bad_op);
  EXPECT_THAT(bad_op.error().Message(), HasSubstr("cannot convert schema selectors from structs: "));
}

// An output without an operation parses without error, yet the optional stays empty; only a sent
// one fills it.
TEST(ParseOperationResponseTest, OperationIsAbsentUnlessSent) {
  renderv1::OperationOutput out;
  auto r = ParseOperationResponse(&out);
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->Operation.has_value());
  *out.mutable_operation() = *StructFromJSON(Obj(R"({"apiVersion":"ops.crossplane.io/v1alpha1","kind":"Operation","metadata":{"name":"o"},"status":{"x":1}})"));
  *out.add_applied_resources() = *StructFromJSON(Obj(R"({"kind":"A"})"));
  r = ParseOperationResponse(&out);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(r->Operation.has_value());
  // The name is read from the typed object, which shows that the Struct was converted and not just
  // stored.
  EXPECT_EQ(r->Operation->metadata.name, "o");
  EXPECT_EQ(r->AppliedResources.size(), 1u);
  EXPECT_THAT(ParseOperationResponse(nullptr), IsOk());
}

// Runs the two steps in a row, the bytes from BuildContextData going into ParseContextData, on an
// in-memory file system.
TEST(ContextDataTest, InlineValuesWinAndValuesParseAsYAML) {
  auto fsys = fs::NewMemMapFs();
  ASSERT_THAT(fs::WriteFile(*fsys, "a.yaml", "from: file\n", 0644), IsOk());
  ASSERT_THAT(fs::WriteFile(*fsys, "b.json", R"({"x": [1, 2]})", 0644), IsOk());
  // Key a comes from both sources, b only from a file and c only inline.
  auto data = BuildContextData(*fsys, {{"a", "a.yaml"}, {"b", "b.json"}}, {{"a", "inline"}, {"c", "word"}});
  ASSERT_THAT(data, IsOk());
  EXPECT_EQ(data->at("a"), "inline");
  auto parsed = ParseContextData(*data);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->at("a"), "inline");
  // JSON is read by the YAML parser, so a .json file needs no case of its own.
  EXPECT_EQ(parsed->at("b"), Obj(R"({"x":[1,2]})"));
  EXPECT_EQ(parsed->at("c"), "word");

  // The file is read first, so an unreadable one fails even when replaced.
  auto missing = BuildContextData(*fsys, {{"a", "nope.yaml"}}, {{"a", "inline"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("cannot read context value for key \"a\": "));
  // The bracket is never closed, so this is not valid YAML.
  auto bad = ParseContextData({{"k", "a: [b"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("cannot unmarshal context value for key \"k\": "));
  // With no sources at all the result is an empty map, not an error.
  EXPECT_THAT(BuildContextData(*fsys, {}, {}), IsOkAndHolds(std::map<std::string, std::string>{}));
}

}  // namespace
}  // namespace qo::crossplane::render
