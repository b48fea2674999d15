/*
 * Compares complete help pages and the layout helpers with exact text. The structs describe a
 * program whose flags and commands each bring out a layout rule, and HelpTest parses a command
 * path with "--help" added and captures the lines from the help callback. The later tests call
 * DocToText and WriteTwoColumns directly, and ConsoleWidth is tried on a pseudo-terminal whose
 * size the test sets itself.
 */
#include "lib/cli/help.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qo::cli {
namespace {

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

struct List {
  bool all = false;
  int debug = 0;
  std::string output;
  std::string very_long;
  std::vector<std::string> names;
  std::string required_name;
  std::string first;
  std::vector<std::string> rest;
  static void Describe(Schema<List>& s) {
    s.Flag(&List::all, "all").Short('A').Negatable().Help("List everything.");
    s.Flag(&List::debug, "debug").Type("counter").Help("Debug level.");
    s.Flag(&List::output, "output").Short('o').Placeholder("PATH").Env({"OUT", "OUTPUT"}).Help("Where to write.");
    s.Flag(&List::very_long, "a-flag-name-that-is-exactly-forty-chars").Help("Help after a long name.");
    // Uses a group that is declared on the parent command, so it lands under the same heading as
    // --dry-run, one level further down. It has no help, which checks that a row with an empty
    // right cell is still printed.
    s.Flag(&List::names, "names").Group("conn");
    // The help places the variable itself, so "($REQ)" must not be appended.
    s.Flag(&List::required_name, "req").Required().Help("Interpolated ${env}.").Env({"REQ"});
    s.Arg(&List::first, "first").Help("First argument.");
    s.Arg(&List::rest, "rest").Optional().Help("More.");
  }
  void Run() {}
};

struct Leaf {
  void Run() {}
};

struct Ctp {
  bool dry = false;
  List list;
  Leaf create;
  Leaf hidden;
  static void Describe(Schema<Ctp>& s) {
    // The description is printed indented below the title and followed by an empty line.
    s.DeclareGroup("conn", "Connection Flags:", "How to reach the server.");
    s.Flag(&Ctp::dry, "dry-run").Group("conn").Help("Only print.");
    s.Cmd(&Ctp::create, "create").Help("Create one.");
    s.Cmd(&Ctp::list, "list").Aliases({"ls"}).Help("List them.");
    s.Cmd(&Ctp::hidden, "secret").Hidden();
  }
};

struct Root {
  std::string format;
  Ctp ctp;
  Leaf help, secret;
  static void Describe(Schema<Root>& s) {
    s.Flag(&Root::format, "format").Default("default").Help("Output format.");
    // The key "manage" gets its title from the parser options in HelpTest. The commands below
    // controlplane set no group and inherit this one.
    s.Cmd(&Root::ctp, "controlplane").Aliases({"ctp"}).Group("manage").Help("Control planes.");
    // Nothing declares this group, so the key itself has to serve as the heading.
    s.Cmd(&Root::help, "help").Group("Configure").Help("Show help.");
    // The only command without a group. If hidden commands were counted, the page would gain a
    // "Commands:" heading.
    s.Cmd(&Root::secret, "secret").Hidden().Help("Hidden and ungrouped.");
  }
};

class HelpTest : public ::testing::Test {
 protected:
  // Returns the page for a command path at the given width; 0 stands for output that is not a
  // console.
  std::string Help(std::vector<std::string> args, int width) {
    Root root;
    Options o;
    o.name = "qt";
    o.groups = {{"manage", "Manage", ""}};
    std::vector<std::string> lines;
    // Stores the lines instead of printing them. The callback runs inside Parse, while lines and
    // root are still alive.
    o.help = [&](const HelpOptions&, Context& ctx) {
      lines = HelpLines(ctx, HelpLayout{width, nullptr});
      return Ok();
    };
    // Does nothing, so control comes back from Parse after the help and the test can go on.
    o.exit = [](int) {};
    auto parser = Parser::New(root, o);
    EXPECT_TRUE(parser.has_value()) << parser.error().Message();
    args.push_back("--help");
    auto r = (*parser)->Parse(args);
    // A request for help ends in an error value, not in a parsed command.
    EXPECT_FALSE(r.has_value());
    return Join(lines);
  }
};

TEST_F(HelpTest, ProgramHelpGroupsCommandsAndHidesHidden) {
  // The widest left cell is the 22 characters of the padded --format flag, so help starts after 22
  // + 4 characters plus the indentation of 2.
  EXPECT_EQ(Help({}, 0),
            "Usage: qt <command> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help                Show context-sensitive help.\n"
            "      --format=\"default\"    Output format.\n"
            "\n"
            "Manage\n"
            "  controlplane (ctp)    Control planes.\n"
            "\n"
            "Configure\n"
            "  help    Show help.\n"
            "\n"
            "Run \"qt <command> --help\" for more information on a command.\n");
}

TEST_F(HelpTest, GroupCommandListsChildrenUnderInheritedGroupAndFlagLevels) {
  // Root flags come first, although the page is for a sub-command, and the hidden "secret" child
  // is missing from the list.
  EXPECT_EQ(Help({"ctp"}, 0),
            "Usage: qt controlplane (ctp) <command> [flags]\n"
            "\n"
            "Control planes.\n"
            "\n"
            "Flags:\n"
            "  -h, --help                Show context-sensitive help.\n"
            "      --format=\"default\"    Output format.\n"
            "\n"
            "Connection Flags:\n"
            "  How to reach the server.\n"
            "\n"
            "  --dry-run    Only print.\n"
            "\n"
            "Manage\n"
            "  controlplane (ctp) create       Create one.\n"
            "  controlplane (ctp) list (ls)    List them.\n");
}

TEST_F(HelpTest, LeafHelpAtWidth100) {
  // The alias "ls" selects the command, while the usage line shows its full name with the alias in
  // brackets.
  std::string h = Help({"ctp", "ls"}, 100);
  // Tables are indented by 2, so their width is 98 and the limit is 375 * 98 / 1000 = 36. In the
  // last group the left column is 17 wide, from "--names=NAMES,...", so --dry-run is padded by 8 +
  // 4 blanks.
  EXPECT_EQ(h,
            "Usage: qt controlplane (ctp) list (ls) --req=REQ <first> [<rest> ...] [flags]\n"
            "\n"
            "List them.\n"
            "Arguments:\n"
            "  <first>         First argument.\n"
            "  [<rest> ...]    More.\n"
            "\n"
            "Flags:\n"
            "  -h, --help                Show context-sensitive help.\n"
            "      --format=\"default\"    Output format.\n"
            "\n"
            // Short letters of the group pad the others; [no-] and counters
            // have no placeholder; environment variables go before the final
            // period unless the help names them; a left cell over the limit
            // (36 at this width) puts its help on the next line.
            "  -A, --[no-]all            List everything.\n"
            "      --debug               Debug level.\n"
            "  -o, --output=PATH         Where to write ($OUT, $OUTPUT).\n"
            "      --a-flag-name-that-is-exactly-forty-chars=A-FLAG-NAME-THAT-IS-EXACTLY-FORTY-CHARS\n"
            "                            Help after a long name.\n"
            "      --req=REQ             Interpolated $REQ.\n"
            "\n"
            "Connection Flags:\n"
            "  How to reach the server.\n"
            "\n"
            "  --dry-run            Only print.\n"
            "\n"
            "  --names=NAMES,...\n");
}

TEST(DocToTextTest, ParagraphsPreformattedAndFill) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> want;
  };
  // Blanks inside a paragraph collapse, but a preformatted line keeps its double blank and its
  // extra indentation. A word wider than the limit is not split.
  std::vector<Case> cases = {
      {"  one two\nthree  \n\nnext para\n", 0, {"one two three", "", "next para"}},
      {"intro\n\n   code  x\n     more\n\nafter", 80, {"intro", "", "    code  x", "      more", "", "after"}},
      {"aaa bbb ccc ddd", 7, {"aaa bbb", "ccc ddd"}},
      {"aaaa bb cc dddd", -1, {"aaaa bb cc dddd"}},
      {"averyveryverylongword x", 5, {"averyveryverylongword", "x"}},
      // Evens the right edge rather than filling greedily ("aaa bb", "cc", "ddddd").
      {"aaa bb cc ddddd", 6, {"aaa", "bb cc", "ddddd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DocToText(c.text, "    ", c.width), c.want);
  }
  // Width 0 fills to 80 columns.
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  for (const auto& line : DocToText(words, "", 0)) EXPECT_LE(line.size(), 80u);
  // Sixteen words of four letters take 79 columns. The lower bound shows that lines are really
  // filled and do not just stay under the limit.
  EXPECT_GT(DocToText(words, "", 0)[0].size(), 70u);
}

TEST(WriteTwoColumnsTest, LimitsAndWrapping) {
  auto rows = std::vector<std::pair<std::string, std::string>>{
      {"short", "a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d e f g h i j k l m n o p"},
      {std::string(31, 'x'), "right"},
  };
  {
    // Not a console: limit 30, right column not wrapped.
    HelpWriter w(0, DefaultValueHelp);
    // The first help text is 42 letters and 41 blanks, 83 characters, so it would break if width 0
    // meant 80 columns here. The 31-character cell is over the limit and leaves the column at the
    // 5 of "short", which puts "right" after 9 blanks.
    WriteTwoColumns(w, rows);
    EXPECT_EQ(Join(w.lines()), "short    " + rows[0].second + "\n" + std::string(31, 'x') + "\n         right\n");
  }
  {
    // 120 columns: limit 45, so the 31-character cell stays on its line.
    HelpWriter w(120, DefaultValueHelp);
    WriteTwoColumns(w, rows);
    // The column is now 31 wide, so "short" gets 26 + 4 = 30 blanks and the help starts at index
    // 35.
    EXPECT_EQ(w.lines()[0].substr(0, 36), "short" + std::string(30, ' ') + "a");
    EXPECT_EQ(w.lines().back(), std::string(31, 'x') + "    right");
  }
}

}  // namespace
}  // namespace qo::cli

namespace qo::cli {
namespace {

TEST(ConsoleWidthTest, CappedConsoleWidthAndZeroOffConsole) {
  // A pseudo-terminal gives a real console whose size can be set, so the test does not depend on
  // where it runs. O_NOCTTY keeps it from becoming the controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  // The other end can be opened only after the grant and the unlock.
  ASSERT_EQ(unlockpt(master), 0);
  int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  for (auto [cols, want] : std::vector<std::pair<int, int>>{{200, 120}, {90, 90}, {120, 120}}) {
    struct winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = 40;
    ASSERT_EQ(ioctl(tty, TIOCSWINSZ, &ws), 0);
    EXPECT_EQ(ConsoleWidth(tty), want) << cols;
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe is not a console, so the width must be 0.
  EXPECT_EQ(ConsoleWidth(fds[1]), 0);
  close(fds[0]);
  close(fds[1]);
  close(tty);
  close(master);
}

}  // namespace
}  // namespace qo::cli
