/*
 * Tests two answers the render drivers give about functions that do not respond: which pipeline
 * step a list of calls was waiting on, and whether a Development function refuses connections. The
 * first works on plain data. The second uses real loopback ports, one refusing, one accepting and
 * one that never answers, whose owning objects must stay alive until the check has returned.
 */
#include "internal/render/driver.h"

#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/httptest/listener.h"
#include "testing/matchers/matchers.h"
#include "testing/peer/peer.h"

namespace qo::render::driver {
namespace {

using crossplane::render::RelayedCall;

// Bad JSON is recorded as a failure and replaced by null, so the result is never read when it
// holds no value.
json::Value Json(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value());
  return v ? *v : json::Value();
}

// Only the function and its answered flag are set, since WaitingStep reads nothing else of a call.
RelayedCall Answered(std::string fn) { return {.function = std::move(fn), .answered = true}; }
RelayedCall Unanswered(std::string fn) { return {.function = std::move(fn), .answered = false}; }

// fn-a is called by two steps, load and ready, so a search by function name alone would give the
// wrong step. The list order of the calls has to decide.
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
  // In the case with a repeated step, the calls fn-a, fn-a, fn-b, fn-a go to load, load again,
  // patch and ready, which leaves tidy for the waiting fn-c. Taking the second fn-a for ready
  // would have skipped patch.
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
    // Has to be an ASSERT: the lines below read both optionals, which is valid only once they are
    // known to agree.
    ASSERT_EQ(got.has_value(), c.step.has_value());
    if (!got) continue;
    EXPECT_EQ(got->step, *c.step);
    EXPECT_EQ(got->function, c.function);
  }
}

// Sets no target annotation, because the check takes the address from its map and not from the
// function.
crossplane::render::Function Fn(std::string name, std::string runtime) {
  crossplane::render::Function f;
  f.metadata.name = std::move(name);
  f.metadata.annotations[std::string(crossplane::render::kAnnotationRuntime)] = std::move(runtime);
  return f;
}

// The first case fails, and each of the others changes one condition: the port accepts, the
// runtime is another, or no step calls the function. The last two keep the refusing address, so
// they pass only because the function is skipped before any connection is tried.
TEST(CheckDevelopmentFunctionsListenTest, RefusedDevelopmentTargetsOfCalledFunctionsFail) {
  peer::RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(closed.port());
  httptest::Listener open;
  ASSERT_THAT(open.ListenTCP(), IsOk());
  // Being accepted is all the check needs, so the connection is closed at once without any gRPC
  // exchange.
  open.Serve([](int fd) { ::close(fd); });
  const std::string taken = "127.0.0.1:" + std::to_string(open.port());
  const json::Value pipeline = Json(R"([{"step": "first", "functionRef": {"name": "fn-a"}}])");
  struct Case {
    std::string label;
    crossplane::render::Function fn;
    std::string address;
    std::string error;  // empty: the check passes
  };
  const std::vector<Case> cases = {
      {"refused", Fn("fn-a", "Development"), refused,
       "step \"first\" calls function \"fn-a\" at " + refused +
           ", where nothing listens (connection refused): start the function there, or point its "
           "render.crossplane.io/runtime-development-target elsewhere"},
      {"listening", Fn("fn-a", "Development"), taken, ""},
      {"not of the Development runtime", Fn("fn-a", "Docker"), refused, ""},
      {"called by no step", Fn("fn-b", "Development"), refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Status st = CheckDevelopmentFunctionsListen(ctx::Background(), pipeline, {c.fn}, {{c.fn.metadata.name, c.address}});
    if (c.error.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      EXPECT_THAT(st, HasErrorMessage(c.error));
    }
  }
}

// Functions whose targets answer no connection: the check, which would
// wait a second on each, ends with its context.
TEST(CheckDevelopmentFunctionsListenTest, EndsWithItsContext) {
  // Connections to this port are neither taken nor refused, which sends the check into its wait
  // instead of an immediate answer.
  peer::UnansweredPort silent;
  ASSERT_NE(silent.port(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(silent.port());
  const json::Value pipeline = Json(R"([{"step": "a", "functionRef": {"name": "fn-a"}},
                                        {"step": "b", "functionRef": {"name": "fn-b"}},
                                        {"step": "c", "functionRef": {"name": "fn-c"}}])");
  // Shorter than the one second allowed for a single function, so the context ends during the
  // first wait.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  Status st = CheckDevelopmentFunctionsListen(
      c, pipeline, {Fn("fn-a", "Development"), Fn("fn-b", "Development"), Fn("fn-c", "Development")},
      {{"fn-a", target}, {"fn-b", target}, {"fn-c", target}});
  // The error of the context itself must come back. A plain pass would mean that the interrupted
  // wait was taken for a function that is merely slow.
  EXPECT_THAT(st, HasErrorMessage("context deadline exceeded"));
  // Three full waits would take about three seconds and the context ends after 0.2, so this bound
  // tells the two apart and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace qo::render::driver
