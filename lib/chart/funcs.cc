// The template function library of Helm charts: sprig's functions as Helm
// offers them (without env and expandenv), plus Helm's own.
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/chart/engine.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"
#include "lib/fs/fs.h"
#include "lib/json/base64.h"
#include "lib/json/write.h"
#include "lib/semver/semver.h"
#include "lib/template/format.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::chart {

using lib_template::CallContext;
using lib_template::FuncMap;
using lib_template::Function;
using lib_template::Kind;
using lib_template::Param;
using lib_template::Value;
using lib_template::ValueList;
using lib_template::ValueMap;
using Args = std::span<const Value>;

void AddDateFunctions(FuncMap& f);

// Shared with engine.cc.
Value JsonToValue(const nlohmann::json& j);
nlohmann::json ValueToJson(const Value& v);
std::string StrVal(const Value& v);

namespace {

// Go's map and slice values are references: functions such as set, unset
// and merge change the map they are given, and templates rely on it.
ValueMap& MutableMap(const Value& v) { return const_cast<ValueMap&>(v.AsMap()); }

Value Str(std::string s) { return Value(std::move(s)); }
Value Int(int64_t i) { return Value(i); }

bool IsNilish(const Value& v) { return !v.IsValid() || v.IsNil(); }

int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return v.AsInt();
    case Kind::kUint: return static_cast<int64_t>(v.AsUint());
    case Kind::kFloat: return static_cast<int64_t>(v.AsFloat());
    case Kind::kBool: return v.AsBool() ? 1 : 0;
    case Kind::kString: {
      const std::string& s = v.AsString();
      try {
        size_t pos = 0;
        int base = 10;
        std::string t = s;
        bool neg = false;
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
          neg = t[0] == '-';
          t = t.substr(1);
        }
        if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
          base = 16;
          t = t.substr(2);
        } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'b' || t[1] == 'B')) {
          base = 2;
          t = t.substr(2);
        } else if (t.size() > 1 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) {
          base = 8;
          t = t.substr(2);
        } else if (t.size() > 1 && t[0] == '0') {
          base = 8;
        }
        if (t.empty() || !std::isalnum(static_cast<unsigned char>(t[0]))) return 0;
        int64_t r = std::stoll(t, &pos, base);
        if (pos != t.size()) return 0;
        return neg ? -r : r;
      } catch (...) {
        return 0;
      }
    }
    default: return 0;
  }
}

double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return static_cast<double>(v.AsInt());
    case Kind::kUint: return static_cast<double>(v.AsUint());
    case Kind::kFloat: return v.AsFloat();
    case Kind::kBool: return v.AsBool() ? 1 : 0;
    case Kind::kString: {
      try {
        size_t pos = 0;
        double d = std::stod(v.AsString(), &pos);
        return pos == v.AsString().size() ? d : 0;
      } catch (...) {
        return 0;
      }
    }
    default: return 0;
  }
}

bool Empty(const Value& v) {
  switch (v.kind()) {
    case Kind::kInvalid:
    case Kind::kNil: return true;
    case Kind::kBool: return !v.AsBool();
    case Kind::kInt:
    case Kind::kUint: return v.AsInt() == 0;
    case Kind::kFloat: return v.AsFloat() == 0;
    case Kind::kString: return v.AsString().empty();
    case Kind::kList: return v.AsList().empty();
    case Kind::kMap: return v.AsMap().empty();
    default: return false;
  }
}

std::vector<std::string> StrSlice(const Value& v) {
  std::vector<std::string> out;
  if (v.kind() == Kind::kList) {
    for (const auto& e : v.AsList()) {
      if (!IsNilish(e)) out.push_back(StrVal(e));
    }
  } else if (!IsNilish(v)) {
    out.push_back(StrVal(v));
  }
  return out;
}

Value StrList(const std::vector<std::string>& s) {
  ValueList l;
  l.reserve(s.size());
  for (const auto& e : s) l.emplace_back(e);
  return Value(std::move(l));
}

Result<const ValueList*> ListArg(const Value& v, std::string_view fn) {
  static const ValueList kEmpty;
  if (v.kind() == Kind::kList) return &v.AsList();
  if (IsNilish(v)) return &kEmpty;
  return Fail(fmt::format("Cannot {} on type {}", fn, v.TypeName()));
}

std::string Sprintv(const Value& v) {
  Value a[] = {IsNilish(v) ? Value::Nil() : v};
  return lib_template::Sprint(a);
}

bool DeepEqual(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kInvalid:
    case Kind::kNil: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kInt:
    case Kind::kUint: return a.AsInt() == b.AsInt();
    case Kind::kFloat: return a.AsFloat() == b.AsFloat();
    case Kind::kString: return a.AsString() == b.AsString();
    case Kind::kList: {
      const auto &x = a.AsList(), &y = b.AsList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kMap: {
      const auto &x = a.AsMap(), &y = b.AsMap();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        auto it = y.find(k);
        if (it == y.end() || !DeepEqual(v, it->second)) return false;
      }
      return true;
    }
    default: return false;
  }
}

Value DeepCopy(const Value& v) {
  if (v.kind() == Kind::kList) {
    ValueList l;
    for (const auto& e : v.AsList()) l.push_back(DeepCopy(e));
    return Value(std::move(l));
  }
  if (v.kind() == Kind::kMap) {
    ValueMap m;
    for (const auto& [k, e] : v.AsMap()) m.emplace(k, DeepCopy(e));
    return Value(std::move(m));
  }
  return v.Unboxed();
}

std::string KindOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kInvalid:
    case Kind::kNil: return "invalid";
    case Kind::kBool: return "bool";
    // Integers in values come from --set and integers computed by the
    // arithmetic functions: both are int64.
    case Kind::kInt: return "int64";
    case Kind::kUint: return "uint8";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "slice";
    case Kind::kMap: return "map";
    case Kind::kFunc: return "func";
    case Kind::kObject: return "struct";
  }
  return "invalid";
}

