/*
 * Checks how typed structs, generic JSON values and text pass through Marshal,
 * MarshalUnstructured, YAMLToJSONText and Unmarshal. Small structs shaped like Kubernetes objects
 * list their JSON names in kFields, and the tests compare exact output text, so key order, quoting
 * and indentation are all part of what is held fixed. Sample() supplies one filled object that
 * most of the writing tests start from. The main rule under test is that a null
 * metadata.creationTimestamp vanishes from a single object but stays at deeper paths and inside
 * containers. The reading tests then cover decoding over existing values, both stages of failure,
 * and scalars turned into text.
 */
#include "lib/yaml/marshal.h"

#include <gtest/gtest.h>

#include <optional>

namespace qo::yaml {
namespace {

// A Kubernetes-like object: the creation time is written as null when unset.
struct ObjectMeta {
  std::string name;
  // Without kOmitEmpty an unset time still reaches the output as null, which gives the removal
  // rule something to act on. The name and labels fields simply disappear when empty.
  std::optional<std::string> creation_timestamp;
  std::map<std::string, std::string> labels;
  static constexpr auto kFields =
      json::Fields(json::Field(&ObjectMeta::name, "name", json::kOmitEmpty),
                   json::Field(&ObjectMeta::creation_timestamp, "creationTimestamp"),
                   json::Field(&ObjectMeta::labels, "labels", json::kOmitEmpty));
};

// Holds a second ObjectMeta below the top level. Its null time sits at
// spec.operationTemplate.metadata.creationTimestamp, a path that the default removal of
// metadata.creationTimestamp does not match.
struct Template {
  ObjectMeta metadata;
  std::string image;
  static constexpr auto kFields =
      json::Fields(json::Field(&Template::metadata, "metadata"), json::Field(&Template::image, "image", json::kOmitEmpty));
};

struct Spec {
  int replicas = 0;
  Template operation_template;
  std::string version;
  static constexpr auto kFields =
      json::Fields(json::Field(&Spec::replicas, "replicas"), json::Field(&Spec::operation_template, "operationTemplate"),
                   json::Field(&Spec::version, "version", json::kOmitEmpty));
};

struct WidgetStatus {
  std::string phase;
  static constexpr auto kFields = json::Fields(json::Field(&WidgetStatus::phase, "phase", json::kOmitEmpty));
};

// The defaults of api_version and kind matter to the decoding tests: a key missing from the YAML
// must leave them as they are, while a key that is present replaces them.
struct Object {
  std::string api_version = "example.org/v1";
  std::string kind = "Widget";
  ObjectMeta metadata;
  Spec spec;
  WidgetStatus status;
  static constexpr auto kFields = json::Fields(
      json::Field(&Object::api_version, "apiVersion"), json::Field(&Object::kind, "kind"),
      json::Field(&Object::metadata, "metadata"), json::Field(&Object::spec, "spec"),
      json::Field(&Object::status, "status"));
};

// Leaves the times, the labels and spec.version unset. That is why the expected texts show no
// labels or version lines and why the template's time is written as null.
Object Sample() {
  Object o;
  o.metadata.name = "w";
  o.spec.replicas = 2;
  o.spec.operation_template.image = "img";
  o.status.phase = "Ready";
  return o;
}

// Keys come out sorted, not in kFields order: image precedes metadata and operationTemplate
// precedes replicas. The top-level null time is gone while the one in the template remains.
TEST(MarshalTest, DropsANullCreationTimestampOfASingleObject) {
  Object o = Sample();
  auto text = Marshal(o);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text,
            "apiVersion: example.org/v1\nkind: Widget\nmetadata:\n  name: w\nspec:\n  operationTemplate:\n"
            "    image: img\n    metadata:\n      creationTimestamp: null\n  replicas: 2\nstatus:\n  phase: Ready\n");

