/*
 * Checks the JSON wrappers, their condition access and the reference record against literal JSON
 * texts, mostly through tables whose rows give a starting text, an input and the wanted result.
 * The table loops parse the starting text straight into `object`, so the merge rule under test
 * plays no part in the setup. Results are compared as written text, with keys in sorted order, so
 * wanted texts must be compact and sorted too. Refused inputs and pure reads are followed by a
 * second look at the value, to show that it did not change.
 */
#include "sdk/apis/common/common.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/matchers/matchers.h"

namespace qo::common {
namespace {

TEST(JSONTest, NumbersKeepTheirKind) {
  JSON j;
  // 2e2 and 1.0 are whole but written with an exponent or a point, so they are floats; the last
  // number is above the 64-bit range (about 1.8e19) and becomes one too.
  ASSERT_TRUE(j.UnmarshalJSON(R"({"a": 1, "b": 1.5, "c": 2e2, "d": 1.0, "e": 99999999999999999999})").has_value());
  EXPECT_TRUE(j.object["a"].is_number_integer());
  EXPECT_TRUE(j.object["b"].is_number_float());
  EXPECT_TRUE(j.object["c"].is_number_float());
  EXPECT_TRUE(j.object["e"].is_number_float());
  EXPECT_EQ(j.String(), R"({"a":1,"b":1.5,"c":200,"d":1,"e":100000000000000000000})");
  // The kind does not survive a round trip: the float 2e2 is written as 200, which has no point or
  // exponent and so reads back as an integer.
  JSON again;
  ASSERT_TRUE(again.UnmarshalJSON(j.String()).has_value());
  EXPECT_TRUE(again.object["c"].is_number_integer());
  EXPECT_TRUE(again.object["d"].is_number_integer());
}

TEST(JSONTest, WritingRules) {
  JSON j;
  ASSERT_TRUE(j.UnmarshalJSON(R"({"z":"<a&b>","a":"\u2028","t":1e-7})").has_value());
  EXPECT_EQ(j.String(), R"({"a":"\u2028","t":1e-7,"z":"\u003ca\u0026b\u003e"})");
  ASSERT_TRUE(j.UnmarshalJSON("null").has_value());
  EXPECT_EQ(j.String(), "null");
  EXPECT_TRUE(JSON::OpenAPISchemaType().empty());
  EXPECT_EQ(JSON::OpenAPISchemaFormat(), "");
}

TEST(JSONTest, SyntaxErrorLeavesValue) {
  JSON j;
  ASSERT_TRUE(j.UnmarshalJSON("[1]").has_value());
  // The text breaks off after one element, so parsing fails before the assignment and the held [1]
  // stays.
  Status st = j.UnmarshalJSON("[1,");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(j.String(), "[1]");
}

TEST(JSONObjectTest, Reading) {
  struct Case {
    const char* name;
    std::string start;  // held object as JSON text ("null": absent)
    std::string input;
    std::string want;  // held object after, or the error
    bool ok;
  };
  // For a refused row `want` is the whole error message, and the loop then checks that the start
  // value is still held.
  const std::vector<Case> cases = {
      {"list refused", R"({"k":1})", "[1]", "json: cannot decode array as map[string]interface {}",
       false},
      {"text refused", "null", R"("x")", "json: cannot decode string as map[string]interface {}",
       false},
      {"null makes it absent", R"({"k":1})", "null", "null", true},
      {"empty object", "null", "{}", "{}", true},
      {"keys merge over held ones", R"({"a":1,"b":2})", R"({"b":3,"c":4})", R"({"a":1,"b":3,"c":4})", true},
      {"syntax error", R"({"k":1})", "{", "unexpected end of JSON input", false},
  };
  for (const Case& c : cases) {
    JSONObject o;
    o.object = *json::Parse(c.start);
    Status st = o.UnmarshalJSON(c.input);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(o.String(), c.want) << c.name;
    } else {
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
      // The start text is parsed and written again, so both sides of the comparison went through
      // the same writer.
      auto start = json::Parse(c.start);
      ASSERT_THAT(start, IsOk());
      EXPECT_THAT(json::Marshal(*start), IsOkAndHolds(o.String())) << c.name << ": value changed";
    }
  }
}

TEST(JSONObjectTest, GetCondition) {
  struct Case {
    const char* name;
    std::string object;
    std::string type;
    std::string want_type;
    std::string want_status;
    std::string want_reason;
  };
  // Two kinds of "not found" are kept apart: a readable status without the type gives that type
  // with "Unknown", while a missing or unreadable status gives a condition with all texts empty.
  // One bad entry, such as a numeric type, makes the whole status unreadable. The reasons "1" and
  // "2" show which of two equal types was taken.
  const std::vector<Case> cases = {
      {"found", R"({"status":{"conditions":[{"type":"Ready","status":"True"}]}})", "Ready", "Ready", "True", ""},
      {"empty status", R"({"status":{}})", "Ready", "Ready", "Unknown", ""},
      {"null status", R"({"status":null})", "Ready", "Ready", "Unknown", ""},
      {"no status", R"({"metadata":{}})", "Ready", "", "", ""},
      {"text status", R"({"status":"x"})", "Ready", "", "", ""},
      {"absent object", "null", "Ready", "", "", ""},
      {"exact type", R"({"status":{"conditions":[{"type":"Ready","status":"True"}]}})", "ready", "ready", "Unknown",
       ""},
      {"first of a type",
       R"({"status":{"conditions":[{"type":"A","status":"True","reason":"1"},{"type":"A","status":"False","reason":"2"}]}})",
       "A", "A", "True", "1"},
      {"keys match exactly", R"({"status":{"Conditions":[{"type":"Ready","status":"True"}]}})", "Ready", "Ready",
       "Unknown", ""},
      {"unreadable conditions", R"({"status":{"conditions":[{"type":1}]}})", "Ready", "", "", ""},
  };
  for (const Case& c : cases) {
    JSONObject o;
    o.object = *json::Parse(c.object);
    crossplane::Condition got = o.GetCondition(c.type);
    EXPECT_EQ(got.type, c.want_type) << c.name;
    EXPECT_EQ(got.status, c.want_status) << c.name;
    EXPECT_EQ(got.reason, c.want_reason) << c.name;
    // Looking for a condition must not add a "status" key to an object that has none.
    auto object = json::Parse(c.object);
    ASSERT_THAT(object, IsOk());
    EXPECT_THAT(json::Marshal(*object), IsOkAndHolds(o.String())) << c.name << ": value changed";
  }
}

// Builds a condition with an empty reason; `at` is in Unix seconds, and 0 leaves the time unset,
// which is written as null.
crossplane::Condition Cond(std::string type, std::string status, int64_t at = 0) {
  crossplane::Condition c;
  c.type = std::move(type);
  c.status = std::move(status);
  if (at != 0) c.last_transition_time = meta::Time::Unix(at);
  return c;
}

TEST(JSONObjectTest, SetConditions) {
  struct Case {
    const char* name;
    std::string object;
    std::vector<crossplane::Condition> given;
    std::string want;
  };
  // Rows that write conditions expect each one in its typed form: missing times become null,
  // missing reasons become "", and unknown keys such as "extra" are dropped, while "phase" beside
  // the list stays. In the time-only row status and reason are equal, so the held 2024 time wins
  // over the given one. In the last row both A entries turn "True" in place, and B keeps its
  // position between them.
  const std::vector<Case> cases = {
      {"on an empty object", "{}", {Cond("Ready", "True")},
       R"({"status":{"conditions":[{"lastTransitionTime":null,"reason":"","status":"True","type":"Ready"}]}})"},
      {"nothing given", "{}", {}, R"({"status":{"conditions":null}})"},
      {"nothing given keeps an empty list", R"({"status":{"conditions":[]}})", {}, R"({"status":{"conditions":[]}})"},
      {"null status unchanged", R"({"status":null})", {Cond("Ready", "True")}, R"({"status":null})"},
      {"text status unchanged", R"({"status":"x"})", {Cond("Ready", "True")}, R"({"status":"x"})"},
      {"time-only change keeps the held time",
       R"({"status":{"conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2024-01-01T00:00:00Z",)"
       R"("reason":"","extra":1}],"phase":"p"}})",
       {Cond("Ready", "True", 1700000000)},
       R"({"status":{"conditions":[{"lastTransitionTime":"2024-01-01T00:00:00Z","reason":"","status":"True",)"
       R"("type":"Ready"}],"phase":"p"}})"},
      {"replaces each differing one of the type",
       R"({"status":{"conditions":[{"type":"A","status":"False"},{"type":"B","status":"True"},)"
       R"({"type":"A","status":"Unknown"}]}})",
       {Cond("A", "True")},
       R"({"status":{"conditions":[{"lastTransitionTime":null,"reason":"","status":"True","type":"A"},)"
       R"({"lastTransitionTime":null,"reason":"","status":"True","type":"B"},)"
       R"({"lastTransitionTime":null,"reason":"","status":"True","type":"A"}]}})"},
  };
  for (const Case& c : cases) {
    JSONObject o;
    o.object = *json::Parse(c.object);
    o.SetConditions(std::span<const crossplane::Condition>(c.given));
    EXPECT_EQ(o.String(), c.want) << c.name;
  }
}

// A record with both wrapper types as members, to test them as part of a larger decode and encode.
struct Holder {
  JSONObject config;
  JSON any;
  static constexpr auto kFields =
      json::Fields(json::Field(&Holder::config, "config"), json::Field(&Holder::any, "any", json::kOmitEmpty));
};

TEST(JSONObjectTest, AsMember) {
  // Even with kOmitEmpty, an empty `any` is written as null and not left out.
  EXPECT_THAT(json::Marshal(Holder{}), IsOkAndHolds(R"({"config":null,"any":null})"));
  Result<Holder> h = json::Unmarshal<Holder>(R"({"config":{"n":2,"f":2.5},"any":[true]})");
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->config.object["n"].is_number_integer());
  EXPECT_THAT(json::Marshal(*h), IsOkAndHolds(R"({"config":{"f":2.5,"n":2},"any":[true]})"));
  EXPECT_FALSE(json::Unmarshal<Holder>(R"({"config":[1]})").has_value());

