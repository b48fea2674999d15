// Text functions: trimming, case, quoting, indenting, splitting and joining,
// random strings.
#include <algorithm>

#include "lib/chart/funcs.h"
#include "lib/crypto/random.h"
#include "lib/json/utf8.h"
#include "lib/template/format.h"

namespace qo::chart::funcs {

namespace {

// Implements the text functions that templates call, from trimming and case changes to wrapping,
// splitting and random strings. The helpers at the top work on plain strings and keep no state;
// AddStrings wraps them, and many small closures, into map entries that unpack the template's
// arguments and box the result. Lengths, widths and offsets count bytes. Where an entry takes
// settings and a text, the text comes last so that it can be piped in. Aliases copy an entry and
// so must follow it.
std::string Title(std::string_view s) {
  std::string out(s);
  bool prev_letter = false;
  for (auto& c : out) {
    // Apostrophes, underscores and bytes from 0x80 up continue a word, so what follows them is not
    // capitalised: "hello wOrld-foo bar_baz" becomes "Hello WOrld-Foo Bar_baz". Capitals further
    // inside a word are left alone.
    bool letter = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\'' ||
                  static_cast<unsigned char>(c) >= 0x80;
    if (letter && !prev_letter) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    prev_letter = letter;
  }
  return out;
}


// Cuts a text into the words that snakecase, kebabcase and camelcase join again. Characters that
// are not letters or digits separate words and are dropped, and a capital can start a new word by
// itself. The words returned are never empty, which the callers count on when they place
// separators.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c)) {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
      continue;
    }
    // A capital opens a new word after a lower-case letter or digit, or when a lower-case letter
    // follows it. In "HTTPServer" the T, T and P fail both tests and stay with the H; the S is
    // followed by e, so the split is HTTP and Server. "HelloWorld2You" gives Hello, World2 and
    // You.
    if (std::isupper(c) && !cur.empty() &&
        (std::islower(static_cast<unsigned char>(cur.back())) || std::isdigit(static_cast<unsigned char>(cur.back())) ||
         (i + 1 < s.size() && std::islower(static_cast<unsigned char>(s[i + 1]))))) {
      words.push_back(cur);
      cur.clear();
    }
    cur += static_cast<char>(c);
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}


// Wraps at spaces so that lines are at most `width` bytes where the words
// allow; longer words are cut when `long_words`, else they stay whole.
std::string Wrap(const std::string& s, int64_t width, std::string newline, bool long_words) {
  if (s.empty()) return "";
  if (newline.empty()) newline = "\n";
  // A width of zero or less is raised to 1, since a zero width would let the cutting branch add
  // nothing and loop for ever.
  size_t w = static_cast<size_t>(std::max<int64_t>(width, 1));
  size_t n = s.size(), offset = 0;
  std::string out;
  // offset never passes n, so this unsigned subtraction cannot wrap, and each branch below moves
  // offset forward.
  while (n - offset > w) {
    // Spaces at the start of a line are dropped while more than a line's width remains. The last
    // line is returned as it stands.
    if (s[offset] == ' ') {
      ++offset;
      continue;
    }
    // The window is one byte wider than the line so that a word ending exactly at the limit still
    // fits. For "Hello World" at width 5 the window is "Hello ", the space is at 5, and "Hello"
    // becomes a full line.
    size_t space = s.substr(offset, w + 1).rfind(' ');
    if (space != std::string::npos) {
      out += s.substr(offset, space) + newline;
      offset += space + 1;
    } else if (long_words) {
      // No space in reach, so the word itself is cut: "abcdefgh ij" at width 3 gives abc, def, gh
      // and ij.
      out += s.substr(offset, w) + newline;
      offset += w;
    } else {
      // The window up to offset + w held no space, so the search can start there. "abcdefgh ij" at
      // width 3 keeps "abcdefgh" whole and leaves "ij" for the last line.
      size_t next = s.find(' ', offset + w);
      if (next == std::string::npos) {
        out += s.substr(offset);
        // This ends the loop and makes the final substr an empty text, so the rest is not added
        // twice.
        offset = n;
      } else {
        out += s.substr(offset, next - offset) + newline;
        offset = next + 1;
      }
    }
  }
  return out + s.substr(offset);
}