  // A time that is set is not null, so the default removal leaves it in place. It is written in
  // double quotes, which keeps it a string when the text is read again.
  o.metadata.creation_timestamp = "2024-05-06T07:08:09Z";
  EXPECT_EQ(Marshal(o).value(),
            "apiVersion: example.org/v1\nkind: Widget\nmetadata:\n  creationTimestamp: \"2024-05-06T07:08:09Z\"\n"
            "  name: w\nspec:\n  operationTemplate:\n    image: img\n    metadata:\n      creationTimestamp: null\n"
            "  replicas: 2\nstatus:\n  phase: Ready\n");
  // By reference too; an absent reference fails as the converter does.
  EXPECT_EQ(Marshal(&o).value(), Marshal(o).value());
  const Object* none = nullptr;
  auto err = Marshal(none);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "ToUnstructured requires a non-nil pointer to an object, got <nil>");
}

// Removal applies to a single object, not to containers. A vector, an array, a map and a generic
// JSON value all keep their null times, and an explicit RemoveField has no effect on the two that
// are given one.
TEST(MarshalTest, ListsMapsAndArraysAreWrittenWithoutRemoval) {
  std::vector<Object> list = {Sample(), Sample()};
  auto text = Marshal(list, {RemoveField("status")});
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // The list is read back as JSON so that both items can be checked by key instead of against one
  // long text.
  auto back = qo::yaml::YAMLToJSON(*text).value();
  ASSERT_EQ(back.size(), 2u);
  for (const auto& item : back) {
    ASSERT_TRUE(item["metadata"].contains("creationTimestamp"));
    EXPECT_TRUE(item["metadata"]["creationTimestamp"].is_null());
    EXPECT_EQ(item["status"]["phase"], "Ready");
  }
  std::array<Object, 1> array = {Sample()};
  EXPECT_NE(Marshal(array).value().find("creationTimestamp: null"), std::string::npos);
  std::map<std::string, Object> map = {{"one", Sample()}};
  EXPECT_NE(Marshal(map).value().find("  metadata:\n    creationTimestamp: null\n"), std::string::npos);
  // This value has the shape of an object, yet Marshal writes it whole. MarshalUnstructured is the
  // call that applies removal to a generic value.
  json::Value generic = {{"metadata", {{"creationTimestamp", nullptr}}}, {"status", 1}};
  EXPECT_EQ(Marshal(generic, {RemoveField("status")}).value(), "metadata:\n  creationTimestamp: null\nstatus: 1\n");
}

struct RemoveCase {
  // Dotted paths, one RemoveField option each. There must be at least one, since the first serves
  // as the failure label.
  std::vector<std::string> paths;
  std::string want;
};

TEST(MarshalTest, RemoveField) {
  // The same object serves all the cases. The last case still expects the status that the first
  // one removed, so Marshal must leave its argument unchanged.
  Object o = Sample();
  // The second case removes a whole map by its path and also names the time that the default rule
  // already drops; the overlap does no harm. Each expected text is complete, so an unwanted
  // removal elsewhere would show too.
  const RemoveCase cases[] = {
      {{"status"},
       "apiVersion: example.org/v1\nkind: Widget\nmetadata:\n  name: w\nspec:\n  operationTemplate:\n    image: img\n"
       "    metadata:\n      creationTimestamp: null\n  replicas: 2\n"},
      {{"status", "spec.operationTemplate.metadata", "metadata.creationTimestamp"},
       "apiVersion: example.org/v1\nkind: Widget\nmetadata:\n  name: w\nspec:\n  operationTemplate:\n    image: img\n"
       "  replicas: 2\n"},
      // paths through missing keys or non-maps change nothing
      {{"nothing.here", "spec.replicas.deeper", "kind.x", ""},
       "apiVersion: example.org/v1\nkind: Widget\nmetadata:\n  name: w\nspec:\n  operationTemplate:\n    image: img\n"
       "    metadata:\n      creationTimestamp: null\n  replicas: 2\nstatus:\n  phase: Ready\n"},
  };
  for (const RemoveCase& c : cases) {
    std::vector<MarshalOption> opts;
    for (const auto& p : c.paths) opts.push_back(RemoveField(p));
    auto text = Marshal(o, opts);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, c.want) << c.paths[0];
  }
  // An option is a callable applied to MarshalOptions. Here it must split the dotted path into
  // three keys and append them to remove_fields.
  MarshalOptions applied;
  RemoveField("spec.operationTemplate.metadata")(applied);
  EXPECT_EQ(applied.remove_fields, (std::vector<FieldPath>{{"spec", "operationTemplate", "metadata"}}));
  // The default sits in remove_nil_fields, which drops a field when it is null. The list of
  // unconditional removals starts empty.
  EXPECT_EQ(DefaultMarshalOptions().remove_nil_fields, (std::vector<FieldPath>{{"metadata", "creationTimestamp"}}));
  EXPECT_TRUE(DefaultMarshalOptions().remove_fields.empty());
}

