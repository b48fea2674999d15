/*
 * Exercises error chains and the QO_TRY macros from the outside. The first tests build chains by
 * wrapping and joining, then check text, identity, exit status, kind and payload through them. The
 * macro tests run inside lambdas or small functions, because QO_TRY returns from whatever function
 * encloses it.
 */
#include "lib/errors/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include "testing/matchers/matchers.h"

namespace qo {
namespace {

// Kinds match by address, so the tests share this one object.
constexpr ErrorKind kTestKind{"testKind"};

struct HTTPStatusPayload : ErrorPayload {
  explicit HTTPStatusPayload(int c) : code(c) {}
  int code;
};

TEST(ErrorsTest, WrapBuildsTheChainAndMessage) {
  Error base = New("token expired");
  Error e = Wrapf(Wrap(base, "unable to login"), "step {}", 2);
  EXPECT_EQ(e.Message(), "step 2: unable to login: token expired");
  EXPECT_TRUE(Is(e, base));
  EXPECT_FALSE(Is(e, New("token expired")));  // same text, other identity
  // Two wrappers are unwrapped one by one until base, which has no cause.
  EXPECT_TRUE(Innermost(e).SameAs(base));
  EXPECT_STREQ(Innermost(e).Kind().name, "*errors.errorString");
  EXPECT_EQ(fmt::format("{}", e), e.Message());
}

TEST(ErrorsTest, ExitStatusSurvivesWrapping) {
  Error declined = New("destroy declined").WithExitStatus(10);
  Error e = Wrap(Wrap(declined, "cannot destroy"), "space");
  // Neither wrapper has a status of its own, so the search goes down two levels to the 10.
  EXPECT_EQ(ExitStatus(e), 10);
  EXPECT_EQ(ExitStatus(New("x")), std::nullopt);
  // The outermost status wins over one deeper in the chain.
  EXPECT_EQ(ExitStatus(Wrap(declined, "x").WithExitStatus(3)), 3);
  // Found inside joined errors too.
  std::optional<Error> joined = Join({New("a"), declined});
  ASSERT_TRUE(joined.has_value());
  // The first cause has no status, so the search moves on to the second.
  EXPECT_EQ(ExitStatus(*joined), 10);
}

TEST(ErrorsTest, TryOnANamedResultLeavesItIntact) {
  Result<std::string> named = std::string("a long enough text to live on the heap, not in the buffer");
  auto copy = [&]() -> Result<size_t> {
    // Two reads in a row: had the first moved the string out, w would be empty and the final
    // comparison would fail.
    std::string v = QO_TRY(named);
    std::string w = QO_TRY_WRAP(named, "again");
    return v.size() + w.size();
  };
  ASSERT_TRUE(copy().has_value());
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, "a long enough text to live on the heap, not in the buffer") << "QO_TRY moved out of a named Result";
  // A call's result is still moved from (no copy needed): a move-only value
  // passes.
  auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(7); };
  // unique_ptr can't be copied, so this compiles only if the macro moves the value out of the
  // temporary.
  auto moved = [&]() -> Result<std::unique_ptr<int>> {
    std::unique_ptr<int> p = QO_TRY(make());
    return p;
  };
  auto p = moved();
  ASSERT_TRUE(p.has_value());
  ASSERT_NE(*p, nullptr);
  EXPECT_EQ(**p, 7);
  // A Result built in the expression itself (GCC 12 once handed out a
  // destroyed value here: the pointer arrived null).
  auto in_place = []() -> Result<std::unique_ptr<int>> {
    std::unique_ptr<int> p = QO_TRY(Result<std::unique_ptr<int>>(std::make_unique<int>(8)));
    return p;
  };
  auto q = in_place();
  ASSERT_TRUE(q.has_value());
  ASSERT_NE(*q, nullptr);
  EXPECT_EQ(**q, 8);
  // A named Result is taken with std::move.
  Result<std::unique_ptr<int>> named_ptr = std::make_unique<int>(9);
  auto take = [&]() -> Result<std::unique_ptr<int>> {
    // Without std::move this would try to copy the pointer and not compile.
    std::unique_ptr<int> p = QO_TRY(std::move(named_ptr));
    return p;
  };
  auto r = take();
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(*r, nullptr);
  EXPECT_EQ(**r, 9);
  // A named failure keeps its error too.
  Result<int> failed = Fail(New("boom"));
  auto pass = [&]() -> Status {
    // The int result turns into a Status: the macro passes on just the error, so the two value
    // types may differ.
    QO_TRY(failed);
    return Ok();
  };
  EXPECT_THAT(pass(), HasErrorMessage("boom"));
  EXPECT_EQ(failed.error().Message(), "boom");
}

