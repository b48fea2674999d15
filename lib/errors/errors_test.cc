#include "lib/errors/errors.h"

#include <gtest/gtest.h>

namespace qo {
namespace {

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
  EXPECT_TRUE(Innermost(e).SameAs(base));
  EXPECT_STREQ(Innermost(e).Kind().name, "*errors.errorString");
  EXPECT_EQ(fmt::format("{}", e), e.Message());
}

TEST(ErrorsTest, ExitStatusSurvivesWrapping) {
  Error declined = New("destroy declined").WithExitStatus(10);
  Error e = Wrap(Wrap(declined, "cannot destroy"), "space");
  EXPECT_EQ(ExitStatus(e), 10);
  EXPECT_EQ(ExitStatus(New("x")), std::nullopt);
  // The outermost status wins over one deeper in the chain.
  EXPECT_EQ(ExitStatus(Wrap(declined, "x").WithExitStatus(3)), 3);
  // Found inside joined errors too.
  EXPECT_EQ(ExitStatus(*Join({New("a"), declined})), 10);
}

TEST(ErrorsTest, KindsAndPayloads) {
  Error k = New("not found").WithKind(kTestKind).WithPayload(std::make_shared<HTTPStatusPayload>(404));
  Error e = Wrap(k, "get thing");
  EXPECT_TRUE(Is(e, kTestKind));
  EXPECT_FALSE(Is(New("x"), kTestKind));
  ASSERT_NE(As<HTTPStatusPayload>(e), nullptr);
  EXPECT_EQ(As<HTTPStatusPayload>(e)->code, 404);
  EXPECT_EQ(As<HTTPStatusPayload>(New("x")), nullptr);
  EXPECT_EQ(Find(e, kTestKind)->Message(), "not found");
}

TEST(ErrorsTest, JoinAndAggregateForms) {
  struct Case {
    std::vector<std::string> msgs;
    std::string join;
    std::string aggregate;
  };
  const Case cases[] = {
      {{"a"}, "a", "a"},
      {{"a", "b"}, "a\nb", "[a, b]"},
      {{"a", "b", "a"}, "a\nb\na", "[a, b]"},
      {{"x", "x"}, "x\nx", "x"},
  };
  for (const Case& c : cases) {
    std::vector<Error> errs;
    for (const auto& m : c.msgs) errs.push_back(New(m));
    EXPECT_EQ(Join(errs)->Message(), c.join);
    EXPECT_EQ(Aggregate(errs)->Message(), c.aggregate);
  }
  EXPECT_FALSE(Join({}).has_value());
  EXPECT_FALSE(Aggregate({}).has_value());
  // A join has several causes: the single-cause walk stops at it.
  Error j = *Join({New("a"), New("b")});
  EXPECT_FALSE(j.Unwrap().has_value());
  EXPECT_TRUE(Innermost(Wrap(j, "run")).SameAs(j));
}

Result<int> Parse(bool ok) {
  if (!ok) return Fail("bad number");
  return 42;
}

Result<int> Twice(bool ok) {
  int v = QO_TRY(Parse(ok));
  return v * 2;
}

Status Check(bool ok) {
  QO_TRY_WRAP(Parse(ok), "unable to check");
  return Ok();
}

TEST(ErrorsTest, TryMacros) {
  EXPECT_EQ(Twice(true).value(), 84);
  EXPECT_EQ(Twice(false).error().Message(), "bad number");
  EXPECT_TRUE(Check(true).has_value());
  EXPECT_EQ(Check(false).error().Message(), "unable to check: bad number");
}

}  // namespace
}  // namespace qo
