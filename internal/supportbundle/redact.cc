/*
 * Masks secrets in plain text and in JSON values, by patterns, by literal values and by the names
 * of keys and flags. Redactors::New builds an ordered rule list, the built-in rules first and the
 * caller's after them; each call then picks the rules whose globs match the path and feeds the
 * output of one into the next. Text goes line by line, carrying a little state between lines for
 * key blocks and selectors. JSON is walked recursively and changed in place, with strings passed
 * back through the text rules. The rule list does not change after construction, and the state of
 * a call is local to it.
 */
#include "internal/supportbundle/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "lib/fs/fs.h"
#include "lib/gofmt/quote.h"

namespace qo::supportbundle {

namespace {

// Expressions of the built-in redactors, in the order they run: the
// private-key rules before the rest see the key, "Bearer" before the
// key/value rule would hide the word.
constexpr const char* kBuiltins[] = {
    R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?P<mask>.+?)-----END [A-Z0-9 ]*PRIVATE KEY-----)",
    R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?P<mask>[A-Za-z0-9+/=\\]+))",
    R"((?i)\bbearer\s+(?P<mask>[A-Za-z0-9._~+/=-]{8,}))",
    R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]+)",
    R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)",
    R"([A-Za-z][A-Za-z0-9+.-]*://[^/\s:@"']+:(?P<mask>[^/\s@"']+)@)",
    R"((?i)(?:password|passwd|pwd|secret|token|api[_-]?key|access[_-]?key|secret[_-]?key|private[_-]?key|credentials?|authorization)\\?["']?\s*[:=]\s*\\?["']?(?P<mask>[^\s"'\\,;&}]+))",    // A command line's flag naming a secret, its value after a space
    // ("--api-key VALUE", "-token VALUE"); the "=" form is the rule above.
    R"((?i)(?:^|[\s"'])--?[a-z0-9_.-]*(?:password|passwd|pwd|secret|token|api[_-]?key|access[_-]?key|private[_-]?key|credentials?)\s+(?P<mask>[^\s"'-][^\s"']*))",
};

// Written in lower case without separators, because SensitiveKey brings a key into that form
// before comparing.
constexpr std::string_view kKeyEndings[] = {"password", "passwd",    "pwd",        "secret",
                                            "token",    "apikey",    "accesskey",  "secretkey",
                                            "privatekey", "credential", "credentials", "authorization"};

// Compares endings, not substrings: "SECRET_ACCESS_KEY" folds to "secretaccesskey" and matches
// "accesskey", while "tokenCount" folds to "tokencount" and matches nothing.
bool SensitiveKey(std::string_view key) {
  std::string k;
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.') continue;
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold.
    k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (auto e : kKeyEndings)
    if (k.ends_with(e)) return true;
  return false;
}

// A command-line flag without a value that names a secret: "--api-key",
// "-password", "--client-secret".
bool SecretFlag(std::string_view arg) {
  if (!arg.starts_with('-')) return false;
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  // "--token=abc" is refused since its value sits in the same argument and the next one is
  // unrelated. A lone "-" or "--" leaves nothing to test.
  if (arg.empty() || arg.find_first_of("= \t") != std::string_view::npos) return false;
  return SensitiveKey(arg);
}

// True only if the block stays open at the end of the line. A key written on one line, END marker
// included, must not start a block, or the lines after it would be masked as well.
bool StartsPrivateKey(std::string_view line) {
  auto b = line.find("-----BEGIN ");
  if (b == std::string_view::npos) return false;
  auto p = line.find("PRIVATE KEY-----", b);
  return p != std::string_view::npos && line.find("-----END ", p) == std::string_view::npos;
}

bool EndsPrivateKey(std::string_view line) {
  auto e = line.find("-----END ");
  return e != std::string_view::npos && line.find("PRIVATE KEY-----", e) != std::string_view::npos;
}

// Comes in two forms: either `literal` is set and `re` is null, or `literal` is empty and `re` is
// set. Apply picks its branch by `literal`, so a rule with neither would dereference a null
// pointer.
struct Rule {
  std::vector<std::string> globs;  // empty: every file
  std::string literal;             // a `values` entry
  // Optional. When set, Text applies the rule just to a line whose predecessor matched this
  // expression.
  std::unique_ptr<RE2> selector;
  std::unique_ptr<RE2> re;
  // Indexes of groups named "mask", whose text is replaced by kMask, and below them those named
  // "drop", whose text is removed. With neither, the whole match is masked.
  std::vector<int> mask_groups;
  std::vector<int> drop_groups;

  bool Selects(std::string_view path) const {
    if (globs.empty()) return true;
    return std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return MatchFileGlob(g, path); });
  }

  // The line with every match of `re` redacted.
  std::string Apply(std::string_view line) const {
    if (!literal.empty()) {
      std::string out;
      size_t pos = 0;
      // The search resumes behind each hit in the original line, so inserted masks are never
      // searched. For the literal "ab", "xabab" becomes x followed by two masks.
      for (size_t at; (at = line.find(literal, pos)) != std::string_view::npos; pos = at + literal.size())
        out.append(line.substr(pos, at - pos)).append(kMask);
      out.append(line.substr(pos));
      return out;
    }
    // One more than the capturing groups, as slot 0 holds the whole match.
    int n = re->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
    std::string out;
    size_t pos = 0;      // searched from here
    size_t copied = 0;   // line copied up to here
    // The whole line is passed with a start offset, so that \b and ^ still see the characters
    // before `pos`. The test includes line.size() because an expression may match the empty string
    // at the end.
    while (pos <= line.size() &&
           re->Match(re2::StringPiece(line.data(), line.size()), pos, line.size(), RE2::UNANCHORED, groups.data(), n)) {
      size_t start = static_cast<size_t>(groups[0].data() - line.data());
      size_t end = start + groups[0].size();
      // Replacements within the match: [from, to) -> text.
      std::vector<std::tuple<size_t, size_t, std::string_view>> edits;
      auto span = [&](int g) {
        size_t s = static_cast<size_t>(groups[static_cast<size_t>(g)].data() - line.data());
        return std::pair{s, s + groups[static_cast<size_t>(g)].size()};
      };
      // A group that took no part in the match has a null data pointer and is skipped. If no named
      // group took part, the match changes nothing.
      for (int g : mask_groups)
        if (groups[static_cast<size_t>(g)].data() != nullptr) {
          auto [s, e] = span(g);
          edits.emplace_back(s, e, kMask);
        }
      // Runs after the mask groups because it looks for their edits: a dropped span inside a
      // masked one needs no edit of its own, as the mask already replaces it.
      for (int g : drop_groups)
        if (groups[static_cast<size_t>(g)].data() != nullptr) {
          auto [s, e] = span(g);
          bool inside = std::any_of(edits.begin(), edits.end(), [&](const auto& m) {
            return std::get<2>(m) == kMask && std::get<0>(m) <= s && e <= std::get<1>(m);
          });
          if (!inside) edits.emplace_back(s, e, "");
        }
      if (mask_groups.empty() && drop_groups.empty()) edits.emplace_back(start, end, kMask);
      // Groups are gathered by kind, not by position, but the copying below runs from left to
      // right. In "password=abc;" the mask covers [9, 12), so "password=" is copied, then the
      // mask, and the ";" follows with the rest of the line.
      std::sort(edits.begin(), edits.end());
      for (const auto& [s, e, text] : edits) {
        if (s < copied) continue;  // overlapping groups: the first wins
        out.append(line.substr(copied, s - copied)).append(text);
        copied = e;
      }
      // An empty match must still move forward, or the loop would find it again forever. The byte
      // stepped over is not lost, since `copied` stays behind and a later append picks it up.
      pos = end > start ? end : end + 1;
    }
    out.append(line.substr(std::min(copied, line.size())));
    return out;
  }
};

