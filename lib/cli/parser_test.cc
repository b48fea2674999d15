/*
 * Drives the parser from argument list to stored values by declaring small command structs,
 * building a Parser over them and looking at what Parse and Run leave behind. Most tests are
 * tables whose rows get a fresh root and parser, because a parse writes its values into the root
 * object. The fixture swaps the environment lookup, the exit function and the output stream, so
 * nothing depends on the real environment and a help request does not end the process. Hook tests
 * record their calls in a Log injected by type. Tests of late declaration count in static members,
 * which have to be cleared before the parser is built.
 */
#include "lib/cli/parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "testing/peer/peer.h"

namespace qo::cli {
namespace {

using namespace std::chrono_literals;

// A value type with its own Decode and Validate, which fail at different stages. "mid" is refused
// by Decode while the arguments are traced; "high" decodes to 9 and is refused by Validate after
// all values are stored. Both end with status 80.
struct Level {
  int value = 0;
  Status Decode(std::string_view text) {
    if (text == "low") value = 1;
    else if (text == "high") value = 9;
    else return Fail(Errorf("unknown level \"{}\"", text));
    return Ok();
  }
  // Runs on the stored value, so it can only judge text that Decode accepted. The parser puts the
  // flag in front of the message, giving "--level: level high is not allowed here".
  Status Validate() const {
    if (value == 9) return Fail("level high is not allowed here");
    return Ok();
  }
};

// Flags meant to be embedded in another command. Leaf embeds them with the prefixes "conn-" and
// "CONN_", so "domain" is given as --conn-domain and PROFILE is read from CONN_PROFILE.
struct Conn {
  std::string domain;
  std::string profile;
  static void Describe(Schema<Conn>& s) {
    s.Flag(&Conn::domain, "domain").Env({"DOMAIN"});
    // The embedding prefix is put on names given to Env but not on those given to EnvUnprefixed.
    // FALLBACK_PROFILE is therefore looked up exactly as written, even inside Leaf.
    s.Flag(&Conn::profile, "profile").Env({"PROFILE"}).EnvUnprefixed({"FALLBACK_PROFILE"});
  }
};

// Carries one flag for each kind of value or constraint that the CommandLines table checks. A new
// row there usually needs a member and its declaration here.
struct Leaf {
  std::string name;
  int count = 0;
  int64_t num = 0;
  double ratio = 0;
  bool on = false;
  // The optional keeps "not given" apart from "given as false": without flag or variable it stays
  // empty, while --pretty=false or PRETTY=0 stores false.
  std::optional<bool> pretty;
  std::chrono::nanoseconds wait{};
  URL url;
  std::string file;
  std::string dir;
  std::vector<std::string> list;
  std::vector<int> ints;
  std::map<std::string, std::string> labels;
  std::string color;
  bool a = false, b = false;
  std::string user, pass;
  std::optional<Level> level;
  std::string mode;
  Conn conn;
  std::vector<std::string> args;
  // Set by Run and not declared in Describe, so a parse leaves it alone and it shows whether the
  // command itself was run.
  bool ran = false;