std::string TypeOf(const Value& v) {
  if (IsNilish(v)) return "<nil>";
  if (v.kind() == Kind::kInt) return "int64";
  return v.Unboxed().TypeName();
}

std::string Hex(const unsigned char* d, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[d[i] >> 4];
    out += kDigits[d[i] & 15];
  }
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view s) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), buf, &n, md, nullptr);
  return Hex(buf, n);
}

std::string B32Enc(std::string_view in) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    uint64_t buf = 0;
    size_t n = std::min<size_t>(5, in.size() - i);
    for (size_t j = 0; j < 5; ++j) buf = (buf << 8) | (j < n ? static_cast<unsigned char>(in[i + j]) : 0);
    size_t chars = (n * 8 + 4) / 5;
    for (size_t j = 0; j < 8; ++j) out += j < chars ? kAlpha[(buf >> (35 - 5 * j)) & 31] : '=';
    i += 5;
  }
  return out;
}

Result<std::string> B32Dec(std::string_view in) {
  std::string out;
  uint64_t buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return Fail("illegal base32 data");
    }
    buf = (buf << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// Go's regexp replacement template ($1, ${name}) in RE2's form (\1).
std::string GoReplacement(std::string_view repl, const RE2& re) {
  std::string out;
  const auto& names = re.NamedCapturingGroups();
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    if (c != '$') {
      out += c;
      continue;
    }
    if (i + 1 < repl.size() && repl[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (j < repl.size() && repl[j] == '{') {
      size_t close = repl.find('}', j);
      if (close == std::string_view::npos) {
        out += c;
        continue;
      }
      name = std::string(repl.substr(j + 1, close - j - 1));
      j = close + 1;
    } else {
      while (j < repl.size() && (std::isalnum(static_cast<unsigned char>(repl[j])) || repl[j] == '_')) name += repl[j++];
    }
    if (name.empty()) {
      out += c;
      continue;
    }
    i = j - 1;
    if (std::all_of(name.begin(), name.end(), ::isdigit)) {
      int n = std::stoi(name);
      if (n <= re.NumberOfCapturingGroups()) out += "\\" + std::to_string(n);
    } else if (auto it = names.find(name); it != names.end()) {
      out += "\\" + std::to_string(it->second);
    }
  }
  return out;
}

Result<std::unique_ptr<RE2>> Compile(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, o);
  if (!re->ok()) return Fail(fmt::format("error parsing regexp: {}: `{}`", re->error(), pattern));
  return re;
}

std::vector<std::string> FindAll(const RE2& re, std::string_view s, int64_t n) {
  std::vector<std::string> out;
  re2::StringPiece input(s.data(), s.size());
  re2::StringPiece m;
  size_t pos = 0;
  while ((n < 0 || static_cast<int64_t>(out.size()) < n) && pos <= s.size()) {
    if (!re.Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) break;
    out.emplace_back(m.data(), m.size());
    size_t end = static_cast<size_t>(m.data() - s.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

std::string Title(std::string_view s) {
  std::string out(s);
  bool prev_letter = false;
  for (auto& c : out) {
    bool letter = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '\'' ||
                  static_cast<unsigned char>(c) >= 0x80;
    if (letter && !prev_letter) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    prev_letter = letter;
  }
  return out;
}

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

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Random(int64_t n, std::string_view alphabet) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    uint8_t b = 0;
    (void)crypto::RandomBytes(&b, 1);
    out += alphabet[b % alphabet.size()];
  }
  return out;
}

Value Float(double d) { return Value(d); }

Status MergeInto(ValueMap& dst, const ValueMap& src, bool overwrite) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it == dst.end()) {
      dst.emplace(k, DeepCopy(v));
    } else if (it->second.kind() == Kind::kMap && v.kind() == Kind::kMap) {
      ValueMap copy = it->second.AsMap();
      QO_TRY(MergeInto(copy, v.AsMap(), overwrite));
      it->second = Value(std::move(copy));
    } else if (overwrite && !(v.kind() == Kind::kMap && v.AsMap().empty()) && !Empty(v)) {
      it->second = DeepCopy(v);
    } else if (!overwrite && Empty(it->second) && !(it->second.kind() == Kind::kBool)) {
      it->second = DeepCopy(v);
    }
  }
  return Ok();
}

