/*
 * Evaluates label selectors against label sets and builds those selectors from their API form.
 * LabelSelectorAsSelector turns each map entry and expression into a Requirement through
 * NewRequirement, which runs the key and value validators and gathers their messages into errors.
 * The resulting Selector is then asked to match a Labels object, and it does so by asking each
 * requirement in turn. The validators pair a hand-written character scan with a regex text that is
 * only quoted in messages, so a change to one needs the same change to the other.
 */
#include "sdk/apis/meta/labels.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/gofmt/quote.h"

namespace qo::meta {

bool MapLabels::Has(std::string_view key) const { return labels_.find(std::string(key)) != labels_.end(); }

// An absent key and a key stored with an empty value both give an empty string here; callers that
// must tell them apart need Has or Lookup.
std::string MapLabels::Get(std::string_view key) const {
  auto it = labels_.find(std::string(key));
  return it == labels_.end() ? std::string() : it->second;
}

std::optional<std::string> MapLabels::Lookup(std::string_view key) const {
  auto it = labels_.find(std::string(key));
  if (it == labels_.end()) return std::nullopt;
  return it->second;
}

bool Requirement::Matches(const Labels& labels) const {
  auto has_value = [&](const std::string& v) { return std::find(values.begin(), values.end(), v) != values.end(); };
  switch (op) {
    case Op::kEquals:
    case Op::kIn:
      // The presence test comes first because Get gives "" for an absent key, which would
      // otherwise match a requirement whose values include "".
      return labels.Has(key) && has_value(labels.Get(key));
    case Op::kNotIn:
      // An absent key satisfies NotIn, so "env NotIn (prod)" matches an object with no env label
      // at all.
      return !labels.Has(key) || !has_value(labels.Get(key));
    case Op::kExists:
      return labels.Has(key);
    case Op::kDoesNotExist:
      return !labels.Has(key);
  }
  return false;
}

bool Selector::Matches(const Labels& labels) const {
  // This must precede the loop: Nothing and Everything both hold zero requirements, and an empty
  // loop falls through to true.
  if (nothing_) return false;
  for (const Requirement& r : reqs_) {
    if (!r.Matches(labels)) return false;
  }
  return true;
}

namespace {

constexpr size_t kQualifiedNameMaxLength = 63;
constexpr size_t kLabelValueMaxLength = 63;
constexpr size_t kDNS1123SubdomainMaxLength = 253;

constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric "
    "character";
constexpr std::string_view kLabelValueFmt = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";
constexpr std::string_view kLabelValueErrMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character";
constexpr std::string_view kDNS1123SubdomainFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kDNS1123SubdomainErrMsg =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character";

std::string MaxLenError(size_t n) { return fmt::format("must be no more than {} characters", n); }

// Each example is followed by a comma and a space, and " or " goes before every one but the first.
// Examples a and b therefore give "msg (e.g. 'a',  or 'b', regex used for validation is '...')",
// with two spaces before "or".
std::string RegexError(std::string_view msg, std::string_view re, std::initializer_list<std::string_view> examples) {
  std::string out(msg);
  out += " (e.g. ";
  bool first = true;
  for (std::string_view e : examples) {
    if (!first) out += " or ";
    first = false;
    out += "'";
    out += e;
    out += "', ";
  }
  out += "regex used for validation is '";
  out += re;
  out += "')";
  return out;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool MatchesQualifiedName(std::string_view s) {
  // The empty test guards front() and back(), which are undefined on an empty view. A single
  // character is both first and last, so "a" passes and "-" fails.
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Checks one dot-separated label at a time. "a..b" fails on the empty middle label, and "a." fails
// because the last substr starts exactly at the end and yields an empty label; an empty input
// fails the same way on the first pass.
bool MatchesDNS1123Subdomain(std::string_view s) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !IsLowerAlnum(label.front()) || !IsLowerAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsLowerAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Go's %#v of a []string.
std::string GoStringSlice(const std::vector<std::string>& v) {
  // An empty vector prints in the nil form; one holding a and b prints as []string{"a", "b"}.
  if (v.empty()) return "[]string(nil)";
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += gofmt::Quote(v[i]);
  }
  return out + "}";
}

Error Invalid(std::string_view path, std::string_view value_text, std::string_view detail) {
  return Errorf("{}: Invalid value: {}: {}", path, value_text, detail);
}

std::string JoinErrs(const std::vector<std::string>& errs) {
  std::string out;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += "; ";
    out += errs[i];
  }
  return out;
}

// Key, value count and value checks all run before the result is decided, so one bad requirement
// reports all its problems together. An In requirement with no values and a malformed key yields
// two errors.
Result<Requirement> NewRequirement(const std::string& key, Requirement::Op op, std::vector<std::string> vals) {
  std::vector<Error> errs;
  if (std::vector<std::string> e = IsQualifiedName(key); !e.empty()) {
    errs.push_back(Invalid("key", gofmt::Quote(key), JoinErrs(e)));
  }
  switch (op) {
    case Requirement::Op::kIn:
    case Requirement::Op::kNotIn:
      if (vals.empty()) {
        errs.push_back(Invalid("values", GoStringSlice(vals), "for 'in', 'notin' operators, values set can't be empty"));
      }
      break;
    case Requirement::Op::kEquals:
      if (vals.size() != 1) {
        errs.push_back(Invalid("values", GoStringSlice(vals), "exact-match compatibility requires one single value"));
      }
      break;
    case Requirement::Op::kExists:
    case Requirement::Op::kDoesNotExist:
      if (!vals.empty()) {
        errs.push_back(
            Invalid("values", GoStringSlice(vals), "values set must be empty for exists and does not exist"));
      }
      break;
  }
  for (size_t i = 0; i < vals.size(); ++i) {
    if (std::vector<std::string> e = IsValidLabelValue(vals[i]); !e.empty()) {
      // The path names both the position and the key: a bad second value under key app is reported
      // at values[1][app].
      errs.push_back(Invalid(fmt::format("values[{}][{}]", i, key), gofmt::Quote(vals[i]), JoinErrs(e)));
    }
  }
  // vals is moved into the requirement only after this check, since the error texts above still
  // read it.
  if (std::optional<Error> agg = Aggregate(std::move(errs))) return Fail(*agg);
  return Requirement{key, op, std::move(vals)};
}

}  // namespace

std::vector<std::string> IsDNS1123Subdomain(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kDNS1123SubdomainMaxLength) errs.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  if (!MatchesDNS1123Subdomain(value)) {
    errs.push_back(RegexError(kDNS1123SubdomainErrMsg, kDNS1123SubdomainFmt, {"example.com"}));
  }
  return errs;
}