  static void Describe(Schema<Leaf>& s) {
    // The variables are tried in the order listed, then the default. With T_NAME=one and
    // T_NAME2=two the name is "one"; with only T_NAME2 set it comes from there; with neither it is
    // "anon".
    s.Flag(&Leaf::name, "name").Short('n').Env({"T_NAME", "T_NAME2"}).Default("anon");
    // Each bare occurrence adds one, also inside a bundle of short flags: "-cc --count" gives 3. A
    // value given with "=" sets the count instead, so --count=5 gives 5.
    s.Flag(&Leaf::count, "count").Short('c').Type("counter");
    s.Flag(&Leaf::num, "num");
    s.Flag(&Leaf::ratio, "ratio");
    // Adds the form --no-on, which takes no value: --no-on=true is an error. When both forms are
    // given the later one counts, so "--on --no-on" ends as false.
    s.Flag(&Leaf::on, "on").Negatable();
    s.Flag(&Leaf::pretty, "pretty").Env({"PRETTY"});
    s.Flag(&Leaf::wait, "wait").Default("5s");
    s.Flag(&Leaf::url, "url");
    // The path is checked while decoding: a missing file and a directory such as "/" both fail
    // with status 80.
    s.Flag(&Leaf::file, "file").Type("existingfile");
    s.Flag(&Leaf::dir, "dir").Type("path");
    s.Flag(&Leaf::list, "list").Short('l');
    s.Flag(&Leaf::ints, "ints");
    // The separator splits entries, and each entry is split at its first "=". So "a=1;b=2" gives
    // two entries and "c=x=y" gives the key c with the value "x=y". Repeating the flag adds to the
    // map.
    s.Flag(&Leaf::labels, "labels").MapSep(';');
    // An enumeration that is not required needs a default, or building the parser fails;
    // DeclarationErrors checks that.
    s.Flag(&Leaf::color, "color").Enum({"red", "green"}).Default("red");
    // Flags sharing an Xor key exclude each other. Those sharing an And key, as user and pass do
    // below, must be given together or not at all.
    s.Flag(&Leaf::a, "a").Xor("ab");
    s.Flag(&Leaf::b, "b").Xor("ab");
    s.Flag(&Leaf::user, "user").And("cred");
    s.Flag(&Leaf::pass, "pass").And("cred");
    s.Flag(&Leaf::level, "level");
    s.Flag(&Leaf::mode, "mode").Aliases({"m0de"});
    s.Embed(&Leaf::conn, "conn-", "CONN_");
    // Optional lets "group leaf" parse with no positional at all, which many rows of the table
    // rely on.
    s.Arg(&Leaf::args, "args").Optional();
  }
  Status Run() {
    ran = true;
    return Ok();
  }
};

// A command with a required flag and a required positional, for the errors about missing input.
// Its Validate tests a check made by the command as a whole, not by one value.
struct NeedsName {
  std::string name;
  std::string target;
  static void Describe(Schema<NeedsName>& s) {
    s.Flag(&NeedsName::name, "name").Required();
    s.Arg(&NeedsName::target, "target");
  }
  // Reads target after the arguments have been applied, so it sees the word from the command line
  // and not the reset value.
  Status Validate() const {
    if (target == "bad") return Fail("target must not be bad");
    return Ok();
  }
  // A Run returning void is accepted next to one returning Status, and needs no return value to
  // count as success.
  void Run() {}
};

// A branch chosen by a value and not by a fixed word: in "dev use" the first word is stored in
// name and the second selects the command. Naming a profile alone is an error, since one of the
// sub-commands must follow.
struct Profile {
  std::string name;
  struct Use {
    void Run() {}
  } use;
  struct Show {
    void Run() {}
  } show;
  static void Describe(Schema<Profile>& s) {
    s.Arg(&Profile::name, "profile");
    s.Cmd(&Profile::use, "use");
    s.Cmd(&Profile::show, "show");
  }
};

// Inside this unnamed namespace the plain name Group means this command, not the type of the same
// name that Options uses for group titles.
struct Group {
  Leaf leaf;
  NeedsName needs;
  struct Secret {
    bool ran = false;
    void Run() { ran = true; }
  } secret;
  static void Describe(Schema<Group>& s) {
    s.Cmd(&Group::leaf, "leaf").Aliases({"lf"});
    s.Cmd(&Group::needs, "needs");
    // Hidden keeps the command out of the suggestions but not out of reach: "group" alone reports
    // only "leaf" and "needs", while "group secret" still parses and runs.
    s.Cmd(&Group::secret, "secret").Hidden();
  }
};

// A hidden group whose only sub-command is hidden too, and one that has no
// sub-command yet.
struct Pending {
  // Reuses Leaf under a hidden name. As no visible sub-command can be suggested, "pending" alone
  // reports the general "expected a command".
  Leaf inner;
  static void Describe(Schema<Pending>& s) { s.Cmd(&Pending::inner, "inner").Hidden(); }
};
// Has neither Describe nor Run, so it also checks that a command type without declarations is
// accepted by the model.
struct Empty {};

// The root for the CommandLines table. Its flags are also accepted after a sub-command, as in
// "group leaf -q", while a flag of a sub-command is unknown before that sub-command is named.
struct TestRoot {
  bool quiet = false;
  std::string format;
  Group group;
  Profile profile;
  Pending pending;
  Empty empty;
  static void Describe(Schema<TestRoot>& s) {
    s.Flag(&TestRoot::quiet, "quiet").Short('q');
    s.Flag(&TestRoot::format, "format").Enum({"default", "json"}).Default("default");
    s.Cmd(&TestRoot::group, "group");
    // A first word that is no command name is taken as the profile. Command names win even when
    // declared after this line: "pending" and "empty" select their commands, while "nope" becomes
    // a profile name and then fails for want of "use" or "show".
    s.Branch(&TestRoot::profile, "profile");
    s.Cmd(&TestRoot::pending, "pending").Hidden();
    s.Cmd(&TestRoot::empty, "empty").Hidden();
  }
};

// One row of the CommandLines table: the input, the fake environment and the expected outcome.
struct Case {
  std::string label;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // 80 stands for errors in the arguments or in validation. A bad environment value gives 1,
  // because it is decoded when values are reset and not when arguments are traced.
  int status;                // 0: parse succeeds
  std::string error;         // substring of the error
  // Called only when the parse succeeds, and may be null when success alone is the point of the
  // row.
  std::function<void(const TestRoot&)> check;
};

// Gives each test its own scratch directory and Options that keep the parser away from the real
// environment, process exit and standard output.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which matters because TearDown deletes the whole tree.
    tmp_ = std::filesystem::temp_directory_path() / ("qo_cli_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp_);
    file_ = (tmp_ / "f.txt").string();
    std::ofstream(file_) << "x";
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  // Each call opens a new temporary file and points out_ at it, so Output() shows what the parser
  // built from the latest options has printed. The exit function captures the fixture, so a parser
  // made from these options must not outlive the test.
  Options MakeOptions(std::map<std::string, std::string> env) {
    Options o;
    o.name = "qt";
    // Captures the map by value because the function lives on inside the parser after this call
    // has returned.
    o.getenv = [env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      // No entry means the variable is unset, which differs from an entry holding an empty string;
      // the parser decides what to do with the latter.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Records the status and returns. The parser then reports an error of kind kExited to the
    // caller, which the help tests look for.
    o.exit = [this](int s) { exit_status_ = s; };
    out_ = std::tmpfile();
    o.out = out_;
    return o;
  }
  std::string Output() { return peer::ReadAll(out_); }

  std::filesystem::path tmp_;
  std::string file_;
  std::FILE* out_ = nullptr;
  // Empty until the exit function is called, so a check for 0 cannot pass merely because nothing
  // happened.
  std::optional<int> exit_status_;
};

// Runs each row through New and Parse only. The selected command's Run is not called, so "runs" in
// a label means that the command is accepted.
TEST_F(ParserTest, CommandLines) {
  std::vector<Case> cases = {
      {"defaults", {"group", "leaf"}, {}, 0, "",
       [](const TestRoot& r) {
         EXPECT_EQ(r.group.leaf.name, "anon");
         EXPECT_EQ(r.group.leaf.wait, 5s);
         EXPECT_EQ(r.group.leaf.color, "red");
         EXPECT_FALSE(r.group.leaf.pretty.has_value());
         EXPECT_EQ(r.format, "default");
       }},
      {"string short and long", {"group", "leaf", "-n", "x"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.name, "x"); }},
      {"string attached short", {"group", "leaf", "-nx"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.name, "x"); }},
      {"flag alias", {"group", "leaf", "--m0de=fast"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.mode, "fast"); }},
      {"command alias", {"group", "lf", "--name=y"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.name, "y"); }},
      {"env beats default", {"group", "leaf"}, {{"T_NAME", "env"}}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.name, "env"); }},
      {"second env used when first unset", {"group", "leaf"}, {{"T_NAME2", "env2"}}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.name, "env2"); }},
      {"first env wins", {"group", "leaf"}, {{"T_NAME", "one"}, {"T_NAME2", "two"}}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.name, "one"); }},
      {"command line beats env", {"group", "leaf", "--name", "cli"}, {{"T_NAME", "env"}}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.name, "cli"); }},
      {"counter", {"group", "leaf", "-cc", "--count"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.count, 3); }},
      {"counter explicit", {"group", "leaf", "--count=5"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.count, 5); }},
      {"int", {"group", "leaf", "--num=-42"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.num, -42); }},
      {"int hex", {"group", "leaf", "--num", "0x10"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.num, 16); }},
      {"int bad", {"group", "leaf", "--num=4x"}, {}, 80, "--num: expected a valid integer but got \"4x\"", nullptr},
      {"double", {"group", "leaf", "--ratio=0.25"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.ratio, 0.25); }},
      {"bool", {"group", "leaf", "--on"}, {}, 0, "", [](const TestRoot& r) { EXPECT_TRUE(r.group.leaf.on); }},
      {"bool negated", {"group", "leaf", "--on", "--no-on"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_FALSE(r.group.leaf.on); }},
      {"bool explicit false", {"group", "leaf", "--on=false"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_FALSE(r.group.leaf.on); }},
      {"bool bad value", {"group", "leaf", "--on=yes"}, {}, 80, "--on: expected a boolean value but got \"yes\"", nullptr},
      {"negation with value", {"group", "leaf", "--no-on=true"}, {}, 80, "unexpected value for --no-on", nullptr},
      {"tri-state given", {"group", "leaf", "--pretty"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.pretty, std::optional<bool>(true)); }},
      {"tri-state false", {"group", "leaf", "--pretty=false"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.pretty, std::optional<bool>(false)); }},
      {"tri-state from env", {"group", "leaf"}, {{"PRETTY", "0"}}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.pretty, std::optional<bool>(false)); }},
      {"env value that does not decode", {"group", "leaf"}, {{"PRETTY", "maybe"}}, 1,
       "--pretty: $PRETTY: expected a boolean value but got \"maybe\"", nullptr},
      {"duration", {"group", "leaf", "--wait=1h2m3.5s"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.wait, 1h + 2min + 3500ms); }},
      {"duration bad", {"group", "leaf", "--wait=3"}, {}, 80, "time: missing unit in duration \"3\"", nullptr},
      {"url", {"group", "leaf", "--url=https://h.example:8443/p?q=1"}, {}, 0, "",
       [](const TestRoot& r) {
         EXPECT_EQ(r.group.leaf.url.scheme, "https");
         // The host keeps its port, so code that needs the bare name has to split it off.
         EXPECT_EQ(r.group.leaf.url.host, "h.example:8443");
         EXPECT_EQ(r.group.leaf.url.path, "/p");
       }},
      {"url bad port", {"group", "leaf", "--url=http://h:x/"}, {}, 80, "invalid port", nullptr},
      {"existing file missing", {"group", "leaf", "--file=/nonexistent/x"}, {}, 80, "/nonexistent/x", nullptr},
      {"existing file is a directory", {"group", "leaf", "--file=/"}, {}, 80, "is a directory", nullptr},
      {"path made absolute", {"group", "leaf", "--dir=a/../b"}, {}, 0, "",
       [](const TestRoot& r) {
         // The path is joined to the current directory and cleaned by its text: in "a/../b" the
         // ".." cancels "a", which need not exist.
         EXPECT_EQ(r.group.leaf.dir, (std::filesystem::current_path() / "b").string());
       }},
      {"list split and repeated", {"group", "leaf", "--list=a,b", "-l", "c"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.list, (std::vector<std::string>{"a", "b", "c"})); }},
      {"int list", {"group", "leaf", "--ints=1,2"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.ints, (std::vector<int>{1, 2})); }},
      {"int list bad element", {"group", "leaf", "--ints=1,z"}, {}, 80, "--ints", nullptr},
      {"map", {"group", "leaf", "--labels=a=1;b=2", "--labels", "c=x=y"}, {}, 0, "",
       [](const TestRoot& r) {
         EXPECT_EQ(r.group.leaf.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "x=y"}}));
       }},
      {"map without =", {"group", "leaf", "--labels=a"}, {}, 80, "expected \"<key>=<value>\"", nullptr},
      {"enum ok", {"group", "leaf", "--color=green"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.color, "green"); }},
      {"enum bad", {"--format", "xml", "group", "leaf"}, {}, 80,
       "--format must be one of \"default\",\"json\" but got \"xml\"", nullptr},
      {"xor", {"group", "leaf", "--a", "--b"}, {}, 80, "--a and --b can't be used together", nullptr},
      {"and", {"group", "leaf", "--user=u"}, {}, 80, "--user and --pass must be used together", nullptr},
      {"and complete", {"group", "leaf", "--user=u", "--pass=p"}, {}, 0, "", nullptr},
      {"custom type", {"group", "leaf", "--level=low"}, {}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.level->value, 1); }},
      {"custom type decode error", {"group", "leaf", "--level=mid"}, {}, 80, "unknown level \"mid\"", nullptr},
      {"custom type own validate", {"group", "leaf", "--level=high"}, {}, 80, "--level: level high is not allowed",
       nullptr},
      {"embedded prefix", {"group", "leaf", "--conn-domain=d"}, {{"CONN_PROFILE", "p"}}, 0, "",
       [](const TestRoot& r) {
         // The two members are filled from different sources in one parse: domain from the flag
         // --conn-domain, profile from the variable CONN_PROFILE.
         EXPECT_EQ(r.group.leaf.conn.domain, "d");
         EXPECT_EQ(r.group.leaf.conn.profile, "p");
       }},
      {"embedded unprefixed env", {"group", "leaf"}, {{"FALLBACK_PROFILE", "fb"}}, 0, "",
       [](const TestRoot& r) { EXPECT_EQ(r.group.leaf.conn.profile, "fb"); }},
      {"parent flag after child", {"group", "leaf", "-q", "--format=json"}, {}, 0, "",
       [](const TestRoot& r) {
         EXPECT_TRUE(r.quiet);
         EXPECT_EQ(r.format, "json");
       }},
      {"child flag before child", {"group", "--name=x", "leaf"}, {}, 80, "unknown flag --name", nullptr},
      {"positionals and --", {"group", "leaf", "a", "--", "-b", "--c"}, {}, 0, "",
       [](const TestRoot& r) {
         // After "--" each word is positional even when it starts with a dash, and the "--" itself
         // is not stored.
         EXPECT_EQ(r.group.leaf.args, (std::vector<std::string>{"a", "-b", "--c"}));
         EXPECT_FALSE(r.group.leaf.b);
       }},
      {"unknown flag", {"--nope"}, {}, 80, "unknown flag --nope", nullptr},
      {"bare word at root selects the argument branch", {"nope"}, {}, 80, "expected one of \"use\", \"show\"", nullptr},
      {"unknown sub-command", {"group", "nope"}, {}, 80, "unexpected argument nope", nullptr},
      {"missing sub-command", {"group"}, {}, 80, "expected one of \"leaf\", \"needs\"", nullptr},
      {"missing command at root", {}, {}, 80, "expected one of \"group\", \"<profile>\"", nullptr},
      {"missing value", {"group", "leaf", "--name"}, {}, 80, "--name: expected a value", nullptr},
      {"required flag", {"group", "needs", "t"}, {}, 80, "missing flags: --name=NAME", nullptr},
      {"required positional", {"group", "needs", "--name=n"}, {}, 80, "expected \"<target>\"", nullptr},
      {"command validate", {"group", "needs", "--name=n", "bad"}, {}, 80, "target must not be bad", nullptr},
      {"too many positionals", {"group", "needs", "--name=n", "a", "b"}, {}, 80, "unexpected argument b", nullptr},
      {"argument branch", {"dev", "use"}, {}, 0, "", [](const TestRoot& r) { EXPECT_EQ(r.profile.name, "dev"); }},
      {"argument branch needs command", {"dev"}, {}, 80, "expected one of \"use\", \"show\"", nullptr},
      {"hidden command runs", {"group", "secret"}, {}, 0, "", nullptr},
      {"group with only hidden sub-commands", {"pending"}, {}, 80, "expected a command", nullptr},
      {"its hidden sub-command runs", {"pending", "inner"}, {}, 0, "", nullptr},
      {"group without sub-commands", {"empty"}, {}, 80, "expected a command", nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the parser so that it is destroyed after it; the parser stores values into
    // this object.
    TestRoot root;
    auto parser = Parser::New(root, MakeOptions(c.env));
    ASSERT_TRUE(parser.has_value()) << parser.error().Message();
    auto ctx = (*parser)->Parse(c.args);
    if (c.status == 0) {
      // A failed ASSERT leaves the whole test function, so the rows after it are not run. A failed
      // EXPECT lets the loop go on to the next row.
      ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
      if (c.check) c.check(root);
    } else {
      ASSERT_FALSE(ctx.has_value());
      // ExitStatus yields an optional, and an empty one equals no number, so an error carrying no
      // status fails this check too.
      EXPECT_EQ(ExitStatus(ctx.error()), c.status) << ctx.error().Message();
      EXPECT_NE(ctx.error().Message().find(c.error), std::string::npos) << ctx.error().Message();
    }
  }
}

