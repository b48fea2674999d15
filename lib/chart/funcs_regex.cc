// Regular expressions in Go's RE2 syntax, over RE2 itself.
#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/chart/funcs.h"

namespace qo::chart::funcs {

namespace {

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


}  // namespace

void AddRegex(FuncMap& f) {
  f["regexMatch"] = f["mustRegexMatch"] = StrFn2([](const std::string& re, const std::string& s) -> Value {
    auto r = Compile(re);
    if (!r) return Value(false);
    return Value(RE2::PartialMatch(s, **r));
  });
  f["regexFind"] = f["mustRegexFind"] = StrFn2([](const std::string& re, const std::string& s) -> Value {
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
  f["regexQuoteMeta"] = StrFn1([](const std::string& s) { return RE2::QuoteMeta(s); });

}

}  // namespace qo::chart::funcs
