/*
 * Applies a comma-separated list of key=value settings to a JSON tree. A cursor moves forward over
 * the text; one call to Key normally consumes one pair and the comma after it, and Parse repeats
 * this until the end or an error. Dots and indexes recurse: Key and ListItem work on a copy of the
 * child and store it back in its parent, so existing siblings survive. Outcome keeps the normal
 * end of input apart from a failure all the way up.
 */
#include "lib/chart/strvals.h"

#include <set>

#include <fmt/format.h>

#include "lib/template/format.h"

namespace qo::chart {
namespace {

using json = nlohmann::json;

// The end of input, told apart from errors (Go's io.EOF).
struct Eof {};

class Parser {
 public:
  Parser(std::string_view s, bool strings) : s_(s), strings_(strings) {}

  // For "a.b=1,c=2" the first Key call reads through the comma and stores {"b":1} under a; the
  // second starts at c and reports the end.
  Status Parse(json& data) {
    while (true) {
      auto r = Key(data, 0);
      if (r.eof) return Ok();
      if (r.err) return Fail(*r.err);
    }
  }

 private:
  struct Outcome {
    bool eof = false;
    std::optional<Error> err;
    static Outcome Done() { return {}; }
    static Outcome End() { return {true, std::nullopt}; }
    static Outcome Err(Error e) { return {false, std::move(e)}; }
    bool ok() const { return !eof && !err; }
  };

  // Reads up to a stop character; `last` is it (0 at the end).
  struct Runes {
    std::string text;
    char last = 0;
    bool eof = false;
  };
  // The stop character is consumed too, so the next read starts behind it. A backslash is dropped
  // and the character after it is taken literally: with the stops "=[,." the text "a\.b=1" gives
  // "a.b" and last is '='.
  Runes Until(const char* stops) {
    Runes r;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (std::strchr(stops, c)) {
        r.last = c;
        return r;
      }
      if (c == '\\') {
        if (pos_ >= s_.size()) {
          r.eof = true;
          return r;
        }
        c = s_[pos_++];
      }
      r.text += c;
    }
    r.eof = true;
    return r;
  }