std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::string_view name = value;
  size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    if (value.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back("a qualified name " +
                     RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
                     " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      // With two slashes there is no single split into prefix and name, so the part checks below
      // are skipped and this is the sole message.
      return errs;
    }
    std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (const std::string& m : IsDNS1123Subdomain(prefix)) errs.push_back("prefix part " + m);
    }
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > kQualifiedNameMaxLength) {
    errs.push_back("name part " + MaxLenError(kQualifiedNameMaxLength));
  }
  // This runs even after the length checks failed, so "example.com/" gives two messages: the name
  // part is empty, and it does not fit the pattern.
  if (!MatchesQualifiedName(name)) {
    errs.push_back("name part " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

std::vector<std::string> IsValidLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > kLabelValueMaxLength) errs.push_back(MaxLenError(kLabelValueMaxLength));
  // The empty value is valid for a label but rejected by MatchesQualifiedName, hence the separate
  // test.
  if (!value.empty() && !MatchesQualifiedName(value)) {
    errs.push_back(RegexError(kLabelValueErrMsg, kLabelValueFmt, {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

Result<Selector> LabelSelectorAsSelector(const LabelSelector* ps) {
  // The null test must come before any field is read, and its outcome is the opposite of an empty
  // selector's: null matches no object, empty matches every one.
  if (ps == nullptr) return Selector::Nothing();
  if (ps->match_labels.empty() && ps->match_expressions.empty()) return Selector::Everything();
  // Match labels are added before expressions, and the stable sort below keeps that order among
  // equal keys: app=web from the map stays ahead of an "app Exists" expression.
  std::vector<Requirement> reqs;
  for (const auto& [k, v] : ps->match_labels) {
    reqs.push_back(QO_TRY(NewRequirement(k, Requirement::Op::kEquals, {v})));
  }
  for (const LabelSelectorRequirement& expr : ps->match_expressions) {
    Requirement::Op op;
    // Operator names are compared exactly, including case, so "in" ends in the error branch; that
    // branch returns, which means op is always set when it is used.
    if (expr.operator_ == "In") {
      op = Requirement::Op::kIn;
    } else if (expr.operator_ == "NotIn") {
      op = Requirement::Op::kNotIn;
    } else if (expr.operator_ == "Exists") {
      op = Requirement::Op::kExists;
    } else if (expr.operator_ == "DoesNotExist") {
      op = Requirement::Op::kDoesNotExist;
    } else {
      return Fail(Errorf("{} is not a valid label selector operator", gofmt::Quote(expr.operator_)));
    }
    reqs.push_back(QO_TRY(NewRequirement(expr.key, op, expr.values)));
  }
  // Kubernetes keeps requirements sorted by key.
  std::stable_sort(reqs.begin(), reqs.end(), [](const Requirement& a, const Requirement& b) { return a.key < b.key; });
  return Selector(std::move(reqs));
}

}  // namespace qo::meta
