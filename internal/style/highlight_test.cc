/*
 * Checks Highlight in three ways: the kinds and texts of tokens on single lines, state that spans
 * lines, and that joined tokens restore the input. Kinds turns a token list into one readable
 * string, which the first two tests compare with the expected text.
 */
#include "internal/style/highlight.h"

#include <gtest/gtest.h>

namespace qo::style {
namespace {

using K = TokenKind;

// The names stand in the order of TokenKind, since the enum value is the index; a new kind needs
// its name at the same place. Spaces around a token are trimmed: "kind: Pod" gives "tag:kind
// punct:: text:Pod".
std::string Kinds(const std::vector<Token>& tokens) {
  static const char* names[] = {"text",   "error",   "comment", "preproc", "kw",     "reserved", "ns",
                                "type",   "op",      "punct",   "name",    "builtin", "tag",     "attr",
                                "class",  "const",   "deco",    "func",    "num",    "str",      "esc",
                                "del",    "ins",     "emph",    "strong",  "subhead"};
  std::string out;
  for (const auto& t : tokens) {
    // Neighbouring tokens of one kind come merged; spacing is left out.
    size_t b = t.text.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    std::string text = t.text.substr(b, t.text.find_last_not_of(' ') - b + 1);
    if (!out.empty()) out += " ";
    out += std::string(names[static_cast<int>(t.kind)]) + ":" + text;
  }
  return out;
}

TEST(Highlight, TokensByLanguage) {
  struct Case {
    const char* lang;
    const char* line;
    const char* want;
  } cases[] = {
      {"bash", "qo ctp list # all", "text:qo ctp list comment:# all"},
      {"sh", "export A=\"x\\n\" | grep $B", "builtin:export text:A op:= str:\"x esc:\\n str:\" op:| text:grep name:$B"},
      {"console", "for i in 1 2; do echo ${X}; done",
       "kw:for text:i kw:in num:1 num:2 op:; kw:do builtin:echo name:${X} op:; kw:done"},
      {"yaml", "kind: Pod  # c", "tag:kind punct:: text:Pod comment:# c"},
      {"yml", "- name: \"x\"", "punct:- tag:name punct:: str:\"x\""},
      {"yaml", "  replicas: 3", "tag:replicas punct:: num:3"},
      {"yaml", "ok: true", "tag:ok punct:: kw:true"},
      {"yaml", "list: [a, 1]", "tag:list punct:: punct:[ text:a punct:, num:1 punct:]"},
      {"yaml", "url: http://x:80/a", "tag:url punct:: text:http://x:80/a"},
      {"yaml", "---", "punct:---"},
      {"json", "{\"k\": [1, true, \"v\\t\"]}",
       "punct:{ tag:\"k\" punct:: punct:[ num:1 punct:, kw:true punct:, str:\"v esc:\\t str:\" punct:]}"},
      {"json", "{bad}", "punct:{ error:bad punct:}"},
      {"go", "package main", "ns:package name:main"},
      {"go", "x := len(s) + 1.5e3 // n", "name:x op::= builtin:len punct:( name:s punct:) op:+ num:1.5e3 comment:// n"},
      {"go", "type T struct{ s string }", "type:type name:T kw:struct punct:{ name:s type:string punct:}"},
      {"go", "f(nil, `raw`)", "func:f punct:( kw:nil punct:, str:`raw` punct:)"},
      {"diff", "+added", "ins:+added"},
      {"diff", "-gone", "del:-gone"},
      {"diff", "@@ -1 +1 @@", "subhead:@@ -1 +1 @@"},
      {"", "just text", "text:just text"},
      {"unknown-lang", "a = 1", "text:a = 1"},
  };
  for (const auto& c : cases) {
    auto lines = Highlight(c.lang, c.line);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(Kinds(lines[0]), c.want) << c.lang << ": " << c.line;
  }
}

TEST(Highlight, StateCarriesAcrossLines) {
  // The comment opened on the first line ends inside the second, where "x" must be a name again.
  // The raw string opens on the third line and closes on the fourth.
  auto go = Highlight("go", "/* a\nb */ x\ns := `one\ntwo`");
  ASSERT_EQ(go.size(), 4u);
  EXPECT_EQ(Kinds(go[1]), "comment:b */ name:x");
  EXPECT_EQ(Kinds(go[3]), "str:two`");
  // The blank third line must not end the block scalar, so "more" is still a string, while "next"
  // at column 0 ends it.
  auto yaml = Highlight("yaml", "script: |\n  echo hi\n\n  more\nnext: 1");
  ASSERT_EQ(yaml.size(), 5u);
  EXPECT_EQ(Kinds(yaml[1]), "str:echo hi");
  EXPECT_EQ(Kinds(yaml[3]), "str:more");
  EXPECT_EQ(Kinds(yaml[4]), "tag:next punct:: num:1");
}

TEST(Highlight, TokensGiveTheLinesBack) {
  // One text mixes quotes, escapes, a tab, brackets and a trailing backslash. Each lexer gets all
  // of it, as text has to survive even where it is not in the lexer's language.
  const char* code = "a: 'b' # c\n\t- {x: [1, \"\\u00e9\"]}\nfunc f() { return \"\\\"\" }\necho $((1+2)) \\\n";
  for (const char* lang : {"yaml", "json", "go", "bash", "diff", ""}) {
    auto lines = Highlight(lang, code);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += "\n";
      for (const auto& t : lines[i]) joined += t.text;
    }
    // Highlight drops the final newline, so it is put back before comparing.
    EXPECT_EQ(joined + "\n", code) << lang;
  }
}

}  // namespace
}  // namespace qo::style