TEST(ErrorsTest, KindsAndPayloads) {
  // Both With calls return copies, and the second keeps the kind set by the first.
  Error k = New("not found").WithKind(kTestKind).WithPayload(std::make_shared<HTTPStatusPayload>(404));
  Error e = Wrap(k, "get thing");
  EXPECT_TRUE(Is(e, kTestKind));
  EXPECT_FALSE(Is(New("x"), kTestKind));
  ASSERT_NE(As<HTTPStatusPayload>(e), nullptr);
  EXPECT_EQ(As<HTTPStatusPayload>(e)->code, 404);
  // No payload at all gives null, the same as a payload of another type.
  EXPECT_EQ(As<HTTPStatusPayload>(New("x")), nullptr);
  EXPECT_EQ(Find(e, kTestKind)->Message(), "not found");
}

TEST(ErrorsTest, JoinAndAggregateForms) {
  struct Case {
    std::vector<std::string> msgs;
    std::string join;
    std::string aggregate;
  };
  // Join keeps repeats while Aggregate drops them: a, b, a gives three lines in one and "[a, b]"
  // in the other.
  const Case cases[] = {
      {{"a"}, "a", "a"},
      {{"a", "b"}, "a\nb", "[a, b]"},
      {{"a", "b", "a"}, "a\nb\na", "[a, b]"},
      {{"x", "x"}, "x\nx", "x"},
  };
  for (const Case& c : cases) {
    std::vector<Error> errs;
    for (const auto& m : c.msgs) errs.push_back(New(m));
    // Join takes its vector by value, so errs is still whole for Aggregate on the next line.
    EXPECT_EQ(Join(errs)->Message(), c.join);
    EXPECT_EQ(Aggregate(errs)->Message(), c.aggregate);
  }
  EXPECT_FALSE(Join({}).has_value());
  EXPECT_FALSE(Aggregate({}).has_value());
  // A join has several causes: the single-cause walk stops at it.
  Error j = *Join({New("a"), New("b")});
  EXPECT_FALSE(j.Unwrap().has_value());
  // The wrapper has one cause, j, which has two; the walk takes one step and stops there.
  EXPECT_TRUE(Innermost(Wrap(j, "run")).SameAs(j));
}

Result<int> Parse(bool ok) {
  if (!ok) return Fail("bad number");
  return 42;
}

// Shows the macro used as an expression: on success v is 42 and the result 84, on failure the
// multiplication is not reached.
Result<int> Twice(bool ok) {
  int v = QO_TRY(Parse(ok));
  return v * 2;
}

// Uses the macro as a statement, dropping the value and adding the phrase to a failure.
Status Check(bool ok) {
  QO_TRY_WRAP(Parse(ok), "unable to check");
  return Ok();
}

TEST(ErrorsTest, TryMacros) {
  EXPECT_EQ(Twice(true).value(), 84);
  EXPECT_THAT(Twice(false), HasErrorMessage("bad number"));
  EXPECT_TRUE(Check(true).has_value());
  EXPECT_THAT(Check(false), HasErrorMessage("unable to check: bad number"));
}

}  // namespace
}  // namespace qo