Result<Rule> Compile(std::string_view name, std::string_view expr, std::string_view selector,
                     std::vector<std::string> globs) {
  Rule r;
  r.globs = std::move(globs);
  RE2::Options opts;
  // RE2 would otherwise log a bad expression itself; here the error goes back to the caller with
  // the redactor's name.
  opts.set_log_errors(false);
  auto compile = [&](std::string_view e) -> Result<std::unique_ptr<RE2>> {
    auto re = std::make_unique<RE2>(re2::StringPiece(e.data(), e.size()), opts);
    if (!re->ok())
      return Fail(fmt::format("redactor {}: invalid regex {}: {}", gofmt::Quote(name), gofmt::Quote(e), re->error()));
    return re;
  };
  r.re = QO_TRY(compile(expr));
  if (!selector.empty()) r.selector = QO_TRY(compile(selector));
  // Just these two names have a meaning. Groups with other names, or with none, do not affect what
  // is replaced.
  for (const auto& [index, group] : r.re->CapturingGroupNames()) {
    if (group == "mask") r.mask_groups.push_back(index);
    if (group == "drop") r.drop_groups.push_back(index);
  }
  return r;
}

// One value redacted as the lines a JSON or YAML file shows it in.
std::optional<json::Value> RedactScalar(const std::vector<const Rule*>& rules, const std::string& key,
                                        const json::Value& v,
                                        const std::function<std::string(std::string_view)>& text) {
  // Strings with line breaks go through the text path, where selectors and key blocks can span
  // lines. No result means the value is unchanged.
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.find('\n') != std::string::npos) {
      std::string out = text(s);
      if (out == s) return std::nullopt;
      return json::Value(out);
    }
  }
  std::string shown = v.is_string() ? v.get<std::string>() : v.dump();
  struct Form {
    std::string prefix, value;
    bool json;
  };
  // The rules look at a key together with its value, so the value is placed in a line as JSON and
  // then as YAML would show it: "port": 5432 with quotes around the key, then without. The replace
  // handler keeps dumping the value from throwing on invalid UTF-8.
  Form forms[] = {{json::Value(key).dump() + ": ", v.dump(-1, ' ', false, json::Value::error_handler_t::replace), true},
                  {key + ": ", shown, false}};
  for (const auto& f : forms) {
    std::string line = f.prefix + f.value;
    std::string out = line;
    for (const Rule* r : rules) out = r->Apply(out);
    // The YAML form is tried only when the JSON form came through unchanged; the first form that
    // changes gives the result.
    if (out == line) continue;
    // A rule reached into the key, so the value can no longer be cut out of the line and is masked
    // whole.
    if (!out.starts_with(f.prefix)) return json::Value(kMask);
    std::string rest = out.substr(f.prefix.size());
    if (!f.json) return json::Value(rest);
    // The rest must still be one JSON string. If a rule consumed a quote, parsing without
    // exceptions gives a discarded value and the whole value is masked.
    auto parsed = json::Value::parse(rest, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_string()) return json::Value(kMask);
    return parsed;
  }
  return std::nullopt;
}

}  // namespace