// Lists append and counters add within one parse, so values left over from an earlier one would
// show. Without the reset the second parse would end with the list a, b and a count of 3 instead
// of just b and 1.
TEST_F(ParserTest, ValuesAreResetBetweenParses) {
  TestRoot root;
  auto parser = Parser::New(root, MakeOptions({}));
  ASSERT_TRUE(parser.has_value());
  ASSERT_TRUE((*parser)->Parse({"group", "leaf", "--list=a", "-cc"}).has_value());
  ASSERT_TRUE((*parser)->Parse({"group", "leaf", "--list=b", "-c"}).has_value());
  EXPECT_EQ(root.group.leaf.list, std::vector<std::string>{"b"});
  EXPECT_EQ(root.group.leaf.count, 1);
}

// Parse only selects the command; Run executes it. The sibling's flag is checked as well, to show
// that no other command was run.
TEST_F(ParserTest, RunsSelectedCommand) {
  TestRoot root;
  auto parser = Parser::New(root, MakeOptions({}));
  ASSERT_TRUE(parser.has_value());
  auto ctx = (*parser)->Parse({"group", "secret"});
  ASSERT_TRUE(ctx.has_value());
  ASSERT_TRUE((*ctx)->Run().has_value());
  EXPECT_TRUE(root.group.secret.ran);
  EXPECT_FALSE(root.group.leaf.ran);
}

