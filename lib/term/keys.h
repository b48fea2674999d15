// Key decoding: turns the bytes a terminal sends in raw mode into key presses.
//
// Printable characters (including j and k, which lists use as down and up)
// arrive as kRune keys carrying the code point; Space is its own key type. An
// escape followed by a printable character is that character with `alt` set.
// Sequences with modifiers ("\x1b[1;5A") decode to their plain key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qo::term {

enum class KeyType {
  kRune,
  kSpace,
  kEnter,
  kTab,
  kShiftTab,
  kBackspace,
  kDelete,
  kInsert,
  kEscape,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPgUp,
  kPgDown,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
  kCtrlC,
  kCtrlD,
  kCtrl,     // another Ctrl+letter: `rune` holds the lower-case letter
  kUnknown,  // an escape sequence this decoder does not know
};

struct Key {
  KeyType type = KeyType::kUnknown;
  char32_t rune = 0;
  bool alt = false;

  // The key's name: "up", "enter", "ctrl+c", "f10", "pgup", "space", the
  // character itself for runes; "alt+" in front when alt is set.
  std::string String() const;
  friend bool operator==(const Key&, const Key&) = default;
};

// Incremental decoder for a byte stream read in chunks. A chunk may end in the
// middle of an escape sequence or a UTF-8 character; that tail is held back
// until the next Feed. An escape byte alone at the end of a chunk is the Escape
// key (terminals send a whole sequence in one write).
class KeyDecoder {
 public:
  // Appends the keys completed by `bytes` to the result.
  std::vector<Key> Feed(std::string_view bytes);
  // Decodes whatever is held back as it stands (at the end of input).
  std::vector<Key> Flush();

 private:
  std::string pending_;
};

// All keys in `bytes`, decoded as one complete input.
std::vector<Key> DecodeKeys(std::string_view bytes);

}  // namespace qo::term
