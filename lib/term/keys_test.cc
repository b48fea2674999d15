/*
 * Tests the key decoder by writing decoded keys as a line of names and comparing that with the
 * expected line. Whole inputs go through DecodeKeys, while chunked ones go through a KeyDecoder,
 * followed by a Flush that brings out anything still held back.
 */
#include "lib/term/keys.h"

#include <gtest/gtest.h>

namespace qo::term {
namespace {

// Joining with spaces makes the number of keys visible: a sequence wrongly split into several keys
// gives extra names.
std::string Names(const std::vector<Key>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += " ";
    out += k.String();
  }
  return out;
}

TEST(DecodeKeys, Table) {
  struct Case {
    const char* bytes;
    const char* keys;
  } cases[] = {
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "up down right left"},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", "up down right left"},  // application cursor mode
      {"\x1b[1;5A\x1b[1;2B", "up down"},                  // modifiers dropped
      {"\r", "enter"},
      {"\n", "enter"},
      {" ", "space"},
      {"\t", "tab"},
      {"\x1b[Z", "shift+tab"},
      {"\x1b", "esc"},
      {"\x03", "ctrl+c"},
      {"\x04", "ctrl+d"},
      {"\x01\x1a", "ctrl+a ctrl+z"},
      {"jk", "j k"},
      {"\x7f\x08", "backspace backspace"},
      {"\x1b[5~\x1b[6~", "pgup pgdown"},
      {"\x1b[H\x1b[F", "home end"},
      {"\x1bOH\x1bOF", "home end"},
      {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", "home end home end"},
      {"\x1b[2~\x1b[3~", "insert delete"},
      {"\x1b[21~", "f10"},
      {"\x1bOP\x1b[15~\x1b[24~", "f1 f5 f12"},
      {"\x1b[[A\x1b[[E", "f1 f5"},                        // Linux console
      {"\x1bj", "alt+j"},
      {"\x1b\x1b", "alt+esc"},
      {"é中", "é 中"},
      {"\x1b[200~", "unknown"},                           // unknown sequence kept as one key
      {"\x1b[99;99x", "unknown"},
      {"a\x1b[Ab", "a up b"},
      {"\xff", "\xef\xbf\xbd"},                           // invalid byte: replacement character
      {"\x1b[", "unknown"},                               // cut sequence at the end of input
  };
  // The bytes are printed escaped, so a failure message doesn't send control sequences to the
  // terminal.
  for (const auto& c : cases) EXPECT_EQ(Names(DecodeKeys(c.bytes)), c.keys) << testing::PrintToString(c.bytes);
}

TEST(DecodeKeys, RunesCarryCodePoints) {
  auto keys = DecodeKeys("k ");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (Key{KeyType::kRune, U'k', false}));
  EXPECT_EQ(keys[1].type, KeyType::kSpace);
}

TEST(KeyDecoder, HoldsBackSequencesCutBetweenReads) {
  // In the "f10" case the first read ends inside the number, so it yields no key; the second
  // completes "\x1b[21~".
  struct Case {
    std::vector<const char*> chunks;
    const char* keys;
  } cases[] = {
      {{"\x1b[", "A"}, "up"},
      {{"\x1b", "[A"}, "esc [ A"},   // a lone escape ending a read is the Escape key
      {{"\x1b[2", "1~"}, "f10"},
      {{"\xe4\xb8", "\xad"}, "中"},  // UTF-8 character cut in two
      {{"a\x1b[1;", "5B", "q"}, "a down q"},
      {{"\x1bO", "P"}, "f1"},
  };
  for (const auto& c : cases) {
    // A new decoder for each case keeps one case's held bytes out of the next.
    KeyDecoder d;
    std::vector<Key> keys;
    for (const char* chunk : c.chunks) {
      auto got = d.Feed(chunk);
      keys.insert(keys.end(), got.begin(), got.end());
    }
    // Any tail wrongly left in the decoder shows up here as additional keys.
    auto rest = d.Flush();
    keys.insert(keys.end(), rest.begin(), rest.end());
    EXPECT_EQ(Names(keys), c.keys) << testing::PrintToString(c.chunks);
  }
}

TEST(KeyDecoder, FlushGivesUpOnIncompleteInput) {
  KeyDecoder d;
  // The sequence has no final byte yet, so it is held. The first Flush turns all three bytes into
  // one unknown key and empties the buffer.
  EXPECT_TRUE(d.Feed("\x1b[1").empty());
  EXPECT_EQ(Names(d.Flush()), "unknown");
  EXPECT_TRUE(d.Flush().empty());
}

}  // namespace
}  // namespace qo::term