  // A copied holder owns its own JSON tree, so setting n to 3 in the copy leaves 2 in the source.
  Holder copy = *h;
  copy.config.object["n"] = 3;
  EXPECT_EQ(h->config.object["n"], 2);
}

// Decoding a value the decoder owns takes the objects out of it; what it
// reads is the same as from a copied input, held keys merged over included.
TEST(JSONObjectTest, MovedInputReadsAsCopied) {
  struct Case {
    const char* name;
    std::string held;  // the config held before, as JSON text
    std::string input;
    std::string want;  // the holder after, or the error
    bool ok;
  };
  // The first two rows have no held keys, so the moving merge takes the input object whole; the
  // third goes key by key and replaces "b" entirely, which drops its held "c".
  const std::vector<Case> cases = {
      {"nothing held", "null", R"({"config":{"a":{"b":[1,2]}},"any":{"x":1}})",
       R"({"config":{"a":{"b":[1,2]}},"any":{"x":1}})", true},
      {"empty object held", "{}", R"({"config":{"a":1}})", R"({"config":{"a":1},"any":null})", true},
      {"keys merge over held ones", R"({"a":1,"b":{"c":2}})", R"({"config":{"b":{"d":3},"e":4}})",
       R"({"config":{"a":1,"b":{"d":3},"e":4},"any":null})", true},
      {"null makes it absent", R"({"a":1})", R"({"config":null})", R"({"config":null,"any":null})", true},
      {"list refused", R"({"a":1})", R"({"config":[1]})",
       "json: cannot decode array as map[string]interface {}", false},
  };
  for (const Case& c : cases) {
    auto input = json::Parse(c.input);
    ASSERT_THAT(input, IsOk()) << c.name;
    Holder copied, moved;
    // Both holders start from the same value, so a difference afterwards can come only from the
    // way of decoding.
    copied.config.object = moved.config.object = *json::Parse(c.held);
    // The copying decode has to run first, since the moving one leaves `*input` with unspecified
    // content.
    Status from_copy = json::DecodeInto(*input, copied);
    Status from_move = json::DecodeInto(std::move(*input), moved);
    ASSERT_EQ(from_copy.has_value(), c.ok) << c.name;
    ASSERT_EQ(from_move.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // The reason only has to occur somewhere in the message, but both ways must give the same
      // full message.
      EXPECT_NE(from_move.error().Message().find(c.want), std::string::npos) << from_move.error().Message();
      EXPECT_EQ(from_move.error().Message(), from_copy.error().Message()) << c.name;
      // `held` is compared as text here, so a refused row must give it in the compact, sorted form
      // the writer uses.
      EXPECT_EQ(moved.config.String(), c.held) << c.name << ": value changed";
      continue;
    }
    EXPECT_THAT(json::Marshal(moved), IsOkAndHolds(c.want)) << c.name;
    EXPECT_THAT(json::Marshal(copied), IsOkAndHolds(c.want)) << c.name;
  }
}

TEST(TypedLocalObjectReferenceTest, JSONForm) {
  EXPECT_THAT(json::Marshal(TypedLocalObjectReference{}), IsOkAndHolds("{}"));
  // An api_group that is present but empty is still written; kOmitEmpty drops the optional only
  // when it holds nothing, as the {} above shows.
  EXPECT_THAT(json::Marshal(TypedLocalObjectReference{"", "K", "n"}), IsOkAndHolds(R"({"apiGroup":"","kind":"K","name":"n"})"));
}

}  // namespace
}  // namespace qo::common