// The help flag stands before "leaf", yet the help is about "group leaf". The whole line is traced
// before the help flag acts, so the selected node is already the last command.
TEST_F(ParserTest, HelpFlagPrintsHelpOfSelectedCommandAndExits) {
  TestRoot root;
  auto parser = Parser::New(root, MakeOptions({}));
  ASSERT_TRUE(parser.has_value());
  auto ctx = (*parser)->Parse({"group", "-h", "leaf"});
  ASSERT_FALSE(ctx.has_value());
  EXPECT_TRUE(Is(ctx.error(), kExited));
  EXPECT_EQ(exit_status_, 0);
  EXPECT_NE(Output().find("Usage: qt group leaf"), std::string::npos) << Output();
}

// Help acts after tracing and before validation. An incomplete line such as "group --help"
// therefore prints help, while an unknown word is reported even when --help comes first.
TEST_F(ParserTest, HelpFlagBeatsValidationButNotTrace) {
  {
    TestRoot root;
    auto parser = Parser::New(root, MakeOptions({}));
    ASSERT_TRUE(parser.has_value());
    auto ctx = (*parser)->Parse({"group", "--help"});  // group alone would fail validation
    ASSERT_FALSE(ctx.has_value());
    EXPECT_TRUE(Is(ctx.error(), kExited));
  }
  {
    TestRoot root;
    auto parser = Parser::New(root, MakeOptions({}));
    ASSERT_TRUE(parser.has_value());
    auto ctx = (*parser)->Parse({"--help", "group", "nope"});
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ExitStatus(ctx.error()), 80);
  }
}

