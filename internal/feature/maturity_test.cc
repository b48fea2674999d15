#include "internal/feature/maturity.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/cli/parser.h"

namespace qo::feature {
namespace {

struct Leaf {
  void Run() {}
};

// A group whose reset hook hides by the bound level, like the command
// groups of the program do.
struct Ctp {
  Leaf list, simulate, secret;
  static void Describe(cli::Schema<Ctp>& s) {
    s.Cmd(&Ctp::list, "list");
    s.Cmd(&Ctp::simulate, "simulate").Maturity("alpha");
    s.Cmd(&Ctp::secret, "secret").Hidden();
  }
  Status BeforeReset(cli::Node& el, const Maturity& level) { return HideMaturity(el, level); }
};

struct Alpha {
  Ctp controlplane;
  static void Describe(cli::Schema<Alpha>& s) { s.Cmd(&Alpha::controlplane, "controlplane"); }
  void BeforeReset(cli::Context& ctx) { ctx.Bind(std::make_shared<Maturity>(kAlpha)); }
};

struct Root {
  Ctp controlplane;
  Leaf xpkg;
  Alpha alpha;
  static void Describe(cli::Schema<Root>& s) {
    s.Cmd(&Root::controlplane, "controlplane");
    s.Cmd(&Root::xpkg, "xpkg").Maturity("deprecated,old");
    s.Cmd(&Root::alpha, "alpha").Hidden();
  }
  void BeforeReset(cli::Context& ctx) { ctx.Bind(std::make_shared<Maturity>(kStable)); }
};

struct PathCase {
  std::vector<std::string> args;
  std::vector<std::string> hidden;  // paths hidden afterwards
  bool ok;
};

TEST(HideMaturityTest, HidesByLevelAlongThePath) {
  std::vector<PathCase> cases = {
      {{"controlplane", "list"}, {"alpha", "controlplane simulate", "controlplane secret", "alpha controlplane secret"}, true},
      // A command not listed at its level still runs.
      {{"controlplane", "simulate"}, {"alpha", "controlplane simulate", "controlplane secret", "alpha controlplane secret"}, true},
      // Under alpha, stable commands and the group itself are hidden.
      {{"alpha", "controlplane", "simulate"}, {"alpha", "alpha controlplane", "alpha controlplane list", "alpha controlplane secret", "controlplane secret"}, true},
  };
  for (const auto& c : cases) {
    Root root;
    cli::Options o;
    o.name = "qo";
    auto parser = cli::Parser::New(root, o);
    ASSERT_TRUE(parser.has_value()) << parser.error().Message();
    auto ctx = (*parser)->Parse(c.args);
    ASSERT_EQ(ctx.has_value(), c.ok) << (ctx ? "" : ctx.error().Message());
    std::vector<std::string> hidden;
    std::function<void(const cli::Node&)> walk = [&](const cli::Node& n) {
      if (n.hidden) hidden.push_back(n.PlainPath());
      for (const auto& ch : n.children) walk(*ch);
    };
    // Commands off the path are declared too, as help and docs see them.
    ASSERT_TRUE((*parser)->Model().ExpandAll().has_value());
    walk((*parser)->Model());
    std::sort(hidden.begin(), hidden.end());
    auto want = c.hidden;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(hidden, want) << c.args.back();
  }
}

TEST(HideMaturityTest, TagFirstValueAndDefault) {
  cli::Node n;
  EXPECT_EQ(MaturityOf(n), kStable);
  n.maturity = "deprecated,old";
  EXPECT_EQ(MaturityOf(n), kDeprecated);
  n.maturity = "";
  n.hidden = true;
  ASSERT_TRUE(HideMaturity(n, kStable).has_value());
  EXPECT_TRUE(n.hidden);  // never cleared
}

}  // namespace
}  // namespace qo::feature