// "...middle..." of at most `width` bytes around `offset`.
std::string Abbreviate(const std::string& s, int64_t offset, int64_t width) {
  int64_t n = static_cast<int64_t>(s.size());
  if (width < 4 || n <= width) return s;
  offset = std::min(offset, n);
  // When too little text is left after offset to fill the line, offset moves back so that the tail
  // uses the full width.
  if (n - offset < width - 3) offset = n - (width - 3);
  // An offset this small gets no leading dots: the text is shown from its start and only the end
  // is cut.
  if (offset <= 4) return s.substr(0, static_cast<size_t>(width - 3)) + "...";
  // Dots on both sides and one byte between them need 3 + 1 + 3 = 7 bytes.
  if (width < 7) return s;
  // Text remains on both sides, so the recursive call with offset 0 adds the trailing dots. Offset
  // 5 and width 10 on "1234 5678 9123" pass "5678 9123" on with width 7, which returns "5678...",
  // for "...5678..." in all.
  if (offset + width - 3 < n) return "..." + Abbreviate(s.substr(static_cast<size_t>(offset)), 0, width - 3);
  return "..." + s.substr(static_cast<size_t>(n - (width - 3)));
}

}  // namespace

void AddStrings(FuncMap& f) {
  f["trim"] = StrFn1([](const std::string& s) {
    auto b = s.find_first_not_of(" \t\n\r\v\f");
    // A text of nothing but whitespace has no first character to keep; without this return, substr
    // would be called with npos and throw.
    if (b == std::string::npos) return std::string();
    auto e = s.find_last_not_of(" \t\n\r\v\f");
    return s.substr(b, e - b + 1);
  });
  f["trimAll"] = StrFn2([](const std::string& cut, const std::string& s) {
    // cut is a set of characters, not a fixed text, and any number of them goes from both ends:
    // "ab" on "abxba" leaves "x". trimSuffix and trimPrefix remove one exact copy instead.
    auto b = s.find_first_not_of(cut);
    if (b == std::string::npos) return Str("");
    auto e = s.find_last_not_of(cut);
    return Str(s.substr(b, e - b + 1));
  });
  f["trimall"] = f["trimAll"];
  f["trimSuffix"] = StrFn2([](const std::string& suf, const std::string& s) {
    // The length test has to come first, because the unsigned subtraction would wrap for a text
    // shorter than the suffix.
    if (s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0) {
      return Str(s.substr(0, s.size() - suf.size()));
    }
    return Str(s);
  });
  f["trimPrefix"] = StrFn2([](const std::string& pre, const std::string& s) {
    // compare stops at the end of s, so a text shorter than the prefix simply does not match.
    if (s.compare(0, pre.size(), pre) == 0) return Str(s.substr(pre.size()));
    return Str(s);
  });
  f["upper"] = StrFn1([](const std::string& s) {
    std::string o = s;
    for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return o;
  });
  f["lower"] = StrFn1([](const std::string& s) { return Lower(s); });
  f["title"] = StrFn1([](const std::string& s) { return Title(s); });
  f["untitle"] = StrFn1([](const std::string& s) {
    std::string o = s;
    bool prev = false;
    for (auto& c : o) {
      // Any character that is not whitespace counts as part of a word here, so only the first one
      // after a space is lowered, unlike in Title, where punctuation also starts a word.
      bool letter = !std::isspace(static_cast<unsigned char>(c));
      if (letter && !prev) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      prev = letter;
    }
    return o;
  });
  f["nospace"] = StrFn1([](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (!std::isspace(static_cast<unsigned char>(c))) o += c;
    }
    return o;
  });
  f["initials"] = StrFn1([](const std::string& s) {
    std::string o;
    bool prev_space = true;
    for (char c : s) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        prev_space = true;
      } else {
        // Takes the first byte after each run of whitespace; starting with prev_space true covers
        // the first word. "first second third" gives "fst".
        if (prev_space) o += c;
        prev_space = false;
      }
    }
    return o;
  });
  f["snakecase"] = StrFn1([](const std::string& s) {
    std::string o;
    for (const auto& w : Words(s)) o += (o.empty() ? "" : "_") + Lower(w);
    return o;
  });
  f["kebabcase"] = StrFn1([](const std::string& s) {
    std::string o;
    for (const auto& w : Words(s)) o += (o.empty() ? "" : "-") + Lower(w);
    return o;
  });
  f["camelcase"] = StrFn1([](const std::string& s) {
    std::string o;
    for (const auto& w : Words(s)) {
      std::string l = Lower(w);
      // The word is lowered first, so capitals inside it are lost, and the first word is
      // capitalised too: "http_server" becomes "HttpServer".
      if (!l.empty()) l[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
      o += l;
    }
    return o;
  });
  f["swapcase"] = StrFn1([](const std::string& s) {
    std::string o = s;
    for (auto& c : o) {
      unsigned char u = static_cast<unsigned char>(c);
      c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    return o;
  });
  f["trunc"] = Function::Typed({Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    int64_t c = a[0].AsInt();
    const std::string& s = a[1].AsString();
    int64_t n = static_cast<int64_t>(s.size());
    // A negative count keeps the end of the text: -5 on the 11 bytes of "hello world" starts at 6
    // and gives "world". When the count covers the whole text, it comes back unchanged below.
    if (c < 0 && n + c > 0) return Str(s.substr(static_cast<size_t>(n + c)));
    if (c >= 0 && n > c) return Str(s.substr(0, static_cast<size_t>(c)));
    return Str(s);
  });
  f["abbrev"] = Function::Typed({Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    int64_t w = a[0].AsInt();
    const std::string& s = a[1].AsString();
    // Three bytes go to the dots, so a width under 4 leaves no room for text and nothing is
    // shortened. Width 5 on "hello world" gives "he...".
    if (w < 4 || static_cast<int64_t>(s.size()) <= w) return Str(s);
    return Str(s.substr(0, static_cast<size_t>(w - 3)) + "...");
  });
  f["substr"] = Function::Typed({Param::kInt, Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    int64_t start = a[0].AsInt(), end = a[1].AsInt();
    const std::string& s = a[2].AsString();
    int64_t n = static_cast<int64_t>(s.size());
    // A negative start means from the beginning, with end clamped into the text; the remaining
    // checks are skipped.
    if (start < 0) return Str(s.substr(0, static_cast<size_t>(std::clamp<int64_t>(end, 0, n))));
    if (start > n) return Fail("slice bounds out of range");
    // An end that is negative or past the text means up to the end, so this has to come before the
    // test for end < start. Start 0 with end -1 returns everything, while start 3 with end 1
    // fails.
    if (end < 0 || end > n) return Str(s.substr(static_cast<size_t>(start)));
    if (end < start) return Fail("slice bounds out of range");
    return Str(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  });
  f["repeat"] = Function::Typed({Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    if (a[0].AsInt() < 0) return Fail("strings: negative Repeat count");
    std::string o;
    for (int64_t i = 0; i < a[0].AsInt(); ++i) o += a[1].AsString();
    return Str(o);
  });
  f["contains"] = StrFn2([](const std::string& sub, const std::string& s) { return Value(s.find(sub) != std::string::npos); });
  f["hasPrefix"] = StrFn2([](const std::string& p, const std::string& s) { return Value(s.compare(0, p.size(), p) == 0); });
  f["hasSuffix"] = StrFn2([](const std::string& p, const std::string& s) {
    return Value(s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0);
  });
  f["quote"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    std::string o;
    for (const auto& v : a) {
      // Nil values vanish entirely and leave no extra space behind.
      if (IsNilish(v)) continue;
      // Testing o for emptiness is enough to place the spaces, because even an empty value adds
      // two quote characters.
      o += (o.empty() ? "" : " ") + lib_template::Quote(StrVal(v));
    }
    return Str(o);
  });
  f["squote"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    std::string o;
    for (const auto& v : a) {
      if (IsNilish(v)) continue;
      o += (o.empty() ? "" : " ") + ("'" + StrVal(v) + "'");
    }
    return Str(o);
  });
  f["cat"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    std::string o;
    // Here a flag is needed, since a first value may print as an empty text and leave o empty
    // although the next one still needs its space.
    bool first = true;
    for (const auto& v : a) {
      if (IsNilish(v)) continue;
      o += (first ? "" : " ") + Sprintv(v);
      first = false;
    }
    return Str(o);
  });
  auto indent = [](int64_t n, const std::string& s) {
    // A negative count becomes 0 before the cast; as a size_t it would ask for a gigantic string.
    std::string pad(static_cast<size_t>(std::max<int64_t>(n, 0)), ' ');
    std::string o = pad;
    for (char c : s) {
      o += c;
      // Padding follows each newline, blank lines and a trailing newline included, so a text that
      // ends in a newline ends in padding.
      if (c == '\n') o += pad;
    }
    return o;
  };
  f["indent"] = Function::Typed({Param::kInt, Param::kString}, false,
                                [indent](Args a) -> Result<Value> { return Str(indent(a[0].AsInt(), a[1].AsString())); });
  f["nindent"] = Function::Typed({Param::kInt, Param::kString}, false, [indent](Args a) -> Result<Value> {
    // The newline goes in front of the first padding, so the block begins on its own line at the
    // full indent.
    return Str("\n" + indent(a[0].AsInt(), a[1].AsString()));
  });
  f["replace"] = Function::Typed({Param::kString, Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
    const std::string &from = a[0].AsString(), &to = a[1].AsString(), &s = a[2].AsString();
    // An empty search text is found at every position without moving pos, so the loop below would
    // not end. Here "-" for "" in "abc" gives "-a-b-c-".
    if (from.empty()) {
      std::string o = to;
      for (char c : s) {
        o += c;
        o += to;
      }
      return Str(o);
    }
    std::string o;
    size_t pos = 0;
    while (true) {
      size_t p = s.find(from, pos);
      if (p == std::string::npos) break;
      o += s.substr(pos, p - pos) + to;
      // The search goes on in s behind the match, so inserted text is not scanned again and
      // replacing "a" with "aa" comes to an end.
      pos = p + from.size();
    }
    o += s.substr(pos);
    return Str(o);
  });
  f["plural"] = Function::Typed({Param::kString, Param::kString, Param::kInt}, false, [](Args a) -> Result<Value> {
    // Exactly 1 selects the singular; 0 and negative counts take the plural.
    return a[2].AsInt() == 1 ? a[0] : a[1];
  });
  f["wrap"] = Function::Typed({Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    // wrap keeps a word longer than the line whole and breaks with a newline; wrapWith cuts such
    // words and breaks with the caller's text.
    return Str(Wrap(a[1].AsString(), a[0].AsInt(), "\n", false));
  });
  f["wrapWith"] = Function::Typed({Param::kInt, Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
    return Str(Wrap(a[2].AsString(), a[0].AsInt(), a[1].AsString(), true));
  });
  f["abbrevboth"] = Function::Typed({Param::kInt, Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    int64_t left = a[0].AsInt(), right = a[1].AsInt();
    const std::string& s = a[2].AsString();
    // This is stricter than Abbreviate itself: left 1 with right 6 returns the text untouched
    // here, although Abbreviate would have cut it to three bytes and dots.
    if (right < 4 || (left > 0 && right < 7)) return Str(s);
    return Str(Abbreviate(s, left, right));
  });
  f["shuffle"] = StrFn1([](const std::string& s) {
    std::u32string runes;
    // The text is taken apart into whole characters first, since swapping single bytes would tear
    // multi-byte ones.
    for (std::string_view rest = s; !rest.empty();) {
      auto d = json::DecodeRune(rest);
      runes += d.rune;
      rest.remove_prefix(d.size);
    }
    // A Fisher-Yates shuffle from the back: slot i - 1 is swapped with one of the slots 0 to i -
    // 1, itself included, and is then final. Texts of zero or one character skip the loop.
    for (size_t i = runes.size(); i > 1; --i) {
      uint32_t r = 0;
      (void)crypto::RandomBytes(reinterpret_cast<uint8_t*>(&r), sizeof(r));
      std::swap(runes[i - 1], runes[r % i]);
    }
    std::string out;
    for (char32_t r : runes) json::AppendRune(out, r);
    return out;
  });
  f["hello"] = Function::Fixed(0, [](Args) -> Result<Value> { return Str("Hello!"); });
  f["randAlphaNum"] = Function::Typed({Param::kInt}, false, [](Args a) -> Result<Value> {
    return Str(RandomString(a[0].AsInt(), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));
  });
  f["randAlpha"] = Function::Typed({Param::kInt}, false, [](Args a) -> Result<Value> {
    return Str(RandomString(a[0].AsInt(), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  });
  f["randNumeric"] = Function::Typed({Param::kInt}, false,
                                     [](Args a) -> Result<Value> { return Str(RandomString(a[0].AsInt(), "0123456789")); });
  f["randAscii"] = Function::Typed({Param::kInt}, false, [](Args a) -> Result<Value> {
    std::string alpha;
    for (char c = ' '; c < '~'; ++c) alpha += c;
    return Str(RandomString(a[0].AsInt(), alpha));
  });
  f["toString"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Str(StrVal(a[0])); });
  f["toStrings"] = Function::Fixed(1, [](Args a) -> Result<Value> { return StrList(StrSlice(a[0])); });
  f["join"] = Function::Typed({Param::kString, Param::kAny}, false, [](Args a) -> Result<Value> {
    std::string o;
    bool first = true;
    for (const auto& s : StrSlice(a[1])) {
      // The flag, not an empty o, decides on the separator, so an empty first item still gets one
      // after it.
      o += (first ? "" : a[0].AsString()) + s;
      first = false;
    }
    return Str(o);
  });
  f["splitList"] = StrFn2([](const std::string& sep, const std::string& s) {
    std::vector<std::string> out;
    // find would report an empty separator at the same position for ever, so this case is handled
    // apart.
    if (sep.empty()) {
      for (char c : s) out.emplace_back(1, c);
      return StrList(out);
    }
    size_t pos = 0;
    while (true) {
      size_t p = s.find(sep, pos);
      if (p == std::string::npos) break;
      out.push_back(s.substr(pos, p - pos));
      pos = p + sep.size();
    }
    // The tail is added even when it is empty, so "a,b,,c" keeps its empty third piece and a text
    // without the separator gives a list of one.
    out.push_back(s.substr(pos));
    return StrList(out);
  });
  // sprig's split and splitn: the pieces as "_0", "_1", ...; at most n
  // pieces when n > 0.
  static const auto split_n = [](const std::string& sep, const std::string& s, int64_t n) {
    ValueMap m;
    if (n == 0) return Value(std::move(m));
    size_t pos = 0;
    int64_t i = 0;
    // Stopping at n - 1 cuts leaves the rest uncut for the last key: "," with n = 2 on "a,b,c"
    // gives _0 = "a" and _1 = "b,c". A negative n sets no limit.
    while (!sep.empty() && (n < 0 || i < n - 1)) {
      size_t p = s.find(sep, pos);
      if (p == std::string::npos) break;
      m["_" + std::to_string(i++)] = Str(s.substr(pos, p - pos));
      pos = p + sep.size();
    }
    m["_" + std::to_string(i)] = Str(s.substr(pos));
    return Value(std::move(m));
  };
  // split_n is a static local, so the stored functions can use it without capturing it and it is
  // still there after AddStrings returns.
  f["split"] = StrFn2([](const std::string& sep, const std::string& s) { return split_n(sep, s, -1); });
  f["splitn"] = Function::Typed({Param::kString, Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    return split_n(a[0].AsString(), a[2].AsString(), a[1].AsInt());
  });
  f["sortAlpha"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    auto s = StrSlice(a[0]);
    // Sorting is by byte value, so digits come before capitals and capitals before small letters:
    // b, a, 3, C becomes 3, C, a, b.
    std::sort(s.begin(), s.end());
    return StrList(s);
  });

}

}  // namespace qo::chart::funcs
