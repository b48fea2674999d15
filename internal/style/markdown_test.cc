/*
 * Checks the renderer at three levels: whole documents against golden files, properties that must
 * hold at several widths, and small inputs against exact strings. Nearly all tests go through
 * Render, which pins style, width and colour profile so that the real terminal has no influence.
 * The last two tests instead put a fake terminal in place, to check how options are chosen from it
 * and that RenderMarkdown uses them. The document tests read testdata below QO_TEST_SRCDIR, which
 * must be set.
 */
#include "internal/style/markdown.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/term/terminal.h"
#include "lib/term/width.h"

namespace qo::style {
namespace {

std::string TestData(const std::string& name) { return std::string(std::getenv("QO_TEST_SRCDIR")) + "/testdata/" + name; }

// Binary mode keeps line endings byte for byte. A file that cannot be opened yields an empty
// string rather than an error, so a missing golden file shows up as a mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed rendering is recorded as a test failure and returned as an empty string, so the
// remaining cases of a table still run.
std::string Render(std::string_view md, MarkdownStyle style, int width, term::Profile profile = term::Profile::kTrueColor) {
  auto r = RenderMarkdownWith(md, MarkdownOptions{style, profile, width});
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// Golden files hold the expected rendering; UPDATE_GOLDEN=1 rewrites them.
TEST(RenderMarkdown, GoldenDocuments) {
  std::string doc = ReadFile(TestData("document.md"));
  // Stops here when the input is missing; otherwise an update run would overwrite every golden
  // file with the rendering of an empty document.
  ASSERT_FALSE(doc.empty());
  struct Case {
    MarkdownStyle style;
    const char* name;
  } styles[] = {{MarkdownStyle::kPlain, "plain"}, {MarkdownStyle::kDark, "dark"}, {MarkdownStyle::kLight, "light"}};
  for (const auto& s : styles) {
    // Three styles times three widths give nine golden files, such as document.dark.80.golden;
    // width 0 covers the unwrapped form.
    for (int width : {0, 80, 120}) {
      std::string golden = TestData("document." + std::string(s.name) + "." + std::to_string(width) + ".golden");
      std::string got = Render(doc, s.style, width);
      if (std::getenv("UPDATE_GOLDEN")) {
        std::ofstream(golden, std::ios::binary) << got;
        // An update run compares nothing, so it passes whatever was written; the new files have to
        // be read before they are kept.
        continue;
      }
      EXPECT_EQ(got, ReadFile(golden)) << golden;
    }
  }
}

TEST(RenderMarkdown, PlainStyleWritesNoEscapeByte) {
  std::string doc = ReadFile(TestData("document.md"));
  for (int width : {0, 20, 80, 120}) {
    EXPECT_EQ(Render(doc, MarkdownStyle::kPlain, width).find('\x1b'), std::string::npos) << width;
  }
}

// The document without its code blocks, whose lines are never broken.
std::string Prose(const std::string& doc) {
  std::istringstream in(doc);
  std::string out;
  bool code = false;
  for (std::string line; std::getline(in, line);) {
    // A fence line flips the state and is itself dropped. Only fences starting in the first column
    // count, so an indented code block in the document would stay in the prose and be held to the
    // width limit.
    if (line.starts_with("```")) {
      code = !code;
      continue;
    }
    if (!code) out += line + "\n";
  }
  return out;
}

TEST(RenderMarkdown, LinesStayWithinTheWrapWidth) {
  std::string doc = Prose(ReadFile(TestData("document.md")));
  for (MarkdownStyle style : {MarkdownStyle::kPlain, MarkdownStyle::kDark}) {
    for (int width : {30, 40, 80, 120}) {
      std::istringstream lines(Render(doc, style, width));
      for (std::string line; std::getline(lines, line);) {
        // Escape sequences take up no columns, so they are removed before measuring.
        std::string text = term::StripAnsi(line);
        // A link longer than the room is not broken.
        if (text.find("://") != std::string::npos) continue;
        // The left margin is part of the text, so only the right margin of two is subtracted: at
        // width 80 a line may reach column 78. DisplayWidth counts columns rather than bytes,
        // which matters for wide characters.
        EXPECT_LE(term::DisplayWidth(text), width - 2) << width << ": " << text;
      }
    }
  }
}

// Each expected string starts with the empty line and has the margin of two on its text lines.
// Widths are picked to sit on a boundary: at 14 the room is 10, which "three four" fills exactly
// while "one two three" needs 13. The last table at 16 has room 12, split as 5 + 1 + 6 with cell
// padding, leaving 3 and 4 columns of text: twelve letters become four pieces, and four
// double-width characters become two lines of two.
TEST(RenderMarkdown, ElementsInPlainStyle) {
  struct Case {
    const char* name;
    const char* markdown;
    int width;
    const char* want;
  } cases[] = {
      {"empty", "", 80, "\n"},
      {"paragraph reflowed", "one\ntwo   three four", 14, "\n  one two\n  three four\n"},
      {"no wrap at width 0", "a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d e f g h i j k l m n o p", 0,
       "\n  a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d e f g h i j k l m n o p\n"},
      {"headings", "# One\n\n### Three\ntext", 80, "\n  # One\n\n  ### Three\n\n  text\n"},
      {"emphasis", "*a* **b** ~~c~~ `d e`", 80, "\n  *a* **b** ~~c~~ `d e`\n"},
      {"hard break", "a  \nb", 80, "\n  a\n  b\n"},
      {"link", "[site](https://x.io)", 80, "\n  site (https://x.io)\n"},
      {"autolink shown once", "<https://x.io> and www.y.io", 80, "\n  https://x.io and www.y.io\n"},
      {"tight nested list", "- a\n  - b\n    - c\n- d", 80, "\n  * a\n    * b\n      * c\n  * d\n"},
      {"loose list", "- a\n\n- b", 80, "\n  * a\n\n  * b\n"},
      {"numbers aligned", "9. nine\n10. ten", 80, "\n   9. nine\n  10. ten\n"},
      {"list start kept", "3. c\n4. d", 80, "\n  3. c\n  4. d\n"},
      {"item continuation indented", "- alpha beta gamma", 12, "\n  * alpha\n    beta\n    gamma\n"},
      {"tasks", "- [x] done\n- [ ] open", 80, "\n  [x] done\n  [ ] open\n"},
      {"quote", "> a\n>\n> b", 80, "\n  | a\n  |\n  | b\n"},
      {"rule", "a\n\n---\n\nb", 80, "\n  a\n\n  --------\n\n  b\n"},
      {"code block", "```\nx := 1\n\n  y\n```", 80, "\n    x := 1\n\n      y\n"},
      {"indented code", "    raw  text", 80, "\n    raw  text\n"},
      {"image", "![alt](i.png)", 80, "\n  Image: alt -> i.png\n"},
      {"html block", "<div>\nhi\n</div>", 80, "\n  <div>\n  hi\n  </div>\n"},
      {"table aligned", "|a|b|c|\n|:-|:-:|-:|\n|xx|y|z|", 80,
       "\n   a  | b | c\n  ----+---+---\n   xx | y | z\n"},
      {"table shrinks and wraps cells", "|name|text|\n|-|-|\n|n|one two three four|", 20,
       "\n   name | text\n  ------+---------\n   n    | one two\n        | three\n        | four\n"},
      {"table cuts words wider than a column", "|a|b|\n|-|-|\n|abcdefghijkl|中文字符|", 16,
       "\n   a   | b\n  -----+------\n   abc | 中文\n   def | 字符\n   ghi |\n   jkl |\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.markdown, MarkdownStyle::kPlain, c.width), c.want) << c.name;
  }
}

// The expected bytes use standard SGR codes: 1 bold, 3 italic, 4 underline, 9 strikethrough, 38;2
// and 48;2 for true-colour foreground and background, 0 reset. In the code block "c" is padded to
// "c " so that the background forms a rectangle as wide as "ab". Each code token carries its own
// sequence and reset, the space between tokens included.
TEST(RenderMarkdown, ElementsInColour) {
  struct Case {
    const char* name;
    const char* markdown;
    MarkdownStyle style;
    const char* want;
  } cases[] = {
      {"heading dark", "# Hi", MarkdownStyle::kDark, "\n  \x1b[1;38;2;175;126;253mHi\x1b[0m\n"},
      {"heading light", "# Hi", MarkdownStyle::kLight, "\n  \x1b[1;38;2;94;59;165mHi\x1b[0m\n"},
      {"inline code", "`x`", MarkdownStyle::kDark, "\n  \x1b[38;2;175;126;253mx\x1b[0m\n"},
      {"emphasis", "*a b* **c**", MarkdownStyle::kDark, "\n  \x1b[3ma b\x1b[0m \x1b[1mc\x1b[0m\n"},
      {"strikethrough", "~~x~~", MarkdownStyle::kDark, "\n  \x1b[9mx\x1b[0m\n"},
      {"link", "[a](u)", MarkdownStyle::kDark,
       "\n  \x1b[1;38;2;175;126;253ma\x1b[0m \x1b[4;38;2;175;126;253mu\x1b[0m\n"},
      {"rule", "---", MarkdownStyle::kDark, "\n  \x1b[38;2;175;126;253m--------\x1b[0m\n"},
      {"bullets and tasks", "- a\n- [x] b\n- [ ] c", MarkdownStyle::kDark, "\n  • a\n  [✓] b\n  [ ] c\n"},
      {"quote token", "> q", MarkdownStyle::kDark, "\n  │ q\n"},
      {"image", "![t](u)", MarkdownStyle::kDark, "\n  Image: t → \x1b[4mu\x1b[0m\n"},
      {"code block on its background", "```\nab\nc\n```", MarkdownStyle::kDark,
       "\n    \x1b[48;2;55;55;55mab\x1b[0m\n    \x1b[48;2;55;55;55mc \x1b[0m\n"},
      {"code colours", "```json\n{\"k\": 1}\n```", MarkdownStyle::kLight,
       "\n    \x1b[38;2;250;120;120;48;2;55;55;55m{\x1b[0m\x1b[38;2;88;18;144;48;2;55;55;55m\"k\"\x1b[0m"
       "\x1b[38;2;250;120;120;48;2;55;55;55m:\x1b[0m\x1b[48;2;55;55;55m \x1b[0m"
       "\x1b[38;2;34;204;174;48;2;55;55;55m1\x1b[0m\x1b[38;2;250;120;120;48;2;55;55;55m}\x1b[0m\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.markdown, c.style, 80), c.want) << c.name;
}

// The same heading colour, 175,126,253 in true colour, becomes a palette index here: 141 = 16 +
// 36*3 + 6*2 + 5, the colour cube entry 175,135,255.
TEST(RenderMarkdown, ColoursFollowTheProfile) {
  EXPECT_EQ(Render("# Hi", MarkdownStyle::kDark, 80, term::Profile::kAnsi256), "\n  \x1b[1;38;5;141mHi\x1b[0m\n");
}

// Style and width are decided separately: NO_COLOR and a dumb terminal force the plain style but
// keep the width of 80, while redirected output gives width 0 even though the fake reports 200.
TEST(MarkdownOptionsFor, WidthAndStyleFromTheTerminal) {
  struct Case {
    const char* name;
    bool console;
    int width;
    bool dark;
    std::map<std::string, std::string, std::less<>> env;
    MarkdownStyle want_style;
    int want_width;
  } cases[] = {
      {"redirected output", false, 200, true, {{"TERM", "xterm-256color"}}, MarkdownStyle::kPlain, 0},
      {"wide console capped", true, 200, true, {{"TERM", "xterm-256color"}}, MarkdownStyle::kDark, 120},
      {"80 columns light", true, 80, false, {{"TERM", "xterm-256color"}}, MarkdownStyle::kLight, 80},
      {"width unknown", true, 0, true, {{"TERM", "xterm"}}, MarkdownStyle::kDark, 0},
      {"NO_COLOR", true, 80, true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, MarkdownStyle::kPlain, 80},
      {"dumb terminal", true, 80, true, {{"TERM", "dumb"}}, MarkdownStyle::kPlain, 80},
  };
  for (const auto& c : cases) {
    term::FakeTerminal fake;
    // Descriptor 1 is standard output; the redirected case leaves the set at its default.
    if (c.console) fake.consoles = {1};
    fake.width = c.width;
    fake.dark = c.dark;
    fake.env = c.env;
    MarkdownOptions o = MarkdownOptionsFor(fake);
    EXPECT_EQ(o.style, c.want_style) << c.name;
    EXPECT_EQ(o.width, c.want_width) << c.name;
  }
}

TEST(RenderMarkdown, UsesTheProcessTerminal) {
  term::FakeTerminal fake;  // standard output redirected
  // RenderMarkdown takes no terminal argument, so the fake is installed for this scope. It is
  // declared first and therefore outlives the object that refers to it.
  term::ScopedTerminal scoped(fake);
  std::string long_line(30, 'x');
  std::string md = "**bold** " + long_line + " " + long_line + " " + long_line;
  // The text is 8 + 1 + 92 = 101 columns, so staying on one line shows that no 80-column wrap was
  // applied. The kept asterisks show the plain style, and the leading newline and margin show that
  // the input was rendered, not handed back unchanged as after a failure.
  EXPECT_EQ(RenderMarkdown(md), "\n  **bold** " + long_line + " " + long_line + " " + long_line + "\n");
}

}  // namespace
}  // namespace qo::style
