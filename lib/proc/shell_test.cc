// Words quoted for a shell reach the program as given: each word is handed
// to the real shells, which print it back.
#include "lib/proc/shell.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/proc/proc.h"
#include "testing/peer/peer.h"

namespace qo::proc {
namespace {

// What `shell` makes of `word` as an argument of its printf.
std::string Echo(const std::string& shell, const std::string& word) {
  auto out = Output(ctx::Background(), {.args = {shell, "-c", "printf '%s' " + word}});
  EXPECT_TRUE(out) << shell << ": " << (out ? "" : out.error().Message());
  return out ? *out : std::string();
}

TEST(ShellTest, WordsReachTheProgramUnchanged) {
  const std::vector<std::string> words = {
      "plain", "/opt/qo", "a b", "it's", "back\\slash", "\\'", "$HOME", "`id`", "*", "a;b", "~", "", "tab\there",
      "new\nline", "x=y", "=ls", "!bang", "{a,b}", "%self", "'", "@v1.0:x,y+z",
  };
  struct Shell {
    std::string name;
    std::string (*word)(std::string_view);
  };
  const Shell shells[] = {{"sh", ShellQuote}, {"sh", ShellWord}, {"bash", ShellWord}, {"zsh", ShellWord},
                          {"fish", FishWord}};
  for (const auto& shell : shells) {
    auto path = peer::FindProgram(shell.name);
    if (!path) {
      QO_PEER_UNAVAILABLE(peer::MissingMessage(shell.name));
    }
    for (const auto& w : words) EXPECT_EQ(Echo(*path, shell.word(w)), w) << shell.name << ": " << shell.word(w);
  }
}

TEST(ShellTest, PlainWordsStayAsTheyAre) {
  struct Case {
    std::string word, shell, fish;
  };
  const Case cases[] = {
      {"/usr/bin/qo", "/usr/bin/qo", "/usr/bin/qo"},
      {"my qo", "'my qo'", "'my qo'"},
      {"it's", "'it'\\''s'", "'it\\'s'"},
      {"a\\b", "'a\\b'", "'a\\\\b'"},
      {"", "''", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellWord(c.word), c.shell) << c.word;
    EXPECT_EQ(FishWord(c.word), c.fish) << c.word;
  }
}

}  // namespace
}  // namespace qo::proc