// ---- Hooks and injection ----

struct Log {
  std::vector<std::string> events;
};
struct Service {
  virtual ~Service() = default;
  virtual std::string Name() const = 0;
};
struct Reporter {
  virtual ~Reporter() = default;
};
// Implements two interfaces so that one object can be bound under both. The two bases lie at
// different addresses inside it, so each pointer has to be converted to its interface before
// Bindings stores it without a type, as BindTo does.
struct Both : Service, Reporter {
  explicit Both(std::string n) : name(std::move(n)) {}
  std::string Name() const override { return name; }
  std::string name;
};
// No test binds this type, so a hook or Run asking for it must fail.
struct Unbound {};

inline constexpr ErrorKind kTen{"ten"};

// Logs each hook as it runs. The value of --fail picks the step that fails: "after" for
// AfterApply, "run" for Run; another value such as "none" lets all of them pass.
struct HookLeaf {
  std::string fail;  // which hook fails
  std::string seen;
  static void Describe(Schema<HookLeaf>& s) { s.Flag(&HookLeaf::fail, "fail"); }
  Status BeforeReset(Log& log) {
    log.events.push_back("leaf.BeforeReset");
    return Ok();
  }
  Status BeforeApply(Log& log) {
    // Logs an empty value even for "--fail=none", because the member has been reset by now and the
    // argument is stored only in the next stage.
    log.events.push_back("leaf.BeforeApply fail=" + fail);  // values not applied yet
    return Ok();
  }
  // Parameters are matched by type. The Log comes from the bindings in Options, while the tests
  // never bind Context or Node: the parser supplies them, and the Node is the one this hook
  // belongs to.
  Status AfterApply(Log& log, Context& ctx, const Node& node) {
    log.events.push_back("leaf.AfterApply " + node.name);
    // The status 10 is there to be overridden: errors from hooks leave Parse with status 1,
    // whatever they carried.
    if (fail == "after") return Fail(New("boom").WithExitStatus(10));
    // Replaces only the Service bound by the root's AfterApply. Reporter still leads to the root's
    // object, so Run receives two different objects.
    ctx.BindTo<Service>(std::make_shared<Both>("replaced"));
    return Ok();
  }
  // The unnamed Reporter still has to be found in the bindings, so this signature also checks that
  // the root's second binding took effect.
  Status Run(Log& log, const Service& svc, const Reporter&) {
    log.events.push_back("leaf.Run " + svc.Name());
    // Wrapping keeps the status of the inner error: the message becomes "outer: inner" and the
    // status stays 10, because Run's errors are passed on unlike those of hooks.
    if (fail == "run") return Fail(Wrap(New("inner").WithExitStatus(10), "outer"));
    return Ok();
  }
};
// Parses without trouble, since the parameters of Run are looked up only when the command is run.
struct UnboundLeaf {
  void Run(const Unbound&) {}
};
struct HookRoot {
  HookLeaf leaf;
  UnboundLeaf unbound;
  static void Describe(Schema<HookRoot>& s) {
    s.Cmd(&HookRoot::leaf, "leaf");
    s.Cmd(&HookRoot::unbound, "unbound");
  }
  Status BeforeReset(Log& log) {
    log.events.push_back("root.BeforeReset");
    return Ok();
  }
  Status BeforeApply(Log& log) {
    log.events.push_back("root.BeforeApply");
    return Ok();
  }
  Status AfterApply(Log& log, Context& ctx) {
    log.events.push_back("root.AfterApply");
    auto both = std::make_shared<Both>("root");
    // Binds the object here because the root's hook runs before the leaf's AfterApply and Run, so
    // both find the values in place.
    ctx.BindTo<Service, Reporter>(both);
    return Ok();
  }
};