void AddSprig(FuncMap& f) {
  auto s1 = [](std::function<std::string(const std::string&)> fn) {
    return Function::Typed({Param::kString}, false, [fn](Args a) -> Result<Value> { return Str(fn(a[0].AsString())); });
  };
  auto s2 = [](std::function<Value(const std::string&, const std::string&)> fn) {
    return Function::Typed({Param::kString, Param::kString}, false,
                           [fn](Args a) -> Result<Value> { return fn(a[0].AsString(), a[1].AsString()); });
  };
  // Strings.
  f["trim"] = s1([](const std::string& s) {
    auto b = s.find_first_not_of(" \t\n\r\v\f");
    if (b == std::string::npos) return std::string();
    auto e = s.find_last_not_of(" \t\n\r\v\f");
    return s.substr(b, e - b + 1);
  });
  f["trimAll"] = s2([](const std::string& cut, const std::string& s) {
    auto b = s.find_first_not_of(cut);
    if (b == std::string::npos) return Str("");
    auto e = s.find_last_not_of(cut);
    return Str(s.substr(b, e - b + 1));
  });
  f["trimall"] = f["trimAll"];
  f["trimSuffix"] = s2([](const std::string& suf, const std::string& s) {
    if (s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0) {
      return Str(s.substr(0, s.size() - suf.size()));
    }
    return Str(s);
  });
  f["trimPrefix"] = s2([](const std::string& pre, const std::string& s) {
    if (s.compare(0, pre.size(), pre) == 0) return Str(s.substr(pre.size()));
    return Str(s);
  });
  f["upper"] = s1([](const std::string& s) {
    std::string o = s;
    for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return o;
  });
  f["lower"] = s1([](const std::string& s) { return Lower(s); });
  f["title"] = s1([](const std::string& s) { return Title(s); });
  f["untitle"] = s1([](const std::string& s) {
    std::string o = s;
    bool prev = false;
    for (auto& c : o) {
      bool letter = !std::isspace(static_cast<unsigned char>(c));
      if (letter && !prev) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      prev = letter;
    }
    return o;
  });
  f["nospace"] = s1([](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (!std::isspace(static_cast<unsigned char>(c))) o += c;
    }
    return o;
  });
  f["initials"] = s1([](const std::string& s) {
    std::string o;
    bool prev_space = true;
    for (char c : s) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        prev_space = true;
      } else {
        if (prev_space) o += c;
        prev_space = false;
      }
    }
    return o;
  });
  f["snakecase"] = s1([](const std::string& s) {
    std::string o;
    for (const auto& w : Words(s)) o += (o.empty() ? "" : "_") + Lower(w);
    return o;
  });
  f["kebabcase"] = s1([](const std::string& s) {
    std::string o;
    for (const auto& w : Words(s)) o += (o.empty() ? "" : "-") + Lower(w);
    return o;
  });
  f["camelcase"] = s1([](const std::string& s) {
    std::string o;
    for (const auto& w : Words(s)) {
      std::string l = Lower(w);
      if (!l.empty()) l[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
      o += l;
    }
    return o;
  });
  f["swapcase"] = s1([](const std::string& s) {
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
    if (c < 0 && n + c > 0) return Str(s.substr(static_cast<size_t>(n + c)));
    if (c >= 0 && n > c) return Str(s.substr(0, static_cast<size_t>(c)));
    return Str(s);
  });
  f["abbrev"] = Function::Typed({Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    int64_t w = a[0].AsInt();
    const std::string& s = a[1].AsString();
    if (w < 4 || static_cast<int64_t>(s.size()) <= w) return Str(s);
    return Str(s.substr(0, static_cast<size_t>(w - 3)) + "...");
  });
  f["substr"] = Function::Typed({Param::kInt, Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    int64_t start = a[0].AsInt(), end = a[1].AsInt();
    const std::string& s = a[2].AsString();
    int64_t n = static_cast<int64_t>(s.size());
    if (start < 0) return Str(s.substr(0, static_cast<size_t>(std::clamp<int64_t>(end, 0, n))));
    if (start > n) return Fail("slice bounds out of range");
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
  f["contains"] = s2([](const std::string& sub, const std::string& s) { return Value(s.find(sub) != std::string::npos); });
  f["hasPrefix"] = s2([](const std::string& p, const std::string& s) { return Value(s.compare(0, p.size(), p) == 0); });
  f["hasSuffix"] = s2([](const std::string& p, const std::string& s) {
    return Value(s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0);
  });
  f["quote"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    std::string o;
    for (const auto& v : a) {
      if (IsNilish(v)) continue;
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
    bool first = true;
    for (const auto& v : a) {
      if (IsNilish(v)) continue;
      o += (first ? "" : " ") + Sprintv(v);
      first = false;
    }
    return Str(o);
  });
  auto indent = [](int64_t n, const std::string& s) {
    std::string pad(static_cast<size_t>(std::max<int64_t>(n, 0)), ' ');
    std::string o = pad;
    for (char c : s) {
      o += c;
      if (c == '\n') o += pad;
    }
    return o;
  };
  f["indent"] = Function::Typed({Param::kInt, Param::kString}, false,
                                [indent](Args a) -> Result<Value> { return Str(indent(a[0].AsInt(), a[1].AsString())); });
  f["nindent"] = Function::Typed({Param::kInt, Param::kString}, false, [indent](Args a) -> Result<Value> {
    return Str("\n" + indent(a[0].AsInt(), a[1].AsString()));
  });
  f["replace"] = Function::Typed({Param::kString, Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
    const std::string &from = a[0].AsString(), &to = a[1].AsString(), &s = a[2].AsString();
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
      pos = p + from.size();
    }
    o += s.substr(pos);
    return Str(o);
  });
  f["plural"] = Function::Typed({Param::kString, Param::kString, Param::kInt}, false, [](Args a) -> Result<Value> {
    return a[2].AsInt() == 1 ? a[0] : a[1];
  });
  f["wrap"] = Function::Typed({Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    // Word wrapping at the width.
    int64_t w = std::max<int64_t>(a[0].AsInt(), 1);
    std::string o, line;
    std::istringstream in(a[1].AsString());
    std::string word;
    while (in >> word) {
      if (!line.empty() && static_cast<int64_t>(line.size() + 1 + word.size()) > w) {
        o += line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    return Str(o + line);
  });
  f["sha1sum"] = s1([](const std::string& s) { return Digest(EVP_sha1(), s); });
  f["sha256sum"] = s1([](const std::string& s) { return crypto::Sha256Hex(s); });
  f["sha512sum"] = s1([](const std::string& s) { return Digest(EVP_sha512(), s); });
  f["adler32sum"] = s1([](const std::string& s) {
    return std::to_string(adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(s.data()),
                                  static_cast<uInt>(s.size())));
  });
  f["b64enc"] = s1([](const std::string& s) {
    std::string o;
    json::AppendBase64(o, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return o;
  });
  f["b64dec"] = s1([](const std::string& s) {
    auto r = json::DecodeBase64(s);
    if (r.bad_at) return std::string("illegal base64 data at input byte ") + std::to_string(*r.bad_at);
    return std::string(r.bytes.begin(), r.bytes.end());
  });
  f["b32enc"] = s1([](const std::string& s) { return B32Enc(s); });
  f["b32dec"] = s1([](const std::string& s) {
    auto r = B32Dec(s);
    return r ? *r : r.error().Message();
  });
  f["randAlphaNum"] = Function::Typed({Param::kInt}, false, [](Args a) -> Result<Value> {
    return Str(Random(a[0].AsInt(), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"));
  });
  f["randAlpha"] = Function::Typed({Param::kInt}, false, [](Args a) -> Result<Value> {
    return Str(Random(a[0].AsInt(), "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  });
  f["randNumeric"] = Function::Typed({Param::kInt}, false,
                                     [](Args a) -> Result<Value> { return Str(Random(a[0].AsInt(), "0123456789")); });
  f["randAscii"] = Function::Typed({Param::kInt}, false, [](Args a) -> Result<Value> {
    std::string alpha;
    for (char c = ' '; c < '~'; ++c) alpha += c;
    return Str(Random(a[0].AsInt(), alpha));
  });
  f["uuidv4"] = Function::Fixed(0, [](Args) -> Result<Value> {
    uint8_t b[16];
    QO_TRY(crypto::RandomBytes(b, 16));
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string h = Hex(b, 16);
    return Str(h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20));
  });
  f["toString"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Str(StrVal(a[0])); });
  f["toStrings"] = Function::Fixed(1, [](Args a) -> Result<Value> { return StrList(StrSlice(a[0])); });
  f["join"] = Function::Typed({Param::kString, Param::kAny}, false, [](Args a) -> Result<Value> {
    std::string o;
    bool first = true;
    for (const auto& s : StrSlice(a[1])) {
      o += (first ? "" : a[0].AsString()) + s;
      first = false;
    }
    return Str(o);
  });
  f["splitList"] = s2([](const std::string& sep, const std::string& s) {
    std::vector<std::string> out;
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
    while (!sep.empty() && (n < 0 || i < n - 1)) {
      size_t p = s.find(sep, pos);
      if (p == std::string::npos) break;
      m["_" + std::to_string(i++)] = Str(s.substr(pos, p - pos));
      pos = p + sep.size();
    }
    m["_" + std::to_string(i)] = Str(s.substr(pos));
    return Value(std::move(m));
  };
  f["split"] = s2([](const std::string& sep, const std::string& s) { return split_n(sep, s, -1); });
  f["splitn"] = Function::Typed({Param::kString, Param::kInt, Param::kString}, false, [](Args a) -> Result<Value> {
    return split_n(a[0].AsString(), a[2].AsString(), a[1].AsInt());
  });
  f["sortAlpha"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    auto s = StrSlice(a[0]);
    std::sort(s.begin(), s.end());
    return StrList(s);
  });

  // Defaults and flow.
  f["default"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    if (a.size() < 2 || Empty(a[1])) return a[0];
    return a[1];
  });
  f["empty"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Value(Empty(a[0])); });
  f["coalesce"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    for (const auto& v : a) {
      if (!Empty(v)) return v;
    }
    return Value::Nil();
  });
  f["all"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    for (const auto& v : a) {
      if (Empty(v)) return Value(false);
    }
    return Value(true);
  });
  f["any"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    for (const auto& v : a) {
      if (!Empty(v)) return Value(true);
    }
    return Value(false);
  });
  f["ternary"] = Function::Typed({Param::kAny, Param::kAny, Param::kBool}, false,
                                 [](Args a) -> Result<Value> { return a[2].AsBool() ? a[0] : a[1]; });
  f["fail"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> { return Fail(a[0].AsString()); });
  f["deepEqual"] = Function::Fixed(2, [](Args a) -> Result<Value> { return Value(DeepEqual(a[0], a[1])); });
  f["deepCopy"] = Function::Fixed(1, [](Args a) -> Result<Value> { return DeepCopy(a[0]); });
  f["mustDeepCopy"] = f["deepCopy"];
  f["kindOf"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Str(KindOf(a[0])); });
  f["kindIs"] = Function::Typed({Param::kString, Param::kAny}, false,
                                [](Args a) -> Result<Value> { return Value(KindOf(a[1]) == a[0].AsString()); });
  f["typeOf"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Str(TypeOf(a[0])); });
  f["typeIs"] = Function::Typed({Param::kString, Param::kAny}, false,
                                [](Args a) -> Result<Value> { return Value(TypeOf(a[1]) == a[0].AsString()); });
  f["typeIsLike"] = Function::Typed({Param::kString, Param::kAny}, false, [](Args a) -> Result<Value> {
    std::string t = TypeOf(a[1]);
    return Value(t == a[0].AsString() || "*" + t == a[0].AsString());
  });

  // Numbers.
  f["atoi"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> {
    try {
      size_t pos = 0;
      int64_t v = std::stoll(a[0].AsString(), &pos, 10);
      return Int(pos == a[0].AsString().size() ? v : 0);
    } catch (...) {
      return Int(0);
    }
  });
  f["int"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Int(ToInt64(a[0])); });
  f["int64"] = f["int"];
  f["float64"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Float(ToFloat64(a[0])); });
  f["toDecimal"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    try {
      size_t pos = 0;
      std::string s = StrVal(a[0]);
      int64_t v = std::stoll(s, &pos, 8);
      return Int(pos == s.size() ? v : 0);
    } catch (...) {
      return Int(0);
    }
  });
  f["add1"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Int(ToInt64(a[0]) + 1); });
  f["add"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    int64_t s = 0;
    for (const auto& v : a) s += ToInt64(v);
    return Int(s);
  });
  f["sub"] = Function::Fixed(2, [](Args a) -> Result<Value> { return Int(ToInt64(a[0]) - ToInt64(a[1])); });
  f["div"] = Function::Fixed(2, [](Args a) -> Result<Value> {
    if (ToInt64(a[1]) == 0) return Fail("runtime error: integer divide by zero");
    return Int(ToInt64(a[0]) / ToInt64(a[1]));
  });
  f["mod"] = Function::Fixed(2, [](Args a) -> Result<Value> {
    if (ToInt64(a[1]) == 0) return Fail("runtime error: integer divide by zero");
    return Int(ToInt64(a[0]) % ToInt64(a[1]));
  });
  f["mul"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    int64_t p = ToInt64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) p *= ToInt64(a[i]);
    return Int(p);
  });
  f["max"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    int64_t m = ToInt64(a[0]);
    for (const auto& v : a) m = std::max(m, ToInt64(v));
    return Int(m);
  });
  f["biggest"] = f["max"];
  f["min"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    int64_t m = ToInt64(a[0]);
    for (const auto& v : a) m = std::min(m, ToInt64(v));
    return Int(m);
  });
  f["addf"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    double s = 0;
    for (const auto& v : a) s += ToFloat64(v);
    return Float(s);
  });
  f["add1f"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Float(ToFloat64(a[0]) + 1); });
  f["subf"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    double s = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) s -= ToFloat64(a[i]);
    return Float(s);
  });
  f["mulf"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    double s = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) s *= ToFloat64(a[i]);
    return Float(s);
  });
  f["divf"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    double s = ToFloat64(a[0]);
    for (size_t i = 1; i < a.size(); ++i) s /= ToFloat64(a[i]);
    return Float(s);
  });
  f["maxf"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    double m = ToFloat64(a[0]);
    for (const auto& v : a) m = std::max(m, ToFloat64(v));
    return Float(m);
  });
  f["minf"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    double m = ToFloat64(a[0]);
    for (const auto& v : a) m = std::min(m, ToFloat64(v));
    return Float(m);
  });
  f["floor"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Float(std::floor(ToFloat64(a[0]))); });
  f["ceil"] = Function::Fixed(1, [](Args a) -> Result<Value> { return Float(std::ceil(ToFloat64(a[0]))); });
  f["round"] = Function::Variadic(2, [](Args a) -> Result<Value> {
    double v = ToFloat64(a[0]);
    double p = std::pow(10.0, static_cast<double>(ToInt64(a[1])));
    double r = a.size() > 2 ? ToFloat64(a[2]) : 0.5;
    double d = v * p;
    double ip = std::trunc(d), frac = d - ip;
    double out = frac >= r ? std::ceil(d) : std::floor(d);
    return Float(out / p);
  });
  f["until"] = Function::Typed({Param::kInt}, false, [](Args a) -> Result<Value> {
    ValueList l;
    int64_t n = a[0].AsInt();
    if (n >= 0) {
      for (int64_t i = 0; i < n; ++i) l.emplace_back(i);
    } else {
      for (int64_t i = 0; i > n; --i) l.emplace_back(i);
    }
    return Value(std::move(l));
  });
  f["untilStep"] = Function::Typed({Param::kInt, Param::kInt, Param::kInt}, false, [](Args a) -> Result<Value> {
    ValueList l;
    int64_t start = a[0].AsInt(), stop = a[1].AsInt(), step = a[2].AsInt();
    if (step == 0) return Value(std::move(l));
    if (step > 0) {
      for (int64_t i = start; i < stop; i += step) l.emplace_back(i);
    } else {
      for (int64_t i = start; i > stop; i += step) l.emplace_back(i);
    }
    return Value(std::move(l));
  });
  f["seq"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    std::vector<int64_t> p;
    for (const auto& v : a) p.push_back(ToInt64(v));
    int64_t start = 1, end = 0, step = 1;
    if (p.size() == 1) {
      end = p[0];
      if (end < 1) step = -1;
    } else if (p.size() == 2) {
      start = p[0];
      end = p[1];
      if (end < start) step = -1;
    } else if (p.size() == 3) {
      start = p[0];
      step = p[1];
      end = p[2];
    } else {
      return Str("");
    }
    std::string o;
    if (step == 0) return Str("");
    for (int64_t i = start; step > 0 ? i <= end : i >= end; i += step) o += (o.empty() ? "" : " ") + std::to_string(i);
    return Str(o);
  });

  // Lists.
  f["list"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    ValueList l;
    for (const auto& v : a) l.push_back(v.Unboxed());
    return Value(std::move(l));
  });
  f["tuple"] = f["list"];
  auto list1 = [&](const char* name, const char* must, std::function<Result<Value>(const ValueList&)> fn) {
    std::string op = name;
    Function fun = Function::Fixed(1, [fn, op](Args a) -> Result<Value> {
      const ValueList* l = QO_TRY(ListArg(a[0], op));
      return fn(*l);
    });
    f[name] = fun;
    f[must] = fun;
  };
  list1("first", "mustFirst", [](const ValueList& l) -> Result<Value> { return l.empty() ? Value::Nil() : l.front(); });
  list1("last", "mustLast", [](const ValueList& l) -> Result<Value> { return l.empty() ? Value::Nil() : l.back(); });
  list1("rest", "mustRest", [](const ValueList& l) -> Result<Value> {
    if (l.empty()) return Value::Nil();
    return Value(ValueList(l.begin() + 1, l.end()));
  });
  list1("initial", "mustInitial", [](const ValueList& l) -> Result<Value> {
    if (l.empty()) return Value::Nil();
    return Value(ValueList(l.begin(), l.end() - 1));
  });
  list1("reverse", "mustReverse", [](const ValueList& l) -> Result<Value> { return Value(ValueList(l.rbegin(), l.rend())); });
  list1("uniq", "mustUniq", [](const ValueList& l) -> Result<Value> {
    ValueList out;
    for (const auto& v : l) {
      if (std::none_of(out.begin(), out.end(), [&](const Value& o) { return DeepEqual(o, v); })) out.push_back(v);
    }
    return Value(std::move(out));
  });
  list1("compact", "mustCompact", [](const ValueList& l) -> Result<Value> {
    ValueList out;
    for (const auto& v : l) {
      if (!Empty(v)) out.push_back(v);
    }
    return Value(std::move(out));
  });
  auto append = Function::Fixed(2, [](Args a) -> Result<Value> {
    const ValueList* l = QO_TRY(ListArg(a[0], "append"));
    ValueList out = *l;
    out.push_back(a[1].Unboxed());
    return Value(std::move(out));
  });
  f["append"] = f["push"] = f["mustAppend"] = f["mustPush"] = append;
  f["prepend"] = f["mustPrepend"] = Function::Fixed(2, [](Args a) -> Result<Value> {
    const ValueList* l = QO_TRY(ListArg(a[0], "prepend"));
    ValueList out{a[1].Unboxed()};
    out.insert(out.end(), l->begin(), l->end());
    return Value(std::move(out));
  });
  f["concat"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    ValueList out;
    for (const auto& v : a) {
      const ValueList* l = QO_TRY(ListArg(v, "concat"));
      out.insert(out.end(), l->begin(), l->end());
    }
    return Value(std::move(out));
  });
  f["without"] = f["mustWithout"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    const ValueList* l = QO_TRY(ListArg(a[0], "without"));
    ValueList out;
    for (const auto& v : *l) {
      if (std::none_of(a.begin() + 1, a.end(), [&](const Value& o) { return DeepEqual(o.Unboxed(), v.Unboxed()); })) {
        out.push_back(v);
      }
    }
    return Value(std::move(out));
  });
  f["has"] = f["mustHas"] = Function::Fixed(2, [](Args a) -> Result<Value> {
    if (IsNilish(a[1])) return Value(false);
    const ValueList* l = QO_TRY(ListArg(a[1], "has"));
    return Value(std::any_of(l->begin(), l->end(), [&](const Value& v) { return DeepEqual(v.Unboxed(), a[0].Unboxed()); }));
  });
  f["slice"] = f["mustSlice"] = Function::Variadic(1, [](Args a) -> Result<Value> {
    const ValueList* l = QO_TRY(ListArg(a[0], "slice"));
    int64_t n = static_cast<int64_t>(l->size());
    int64_t start = a.size() > 1 ? ToInt64(a[1]) : 0;
    int64_t end = a.size() > 2 ? ToInt64(a[2]) : n;
    if (start < 0 || end > n || start > end) return Fail("slice bounds out of range");
    return Value(ValueList(l->begin() + start, l->begin() + end));
  });
  f["chunk"] = f["mustChunk"] = Function::Typed({Param::kInt, Param::kAny}, false, [](Args a) -> Result<Value> {
    const ValueList* l = QO_TRY(ListArg(a[1], "chunk"));
    int64_t size = std::max<int64_t>(a[0].AsInt(), 1);
    ValueList out, cur;
    for (const auto& v : *l) {
      cur.push_back(v);
      if (static_cast<int64_t>(cur.size()) == size) {
        out.emplace_back(std::move(cur));
        cur.clear();
      }
    }
    if (!cur.empty()) out.emplace_back(std::move(cur));
    return Value(std::move(out));
  });

  // Dictionaries.
  f["dict"] = Function::Variadic(0, [](Args a) -> Result<Value> {
    ValueMap m;
    for (size_t i = 0; i < a.size(); i += 2) {
      m[StrVal(a[i])] = i + 1 < a.size() ? a[i + 1].Unboxed() : Str("");
    }
    return Value(std::move(m));
  });
  f["get"] = Function::Typed({Param::kMap, Param::kString}, false, [](Args a) -> Result<Value> {
    auto it = a[0].AsMap().find(a[1].AsString());
    if (it == a[0].AsMap().end()) return Str("");
    return it->second;
  });
  f["set"] = Function::Typed({Param::kMap, Param::kString, Param::kAny}, false, [](Args a) -> Result<Value> {
    MutableMap(a[0])[a[1].AsString()] = a[2].Unboxed();
    return a[0];
  });
  f["unset"] = Function::Typed({Param::kMap, Param::kString}, false, [](Args a) -> Result<Value> {
    MutableMap(a[0]).erase(a[1].AsString());
    return a[0];
  });
  f["hasKey"] = Function::Typed({Param::kMap, Param::kString}, false,
                                [](Args a) -> Result<Value> { return Value(a[0].AsMap().count(a[1].AsString()) > 0); });
  f["pluck"] = Function::Typed({Param::kString, Param::kMap}, true, [](Args a) -> Result<Value> {
    ValueList out;
    for (size_t i = 1; i < a.size(); ++i) {
      auto it = a[i].AsMap().find(a[0].AsString());
      if (it != a[i].AsMap().end()) out.push_back(it->second);
    }
    return Value(std::move(out));
  });
  f["keys"] = Function::Typed({Param::kMap}, true, [](Args a) -> Result<Value> {
    ValueList out;
    for (const auto& m : a) {
      for (const auto& [k, v] : m.AsMap()) out.emplace_back(k);
    }
    return Value(std::move(out));
  });
  f["values"] = Function::Typed({Param::kMap}, false, [](Args a) -> Result<Value> {
    ValueList out;
    for (const auto& [k, v] : a[0].AsMap()) out.push_back(v);
    return Value(std::move(out));
  });
  f["pick"] = Function::Typed({Param::kMap, Param::kString}, true, [](Args a) -> Result<Value> {
    ValueMap out;
    for (size_t i = 1; i < a.size(); ++i) {
      auto it = a[0].AsMap().find(a[i].AsString());
      if (it != a[0].AsMap().end()) out.emplace(it->first, it->second);
    }
    return Value(std::move(out));
  });
  f["omit"] = Function::Typed({Param::kMap, Param::kString}, true, [](Args a) -> Result<Value> {
    ValueMap out;
    for (const auto& [k, v] : a[0].AsMap()) {
      if (std::none_of(a.begin() + 1, a.end(), [&](const Value& o) { return o.AsString() == k; })) out.emplace(k, v);
    }
    return Value(std::move(out));
  });
  auto merge = [](bool overwrite) {
    return Function::Typed({Param::kMap, Param::kMap}, true, [overwrite](Args a) -> Result<Value> {
      ValueMap& dst = MutableMap(a[0]);
      for (size_t i = 1; i < a.size(); ++i) QO_TRY(MergeInto(dst, a[i].AsMap(), overwrite));
      return a[0];
    });
  };
  f["merge"] = f["mustMerge"] = merge(false);
  f["mergeOverwrite"] = f["mustMergeOverwrite"] = merge(true);
  f["dig"] = Function::Variadic(2, [](Args a) -> Result<Value> {
    if (a.size() < 3) return Fail("dig needs at least three arguments");
    const Value& dict = a[a.size() - 1];
    const Value& def = a[a.size() - 2];
    if (dict.kind() != Kind::kMap) return Fail(fmt::format("wrong type for value; expected map[string]interface {{}}; got {}", dict.TypeName()));
    Value cur = dict;
    for (size_t i = 0; i + 2 < a.size(); ++i) {
      if (cur.kind() != Kind::kMap) return def;
      auto it = cur.AsMap().find(StrVal(a[i]));
      if (it == cur.AsMap().end()) return def;
      cur = it->second;
    }
    return cur;
  });

  // Regular expressions.
  f["regexMatch"] = f["mustRegexMatch"] = s2([](const std::string& re, const std::string& s) -> Value {
    auto r = Compile(re);
    if (!r) return Value(false);
    return Value(RE2::PartialMatch(s, **r));
  });
  f["regexFind"] = f["mustRegexFind"] = s2([](const std::string& re, const std::string& s) -> Value {
    auto r = Compile(re);
    if (!r) return Str("");
    auto all = FindAll(**r, s, 1);
    return Str(all.empty() ? "" : all[0]);
  });
  f["regexFindAll"] = f["mustRegexFindAll"] =
      Function::Typed({Param::kString, Param::kString, Param::kInt}, false, [](Args a) -> Result<Value> {
        auto r = QO_TRY(Compile(a[0].AsString()));
        return StrList(FindAll(*r, a[1].AsString(), a[2].AsInt()));
      });
  f["regexReplaceAll"] = f["mustRegexReplaceAll"] =
      Function::Typed({Param::kString, Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
        auto r = QO_TRY(Compile(a[0].AsString()));
        std::string s = a[1].AsString();
        RE2::GlobalReplace(&s, *r, GoReplacement(a[2].AsString(), *r));
        return Str(s);
      });
  f["regexReplaceAllLiteral"] = f["mustRegexReplaceAllLiteral"] =
      Function::Typed({Param::kString, Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
        auto r = QO_TRY(Compile(a[0].AsString()));
        std::string s = a[1].AsString();
        std::string lit;
        for (char c : a[2].AsString()) {
          if (c == '\\') lit += '\\';
          lit += c;
        }
        RE2::GlobalReplace(&s, *r, lit);
        return Str(s);
      });
  f["regexSplit"] = f["mustRegexSplit"] =
      Function::Typed({Param::kString, Param::kString, Param::kInt}, false, [](Args a) -> Result<Value> {
        auto r = QO_TRY(Compile(a[0].AsString()));
        const std::string& s = a[1].AsString();
        int64_t n = a[2].AsInt();
        std::vector<std::string> out;
        if (n == 0) return StrList(out);
        re2::StringPiece input(s);
        re2::StringPiece m;
        size_t pos = 0, last = 0;
        while ((n < 0 || static_cast<int64_t>(out.size()) < n - 1) && pos <= s.size() &&
               r->Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
          size_t mstart = static_cast<size_t>(m.data() - s.data());
          if (m.empty() && mstart == 0) {
            pos = 1;
            continue;
          }
          out.push_back(s.substr(last, mstart - last));
          last = mstart + m.size();
          pos = m.empty() ? last + 1 : last;
        }
        out.push_back(s.substr(last));
        return StrList(out);
      });
  f["regexQuoteMeta"] = s1([](const std::string& s) { return RE2::QuoteMeta(s); });

  // Semantic versions.
  f["semverCompare"] = Function::Typed({Param::kString, Param::kString}, false, [](Args a) -> Result<Value> {
    auto c = QO_TRY(semver::Constraints::Parse(a[0].AsString()));
    auto v = QO_TRY(semver::Version::Parse(a[1].AsString()));
    return Value(c.Check(v));
  });
  f["semver"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> {
    auto v = QO_TRY(semver::Version::Parse(a[0].AsString()));
    auto r = std::make_shared<lib_template::Record>("*semver.Version");
    r->Set("Major", Int(static_cast<int64_t>(v.Major())));
    r->Set("Minor", Int(static_cast<int64_t>(v.Minor())));
    r->Set("Patch", Int(static_cast<int64_t>(v.Patch())));
    r->Set("Prerelease", Str(v.Prerelease()));
    r->Set("Metadata", Str(v.Metadata()));
    r->Set("Original", Str(v.Original()));
    return Value(std::shared_ptr<const lib_template::Object>(r));
  });

  // Paths.
  f["base"] = s1([](const std::string& s) { return fs::Base(s); });
  f["dir"] = s1([](const std::string& s) { return fs::Dir(s); });
  f["clean"] = s1([](const std::string& s) { return fs::Clean(s); });
  f["ext"] = s1([](const std::string& s) {
    for (size_t i = s.size(); i > 0; --i) {
      if (s[i - 1] == '/') break;
      if (s[i - 1] == '.') return s.substr(i - 1);
    }
    return std::string();
  });
  f["isAbs"] = Function::Typed({Param::kString}, false,
                               [](Args a) -> Result<Value> { return Value(fs::IsAbs(a[0].AsString())); });
}