bool MatchFileGlob(std::string_view pattern, std::string_view path) {
  std::vector<std::string> pat = fs::PathElements(pattern), name = fs::PathElements(path);
  std::function<bool(size_t, size_t)> match = [&](size_t i, size_t j) -> bool {
    if (i == pat.size()) return j == name.size();
    if (pat[i] == "**") {
      // Tries each possible length, from nothing up to the entire rest, which is what lets a
      // trailing "**" match an empty remainder.
      for (size_t k = j; k <= name.size(); ++k)
        if (match(i + 1, k)) return true;
      return false;
    }
    if (j == name.size()) return false;
    auto m = fs::Match(pat[i], name[j]);
    return m && *m && match(i + 1, j + 1);
  };
  return match(0, 0);
}

struct Redactors::Impl {
  std::vector<Rule> rules;

  // Keeps the rule order. The pointers lead into `rules`, so that vector must not change while
  // they are in use.
  std::vector<const Rule*> For(std::string_view path) const {
    std::vector<const Rule*> out;
    for (const auto& r : rules)
      if (r.Selects(path)) out.push_back(&r);
    return out;
  }

  std::string Text(const std::vector<const Rule*>& rules_for_path, std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    // For each rule, whether its selector matched the line before.
    std::vector<bool> selected(rules_for_path.size(), false);
    bool in_key = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      std::string_view line = text.substr(pos, end - pos);
      std::string redacted;
      // Body lines of an open key are masked whole, one mask per line, so the line count stays the
      // same. The END line closes the block and takes the ordinary rules; without one, masking
      // continues to the end of the text.
      if (in_key && !EndsPrivateKey(line)) {
        redacted = kMask;
      } else {
        in_key = false;
        redacted = std::string(line);
        for (size_t i = 0; i < rules_for_path.size(); ++i) {
          const Rule* r = rules_for_path[i];
          if (r->selector) {
            // The state is used before it is updated, so a selector affects the following line and
            // not its own. It is matched against the original line, since an earlier rule may
            // already have masked the part it looks for.
            if (selected[i]) redacted = r->Apply(redacted);
            selected[i] = RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *r->selector);
          } else {
            redacted = r->Apply(redacted);
          }
        }
        if (StartsPrivateKey(line)) in_key = true;
      }
      out.append(redacted);
      // The last line had no newline, so none is added.
      if (nl == std::string_view::npos) break;
      out.push_back('\n');
      pos = nl + 1;
    }
    return out;
  }

  void Value(const std::vector<const Rule*>& rules_for_path, json::Value& v) const {
    auto text = [&](std::string_view s) { return Text(rules_for_path, s); };
    if (v.is_object()) {
      // A name/value pair naming a secret (environment variables).
      if (v.contains("name") && v["name"].is_string() && SensitiveKey(v["name"].get<std::string>()) &&
          v.contains("value") && (v["value"].is_string() || v["value"].is_number()) && v["value"] != "")
        v["value"] = kMask;
      for (auto& [key, member] : v.items()) {
        // Booleans and nulls take the other branch, where the recursive call has no case for them
        // and leaves them as they are.
        if (member.is_string() || member.is_number()) {
          // Applies to plain values: an object or array under such a key is walked instead of
          // masked as a whole. Empty strings stay empty.
          if (SensitiveKey(key) && member != "" && !member.is_null()) {
            member = kMask;
            continue;
          }
          // The key is passed along because many patterns need it next to the value to recognise a
          // secret.
          if (auto r = RedactScalar(rules_for_path, key, member, text)) member = std::move(*r);
        } else {
          Value(rules_for_path, member);
        }
      }
    } else if (v.is_array()) {
      // A command line as a list (a container's command and args): the
      // element after a flag naming a secret is its value.
      bool after_secret_flag = false;
      for (auto& item : v) {
        const bool next_flag = item.is_string() && item.get<std::string>().starts_with('-');
        // In ["--api-key", "abc", "-v"] the second element is masked. In ["--password", "--user",
        // "x"] the next element is itself a flag, so it is not masked, and "x" stays because
        // "--user" names no secret.
        if (after_secret_flag && !next_flag && (item.is_string() || item.is_number()) && item != "") {
          item = kMask;
          after_secret_flag = false;
          continue;
        }
        after_secret_flag = item.is_string() && SecretFlag(item.get<std::string>());
        if (item.is_string()) item = text(item.get<std::string>());
        else Value(rules_for_path, item);
      }
    } else if (v.is_string()) {
      v = text(v.get<std::string>());
    }
  }
};