TEST_F(ParserTest, HooksRunRootFirstWithInjectedValues) {
  HookRoot root;
  auto log = std::make_shared<Log>();
  Options o = MakeOptions({});
  // The function is called for each parse with that parse's own bindings, while the captured
  // pointer makes them share this one log.
  o.bindings.push_back([log](Bindings& b) { b.Bind(log); });
  auto parser = Parser::New(root, std::move(o));
  ASSERT_TRUE(parser.has_value()) << parser.error().Message();
  auto ctx = (*parser)->Parse({"leaf", "--fail=none"});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  ASSERT_TRUE((*ctx)->Run().has_value());
  // A stage finishes along the whole path before the next begins, and within a stage the root
  // comes first. The last entry shows the Service bound by the leaf, not the root's.
  EXPECT_EQ(log->events, (std::vector<std::string>{
                             "root.BeforeReset", "leaf.BeforeReset", "root.BeforeApply", "leaf.BeforeApply fail=",
                             "root.AfterApply", "leaf.AfterApply leaf", "leaf.Run replaced"}));
}

TEST_F(ParserTest, HookAndRunFailureStatuses) {
  struct StatusCase {
    std::string label;
    std::vector<std::string> args;
    // Tells where the error must appear: true when Parse itself fails, false when Parse succeeds
    // and Run fails.
    bool at_parse;
    // -1 means that the error carries no exit status at all, as for an unbound parameter of Run.
    int status;
    std::string message;
  };
  std::vector<StatusCase> cases = {
      {"after-apply error carrying 10 exits 1", {"leaf", "--fail=after"}, true, 1, "boom"},
      {"run error carrying 10 exits 10", {"leaf", "--fail=run"}, false, 10, "outer: inner"},
      {"unbound type fails the run", {"unbound"}, false, -1, "couldn't find binding of type qo::cli::(anonymous namespace)::Unbound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HookRoot root;
    auto log = std::make_shared<Log>();
    Options o = MakeOptions({});
    o.bindings.push_back([log](Bindings& b) { b.Bind(log); });
    auto parser = Parser::New(root, std::move(o));
    ASSERT_TRUE(parser.has_value());
    auto ctx = (*parser)->Parse(c.args);
    Error err = New("none");
    if (c.at_parse) {
      ASSERT_FALSE(ctx.has_value());
      err = ctx.error();
    } else {
      ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
      auto st = (*ctx)->Run();
      ASSERT_FALSE(st.has_value());
      err = st.error();
    }
    // Turns a missing status into -1 so that it can be compared with the table.
    EXPECT_EQ(ExitStatus(err).value_or(-1), c.status);
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
  }
}

// The same missing binding that leaves a failing Run without a status gives 1 here, because it
// happens in a hook. The message names the hook and the command, as the user has no other hint
// where the value was wanted.
TEST_F(ParserTest, UnboundTypeFailsHookWithStatusOne) {
  struct R {
    void BeforeApply(const Unbound&) {}
    struct L {
      void Run() {}
    } l;
    static void Describe(Schema<R>& s) { s.Cmd(&R::l, "l"); }
  } root;
  auto parser = Parser::New(root, MakeOptions({}));
  ASSERT_TRUE(parser.has_value());
  auto ctx = (*parser)->Parse({"l"});
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ExitStatus(ctx.error()), 1);
  EXPECT_NE(ctx.error().Message().find("BeforeApply() of the root command"), std::string::npos)
      << ctx.error().Message();
}