Value Unmarshalled(Result<nlohmann::json> j, bool want_array, bool json_input = false) {
  if (!j) {
    std::string msg = "error converting YAML to JSON: " + j.error().Message();
    if (json_input) msg = j.error().Message();
    if (want_array) return Value(ValueList{Str(msg)});
    return Value(ValueMap{{"Error", Str(msg)}});
  }
  FloatNumbers(*j);
  if (want_array ? !j->is_array() : !j->is_object()) {
    std::string msg = want_array ? "error unmarshaling JSON: json: cannot unmarshal object into Go value of type []interface {}"
                                 : "error unmarshaling JSON: json: cannot unmarshal array into Go value of type map[string]interface {}";
    if (j->is_null()) return want_array ? Value(ValueList{}) : Value(ValueMap{});
    if (want_array) return Value(ValueList{Str(msg)});
    return Value(ValueMap{{"Error", Str(msg)}});
  }
  return JsonToValue(*j);
}

Result<nlohmann::json> ParseJsonText(const std::string& s) {
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded()) return Fail("invalid character in JSON input");
  return j;
}

void AddHelm(FuncMap& f, const LookupFn& lookup) {
  f["toYaml"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    auto y = yaml::JSONToYAML(ValueToJson(a[0]));
    if (!y) return Str("");
    std::string s = *y;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return Str(s);
  });
  f["toYamlPretty"] = f["toYaml"];
  f["mustToYaml"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    auto s = QO_TRY(yaml::JSONToYAML(ValueToJson(a[0])));
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return Str(s);
  });
  f["fromYaml"] = Function::Typed({Param::kString}, false,
                                  [](Args a) -> Result<Value> { return Unmarshalled(yaml::YAMLToJSON(a[0].AsString()), false); });
  f["fromYamlArray"] = Function::Typed({Param::kString}, false,
                                       [](Args a) -> Result<Value> { return Unmarshalled(yaml::YAMLToJSON(a[0].AsString()), true); });
  auto to_json = [](bool escape, bool pretty, bool must) {
    return Function::Fixed(1, [=](Args a) -> Result<Value> {
      json::WriteOptions o;
      o.escape_html = escape;
      if (pretty) o.indent = "  ";
      std::string out;
      auto st = json::AppendValue(out, ValueToJson(a[0]), o);
      if (!st) {
        if (must) return Fail(st.error());
        return Str("");
      }
      return Str(out);
    });
  };
  f["toJson"] = to_json(true, false, false);
  f["mustToJson"] = to_json(true, false, true);
  f["toPrettyJson"] = to_json(true, true, false);
  f["mustToPrettyJson"] = to_json(true, true, true);
  f["toRawJson"] = to_json(false, false, false);
  f["mustToRawJson"] = to_json(false, false, true);
  f["fromJson"] = Function::Typed({Param::kString}, false,
                                  [](Args a) -> Result<Value> { return Unmarshalled(ParseJsonText(a[0].AsString()), false, true); });
  f["fromJsonArray"] = Function::Typed({Param::kString}, false,
                                       [](Args a) -> Result<Value> { return Unmarshalled(ParseJsonText(a[0].AsString()), true, true); });
  f["required"] = Function::Typed({Param::kString, Param::kAny}, false, [](Args a) -> Result<Value> {
    if (IsNilish(a[1]) || (a[1].kind() == Kind::kString && a[1].AsString().empty())) return Fail(a[0].AsString());
    return a[1];
  });
  f["include"] = Function::WithContext(2, false, [](CallContext& ctx, Args a) -> Result<Value> {
    if (a[0].kind() != Kind::kString) return Fail("wrong type for value; expected string; got " + a[0].TypeName());
    auto out = ctx.ExecuteTemplate(a[0].AsString(), a[1]);
    if (!out) return Fail(out.error());
    return Str(std::move(*out));
  });
  f["tpl"] = Function::WithContext(2, false, [](CallContext& ctx, Args a) -> Result<Value> {
    if (a[0].kind() != Kind::kString) return Fail("wrong type for value; expected string; got " + a[0].TypeName());
    const std::string& text = a[0].AsString();
    lib_template::Template parent = ctx.CurrentTemplate();
    lib_template::Template t = parent.Clone();
    lib_template::Template nt = t.New(parent.Name());
    if (auto st = nt.Parse(text); !st) {
      return Fail(Wrapf(st.error(), "error during tpl function execution for {}", lib_template::Quote(text)));
    }
    auto out = nt.ExecuteToString(a[1]);
    if (!out) return Fail(Wrapf(out.error(), "error during tpl function execution for {}", lib_template::Quote(text)));
    std::string s = std::move(*out);
    size_t p;
    while ((p = s.find("<no value>")) != std::string::npos) s.erase(p, 10);
    return Str(std::move(s));
  });
  f["lookup"] = Function::Typed({Param::kString, Param::kString, Param::kString, Param::kString}, false,
                                [lookup](Args a) -> Result<Value> {
                                  if (!lookup) return Value(ValueMap{});
                                  auto j = QO_TRY(lookup(a[0].AsString(), a[1].AsString(), a[2].AsString(), a[3].AsString()));
                                  return JsonToValue(j);
                                });
}

}  // namespace

std::string StrVal(const Value& v) {
  if (v.kind() == Kind::kString) return v.AsString();
  return Sprintv(v);
}

Value JsonToValue(const nlohmann::json& j) { return Value::FromJson(j, lib_template::JsonNumbers::kKeepIntegers); }

nlohmann::json ValueToJson(const Value& v) {
  if (v.kind() == Kind::kObject) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, f] : v.AsObject().Fields()) o[k] = ValueToJson(f);
    return o;
  }
  if (!v.IsValid()) return nullptr;
  return v.ToJson();
}

Status AddFunctions(lib_template::Template& t, const LookupFn& lookup) {
  FuncMap f;
  AddSprig(f);
  AddDateFunctions(f);
  AddHelm(f, lookup);
  return t.Funcs(f);
}

}  // namespace qo::chart
