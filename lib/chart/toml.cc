/*
 * Writes a JSON value as TOML text and reads TOML text back into a JSON object. Writing recurses
 * over the tree: Writer puts out a table's plain values first, then its subtables under headers
 * with the full path, and InlineValue renders what fits on one line. Reading is one forward pass
 * over a shared position: Document tracks the table that the last header opened, and KeyValue adds
 * pairs to it. Dates and times are read as strings, so writing them again puts them in quotes.
 */
#include "lib/chart/toml.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "lib/gofmt/strconv.h"
#include "lib/json/utf8.h"

namespace qo::chart {

namespace {

// ---- Writing.

bool BareKey(std::string_view k) {
  // An empty key can only be written in quotes.
  if (k.empty()) return false;
  for (char c : k) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string KeyText(std::string_view k) { return BareKey(k) ? std::string(k) : QuoteString(k); }

// Keeps a float recognisable as one: 3 is written as 3.0, because Parser::Number reads plain
// digits as an integer.
std::string FloatText(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = gofmt::FormatFloat(d, 'f', -1);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

bool IsTable(const nlohmann::json& j) { return j.is_object(); }
// Judges by the first element. An empty array is therefore written inline as [], and one that
// starts with an object but later holds something else is refused in Writer::Table.
bool IsTableArray(const nlohmann::json& j) { return j.is_array() && !j.empty() && j.front().is_object(); }

// A null inside an array or object is left out, so [1,null,2] becomes [1, 2] and later elements
// move up. A null passed in directly is an error.
Result<std::string> InlineValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return QuoteString(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return std::string(j.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer: return std::to_string(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return FloatText(j.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : j) {
        if (e.is_null()) continue;
        out += (first ? "" : ", ") + QO_TRY(InlineValue(e));
        first = false;
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (v.is_null()) continue;
        out += (first ? "" : ", ") + KeyText(k) + " = " + QO_TRY(InlineValue(v));
        first = false;
      }
      return out + "}";
    }
    default: return Fail("toml: cannot encode a nil value");
  }
}

class Writer {
 public:
  // key is the full path of t, empty for the root. Plain values must come first because a TOML
  // line belongs to the nearest header above it. {"a":1,"t":{"b":2}} gives "a = 1", a blank line,
  // "[t]" and then "b = 2" indented by two spaces.
  Status Table(const std::vector<std::string>& key, const nlohmann::json& t) {
    std::string indent(2 * key.size(), ' ');
    // Plain keys first, then tables and arrays of tables (objects keep
    // their keys sorted).
    for (const auto& [k, v] : t.items()) {
      if (v.is_null() || IsTable(v) || IsTableArray(v)) continue;
      Line(indent + KeyText(k) + " = " + QO_TRY(InlineValue(v)));
    }
    for (const auto& [k, v] : t.items()) {
      std::vector<std::string> sub = key;
      sub.push_back(k);
      if (IsTable(v)) {
        if (sub.size() == 1) Newline();
        Line(Indent(sub.size()) + "[" + Path(sub) + "]");
        QO_TRY(Table(sub, v));
      } else if (IsTableArray(v)) {
        for (const auto& e : v) {
          if (!e.is_object()) return Fail("toml: an array of tables holds a value that is not a table");
          Newline();
          Line(Indent(sub.size()) + "[[" + Path(sub) + "]]");
          QO_TRY(Table(sub, e));
        }
      }
    }
    return Ok();
  }
  // Needs an rvalue because it moves the buffer out, which leaves the Writer spent.
  std::string Text() && { return std::move(out_); }

 private:
  // The header of a table whose key has n parts is indented n - 1 levels,
  // its keys n levels.
  static std::string Indent(size_t key_parts) { return key_parts <= 1 ? "" : std::string(2 * (key_parts - 1), ' '); }
  // KeyText turns even an empty part into a pair of quotes, so out is empty only before the first
  // part.
  static std::string Path(const std::vector<std::string>& key) {
    std::string out;
    for (const auto& k : key) out += (out.empty() ? "" : ".") + KeyText(k);
    return out;
  }
  void Line(const std::string& s) { out_ += s + "\n"; }
  void Newline() {
    if (!out_.empty()) out_ += "\n";
  }
  std::string out_;
};

// ---- Reading.

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // current points into root at the table that receives the next pairs. Each header walks down
  // from root again, so no pointer into an array is used after push_back may have moved its
  // elements.
  Result<nlohmann::json> Document() {
    nlohmann::json root = nlohmann::json::object();
    nlohmann::json* current = &root;
    while (true) {
      SkipBlankLines();
      if (AtEnd()) break;
      if (Peek() == '[') {
        bool array = s_.substr(pos_).starts_with("[[");
        pos_ += array ? 2 : 1;
        SkipSpaces();
        std::vector<std::string> key = QO_TRY(Key());
        SkipSpaces();
        if (!Consume(array ? "]]" : "]")) return Error(array ? "expected ']]' after the table name" : "expected ']' after the table name");
        current = &root;
        for (size_t i = 0; i < key.size(); ++i) {
          nlohmann::json& next = (*current)[key[i]];
          // operator[] creates a missing key as null. Parsed values are never null, so this cannot
          // replace one.
          if (next.is_null()) next = nlohmann::json::object();
          bool last = i + 1 == key.size();
          // The first [[a]] finds the empty object made just above and turns it into an array;
          // later ones append another element to it.
          if (last && array) {
            if (next.is_object() && next.empty()) next = nlohmann::json::array();
            if (!next.is_array()) return Error(fmt::format("key {} is already defined", key[i]));
            next.push_back(nlohmann::json::object());
            current = &next.back();
          } else if (next.is_array() && !next.empty() && next.back().is_object()) {
            // A path through an array of tables means its latest element: after two [[a]] headers,
            // [a.b] lands in the second.
            current = &next.back();
          } else if (next.is_object()) {
            current = &next;
          } else {
            return Error(fmt::format("key {} is already defined", key[i]));
          }
        }
        QO_TRY(EndOfLine());
        continue;
      }
      QO_TRY(KeyValue(*current));
      QO_TRY(EndOfLine());
    }
    return root;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Past the end this gives '\0', so loops that run while a wanted character is present stop by
  // themselves. Loops that run until one appears, as in SkipComment, also need AtEnd.
  char Peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool Consume(std::string_view t) {
    // substr throws if pos_ is beyond the end, so pos_ may at most equal the size here.
    if (!s_.substr(pos_).starts_with(t)) return false;
    pos_ += t.size();
    return true;
  }
  std::unexpected<qo::Error> Error(std::string_view msg) const {
    // A backslash as the last byte makes BasicString step one past the end, hence the cap.
    int line = 1 + static_cast<int>(std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(std::min(pos_, s_.size())), '\n'));
    return Fail(fmt::format("toml: line {}: {}", line, msg));
  }
  void SkipSpaces() {
    while (Peek() == ' ' || Peek() == '\t') ++pos_;
  }
  void SkipComment() {
    if (Peek() != '#') return;
    while (!AtEnd() && Peek() != '\n') ++pos_;
  }
  void SkipBlankLines() {
    while (!AtEnd()) {
      SkipSpaces();
      SkipComment();
      if (Peek() == '\n') {
        ++pos_;
      } else if (Peek() == '\r' && Peek(1) == '\n') {
        pos_ += 2;
      } else {
        break;
      }
    }
  }
  // Blanks, comments and line breaks inside arrays.
  void SkipArrayBlanks() {
    while (!AtEnd()) {
      SkipSpaces();
      SkipComment();
      if (Peek() == '\n' || Peek() == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }
  // Keeps two pairs from sharing a line: "a = 1 b = 2" fails at b. The end of input counts as a
  // line break.
  Status EndOfLine() {
    SkipSpaces();
    SkipComment();
    if (AtEnd() || Consume("\n") || Consume("\r\n")) return Ok();
    return Error(fmt::format("expected a line break after a value, found '{}'", Peek()));
  }

  // Blanks may surround the dots, and quoted parts keep theirs: a."b.c".d gives three parts. A
  // success returns at least one part, which key.back() in KeyValue relies on.
  Result<std::vector<std::string>> Key() {
    std::vector<std::string> parts;
    while (true) {
      SkipSpaces();
      if (Peek() == '"') {
        parts.push_back(QO_TRY(BasicString()));
      } else if (Peek() == '\'') {
        parts.push_back(QO_TRY(LiteralString()));
      } else {
        size_t start = pos_;
        while (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '_' || Peek() == '-') ++pos_;
        if (start == pos_) return Error("expected a key");
        parts.emplace_back(s_.substr(start, pos_ - start));
      }
      SkipSpaces();
      if (Peek() != '.') return parts;
      ++pos_;
    }
  }

  // Serves both table bodies and inline tables. The value is parsed before the table is touched;
  // then "a.b.c = 1" walks through a and b, creating them if absent, and sets c. A repeated key is
  // an error, not an overwrite.
  Status KeyValue(nlohmann::json& table) {
    std::vector<std::string> key = QO_TRY(Key());
    SkipSpaces();
    if (!Consume("=")) return Error("expected '=' after a key");
    SkipSpaces();
    nlohmann::json value = QO_TRY(ValueAt());
    nlohmann::json* t = &table;
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      nlohmann::json& next = (*t)[key[i]];
      if (next.is_null()) next = nlohmann::json::object();
      if (!next.is_object()) return Error(fmt::format("key {} is already defined", key[i]));
      t = &next;
    }
    if (t->contains(key.back())) return Error(fmt::format("key {} is already defined", key.back()));
    (*t)[key.back()] = std::move(value);
    return Ok();
  }

  Result<std::string> BasicString() {
    // Three quotes are tried first, since they would otherwise read as an empty string followed by
    // a stray quote.
    bool multi = Consume("\"\"\"");
    if (!multi) ++pos_;
    // A line break right after the opening quotes is not content.
    if (multi && !Consume("\n")) Consume("\r\n");
    std::string out;
    while (true) {
      if (AtEnd()) return Error("unterminated string");
      char c = s_[pos_];
      if (multi && s_.substr(pos_).starts_with("\"\"\"")) {
        // Up to two more quotes belong to the content.
        size_t quotes = 0;
        while (Peek(quotes) == '"') ++quotes;
        // Five quotes in a row are two of content and three that close; exactly three add nothing.
        out.append(std::min<size_t>(quotes - 3, 2), '"');
        pos_ += quotes;
        return out;
      }
      if (!multi && c == '"') {
        ++pos_;
        return out;
      }
      if (!multi && c == '\n') return Error("strings cannot contain line breaks");
      ++pos_;
      if (c != '\\') {
        out += c;
        continue;
      }
      // After a final backslash e is '\0', which falls to the default case and is reported as an
      // invalid escape.
      char e = Peek();
      ++pos_;
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          // Tested up front because the loop indexes s_ directly, without the bound that Peek
          // applies.
          if (pos_ + n > s_.size()) return Error("invalid escape in string");
          uint32_t r = 0;
          for (size_t i = 0; i < n; ++i) {
            char h = s_[pos_ + i];
            int v = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                    : (h >= 'a' && h <= 'f')                     ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F')                     ? h - 'A' + 10
                                                                 : -1;
            if (v < 0) return Error("invalid escape in string");
            // Eight hex digits just fill r, so it cannot overflow. The digits 00e9 give 0, 0, 14
            // and then 14 * 16 + 9 = 233.
            r = r * 16 + static_cast<uint32_t>(v);
          }
          pos_ += n;
          json::AppendRune(out, r);
          break;
        }
        default:
          if (multi && (e == '\n' || e == ' ' || e == '\t' || e == '\r')) {
            // A line-ending backslash drops the break and the blanks after it.
            --pos_;
            while (!AtEnd() && std::isspace(static_cast<unsigned char>(Peek()))) ++pos_;
            break;
          }
          return Error(fmt::format("invalid escape in string '\\{}'", e));
      }
    }
  }

  // Literal strings have no escapes, so the closing quotes can be searched for directly.
  Result<std::string> LiteralString() {
    bool multi = Consume("'''");
    if (!multi) ++pos_;
    if (multi && !Consume("\n")) Consume("\r\n");
    size_t start = pos_;
    std::string_view end = multi ? "'''" : "'";
    size_t close = s_.find(end, pos_);
    if (close == std::string_view::npos) return Error("unterminated string");
    std::string out(s_.substr(start, close - start));
    if (!multi && out.find('\n') != std::string::npos) return Error("strings cannot contain line breaks");
    pos_ = close + end.size();
    // find stops at the first three quotes, but the ones behind them are content: '''a''''' gives
    // a''. As quotes are all alike, it does not matter which ones are appended.
    while (multi && Peek() == '\'') {
      out += '\'';
      ++pos_;
    }
    return out;
  }

  // Chooses by the first byte, so blanks must be skipped before the call. true and false match as
  // prefixes; the leftover of "truex" is refused by the caller, which expects a separator, a
  // closing bracket or a line end.
  Result<nlohmann::json> ValueAt() {
    char c = Peek();
    if (c == '"') return nlohmann::json(QO_TRY(BasicString()));
    if (c == '\'') return nlohmann::json(QO_TRY(LiteralString()));
    if (c == '[') {
      ++pos_;
      nlohmann::json arr = nlohmann::json::array();
      while (true) {
        SkipArrayBlanks();
        // Tested before each element, which admits both an empty array and a comma after the last
        // element.
        if (Consume("]")) return arr;
        arr.push_back(QO_TRY(ValueAt()));
        SkipArrayBlanks();
        if (Consume(",")) continue;
        if (Consume("]")) return arr;
        return Error("expected ',' or ']' in an array");
      }
    }
    if (c == '{') {
      ++pos_;
      nlohmann::json t = nlohmann::json::object();
      SkipSpaces();
      if (Consume("}")) return t;
      while (true) {
        SkipSpaces();
        QO_TRY(KeyValue(t));
        SkipSpaces();
        // Unlike in arrays, another pair must follow the comma: in "{a = 1,}" Key finds no name
        // and fails.
        if (Consume(",")) continue;
        if (Consume("}")) return t;
        return Error("expected ',' or '}' in an inline table");
      }
    }
    if (Consume("true")) return nlohmann::json(true);
    if (Consume("false")) return nlohmann::json(false);
    // Numbers, dates and times.
    size_t start = pos_;
    // Collects the whole token and leaves its meaning to Number. A space is taken only at offset
    // 10, after a date and before a digit, so "1979-05-27 # x" ends at the space. At that offset,
    // start + 4 is sure to be inside the text.
    while (!AtEnd()) {
      char d = Peek();
      if (std::isalnum(static_cast<unsigned char>(d)) || d == '_' || d == '+' || d == '-' || d == '.' || d == ':') {
        ++pos_;
      } else if (d == ' ' && pos_ - start == 10 && std::isdigit(static_cast<unsigned char>(Peek(1))) &&
                 s_[start + 4] == '-') {
        ++pos_;  // "1979-05-27 07:32:00"
      } else {
        break;
      }
    }
    std::string tok(s_.substr(start, pos_ - start));
    if (tok.empty()) return Error("expected a value");
    return Number(tok);
  }

  Result<nlohmann::json> Number(const std::string& tok) {
    // Dates and times are told by the places of their separators and returned as written. This
    // comes before the number rules, which would refuse them.
    bool date = tok.size() >= 10 && tok[4] == '-' && tok[7] == '-';
    bool time = tok.size() >= 8 && tok[2] == ':' && tok[5] == ':';
    if (date || time) return nlohmann::json(tok);
    std::string t = tok;
    std::string digits;
    for (size_t i = 0; i < t.size(); ++i) {
      // An underscore must stand between letters or digits: 1_000 becomes 1000, while _1, 1_ and
      // 1__0 are refused. Letters count because of hex digits, as in 0xdead_beef.
      if (t[i] == '_') {
        if (i == 0 || i + 1 == t.size() || !std::isalnum(static_cast<unsigned char>(t[i - 1])) ||
            !std::isalnum(static_cast<unsigned char>(t[i + 1]))) {
          return Error(fmt::format("invalid number '{}'", tok));
        }
        continue;
      }
      digits += t[i];
    }
    // body loses the sign for the tests on form; digits keeps it for the decimal conversions.
    std::string body = digits;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body = body.substr(1);
    }
    if (body == "inf") return nlohmann::json(neg ? -INFINITY : INFINITY);
    if (body == "nan") return nlohmann::json(NAN);
    // Must precede the float test, since 'e' is also a hex digit and 0xe1 would pass for an
    // exponent. A bare 0x is too short for this branch and fails below on its leading zero.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (digits[0] == '+' || digits[0] == '-') return Error(fmt::format("invalid number '{}'", tok));
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      auto v = gofmt::ParseInt(body.substr(2), base);
      if (!v) return Error(fmt::format("invalid number '{}'", tok));
      return nlohmann::json(*v);
    }
    if (body.find_first_of(".eE") != std::string::npos) {
      auto v = gofmt::ParseFloat(digits);
      // Refuses .5 and 1. with or without a sign.
      if (!v || body.front() == '.' || body.back() == '.') return Error(fmt::format("invalid number '{}'", tok));
      return nlohmann::json(*v);
    }
    // 0 itself passes, 012 does not.
    if (body.size() > 1 && body[0] == '0') return Error(fmt::format("invalid number '{}'", tok));
    auto v = gofmt::ParseInt(digits, 10);
    if (!v) return Error(fmt::format("invalid number '{}'", tok));
    return nlohmann::json(*v);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Null gives empty text, and other values that are not objects give a bare inline value without a
// key, such as [1, 2]. An object starts with an empty path, so its own pairs get no header.
Result<std::string> EncodeToml(const nlohmann::json& j) {
  if (!j.is_object()) {
    if (j.is_null()) return std::string();
    return QO_TRY(InlineValue(j));
  }
  Writer w;
  QO_TRY(w.Table({}, j));
  return std::move(w).Text();
}

// The result holds its own copies of the strings, so text need not outlive the call.
Result<nlohmann::json> ParseToml(std::string_view text) { return Parser(text).Document(); }

}  // namespace qo::chart