// Faults in the root's declarations make New fail before anything is parsed. Both are expected in
// one message, so the checks must collect faults and not stop at the first.
TEST_F(ParserTest, DeclarationErrors) {
  struct Dup {
    bool a = false, b = false;
    std::string e;
    static void Describe(Schema<Dup>& s) {
      s.Flag(&Dup::a, "x");
      s.Flag(&Dup::b, "x");
      s.Flag(&Dup::e, "e").Enum({"1", "2"});
    }
  } root;
  auto parser = Parser::New(root, MakeOptions({}));
  ASSERT_FALSE(parser.has_value());
  EXPECT_NE(parser.error().Message().find("duplicate flag --x"), std::string::npos);
  EXPECT_NE(parser.error().Message().find("enum flag --e needs a default"), std::string::npos);
}

// Commands declare their members when a parse first steps into them: a run
// builds only its own path, help on the root lists the commands from their
// parent's declaration, completion sees the whole tree.
struct Counted {
  // Counts calls of Describe by a name each struct chooses. It is shared by all tests in the
  // process and must be cleared before a parser is built, or counts from earlier tests add up.
  static inline std::map<std::string, int> described;
};
struct LazyLeaf {
  bool force = false;
  std::string name;
  static void Describe(Schema<LazyLeaf>& s) {
    ++Counted::described["leaf"];
    s.Flag(&LazyLeaf::force, "force");
    s.Arg(&LazyLeaf::name, "name").Optional();
  }
  Status Run() const { return Ok(); }
};
// Used for two members of LazyRoot. Counts go by type, so stepping into "other" also counts as
// "group".
struct LazyGroup {
  LazyLeaf leaf;
  static void Describe(Schema<LazyGroup>& s) {
    ++Counted::described["group"];
    s.Cmd(&LazyGroup::leaf, "leaf").Help("The leaf.");
  }
};
// Declares one flag twice on purpose. The fault stays unseen until the command is declared, so a
// parser over LazyRoot can be built and its other commands used.
struct LazyBad {
  bool a = false, b = false;
  static void Describe(Schema<LazyBad>& s) {
    ++Counted::described["bad"];
    s.Flag(&LazyBad::a, "quiet");
    s.Flag(&LazyBad::b, "quiet");
  }
  Status Run() const { return Ok(); }
};
struct LazyRoot {
  bool quiet = false;
  LazyGroup group;
  LazyGroup other;
  LazyBad bad;
  static void Describe(Schema<LazyRoot>& s) {
    s.Flag(&LazyRoot::quiet, "quiet").Short('q');
    s.Cmd(&LazyRoot::group, "group").Aliases({"g"}).Help("A group.");
    s.Cmd(&LazyRoot::other, "other").Help("Another group.");
    s.Cmd(&LazyRoot::bad, "bad").Hidden().Help("Declares a flag twice.");
  }
};