// The members below are defined after Impl because destroying the unique_ptr needs the complete
// type. A moved-from object holds no Impl and must not be asked to redact.
Redactors::Redactors(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Redactors::Redactors(Redactors&&) noexcept = default;
Redactors& Redactors::operator=(Redactors&&) noexcept = default;
Redactors::~Redactors() = default;

Result<Redactors> Redactors::New(const std::vector<Redact>& extra) {
  auto impl = std::make_unique<Impl>();
  for (const char* expr : kBuiltins) impl->rules.push_back(QO_TRY(Compile("built-in", expr, "", {})));
  for (const auto& r : extra) {
    // Both selector fields are merged into one list. If both are empty, the rule applies to every
    // path.
    std::vector<std::string> globs = r.file_selector.files;
    if (!r.file_selector.file.empty()) globs.push_back(r.file_selector.file);
    for (const auto& v : r.removals.values) {
      // An empty value would create a rule with neither literal nor expression, which Apply cannot
      // run.
      if (v.empty()) continue;
      Rule lit;
      lit.globs = globs;
      lit.literal = v;
      impl->rules.push_back(std::move(lit));
    }
    for (const auto& re : r.removals.regex) {
      // An empty expression matches at every position and would turn "ab" into mask, a, mask, b,
      // mask.
      if (re.redactor.empty()) continue;
      impl->rules.push_back(QO_TRY(Compile(r.name, re.redactor, re.selector, globs)));
    }
  }
  return Redactors(std::move(impl));
}

// `path` is used only to choose the rules; nothing is read from it.
std::string Redactors::RedactText(std::string_view path, std::string_view text) const {
  return impl_->Text(impl_->For(path), text);
}

// Changes `value` in place, unlike RedactText, which returns a new string.
void Redactors::RedactValue(std::string_view path, json::Value& value) const {
  impl_->Value(impl_->For(path), value);
}

}  // namespace qo::supportbundle
