/*
 * Turns terminal input bytes into keys by taking one key at a time from the front of a buffer.
 * Feed, Flush and DecodeKeys share one loop, which stops at a cut sequence and leaves its bytes in
 * the buffer. They differ in the at_end flag: while more input may come a cut tail is kept, and at
 * the end of input it is turned into keys as it stands. Naming a key is separate and needs only
 * the finished value.
 */
#include "lib/term/keys.h"

#include <utf8proc.h>

#include <fmt/format.h>

namespace qo::term {
namespace {

Key Make(KeyType t, char32_t rune = 0) { return Key{t, rune, false}; }

// The key of a control byte (below 0x20, or DEL).
Key ControlKey(unsigned char b) {
  switch (b) {
    case '\r':
    case '\n':
      return Make(KeyType::kEnter);
    case '\t':
      return Make(KeyType::kTab);
    case 0x7F:
    case 0x08:
      return Make(KeyType::kBackspace);
    case 0x03:
      return Make(KeyType::kCtrlC);
    case 0x04:
      return Make(KeyType::kCtrlD);
    case 0x1B:
      return Make(KeyType::kEscape);
    default:
      // Ctrl+letter sends the letter's position in the alphabet, so 0x01 gives 'a' and 0x1A gives
      // 'z'. Letters whose byte has a case above, such as Ctrl+I (tab) or Ctrl+M (enter), can't be
      // told apart from that key. Zero and 0x1C to 0x1F end up unknown.
      if (b >= 1 && b <= 26) return Make(KeyType::kCtrl, static_cast<char32_t>('a' + b - 1));
      return Make(KeyType::kUnknown);
  }
}

// Maps the number in "ESC [ n ~". The numbering has gaps (16 and 22, for example), so function
// keys can't be computed from n.
KeyType TildeKey(int n) {
  switch (n) {
    case 1: case 7: return KeyType::kHome;
    case 2: return KeyType::kInsert;
    case 3: return KeyType::kDelete;
    case 4: case 8: return KeyType::kEnd;
    case 5: return KeyType::kPgUp;
    case 6: return KeyType::kPgDown;
    case 11: return KeyType::kF1;
    case 12: return KeyType::kF2;
    case 13: return KeyType::kF3;
    case 14: return KeyType::kF4;
    case 15: return KeyType::kF5;
    case 17: return KeyType::kF6;
    case 18: return KeyType::kF7;
    case 19: return KeyType::kF8;
    case 20: return KeyType::kF9;
    case 21: return KeyType::kF10;
    case 23: return KeyType::kF11;
    case 24: return KeyType::kF12;
    default: return KeyType::kUnknown;
  }
}

// Serves both "ESC [ letter" and "ESC O letter", so a letter added here takes effect in both
// forms.
KeyType LetterKey(char c) {
  switch (c) {
    case 'A': return KeyType::kUp;
    case 'B': return KeyType::kDown;
    case 'C': return KeyType::kRight;
    case 'D': return KeyType::kLeft;
    case 'H': return KeyType::kHome;
    case 'F': return KeyType::kEnd;
    case 'P': return KeyType::kF1;
    case 'Q': return KeyType::kF2;
    case 'R': return KeyType::kF3;
    case 'S': return KeyType::kF4;
    case 'Z': return KeyType::kShiftTab;
    case 'M': return KeyType::kEnter;  // keypad Enter in application mode
    default: return KeyType::kUnknown;
  }
}

// With kIncomplete, the key and the used count are left untouched, and it is returned only while
// at_end is false. With kKey at least one byte was used, which keeps the decoding loop moving.
enum class Step { kKey, kIncomplete };

// Decodes one key at the start of `in`; sets `used` to the bytes it took.
Step DecodeOne(std::string_view in, bool at_end, Key& key, size_t& used) {
  // The input must not be empty; the loop in DecodeAll and the recursion below both ensure that.
  unsigned char b = static_cast<unsigned char>(in[0]);
  if (b == 0x1B) {
    // This is decided without looking at at_end: waiting for more bytes would hold back the Escape
    // key until the next key press.
    if (in.size() == 1) {
      key = Make(KeyType::kEscape);
      used = 1;
      return Step::kKey;
    }
    char kind = in[1];
    if (kind == '[') {
      // Linux console function keys: ESC [ [ A..E.
      if (in.size() >= 3 && in[2] == '[') {
        if (in.size() < 4) {
          if (!at_end) return Step::kIncomplete;
          key = Make(KeyType::kUnknown);
          used = 3;
          return Step::kKey;
        }
        used = 4;
        char c = in[3];
        // Relies on kF1 to kF5 being consecutive in KeyType: 'C' is kF1 + 2, so kF3.
        key = Make(c >= 'A' && c <= 'E' ? static_cast<KeyType>(static_cast<int>(KeyType::kF1) + (c - 'A'))
                                        : KeyType::kUnknown);
        return Step::kKey;
      }
      // Skips parameter and intermediate bytes (0x20 to 0x3F); the first byte outside that range
      // should end the sequence.
      size_t j = 2;
      while (j < in.size() && static_cast<unsigned char>(in[j]) >= 0x20 && static_cast<unsigned char>(in[j]) <= 0x3F) ++j;
      if (j >= in.size()) {
        if (!at_end) return Step::kIncomplete;
        key = Make(KeyType::kUnknown);
        used = in.size();
        return Step::kKey;
      }
      unsigned char final_byte = static_cast<unsigned char>(in[j]);
      used = j + 1;
      // The byte that broke the sequence is not consumed, so it is decoded as a key of its own:
      // "\x1b[1\x03" gives unknown, then ctrl+c.
      if (final_byte < 0x40 || final_byte > 0x7E) {
        key = Make(KeyType::kUnknown);
        used = j;
        return Step::kKey;
      }
      std::string_view params = in.substr(2, j - 2);
      int first = 0;
      bool has_first = false;
      for (char c : params) {
        if (c < '0' || c > '9') break;
        first = first * 10 + (c - '0');
        has_first = true;
        // Stops long digit runs before they overflow: the value was at most 10000 before the last
        // digit, so it never exceeds 100009.
        if (first > 10000) break;
      }
      // With '~' the number names the key. With a letter the number must be absent or 1, as in
      // "1;5A", where 5 is the modifier and is dropped; "99;99x" is unknown.
      if (final_byte == '~') {
        key = Make(has_first ? TildeKey(first) : KeyType::kUnknown);
      } else if (params.empty() || (has_first && first == 1)) {
        key = Make(LetterKey(static_cast<char>(final_byte)));
      } else {
        key = Make(KeyType::kUnknown);
      }
      return Step::kKey;
    }
    // Until a third byte arrives this may be Alt+O or the start of a function or cursor key, so it
    // waits; at the end of input it becomes Alt+O.
    if (kind == 'O') {
      if (in.size() < 3) {
        if (!at_end) return Step::kIncomplete;
        key = Make(KeyType::kRune, 'O');
        key.alt = true;
        used = 2;
        return Step::kKey;
      }
      key = Make(LetterKey(in[2]));
      used = 3;
      return Step::kKey;
    }
    // Alt + the next key.
    Key inner;
    size_t inner_used = 0;
    // Decoding the rest recursively gives Alt to whole sequences too: "\x1b\x1b[A" is alt+up and
    // uses 4 bytes. If the inner key is cut, the leading escape stays pending with it.
    if (DecodeOne(in.substr(1), at_end, inner, inner_used) == Step::kIncomplete) return Step::kIncomplete;
    key = inner;
    key.alt = true;
    used = 1 + inner_used;
    return Step::kKey;
  }
  if (b < 0x20 || b == 0x7F) {
    key = ControlKey(b);
    used = 1;
    return Step::kKey;
  }
  if (b == ' ') {
    key = Make(KeyType::kSpace, U' ');
    used = 1;
    return Step::kKey;
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                            static_cast<utf8proc_ssize_t>(in.size()), &cp);
  if (n <= 0) {
    // Possibly a character cut by the end of the chunk.
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (!at_end && need > in.size()) {
      bool prefix_ok = true;
      for (size_t i = 1; i < in.size(); ++i) prefix_ok &= (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80;
      if (prefix_ok) return Step::kIncomplete;
    }
    // Only one byte is dropped, so a valid character right after a bad byte is still decoded.
    key = Make(KeyType::kRune, 0xFFFD);
    used = 1;
    return Step::kKey;
  }
  key = Make(KeyType::kRune, static_cast<char32_t>(cp));
  used = static_cast<size_t>(n);
  return Step::kKey;
}

std::vector<Key> DecodeAll(std::string& pending, bool at_end) {
  std::vector<Key> keys;
  std::string_view in = pending;
  size_t pos = 0;
  while (pos < in.size()) {
    Key key;
    size_t used = 0;
    if (DecodeOne(in.substr(pos), at_end, key, used) == Step::kIncomplete) break;
    keys.push_back(key);
    pos += used;
  }
  // The view points into this string, so the erase has to wait until the loop is done with it.
  pending.erase(0, pos);
  return keys;
}

}  // namespace

std::string Key::String() const {
  std::string name;
  switch (type) {
    case KeyType::kRune: {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(rune), buf);
      name.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      break;
    }
    case KeyType::kSpace: name = "space"; break;
    case KeyType::kEnter: name = "enter"; break;
    case KeyType::kTab: name = "tab"; break;
    case KeyType::kShiftTab: name = "shift+tab"; break;
    case KeyType::kBackspace: name = "backspace"; break;
    case KeyType::kDelete: name = "delete"; break;
    case KeyType::kInsert: name = "insert"; break;
    case KeyType::kEscape: name = "esc"; break;
    case KeyType::kUp: name = "up"; break;
    case KeyType::kDown: name = "down"; break;
    case KeyType::kLeft: name = "left"; break;
    case KeyType::kRight: name = "right"; break;
    case KeyType::kHome: name = "home"; break;
    case KeyType::kEnd: name = "end"; break;
    case KeyType::kPgUp: name = "pgup"; break;
    case KeyType::kPgDown: name = "pgdown"; break;
    case KeyType::kCtrlC: name = "ctrl+c"; break;
    case KeyType::kCtrlD: name = "ctrl+d"; break;
    case KeyType::kCtrl: name = fmt::format("ctrl+{}", static_cast<char>(rune)); break;
    case KeyType::kUnknown: name = "unknown"; break;
    // Only F1 to F12 get here, and their enum order supplies the number: kF10 is kF1 + 9, so
    // "f10". A new KeyType without its own case would be named as a function key.
    default:
      name = fmt::format("f{}", static_cast<int>(type) - static_cast<int>(KeyType::kF1) + 1);
      break;
  }
  return alt ? "alt+" + name : name;
}

std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
  pending_.append(bytes);
  return DecodeAll(pending_, false);
}

// Leaves nothing pending, so a second call returns no keys.
std::vector<Key> KeyDecoder::Flush() { return DecodeAll(pending_, true); }

std::vector<Key> DecodeKeys(std::string_view bytes) {
  std::string pending(bytes);
  return DecodeAll(pending, true);
}

}  // namespace qo::term
