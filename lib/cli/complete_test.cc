#include "lib/cli/complete.h"

#include <gtest/gtest.h>

#include "lib/cli/parser.h"
#include "testing/peer/peer.h"

namespace qo::cli {
namespace {

struct Get {
  std::string name;
  std::string org;
  std::string output;
  bool wide = false;
  static void Describe(Schema<Get>& s) {
    s.Flag(&Get::org, "organization").Short('a').Predictor("orgs");
    s.Flag(&Get::output, "output").Short('o').Enum({"json", "yaml"}).Default("json");
    s.Flag(&Get::wide, "wide");
    s.Arg(&Get::name, "name").Predictor("ctps");
  }
  void Run() {}
};
struct Leaf {
  void Run() {}
};
struct Ctp {
  Get get;
  Leaf del, secret;
  static void Describe(Schema<Ctp>& s) {
    s.Cmd(&Ctp::get, "get");
    s.Cmd(&Ctp::del, "delete");
    s.Cmd(&Ctp::secret, "debug").Hidden();
  }
};
struct Profile {
  std::string name;
  Leaf use;
  static void Describe(Schema<Profile>& s) {
    s.Arg(&Profile::name, "profile").Predictor("profiles");
    s.Cmd(&Profile::use, "use");
  }
};
struct Root {
  bool quiet = false;
  std::string secret_flag;
  Ctp ctp;
  Profile profile;
  static void Describe(Schema<Root>& s) {
    s.Flag(&Root::quiet, "quiet").Short('q');
    s.Flag(&Root::secret_flag, "internal").Hidden();
    s.Cmd(&Root::ctp, "controlplane").Aliases({"ctp"});
    s.Branch(&Root::profile, "profile");
  }
};

TEST(CompletionTest, Candidates) {
  Root root;
  Options o;
  o.name = "qo";
  auto parser = Parser::New(root, o);
  ASSERT_TRUE(parser.has_value()) << parser.error().Message();
  Completion completion;
  std::vector<std::string> seen_last;
  completion.Register("ctps", [&](const CompletionArgs& a) {
    seen_last.push_back(a.last);
    return std::vector<std::string>{"alpha", "beta", "alps"};
  });
  completion.Register("orgs", [](const CompletionArgs&) { return std::vector<std::string>{"acme", "initech"}; });
  completion.Register("profiles", [](const CompletionArgs&) { return std::vector<std::string>{"dev", "prod"}; });

  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"qo ", {"controlplane", "dev", "prod"}},
      {"qo c", {"controlplane"}},
      {"qo ctp ", {"get", "delete"}},
      {"qo controlplane d", {"delete"}},
      {"qo ctp get ", {"alpha", "beta", "alps"}},
      {"qo ctp get al", {"alpha", "alps"}},
      {"qo ctp get --wide al", {"alpha", "alps"}},
      {"qo ctp get --organization ", {"acme", "initech"}},
      {"qo ctp get -a i", {"initech"}},
      {"qo ctp get --organization=ac", {"--organization=acme"}},
      {"qo ctp get --output ", {"json", "yaml"}},
      {"qo ctp get -o y", {"yaml"}},
      {"qo ctp get --o", {"--organization", "--output"}},
      {"qo ctp get --q", {"--quiet"}},
      {"qo --", {"--help", "--quiet"}},
      {"qo ctp get alpha ", {}},
      {"qo d", {"dev"}},
      {"qo dev ", {"use"}},
      {"qo nothing-matches-x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(completion.Complete((*parser)->Model(), c.line), c.want);
  }
  EXPECT_FALSE(seen_last.empty());
  EXPECT_EQ(seen_last.back(), "al");
}

TEST(CompletionTest, UnknownPredictorGivesNothing) {
  Root root;
  auto parser = Parser::New(root, Options{});
  ASSERT_TRUE(parser.has_value());
  Completion completion;
  EXPECT_TRUE(completion.Complete((*parser)->Model(), "qo ctp get ").empty());
  EXPECT_FALSE(completion.Has("ctps"));
}

TEST(CompletionTest, AnswersOnlyRequests) {
  Root root;
  auto parser = Parser::New(root, Options{});
  ASSERT_TRUE(parser.has_value());
  Completion completion;
  std::FILE* out = std::tmpfile();
  std::map<std::string, std::string> env;
  auto getenv = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_FALSE(completion.Answer((*parser)->Model(), getenv, out));
  env = {{"COMP_LINE", "qo con get"}, {"COMP_POINT", "6"}};
  EXPECT_TRUE(completion.Answer((*parser)->Model(), getenv, out));
  EXPECT_EQ(peer::ReadAll(out), "controlplane\n");
  std::fclose(out);
}

TEST(SplitLineTest, Quotes) {
  EXPECT_EQ(SplitLine("qo 'a b' \"c\\\"d\" e\\ f 'open"), (std::vector<std::string>{"qo", "a b", "c\"d", "e f", "open"}));
  EXPECT_EQ(SplitLine("  "), std::vector<std::string>{});
}

TEST(RegistrationScriptTest, QuotesPaths) {
  EXPECT_EQ(*RegistrationScript("bash", "qo", "/opt/my tools/qo"), "complete -C '/opt/my tools/qo' qo\n");
  EXPECT_EQ(*RegistrationScript("bash", "qo", "/it's/qo"), "complete -C '/it'\\''s/qo' qo\n");
  EXPECT_FALSE(RegistrationScript("csh", "qo", "/x").has_value());
}

}  // namespace
}  // namespace qo::cli