  // "12" becomes 12 and "+5" becomes 5, while "007" and "12ab" stay strings. A number too large
  // for int64 makes stoll throw, so it stays a string as well.
  json Typed(const std::string& v) const {
    if (strings_) return v;
    auto lower = v;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true") return true;
    if (lower == "false") return false;
    if (lower == "null") return nullptr;
    if (v == "0") return int64_t{0};
    if (!v.empty() && v[0] != '0') {
      try {
        size_t p = 0;
        int64_t i = std::stoll(v, &p, 10);
        // stoll skips leading blanks and stops at the first non-digit, so both ends are checked: "
        // 5" fails on its first character, "1.5" because p is 1 and not 3.
        if (p == v.size() && (std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-' || v[0] == '+')) return i;
      } catch (...) {
      }
    }
    return v;
  }

  // An empty key is dropped without an error. Key relies on this: an inner object that stays empty
  // shows that no usable name followed the dot.
  static void Set(json& data, const std::string& key, json v) {
    if (key.empty()) return;
    data[key] = std::move(v);
  }

  // "{a,b}" when the value starts with "{".
  struct ListResult {
    enum { kList, kNotList, kEof, kError } state;
    json list = json::array();
    std::optional<Error> err;
  };
  ListResult ValList() {
    if (pos_ >= s_.size()) return {ListResult::kEof};
    if (s_[pos_] != '{') return {ListResult::kNotList};
    ++pos_;
    ListResult out{ListResult::kList};
    while (true) {
      auto r = Until(",}");
      if (r.eof && r.last == 0) {
        return {ListResult::kError, out.list, New("list must terminate with '}'")};
      }
      if (r.last == '}') {
        // Without this, the next Key call would read an empty key before the comma and fail. In
        // "e={x,y},f=1" it now starts at f.
        if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
        out.list.push_back(Typed(r.text));
        return out;
      }
      out.list.push_back(Typed(r.text));
    }
  }

  // Runs with the '[' already consumed and reads through the ']'. An index of -1 is passed on, and
  // ListItem refuses it.
  Result<int> KeyIndex() {
    auto r = Until("]");
    if (r.last != ']') return Fail("error parsing index: EOF");
    try {
      size_t p = 0;
      long long i = std::stoll(r.text, &p, 10);
      if (p != r.text.size() || r.text.empty()) throw 0;
      // Tested before narrowing, since 4294967296 would become 0 in a 32-bit int.
      if (i > kMaxSetIndex) {
        return Fail(fmt::format("error parsing index: index of {} is greater than maximum supported index of {}", i,
                                kMaxSetIndex));
      }
      return static_cast<int>(i);
    } catch (...) {
      return Fail(fmt::format("error parsing index: strconv.Atoi: parsing {}: invalid syntax",
                              lib_template::Quote(r.text)));
    }
  }

  // Pads with nulls through slot i, then overwrites that slot: index 2 on an empty list gives
  // [null, null, v].
  static Status SetIndex(json& list, int i, json v) {
    if (i < 0) return Fail(fmt::format("negative {} index not allowed", i));
    if (i > kMaxSetIndex) {
      return Fail(fmt::format("index of {} is greater than maximum supported index of {}", i, kMaxSetIndex));
    }
    if (!list.is_array()) list = json::array();
    while (static_cast<int>(list.size()) <= i) list.push_back(nullptr);
    list[static_cast<size_t>(i)] = std::move(v);
    return Ok();
  }

  static Error TypeMismatch(const json& have, const char* want) {
    return New(fmt::format("unable to parse key: interface conversion: interface {{}} is {}, not {}",
                           have.is_string() ? "string" : have.is_number_integer() ? "int64" : have.is_boolean() ? "bool"
                           : have.is_array() ? "[]interface {}" : have.is_object() ? "map[string]interface {}" : "nil",
                           want));
  }

  // Runs right after the '='. With in_list the value goes to slot index of *list, and target and
  // key are unused; otherwise it goes to target[key]. "a=" at the end of input stores an empty
  // string and reports the end, not an error.
  Outcome Value(json& target, const std::string& key, bool in_list, json* list, int index) {
    auto vl = ValList();
    auto store = [&](json v) -> Outcome {
      if (in_list) {
        if (auto st = SetIndex(*list, index, std::move(v)); !st) return Outcome::Err(st.error());
        return Outcome::Done();
      }
      Set(target, key, std::move(v));
      return Outcome::Done();
    };
    switch (vl.state) {
      case ListResult::kList: return store(std::move(vl.list));
      case ListResult::kEof: {
        auto o = store("");
        return o.ok() ? Outcome::End() : o;
      }
      case ListResult::kError: return Outcome::Err(*vl.err);
      case ListResult::kNotList: break;
    }
    auto r = Until(",");
    auto o = store(Typed(r.text));
    if (!o.ok()) return o;
    return r.eof ? Outcome::End() : Outcome::Done();
  }

  // Handles what follows "[i]". Both descents change a copy and write it back only if nothing
  // failed, so a faulty pair leaves list as it was.
  Outcome ListItem(json& list, int i, int level) {
    if (i < 0) return Outcome::Err(New(fmt::format("negative {} index not allowed", i)));
    auto r = Until("[.=");
    if (!r.text.empty()) {
      return Outcome::Err(New(fmt::format("unexpected data at end of array index: {}", lib_template::Quote(r.text))));
    }
    if (r.eof) return Outcome::End();
    if (r.last == '=') return Value(list, "", true, &list, i);
    if (r.last == '[') {
      auto next = KeyIndex();
      if (!next) return Outcome::Err(next.error());
      json inner = json::array();
      // A null slot, as left by padding, counts as absent; other values that are not arrays are a
      // type mismatch.
      if (list.is_array() && static_cast<int>(list.size()) > i && !list[static_cast<size_t>(i)].is_null()) {
        if (!list[static_cast<size_t>(i)].is_array()) return Outcome::Err(TypeMismatch(list[static_cast<size_t>(i)], "[]interface {}"));
        inner = list[static_cast<size_t>(i)];
      }
      auto o = ListItem(inner, *next, level);
      if (o.err) return o;
      if (auto st = SetIndex(list, i, inner); !st) return Outcome::Err(st.error());
      return o;
    }
    // '.'
    json inner = json::object();
    // An element that is not an object, such as a padding null, gives way to a new object.
    if (list.is_array() && static_cast<int>(list.size()) > i && list[static_cast<size_t>(i)].is_object()) {
      inner = list[static_cast<size_t>(i)];
    }
    auto o = Key(inner, level);
    if (o.err) return o;
    if (auto st = SetIndex(list, i, inner); !st) return Outcome::Err(st.error());
    return o;
  }

  Outcome Key(json& data, int level) {
    while (true) {
      auto r = Until("=[,.");
      if (r.eof && r.last == 0) {
        if (r.text.empty()) return Outcome::End();
        return Outcome::Err(New(fmt::format("key {} has no value", lib_template::Quote(r.text))));
      }
      switch (r.last) {
        case '[': {
          auto i = KeyIndex();
          if (!i) return Outcome::Err(i.error());
          json list = json::array();
          if (auto it = data.find(r.text); it != data.end()) {
            if (!it->is_array()) return Outcome::Err(TypeMismatch(*it, "[]interface {}"));
            list = *it;
          }
          auto o = ListItem(list, *i, level);
          Set(data, r.text, list);
          return o;
        }
        case '=': return Value(data, r.text, false, nullptr, 0);
        case ',':
          Set(data, r.text, "");
          return Outcome::Err(New(fmt::format("key {} has no value (cannot end with ,)", lib_template::Quote(r.text))));
        case '.': {
          // level is this call's own copy, so siblings do not add up. With a limit of 30, the
          // thirty-first dot counted here is refused.
          if (++level > kMaxSetNesting) {
            return Outcome::Err(New(fmt::format(
                "value name nested level is greater than maximum supported nested level of {}", kMaxSetNesting)));
          }
          json inner = json::object();
          if (auto it = data.find(r.text); it != data.end()) {
            if (!it->is_object()) return Outcome::Err(TypeMismatch(*it, "map[string]interface {}"));
            inner = *it;
          }
          auto o = Key(inner, level);
          // In "a.=x,b=1" the name after the dot is empty and Set drops x, so inner is still empty
          // although Key succeeded.
          if (o.ok() && inner.empty()) {
            return Outcome::Err(New(fmt::format("key map {} has no value", lib_template::Quote(r.text))));
          }
          // Also reached when Key failed, so what it had already put into inner is kept.
          if (!inner.empty()) Set(data, r.text, inner);
          return o;
        }
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool strings_;
};

}  // namespace

Status ParseInto(std::string_view s, Values& dest) {
  // Indexing a string or number by key would throw, so anything but an object is replaced first.
  if (!dest.is_object()) dest = json::object();
  return Parser(s, false).Parse(dest);
}

Status ParseIntoString(std::string_view s, Values& dest) {
  if (!dest.is_object()) dest = json::object();
  return Parser(s, true).Parse(dest);
}

Result<Values> ParseSet(std::string_view s) {
  Values v = json::object();
  // On an error the partly filled v is dropped.
  QO_TRY(ParseInto(s, v));
  return v;
}

}  // namespace qo::chart
