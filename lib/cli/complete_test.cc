/*
 * Checks completion from the typed line to the printed answer. The structs below describe a small
 * command tree that is parsed into a model; the tests then feed lines to a Completion and compare
 * whole candidate lists, so order counts as well as content. The tree names its predictors only by
 * strings, and a test that needs them registers functions under those names on its own Completion.
 * The remaining tests cover the cut to bash's part of a word, requests read from the environment,
 * word splitting, and quoting in the registration scripts.
 */
#include "lib/cli/complete.h"

#include <gtest/gtest.h>

#include <tuple>

#include "lib/cli/parser.h"
#include "testing/peer/peer.h"
#include "testing/matchers/matchers.h"

namespace qo::cli {
namespace {

// Brings together several sources of flag values: a named predictor, an enum, a type, and the path
// predictors for files and folders.
struct Get {
  std::string name;
  std::string org;
  std::string output;
  std::string file, config, dir;
  bool wide = false;
  static void Describe(Schema<Get>& s) {
    s.Flag(&Get::org, "organization").Short('a').Predictor("orgs");
    s.Flag(&Get::output, "output").Short('o').Enum({"json", "yaml"}).Default("json");
    s.Flag(&Get::wide, "wide");
    s.Flag(&Get::file, "file").Short('f').Predictor(std::string(kPredictFiles));
    // No predictor is set here, yet "--config m" must offer paths, so the type alone has to select
    // file completion.
    s.Flag(&Get::config, "config").Type("existingfile");
    s.Flag(&Get::dir, "dir").Predictor(std::string(kPredictDirs));
    s.Arg(&Get::name, "name").Predictor("ctps");
  }
  void Run() {}
};
// Candidates declared with the arguments: the second depends on the first.
struct Set {
  std::string key, value;
  static void Describe(Schema<Set>& s) {
    s.Arg(&Set::key, "key").Predict([](const CompletionArgs&) { return std::vector<std::string>{"color", "size"}; });
    // For "qo set color g" last_completed is "color" and both colours are returned; cutting them
    // to those starting with "g" is left to Complete.
    s.Arg(&Set::value, "value").Predict([](const CompletionArgs& a) {
      if (a.last_completed == "color") return std::vector<std::string>{"red", "green"};
      return std::vector<std::string>{};
    });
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
    // Must not be offered: "qo ctp " lists only get and delete.
    s.Cmd(&Ctp::secret, "debug").Hidden();
  }
};
struct Profile {
  std::string name;
  Leaf use;
  // The branch takes a value ahead of its sub-command, so the predicted profiles stand beside the
  // root's commands: "qo d" offers dev, and "qo dev " goes on to use.
  static void Describe(Schema<Profile>& s) {
    s.Arg(&Profile::name, "profile").Predictor("profiles");
    s.Cmd(&Profile::use, "use");
  }
};
struct Root {
  bool quiet = false;
  std::string secret_flag;
  Ctp ctp;
  Set set;
  Profile profile;
  static void Describe(Schema<Root>& s) {
    s.Flag(&Root::quiet, "quiet").Short('q');
    s.Flag(&Root::secret_flag, "internal").Hidden();
    // The alias is understood within a line but not offered: "qo c" gives controlplane alone,
    // although ctp starts with c too.
    s.Cmd(&Root::ctp, "controlplane").Aliases({"ctp"});
    s.Cmd(&Root::set, "set");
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
  // Records the partial word handed to the "ctps" predictor at each call, to show that it sees
  // what was typed and not an empty string.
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
  // A trailing blank starts a new word: "qo ctp get al" completes "al", while "qo ctp get alpha "
  // has its one argument filled and offers nothing. Results keep the order of declaration or of
  // the predictor ("alpha", "beta", "alps"), unsorted. In the joined form "--organization=ac" the
  // candidate keeps the flag name, since candidates are whole words.
  std::vector<Case> cases = {
      {"qo ", {"controlplane", "set", "dev", "prod"}},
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
      {"qo set ", {"color", "size"}},
      {"qo set color ", {"red", "green"}},
      {"qo set color g", {"green"}},
      {"qo set size ", {}},
      {"qo ctp get --q", {"--quiet"}},
      {"qo --", {"--help", "--quiet"}},
      {"qo ctp get alpha ", {}},
      {"qo d", {"dev"}},
      {"qo dev ", {"use"}},
      {"qo nothing-matches-x", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // One model serves all the lines, so what an earlier line expanded must not change the answer
    // to a later one.
    EXPECT_EQ(completion.Complete((*parser)->Model(), c.line), c.want);
  }
  EXPECT_FALSE(seen_last.empty());
  // The last line to reach the predictor is "qo ctp get --wide al". Completing a flag's value or a
  // line whose argument is already given must not call it again.
  EXPECT_EQ(seen_last.back(), "al");
}

// Flags that take paths offer the names below the working folder (or the
// home folder for "~/"), folders ending in "/", hidden names only when the
// typed name starts with ".".
TEST(CompletionTest, PathsCompleteFileNames) {
  Root root;
  auto parser = Parser::New(root, Options{});
  ASSERT_TRUE(parser.has_value());
  peer::TempDir work("qo-compl-work"), home("qo-compl-home");
  work.Put("morvane.yaml", "x");
  work.Put("models/a.yaml", "x");
  work.Put("my file.yaml", "x");
  // Must be missing from the plain "--file " listing and appear once the typed name starts with a
  // dot.
  work.Put(".hidden", "x");
  work.Put("sub/inner.yaml", "x");
  work.Put("sub/deeper/x", "x");
  home.Put("kube.yaml", "x");
  Completion completion;
  // Fixes both roots, so the result does not depend on where the test runs or on the user's home
  // folder.
  completion.SetFileRoots(work.str(), home.str());
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // Names come back sorted and spelled from the typed prefix: "sub/i" gives "sub/inner.yaml", and
  // "~/" stays "~/" instead of turning into the full home path. A name with a blank is offered
  // without quotes. A missing folder gives no candidates and no error, and --dir leaves plain
  // files out.
  std::vector<Case> cases = {
      {"qo ctp get -f mo", {"models/", "morvane.yaml"}},
      {"qo ctp get --file ", {"models/", "morvane.yaml", "my file.yaml", "sub/"}},
      {"qo ctp get --file 'my f", {"my file.yaml"}},
      {"qo ctp get --file 'my ", {"my file.yaml"}},  // the space is inside the open quote
      {"qo ctp get --file=mo", {"--file=models/", "--file=morvane.yaml"}},
      {"qo ctp get --file sub/", {"sub/deeper/", "sub/inner.yaml"}},
      {"qo ctp get --file sub/i", {"sub/inner.yaml"}},
      {"qo ctp get --file .", {".hidden"}},
      {"qo ctp get --file ~/", {"~/kube.yaml"}},
      {"qo ctp get --file ~", {"~/"}},
      {"qo ctp get --file nothing", {}},
      {"qo ctp get --file missing/", {}},
      {"qo ctp get --config m", {"models/", "morvane.yaml", "my file.yaml"}},
      {"qo ctp get --dir ", {"models/", "sub/"}},
      {"qo ctp get --dir=s", {"--dir=sub/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(completion.Complete((*parser)->Model(), c.line), c.want);
  }
}

// Bash replaces only the part of a word after its last word-break character
// ("=", ":"), and the candidates are cut to that part.
TEST(CompletionTest, TrimToBashWord) {
  struct Case {
    std::string word, bash_word;
    std::vector<std::string> candidates, want;
  };
  // In the first case "j" ends the word and follows "=", so the nine characters of "--format=" are
  // dropped from the candidate. The cut needs both conditions: "bc" ends "abc" but follows a plain
  // letter, and "x" does not end "--format=j", so those candidates stay whole.
  std::vector<Case> cases = {
      {"--format=j", "j", {"--format=json"}, {"json"}},
      {"--format=", "", {"--format=json", "--format=yaml"}, {"json", "yaml"}},
      {"--file=dir/m", "dir/m", {"--file=dir/m.yaml"}, {"dir/m.yaml"}},
      {"ns:na", "na", {"ns:name"}, {"name"}},
      {"--fo", "--fo", {"--format"}, {"--format"}},
      {"abc", "bc", {"abcd"}, {"abcd"}},   // no break character: left whole
      {"--format=j", "x", {"--format=json"}, {"--format=json"}},
      {"", "", {"license"}, {"license"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " / " + c.bash_word);
    EXPECT_EQ(TrimToBashWord(c.candidates, c.word, c.bash_word), c.want);
  }
}

// The tree refers to "ctps", but nothing is registered under that name; completion must stay
// silent instead of failing.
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
  // Reads the map by reference, so assigning to env changes the next request without touching the
  // environment of the process.
  auto getenv = [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_FALSE(completion.Answer((*parser)->Model(), getenv, out));
  // The cursor stands after six bytes, "qo con", so the rest of the line must not influence the
  // candidates.
  env = {{"COMP_LINE", "qo con get"}, {"COMP_POINT", "6"}};
  EXPECT_TRUE(completion.Answer((*parser)->Model(), getenv, out));
  EXPECT_EQ(peer::ReadAll(out), "controlplane\n");
  std::fclose(out);
  // As bash asks: the word after "=" is what it replaces.
  for (const auto& [line, args, want] : std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {"qo ctp get --output=y", {"qo", "y", "="}, "yaml\n"},
           {"qo ctp get --output=", {"qo", "", "--output"}, "json\nyaml\n"},
           {"qo ctp get --output=y", {}, "--output=yaml\n"},
       }) {
    SCOPED_TRACE(line);
    std::FILE* got = std::tmpfile();
    // Without COMP_POINT the whole line counts as the text before the cursor.
    env = {{"COMP_LINE", line}};
    EXPECT_TRUE(completion.Answer((*parser)->Model(), getenv, args, got));
    EXPECT_EQ(peer::ReadAll(got), want);
    std::fclose(got);
  }
}

TEST(SplitLineTest, Quotes) {
  EXPECT_EQ(SplitLine("qo 'a b' \"c\\\"d\" e\\ f 'open"), (std::vector<std::string>{"qo", "a b", "c\"d", "e f", "open"}));
  EXPECT_EQ(SplitLine("  "), std::vector<std::string>{});
}

TEST(RegistrationScriptTest, QuotesPaths) {
  struct Case {
    std::string shell, exe, has;
  };
  // Inside single quotes, bash and zsh need the quote closed, an escaped quote added and the quote
  // opened again, while fish accepts a backslash before the quote. The other rows check the line
  // that binds the function to the program's name.
  std::vector<Case> cases = {
      {"bash", "/opt/my tools/qo", " '/opt/my tools/qo' \"$1\" \"$2\" \"$3\""},
      {"bash", "/it's/qo", " '/it'\\''s/qo' \"$1\""},
      {"bash", "/usr/bin/qo", "\ncomplete -F _qo_complete qo\n"},
      {"zsh", "/it's/qo", " '/it'\\''s/qo' 2>/dev/null"},
      {"zsh", "/usr/bin/qo", "\ncompdef _qo_complete qo\n"},
      {"fish", "/it's/my qo", "\n    '/it\\'s/my qo'\n"},
      {"fish", "/usr/bin/qo", "\ncomplete -f -c qo -a \"(_qo_complete)\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell + " " + c.exe);
    auto script = RegistrationScript(c.shell, "qo", c.exe);
    ASSERT_TRUE(script.has_value()) << script.error().Message();
    EXPECT_NE(script->find(c.has), std::string::npos) << *script;
  }
  auto other = RegistrationScript("csh", "qo", "/x");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "unsupported shell \"csh\": expected bash, zsh or fish");
}

}  // namespace
}  // namespace qo::cli
