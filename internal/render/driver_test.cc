#include "internal/render/driver.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace qo::render::driver {
namespace {

using crossplane::render::RelayedCall;

json::Value Json(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value());
  return v ? *v : json::Value();
}

RelayedCall Answered(std::string fn) { return {.function = std::move(fn), .answered = true}; }
RelayedCall Unanswered(std::string fn) { return {.function = std::move(fn), .answered = false}; }

TEST(WaitingStepTest, MatchesCallsToStepsInOrder) {
  const json::Value pipeline = Json(R"([
    {"step": "load", "functionRef": {"name": "fn-a"}},
    {"step": "patch", "functionRef": {"name": "fn-b"}},
    {"step": "ready", "functionRef": {"name": "fn-a"}},
    {"step": "tidy", "functionRef": {"name": "fn-c"}}
  ])");
  struct Case {
    std::string label;
    std::vector<RelayedCall> calls;
    std::optional<std::string> step;  // nothing: no call waiting
    std::string function;
  };
  const std::vector<Case> cases = {
      {"no call yet", {}, std::nullopt, ""},
      {"every call answered", {Answered("fn-a"), Answered("fn-b"), Answered("fn-a"), Answered("fn-c")}, std::nullopt,
       ""},
      {"first step", {Unanswered("fn-a")}, "load", "fn-a"},
      {"second step", {Answered("fn-a"), Unanswered("fn-b")}, "patch", "fn-b"},
      // The function of the first step called again by a later step.
      {"a function of two steps, the later one", {Answered("fn-a"), Answered("fn-b"), Unanswered("fn-a")}, "ready",
       "fn-a"},
      // The renderer asks a step's function again for resources it required.
      {"a step's function called again", {Answered("fn-a"), Answered("fn-b"), Answered("fn-b"), Unanswered("fn-b")},
       "patch", "fn-b"},
      {"a repeated step before the waiting one",
       {Answered("fn-a"), Answered("fn-a"), Answered("fn-b"), Answered("fn-a"), Unanswered("fn-c")}, "tidy", "fn-c"},
      // The last unanswered call counts, not an earlier one cut off.
      {"the last unanswered call", {Unanswered("fn-a"), Answered("fn-a"), Unanswered("fn-b")}, "patch", "fn-b"},
      {"a function no step calls", {Answered("fn-a"), Unanswered("fn-x")}, "", "fn-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = WaitingStep(pipeline, c.calls);
    ASSERT_EQ(got.has_value(), c.step.has_value());
    if (!got) continue;
    EXPECT_EQ(got->step, *c.step);
    EXPECT_EQ(got->function, c.function);
  }
}

}  // namespace
}  // namespace qo::render::driver