TEST(MarshalTest, UnstructuredObjectsChangeInPlace) {
  json::Value obj = {{"apiVersion", "v1"},
                     {"kind", "ConfigMap"},
                     {"metadata", {{"name", "c"}, {"creationTimestamp", nullptr}}},
                     {"status", {{"x", 1}}}};
  // The value is passed as a named variable because the call edits it: both the status and the
  // null time are taken out of obj itself.
  auto text = MarshalUnstructured(obj, {RemoveField("status")});
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(*text, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c\n");
  // Dumping the argument after the call shows that the removal reached the caller's value and not
  // merely the text.
  EXPECT_EQ(obj.dump(), R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c"}})");

  // A null metadata holds nothing to look up; a metadata that is not a map
  // cannot be looked into.
  json::Value null_meta = {{"metadata", nullptr}};
  EXPECT_EQ(MarshalUnstructured(null_meta).value(), "metadata: null\n");
  // Each message shows the offending value and its type in Go's notation. The braces {1, 2} do not
  // start with a string, so they make an array, printed as [1 2].
  const std::pair<json::Value, std::string> bad[] = {
      {json::Value{{"metadata", "text"}},
       ".metadata.creationTimestamp accessor error: text is of the type string, expected map[string]interface{}"},
      {json::Value{{"metadata", {1, 2}}},
       ".metadata.creationTimestamp accessor error: [1 2] is of the type []interface {}, expected map[string]interface{}"},
      {json::Value{{"metadata", 1.5}},
       ".metadata.creationTimestamp accessor error: 1.5 is of the type float64, expected map[string]interface{}"},
  };
  // The pair is copied, not bound by reference, because the array is const and MarshalUnstructured
  // needs a value it may change.
  for (auto [obj_bad, message] : bad) {
    auto err = MarshalUnstructured(obj_bad);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().Message(), message);
  }
}