TEST_F(ParserTest, CommandsAreDeclaredWhenAParseStepsIntoThem) {
  struct Case {
    std::vector<std::string> args;
    // Expected counts for the commands the parse steps into; those it leaves alone must be absent.
    // For "g" only the group is counted, because the name "leaf" in the error comes from the
    // group's own declaration.
    std::map<std::string, int> described;
    std::string failure;  // empty: the parse succeeds
  };
  const std::vector<Case> cases = {
      {{"group", "leaf", "--force", "x"}, {{"group", 1}, {"leaf", 1}}, ""},
      {{"g"}, {{"group", 1}}, "expected \"leaf\""},
      {{"other", "leaf", "--quiet"}, {{"group", 1}, {"leaf", 1}}, ""},
      // A flag of a command off the path is unknown.
      {{"--force"}, {}, "unknown flag --force"},
      // A faulty command fails when it is used, naming the fault.
      {{"bad"}, {{"bad", 1}}, "duplicate flag --quiet on \"bad\""},
  };
  for (const auto& c : cases) {
    Counted::described.clear();
    LazyRoot root;
    auto parser = Parser::New(root, MakeOptions({}));
    ASSERT_TRUE(parser.has_value()) << parser.error().Message();
    // Building the parser calls only the root's Describe, which does not count itself, so the map
    // must still be empty.
    EXPECT_TRUE(Counted::described.empty());
    auto ctx = (*parser)->Parse(c.args);
    // Checked before the outcome, so that failing parses too are held to declaring no more than
    // their path.
    EXPECT_EQ(Counted::described, c.described) << c.args[0];
    if (c.failure.empty()) {
      EXPECT_TRUE(ctx.has_value()) << ctx.error().Message();
    } else {
      ASSERT_FALSE(ctx.has_value()) << c.args[0];
      EXPECT_NE(ctx.error().Message().find(c.failure), std::string::npos) << ctx.error().Message();
    }
  }
}

// Names, aliases and help texts of commands are given in the root's Describe, so listing them
// needs no command to be declared. The hidden command must not show up in the list.
TEST_F(ParserTest, RootHelpNeedsOnlyTheRootsDeclaration) {
  Counted::described.clear();
  LazyRoot root;
  auto parser = Parser::New(root, MakeOptions({}));
  ASSERT_TRUE(parser.has_value());
  auto ctx = (*parser)->Parse({"--help"});
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(exit_status_, 0);
  std::string help = Output();
  EXPECT_NE(help.find("group (g)"), std::string::npos) << help;
  EXPECT_NE(help.find("A group."), std::string::npos) << help;
  EXPECT_NE(help.find("Run \"qt <command> --help\""), std::string::npos) << help;
  EXPECT_EQ(help.find("bad"), std::string::npos) << help;
  EXPECT_TRUE(Counted::described.empty());
}

TEST_F(ParserTest, ExpandAllDeclaresEveryCommandAndFindsEveryFault) {
  Counted::described.clear();
  LazyRoot root;
  auto parser = Parser::New(root, MakeOptions({}));
  ASSERT_TRUE(parser.has_value());
  auto all = (*parser)->Model().ExpandAll();
  ASSERT_FALSE(all.has_value());
  EXPECT_NE(all.error().Message().find("duplicate flag --quiet on \"bad\""), std::string::npos);
  // Expanding again changes nothing: each node is declared once.
  (void)(*parser)->Model().ExpandAll();
  // Two groups of the same type, each with its own leaf, give 2 and 2. The second ExpandAll would
  // have doubled the numbers if nodes were declared again.
  EXPECT_EQ(Counted::described, (std::map<std::string, int>{{"group", 2}, {"leaf", 2}, {"bad", 1}}));
  // The check covers expanded nodes only. It passed inside New, when just the root was declared,
  // and fails now that the faulty command has been declared too.
  EXPECT_FALSE((*parser)->CheckModel().has_value());
}

// A command held in a Lazy is built only when a command line reaches it, and
// then parses and runs as a plain member would.
struct BuiltLeaf {
  // Counts constructions, and like ran below it is static so that the test can read it without
  // touching a Lazy member, and so that the const Run can write to ran.
  static inline int built = 0;
  static inline std::string ran;
  std::string name;
  BuiltLeaf() { ++built; }
  static void Describe(Schema<BuiltLeaf>& s) { s.Arg(&BuiltLeaf::name, "name"); }
  Status Run() const {
    ran = name;
    return Ok();
  }
};
struct BuiltRoot {
  Lazy<BuiltLeaf> first;
  Lazy<BuiltLeaf> second;
  static void Describe(Schema<BuiltRoot>& s) {
    s.Cmd(&BuiltRoot::first, "first").Help("The first.");
    s.Cmd(&BuiltRoot::second, "second").Help("The second.");
  }
};

// Parsing "second x" must build that one command and leave the other alone. ExpandAll then builds
// the remaining one, so the count ends at 2 and not 3: an object already built is kept.
TEST_F(ParserTest, LazyCommandsAreBuiltWhenReached) {
  BuiltLeaf::built = 0;
  BuiltRoot root;
  auto parser = Parser::New(root, MakeOptions({}));
  ASSERT_TRUE(parser.has_value());
  EXPECT_EQ(BuiltLeaf::built, 0);
  EXPECT_FALSE(root.first.built());
  auto ctx = (*parser)->Parse({"second", "x"});
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  ASSERT_TRUE((*ctx)->Run().has_value());
  EXPECT_EQ(BuiltLeaf::ran, "x");
  // Shows that the object reached through the root is the one that was parsed and run, not a copy
  // made for the parse.
  EXPECT_EQ(root.second->name, "x");
  EXPECT_FALSE(root.first.built());
  EXPECT_EQ(BuiltLeaf::built, 1);
  ASSERT_TRUE((*parser)->Model().ExpandAll().has_value());
  EXPECT_EQ(BuiltLeaf::built, 2);
}

}  // namespace
}  // namespace qo::cli