TEST(YAMLToJSONTextTest, GivesCompactGoJSON) {
  const std::pair<std::string, std::string> cases[] = {
      {"b: 1\na: [x, 'y', 1.5, yes, ~]\nc: <tag> & more\n", R"({"a":["x","y",1.5,true,null],"b":1,"c":"\u003ctag\u003e \u0026 more"})"},
      {"", "null"},
      {"- 1e3\n- 3.0\n", "[1000,3]"},
      {"a: 1\n---\nb: 2\n", R"({"a":1})"},
  };
  for (const auto& [in, want] : cases) {
    auto got = YAMLToJSONText(in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
  auto err = YAMLToJSONText("a: [1");
  ASSERT_FALSE(err.has_value());
  // The prefix alone is compared, leaving the rest of the parser's wording open.
  EXPECT_TRUE(err.error().Message().starts_with("yaml: line 1: ")) << err.error().Message();
}

TEST(UnmarshalTest, DecodesByJSONNamesOverTheTarget) {
  Object o;
  o.spec.version = "keep";
  // The number is hexadecimal, so 0x10 must arrive as 16. The key named unknown matches no field
  // and is skipped under the default options.
  Status st = Unmarshal("kind: Gadget\nmetadata:\n  name: g\n  labels: {a: b}\nspec:\n  replicas: 0x10\nunknown: 1\n", o);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(o.kind, "Gadget");
  EXPECT_EQ(o.api_version, "example.org/v1");  // missing keys keep their values
  EXPECT_EQ(o.metadata.name, "g");
  EXPECT_EQ(o.metadata.labels, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(o.spec.replicas, 16);
  EXPECT_EQ(o.spec.version, "keep");

  // The YAML written by Marshal reads back to the same object.
  Object round;
  ASSERT_TRUE(Unmarshal(Marshal(Sample()).value(), round).has_value());
  // Object has no equality operator, so the two objects are compared through their written text.
  EXPECT_EQ(Marshal(round).value(), Marshal(Sample()).value());

  // The first input fails while the YAML is parsed, the second while the resulting JSON is
  // decoded, and each stage puts its own prefix on the message. The field is named by its struct
  // type followed by the path of JSON names, hence Spec.spec.replicas.
  const std::pair<std::string, std::string> bad[] = {
      {"kind: [x", "error converting YAML to JSON: yaml: line 1: did not find expected ',' or ']'"},
      {"spec:\n  replicas: many\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot decode string in field "
       "Spec.spec.replicas as int"},
  };
  for (const auto& [in, message] : bad) {
    Object t;
    Status e = Unmarshal(in, t);
    ASSERT_FALSE(e.has_value()) << in;
    EXPECT_EQ(e.error().Message(), message);
  }
  Object strict;
  // The same unknown key that was skipped above becomes an error once disallow_unknown_fields is
  // set, and the error can be recognised by its kind.
  Status unknown = Unmarshal("unknown: 1\n", strict, json::DecodeOptions{.disallow_unknown_fields = true});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), json::kUnknownField));
}

struct Base {
  std::string id;
  static constexpr auto kFields = json::Fields(json::Field(&Base::id, "id"));
};

// Has text in each place a scalar may land: an inlined struct, a plain field, an optional, a list
// and a map. The count and raw fields are there to show that other targets are not turned into
// text.
struct Loose {
  Base base;
  std::string version;
  std::optional<std::string> channel;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  int count = 0;
  json::Value raw;
  static constexpr auto kFields = json::Fields(
      json::Inline(&Loose::base), json::Field(&Loose::version, "version"), json::Field(&Loose::channel, "channel"),
      json::Field(&Loose::tags, "tags"), json::Field(&Loose::labels, "labels"), json::Field(&Loose::count, "count"),
      json::Field(&Loose::raw, "raw"));
};

TEST(UnmarshalTest, ScalarsBecomeTextWhereTheTargetHoldsText) {
  Loose l;
  // Scalars are resolved first and turned into text afterwards, so the original spelling is lost:
  // 0x10 gives "16", 1.20 gives "1.2", 1e6 gives "1e+06" and off gives "false". The key VERSION
  // also shows that names match regardless of case.
  Status st = Unmarshal(
      "id: 0x10\nVERSION: 1.20\nchannel: 7\ntags: [1, 2.5, true, x, 1e6]\nlabels: {a: 1, b: off}\ncount: 3\n"
      "raw: {k: 1}\n",
      l);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(l.base.id, "16");
  EXPECT_EQ(l.version, "1.2");
  EXPECT_EQ(l.channel, "7");
  EXPECT_EQ(l.tags, (std::vector<std::string>{"1", "2.5", "true", "x", "1e+06"}));
  EXPECT_EQ(l.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "false"}}));
  EXPECT_EQ(l.count, 3);
  // A raw JSON target keeps the number 1 as a number.
  EXPECT_EQ(l.raw.dump(), R"({"k":1})");
  // Text where a number is wanted stays an error.
  Loose bad;
  EXPECT_FALSE(Unmarshal("count: \"3\"\n", bad).has_value());
}

}  // namespace
}  // namespace qo::yaml
