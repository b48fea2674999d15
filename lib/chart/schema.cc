// values.schema.json: JSON Schema (draft 4 to 7 keywords) checked as helm
// checks chart values, with helm's wording and order of messages.
//
// A schema is first compiled: every subschema reachable from the root (and
// every "definitions" entry) is checked for keyword values of the wrong type,
// and the first fault is the chart's whole message. Values are then checked
// node by node: "$ref" replaces its schema; a failed "type" ends the node;
// then the combinators (anyOf, oneOf, allOf, not, dependencies, if/then/else)
// and the keywords of the value's kind. Where anyOf, oneOf and contains fail,
// the branch that came closest (most nodes whose type matched, fewest errors)
// explains why.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/chart/chart.h"
#include "lib/gofmt/sprintf.h"
#include "lib/gofmt/time.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace qo::chart {
namespace {

using Json = nlohmann::json;

// Consecutive "$ref" hops without descending into the value; past this the
// schema refers to itself in a loop.
constexpr int kMaxRefHops = 64;
// Nesting of the values checked.
constexpr int kMaxDepth = 512;

// A float without a fraction counts as an integer: 3.0 gives "integer" and 3.5 gives "number".
// Signed and unsigned integers take the default branch.
std::string TypeOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Infinity equals its own floor, so without the isfinite test it would pass as an integer.
      return std::isfinite(d) && d == std::floor(d) ? "integer" : "number";
    }
    default: return "integer";
  }
}

// The widening goes one way: 3 satisfies "number", but 3.5 does not satisfy "integer".
bool TypeMatches(const std::string& want, const std::string& have) {
  return want == have || (want == "number" && have == "integer");
}

// Numbers in messages print as Go prints a float64 with %v.
std::string Num(const Json& n) { return gofmt::Sprintf("%v", n.get<double>()); }

// Values in messages print as Go's encoding/Json writes them.
std::string JsonText(const Json& v) {
  // When Marshal fails, the library's own dump stands in, so a message still carries some text for
  // the value.
  auto s = qo::json::Marshal(v);
  return s ? *s : v.dump();
}

// Counts UTF-8 code points by skipping continuation bytes (those of the form 10xxxxxx), so a
// two-byte letter such as é counts once. minLength and maxLength are measured with it.
size_t Runes(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Exact decimal arithmetic for multipleOf: numbers are compared as the
// decimals Go prints them as, so 0.07 is a multiple of 0.01.

struct Decimal {
  // The number is mantissa times ten to the exponent: 0.07 is mantissa 7, exponent -2. While ok is
  // false the other two fields mean nothing.
  __int128 mantissa = 0;
  int exponent = 0;
  bool ok = false;
};

// Reads the printed digits of the number one by one; each digit after the point lowers the
// exponent by one. 1.5e-7 becomes mantissa 15 with exponent -1 - 7 = -8. Text that is not a plain
// decimal, or has too many digits, comes back with ok false.
Decimal ToDecimal(const Json& n) {
  Decimal d;
  std::string text;
  if (n.is_number_integer()) {
    text = n.dump();
  } else if (!qo::json::AppendFloat(text, n.get<double>())) {
    return d;
  }
  bool neg = false;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    neg = true;
    ++i;
  }
  int digits = 0;
  bool frac = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      frac = true;
    } else if (c >= '0' && c <= '9') {
      // 36 significant digits stay below 10^36, which fits a signed 128-bit integer with room to
      // spare. Leading zeros don't use up the allowance, as digits starts counting once the
      // mantissa is non-zero.
      if (digits >= 36) return d;
      d.mantissa = d.mantissa * 10 + (c - '0');
      if (d.mantissa != 0) ++digits;
      if (frac) --d.exponent;
    } else if (c == 'e' || c == 'E') {
      // atoi takes the sign and digits of the exponent in one go, so nothing is left to scan. The
      // digits after the point have already lowered d.exponent, hence the addition.
      d.exponent += std::atoi(text.c_str() + i + 1);
      break;
    } else {
      return d;
    }
  }
  if (neg) d.mantissa = -d.mantissa;
  d.ok = true;
  return d;
}

bool IsMultipleOf(const Json& value, const Json& divisor) {
  Decimal a = ToDecimal(value), b = ToDecimal(divisor);
  if (a.ok && b.ok && b.mantissa != 0) {
    int e = std::min(a.exponent, b.exponent);
    __int128 am = a.mantissa, bm = b.mantissa;
    bool fits = true;
    auto scale = [&](__int128& m, int by) {
      for (int k = 0; k < by && fits; ++k) {
        // The test comes before the multiplication: a value within 2^120 stays below 2^124 after
        // one step. Once fits is false the loop ends, and the second scale call does nothing.
        if (m > (__int128(1) << 120) || m < -(__int128(1) << 120)) fits = false;
        m *= 10;
      }
    };
    scale(am, a.exponent - e);
    scale(bm, b.exponent - e);
    if (fits) return am % bm == 0;
  }
  // Fallback for numbers with too many digits or with exponents too far apart to scale, such as
  // 1e300 by 0.01. It is subject to the rounding of doubles.
  double q = value.get<double>() / divisor.get<double>();
  return std::isfinite(q) && q == std::floor(q);
}

// ---------------------------------------------------------------------------
// Formats.

// Go's regexp syntax on RE2: Go also takes "(?<name>" for a named group.
std::string GoRegex(std::string_view pattern) {
  // Rewrites "(?<year>x)" to "(?P<year>x)" and copies the rest. "(?<=" and "(?<!" are lookbehinds,
  // not names; they pass through unchanged and RE2 then rejects them.
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      // An escape is copied as a pair, so the parenthesis in "\(?<" is not mistaken for the start
      // of a group.
      out += pattern.substr(i, 2);
      ++i;
    } else if (pattern.substr(i, 3) == "(?<" && i + 3 < pattern.size() && pattern[i + 3] != '=' &&
               pattern[i + 3] != '!') {
      out += "(?P<";
      // Together with the loop's own increment this skips the three characters "(?<".
      i += 2;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The pattern must cover the whole string, so callers write it without anchors. It is compiled
// anew on each call, unlike the patterns held in static RE2 objects.
bool MatchesFull(std::string_view s, const char* pattern) {
  RE2 re(pattern);
  return RE2::FullMatch(s, re);
}

// inet_pton wants all four decimal parts, so a short form such as "10.1" fails.
bool IsIPv4(const std::string& s) {
  in_addr a;
  return s.find(':') == std::string::npos && inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& s) {
  in6_addr a;
  return s.find(':') != std::string::npos && inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Takes up to 255 bytes of dot-separated labels, each 1 to 63 long, made of letters, digits and
// hyphens, with no hyphen at either end. A trailing dot leaves an empty last label, so "a.b."
// fails.
bool IsHostname(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label(s.data() + start, (dot == std::string::npos ? s.size() : dot) - start);
    if (label.empty() || label.size() > 63) return false;
    if (!std::isalnum(static_cast<unsigned char>(label.front())) ||
        !std::isalnum(static_cast<unsigned char>(label.back()))) {
      return false;
    }
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Refuses control characters, DEL and any percent sign not followed by two hex digits: "%41"
// passes, "%4" and "%zz" fail.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7f) return false;
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// Go's url.Parse, reduced to what decides between an error and none.
bool ParsesAsURL(const std::string& s, bool need_scheme) {
  // Runs on the whole string before anything is cut off, so a bad escape in the query or fragment
  // also counts.
  if (!ValidEscapes(s)) return false;
  std::string rest = s;
  if (auto hash = rest.find('#'); hash != std::string::npos) rest = rest.substr(0, hash);
  static const RE2 kScheme("^([a-zA-Z][a-zA-Z0-9+.-]*):");
  std::string scheme;
  re2::StringPiece in(rest);
  // On a match, Consume moves the view past the colon; what remains in it is the URL without its
  // scheme.
  bool has_scheme = RE2::Consume(&in, kScheme, &scheme);
  if (!has_scheme) {
    if (!rest.empty() && rest[0] == ':') return false;  // missing protocol scheme
    // A colon before the first slash would read as a scheme.
    auto colon = rest.find(':'), slash = rest.find('/');
    // "1a:b" fails here, since "1a" is no scheme, while "./a:b" goes on because its slash comes
    // first.
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return false;
    if (need_scheme) return false;
  } else {
    // The temporary string is built before the assignment, which matters because the view still
    // points into rest.
    rest = std::string(in.data(), in.size());
  }
  if (auto q = rest.find('?'); q != std::string::npos) rest = rest.substr(0, q);
  if (rest.rfind("//", 0) == 0) {
    std::string authority = rest.substr(2, rest.find('/', 2) == std::string::npos ? std::string::npos
                                                                                     : rest.find('/', 2) - 2);
    // User information ends at the last '@' and is dropped without further checks.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string::npos) return false;
      std::string port = authority.substr(close + 1);
      // After the closing bracket there may be nothing, or a colon with digits. The digits may be
      // missing, so "[::1]:" is accepted.
      if (!port.empty() && (port[0] != ':' || !MatchesFull(port.substr(1), "[0-9]*"))) return false;
    } else {
      std::string host = authority;
      // What follows the last colon must be digits or empty: "host:80" passes and "host:http"
      // fails.
      if (auto c = host.rfind(':'); c != std::string::npos) {
        if (!MatchesFull(host.substr(c + 1), "[0-9]*")) return false;
        host = host.substr(0, c);
      }
      if (!MatchesFull(host, "[A-Za-z0-9.\\-_~!$&'()*+,;=%]*")) return false;
    }
  }
  return true;
}

bool IsEmail(const std::string& s) {
  // net/mail's address: an addr-spec, or a display name with one in <>.
  std::string addr = s;
  if (auto lt = s.find('<'); lt != std::string::npos && !s.empty() && s.back() == '>') {
    addr = s.substr(lt + 1, s.size() - lt - 2);
  }
  static const char* kAtext = "[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+";
  // The part before the @ is a run of atoms joined by single dots, or a quoted string. The domain
  // takes the same dotted form, or a literal in square brackets.
  std::string dot_atom = fmt::format("{0}(?:\\.{0})*", kAtext);
  std::string quoted = "\"(?:[^\"\\\\]|\\\\.)*\"";
  std::string domain = fmt::format("(?:{}|\\[[^\\[\\]]*\\])", dot_atom);
  return MatchesFull(addr, fmt::format("(?:{}|{})@{}", dot_atom, quoted, domain).c_str());
}

// The pattern fixes the shape, and ParseRFC3339 then judges the date with midnight added:
// "2024-02-10" is parsed as "2024-02-10T00:00:00Z".
bool IsDate(std::string_view s) {
  if (!MatchesFull(s, "[0-9]{4}-[0-9]{2}-[0-9]{2}")) return false;
  auto t = gofmt::ParseRFC3339(std::string(s) + "T00:00:00Z");
  return t.has_value();
}

// The fraction and the zone are optional and matched by shape alone. Hours, minutes and seconds
// are range-checked, so "23:59:60" fails.
bool IsTime(std::string_view s) {
  static const RE2 kTime("([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})?");
  int h = 0, m = 0, sec = 0;
  if (!RE2::FullMatch(s, kTime, &h, &m, &sec)) return false;
  return h < 24 && m < 60 && sec < 60;
}

// Checks a string against a named format. An unknown name accepts any string, so a schema may use
// formats of its own without failing values.
bool FormatHolds(const std::string& format, const std::string& s) {
  if (format == "email" || format == "idn-email") return IsEmail(s);
  if (format == "hostname") return IsHostname(s);
  if (format == "ipv4") return IsIPv4(s);
  if (format == "ipv6") return IsIPv6(s);
  if (format == "date-time") {
    // Lower-case "t" and "z" are refused here whatever the parser makes of them.
    return gofmt::ParseRFC3339(s).has_value() && s.find('t') == std::string::npos && s.find('z') == std::string::npos;
  }
  if (format == "date") return IsDate(s);
  if (format == "time") return IsTime(s);
  if (format == "uri" || format == "iri") return ParsesAsURL(s, true);
  if (format == "uri-reference" || format == "iri-reference") return ParsesAsURL(s, false);
  if (format == "uuid") {
    return MatchesFull(s, "[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}");
  }
  // Goes through the same rewriting as the schema's own patterns, so a named group in Go's style
  // is accepted. Quiet keeps RE2 from logging bad input.
  if (format == "regex") return RE2(GoRegex(s), RE2::Quiet).ok();
  if (format == "json-pointer") return MatchesFull(s, "(?:/(?:[^~/]|~0|~1)*)*");
  if (format == "relative-json-pointer") return MatchesFull(s, "(?:0|[1-9][0-9]*)(?:#|(?:/(?:[^~/]|~0|~1)*)*)");
  if (format == "uri-template") {
    // Braces must balance and may not nest: "{a}{b}" passes, while "{{a}}", "}" and "{a" fail.
    // What stands inside them is not looked at.
    int depth = 0;
    for (char c : s) {
      if (c == '{') {
        if (++depth > 1) return false;
      } else if (c == '}') {
        if (--depth < 0) return false;
      }
    }
    return depth == 0;
  }
  return true;  // formats nobody checks
}

// ---------------------------------------------------------------------------

// What checking one value against one schema found.
struct Outcome {
  std::vector<std::string> errors;  // "context: message"
  int visits = 0;                   // nodes whose type matched
  bool ok() const { return errors.empty(); }
  // A visit weighs twice as much as an error, so a branch that got further wins: three visits and
  // one error score 5, one visit and one error score 1.
  int score() const { return 2 * visits - static_cast<int>(errors.size()); }
  // Visits add up along with the errors, so a nested branch's progress also counts when an
  // enclosing anyOf or oneOf compares its own branches.
  void Merge(const Outcome& o) {
    errors.insert(errors.end(), o.errors.begin(), o.errors.end());
    visits += o.visits;
  }
};

const std::set<std::string>& PrimitiveTypes() {
  static const std::set<std::string> kTypes = {"array", "boolean", "integer", "number", "null", "object", "string"};
  return kTypes;
}

// Checks one value tree against one schema. Compile must run and succeed before Check, because it
// fills the anchors that references need and rules out keyword values the checks don't expect.
// After Check, read fault() before using the errors. A fault stays set, so each run needs a fresh
// Validator.
class Validator {
 public:
  explicit Validator(const Json& root) : root_(root) {}

  // The first fault of the schema, as helm words it.
  Status Compile() {
    if (!root_.is_object() && !root_.is_boolean()) return Fail("schema is invalid");
    // Anchors have to be known before compiling starts, since a "$ref" may name one that stands
    // later in the document.
    CollectIds(root_);
    return CompileSchema(root_);
  }

  // If a fault occurs on the way, the outcome holds just the errors found up to then; fault()
  // tells the two cases apart.
  Outcome Check(const Json& values) {
    Outcome out;
    Validate(root_, values, "(root)", out, 0, 0);
    return out;
  }

  // Not Ok when the check itself had to stop: values nested too deep, references in a loop, or a
  // reference that did not resolve. Violations by the values don't set it.
  Status fault() const { return fault_; }

 private:
  // Walks each object and array of the document, whether or not it stands where a schema is
  // expected.
  void CollectIds(const Json& s) {
    if (s.is_object()) {
      if (auto id = s.find("$id"); id != s.end() && id->is_string()) {
        const std::string& text = id->get_ref<const std::string&>();
        // Ids of the form "#name" become anchors, stored with the '#'. emplace keeps the first one
        // when a name occurs twice.
        if (text.size() > 1 && text[0] == '#') anchors_.emplace(text, &s);
      }
      for (const auto& [k, v] : s.items()) CollectIds(v);
    } else if (s.is_array()) {
      for (const auto& v : s) CollectIds(v);
    }
  }

  // The schema `ref` names, or the fault.
  Result<const Json*> Resolve(const std::string& ref) {
    // References must start with '#', so they stay inside this document. Those holding "://" get a
    // message saying that schemas are not fetched.
    if (ref.empty() || ref[0] != '#') {
      if (ref.find("://") != std::string::npos) {
        return Fail(fmt::format("reference {} is not inside the chart's schema: schemas are not fetched", ref));
      }
      return Fail(fmt::format("Reference /{} must be canonical", ref));
    }
    if (ref == "#") return &root_;
    // ref[1] exists here, as the empty string and the bare "#" have been dealt with. Without a
    // slash the reference is an anchor name, looked up with its '#'.
    if (ref[1] != '/') {
      auto it = anchors_.find(ref);
      if (it == anchors_.end()) return Fail(fmt::format("Object has no key '{}'", ref.substr(1)));
      return it->second;
    }
    // Walks a JSON Pointer from the root, one token between slashes at a time.
    // "#/definitions/a~1b" goes to "definitions" and then to the key "a/b".
    const Json* cur = &root_;
    size_t pos = 2;
    while (true) {
      size_t slash = ref.find('/', pos);
      std::string token = ref.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      // Decoding comes after the split at slashes, so "%2F" becomes part of a key and not a
      // separator. The "~0" and "~1" escapes are undone after that.
      token = PercentDecode(token);
      std::string key;
      for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          key += token[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          key += token[i];
        }
      }
      if (cur->is_object()) {
        auto it = cur->find(key);
        if (it == cur->end()) return Fail(fmt::format("Object has no key '{}'", key));
        cur = &*it;
      } else if (cur->is_array()) {
        size_t idx = 0;
        // An index is digits and nothing else. One too large for strtoull comes back as the
        // largest value, so it fails the bound test like other indexes past the end.
        bool number = !key.empty() && std::all_of(key.begin(), key.end(), ::isdigit);
        if (number) idx = std::strtoull(key.c_str(), nullptr, 10);
        if (!number || idx >= cur->size()) {
          return Fail(fmt::format("Out of bound array[0,{}] index '{}'", cur->size(), key));
        }
        cur = &(*cur)[idx];
      } else {
        return Fail(fmt::format("Invalid token '{}' for a value of kind {}", key, TypeOf(*cur)));
      }
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    // The pointer may lead to any place in the document, so the target has to be tested for being
    // a schema at all.
    if (!cur->is_object() && !cur->is_boolean()) return Fail("valid schema must be of type object");
    return cur;
  }

  // An incomplete or malformed escape is kept as it stands: "%2" and "%zz" come out unchanged.
  static std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  // Tests the kind before compiling. Without this a string or number would pass as a schema
  // without keywords, because find on a non-object returns end().
  Status CompileSub(const Json& s) {
    if (!s.is_object() && !s.is_boolean()) return Fail("Expected: valid schema, given: Invalid JSON");
    return CompileSchema(s);
  }

  // Stops at the first fault, so the order of the blocks below decides which message a schema with
  // several faults gives. Moving a block changes the message.
  Status CompileSchema(const Json& s) {
    if (s.is_boolean()) return Ok();
    // The node is marked before its children are visited, which is what ends the recursion: a tree
    // schema with "$ref": "#" comes back to the root, finds it marked and returns. Nodes are told
    // apart by address, not by content.
    if (!compiled_.insert(&s).second) return Ok();
    if (auto r = s.find("$ref"); r != s.end()) {
      if (!r->is_string()) return Fail("Invalid type. Expected: string, given: $ref");
      // The target is compiled too, as it may lie under a key that the keyword blocks don't visit.
      // Keywords next to "$ref" are still compiled, although Validate ignores them.
      const Json* target = QO_TRY(Resolve(r->get<std::string>()));
      QO_TRY(CompileSchema(*target));
    }
    if (auto d = s.find("definitions"); d != s.end() && d->is_object()) {
      for (const auto& [k, v] : d->items()) QO_TRY(CompileSub(v));
    }
    if (auto t = s.find("type"); t != s.end()) {
      std::vector<std::string> names;
      if (t->is_string()) {
        names.push_back(t->get<std::string>());
      } else if (t->is_array()) {
        for (const auto& e : *t) {
          if (!e.is_string()) return Fail("Invalid type. Expected: string, given: type");
          names.push_back(e.get<std::string>());
        }
      } else {
        return Fail("Invalid type. Expected: string/array of strings, given: type");
      }
      // An empty list of types is accepted, and Validate then lets every type through.
      std::set<std::string> seen;
      for (const auto& n : names) {
        if (!PrimitiveTypes().count(n)) {
          return Fail(fmt::format("has a primitive type that is NOT VALID -- given: /{}/ Expected valid values "
                                  "are:[array boolean integer number null object string]",
                                  n));
        }
        if (!seen.insert(n).second) return Fail(fmt::format("{} type is duplicated", n));
      }
    }
    if (auto p = s.find("properties"); p != s.end()) {
      if (!p->is_object()) return Fail("properties must be of type object");
      for (const auto& [k, v] : p->items()) QO_TRY(CompileSub(v));
    }
    if (auto p = s.find("patternProperties"); p != s.end()) {
      if (!p->is_object()) return Fail("patternProperties must be of type object");
      for (const auto& [k, v] : p->items()) {
        // The compiled pattern stays in the cache, where ObjectKeywords finds it again.
        if (!Regex(k)) return Fail(fmt::format("Invalid regex pattern '{}'", k));
        QO_TRY(CompileSub(v));
      }
    }
    if (auto a = s.find("additionalProperties"); a != s.end()) {
      if (a->is_object()) {
        QO_TRY(CompileSchema(*a));
      } else if (!a->is_boolean()) {
        return Fail("Invalid type. Expected: boolean/valid schema, given: additionalProperties");
      }
    }
    if (auto a = s.find("additionalItems"); a != s.end()) {
      if (a->is_object()) {
        QO_TRY(CompileSchema(*a));
      } else if (!a->is_boolean()) {
        return Fail("Invalid type. Expected: boolean/valid schema, given: additionalItems");
      }
    }
    if (auto i = s.find("items"); i != s.end()) {
      if (i->is_array()) {
        for (const auto& v : *i) QO_TRY(CompileSub(v));
      } else if (i->is_object() || i->is_boolean()) {
        QO_TRY(CompileSchema(*i));
      } else {
        return Fail("Invalid type. Expected: valid schema/array of schemas, given: items");
      }
    }
    for (const char* k : {"propertyNames", "contains", "if", "then", "else"}) {
      if (auto v = s.find(k); v != s.end()) QO_TRY(CompileSub(*v));
    }
    if (auto v = s.find("not"); v != s.end()) {
      if (!v->is_object() && !v->is_boolean()) return Fail("not must be of an object");
      QO_TRY(CompileSchema(*v));
    }
    for (const char* k : {"anyOf", "oneOf", "allOf"}) {
      if (auto v = s.find(k); v != s.end()) {
        if (!v->is_array()) return Fail("anyOf must be of an array");
        for (const auto& e : *v) QO_TRY(CompileSub(e));
      }
    }
    if (auto d = s.find("dependencies"); d != s.end() && d->is_object()) {
      for (const auto& [k, v] : d->items()) {
        if (v.is_array()) {
          for (const auto& e : v) {
            if (!e.is_string()) return Fail("dependency must be of type schema or array of strings");
          }
        } else if (v.is_object() || v.is_boolean()) {
          QO_TRY(CompileSchema(v));
        } else {
          return Fail("dependency must be of type schema or array of strings");
        }
      }
    }
    for (const char* k : {"minimum", "maximum", "multipleOf"}) {
      if (auto v = s.find(k); v != s.end() && !v->is_number()) return Fail(fmt::format("{} must be of a number", k));
    }
    // The loop above has already returned for a non-number, so get<double> can be called. Refusing
    // zero here keeps it from being a divisor later.
    if (auto m = s.find("multipleOf"); m != s.end() && m->get<double>() <= 0) {
      return Fail("multipleOf must be strictly greater than 0");
    }
    // Both spellings are allowed: a boolean that sharpens minimum or maximum (draft 4), and a
    // number that is a bound of its own (draft 6 on).
    for (const char* k : {"exclusiveMinimum", "exclusiveMaximum"}) {
      if (auto v = s.find(k); v != s.end() && !v->is_number() && !v->is_boolean()) {
        return Fail(fmt::format("Invalid type. Expected: boolean/number, given: {}", k));
      }
    }
    for (auto [lo, hi] : {std::pair{"minLength", "maxLength"}, std::pair{"minItems", "maxItems"},
                          std::pair{"minProperties", "maxProperties"}}) {
      for (const char* k : {lo, hi}) {
        auto v = s.find(k);
        if (v == s.end()) continue;
        // Tests how the number is held, so one held as a float fails even without a fraction.
        // Refusing negatives next lets the checks read these limits as unsigned.
        if (!v->is_number_integer()) return Fail(fmt::format("{} must be of an integer", k));
        if (v->get<int64_t>() < 0) return Fail(fmt::format("{} must be greater than or equal to 0", k));
      }
      auto a = s.find(lo), b = s.find(hi);
      // Both limits are known to be integers by now. The item limits are left out: with minItems 5
      // and maxItems 3 the schema compiles, and each array then breaks at least one of them.
      if (std::string_view(lo) != "minItems" && a != s.end() && b != s.end() &&
          a->get<int64_t>() > b->get<int64_t>()) {
        return Fail(fmt::format("{} cannot be greater than {}", lo, hi));
      }
    }
    if (auto u = s.find("uniqueItems"); u != s.end() && !u->is_boolean()) {
      return Fail("uniqueItems must be of a boolean");
    }
    if (auto p = s.find("pattern"); p != s.end()) {
      if (!p->is_string()) return Fail("pattern must be of a string");
      if (!Regex(p->get<std::string>())) return Fail("pattern must be a valid regex");
    }
    if (auto f = s.find("format"); f != s.end() && !f->is_string()) return Fail("format must be of type string");
    if (auto r = s.find("required"); r != s.end()) {
      if (!r->is_array()) return Fail("required must be of an array");
      for (const auto& e : *r) {
        if (!e.is_string()) return Fail("required items must be string");
      }
    }
    if (auto e = s.find("enum"); e != s.end()) {
      if (!e->is_array()) return Fail("enum must be of an array");
      for (size_t i = 0; i < e->size(); ++i) {
        // Compares each pair once. The library's equality compares numbers by value, so 1 and 1.0
        // count as duplicates.
        for (size_t j = i + 1; j < e->size(); ++j) {
          if ((*e)[i] == (*e)[j]) return Fail("enum items must be unique");
        }
      }
    }
    return Ok();
  }

  // Compiles a pattern once and keeps the result under its original text. A pattern that doesn't
  // compile is kept as null, so it isn't tried again. The map owns the RE2, and the returned
  // pointer holds as long as the Validator does.
  const RE2* Regex(const std::string& pattern) {
    auto it = regexes_.find(pattern);
    if (it == regexes_.end()) {
      auto re = std::make_unique<RE2>(GoRegex(pattern), RE2::Quiet);
      it = regexes_.emplace(pattern, re->ok() ? std::move(re) : nullptr).first;
    }
    return it->second.get();
  }

  // The root's name is dropped as soon as there is a key: "(root)" gives "image", then
  // "image.tag". Array items use their index, as in "ports.0".
  static std::string Child(const std::string& ctx, const std::string& key) {
    return ctx == "(root)" ? key : ctx + "." + key;
  }

  static void Add(Outcome& out, const std::string& ctx, std::string message) {
    out.errors.push_back(ctx + ": " + message);
  }

  // The branch that came closest among failed ones (the first on a tie).
  static const Outcome* Best(const std::vector<Outcome>& tried) {
    const Outcome* best = nullptr;
    for (const auto& o : tried) {
      // The strict comparison keeps the earlier branch on equal scores. With no branches the
      // result is null.
      if (!best || o.score() > best->score()) best = &o;
    }
    return best;
  }

  // Checks one value and appends what it finds to out. depth counts steps down into the value;
  // hops counts references followed at the same value, and starts again at 0 with each step down.
  void Validate(const Json& schema, const Json& v, const std::string& ctx, Outcome& out, int depth, int hops) {
    // Once a fault is set, the remaining calls return at once and the recursion unwinds.
    if (!fault_) return;
    if (depth > kMaxDepth) {
      fault_ = Fail(fmt::format("values nest deeper than {} levels", kMaxDepth));
      return;
    }
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) Add(out, ctx, "False always fails validation");
      return;
    }
    if (!schema.is_object()) return;
    if (auto r = schema.find("$ref"); r != schema.end() && r->is_string()) {
      // A root of {"$ref": "#"} leads back to itself and ends here after 64 hops; nothing else
      // would stop it, since depth doesn't grow along references.
      if (hops >= kMaxRefHops) {
        fault_ = Fail(fmt::format("schema reference {} refers to itself without end", r->get<std::string>()));
        return;
      }
      auto target = Resolve(r->get<std::string>());
      if (!target) {
        fault_ = Fail(target.error());
        return;
      }
      // The target takes the place of this schema, so a maxLength next to "$ref" has no effect on
      // the value.
      Validate(**target, v, ctx, out, depth, hops + 1);
      return;
    }
    const std::string have = TypeOf(v);
    if (auto t = schema.find("type"); t != schema.end()) {
      bool ok = false;
      std::string want;
      if (t->is_string()) {
        ok = TypeMatches(t->get<std::string>(), have);
        want = t->get<std::string>();
      } else if (t->is_array()) {
        // A list needs one match. With ["string","null"] and the value 5, the message reads
        // "Expected: [string,null], given: integer".
        ok = t->empty();
        for (const auto& e : *t) {
          ok = ok || (e.is_string() && TypeMatches(e.get<std::string>(), have));
          want += (want.empty() ? "" : ",") + (e.is_string() ? e.get<std::string>() : e.dump());
        }
        want = "[" + want + "]";
      } else {
        ok = true;
      }
      if (!ok) {
        Add(out, ctx, fmt::format("Invalid type. Expected: {}, given: {}", want, have));
        // Leaving before the visit is counted gives a branch of the wrong type a score of -1,
        // below one that got past its type and failed once.
        return;
      }
    }
    ++out.visits;
    // hops is handed on because these subschemas look at the same value: {"allOf": [{"$ref":
    // "#"}]} never steps down and is stopped by the hop limit.
    Combinators(schema, v, ctx, out, depth, hops);
    // const and enum are reported at a different point for each kind of value: after the number
    // and array keywords, before the string ones, and in the middle of ObjectKeywords. This sets
    // the order of the messages.
    if (v.is_number()) {
      NumberKeywords(schema, v, ctx, out);
      Common(schema, v, ctx, out);
    } else if (v.is_string()) {
      Common(schema, v, ctx, out);
      StringKeywords(schema, v.get_ref<const std::string&>(), ctx, out);
    } else if (v.is_array()) {
      ArrayKeywords(schema, v, ctx, out, depth);
      Common(schema, v, ctx, out);
    } else if (v.is_object()) {
      ObjectKeywords(schema, v, ctx, out, depth);
    } else {
      Common(schema, v, ctx, out);
    }
  }

  // Collects a branch's findings apart from the caller's, so they can be scored, merged or
  // dropped. After a fault a branch may come back without errors; ValidateChart reads the fault
  // before the errors.
  Outcome Sub(const Json& schema, const Json& v, const std::string& ctx, int depth, int hops) {
    Outcome o;
    Validate(schema, v, ctx, o, depth, hops);
    return o;
  }

  // Runs the keywords that apply further schemas to the same value. Each branch gets its own
  // Outcome, and the caller's out receives what should be reported.
  void Combinators(const Json& s, const Json& v, const std::string& ctx, Outcome& out, int depth, int hops) {
    if (auto any = s.find("anyOf"); any != s.end() && any->is_array()) {
      std::vector<Outcome> tried;
      bool passed = false;
      for (const auto& sub : *any) {
        tried.push_back(Sub(sub, v, ctx, depth, hops));
        if (tried.back().ok()) {
          passed = true;
          break;
        }
      }
      // On failure the headline comes first and the closest branch's errors follow. An empty anyOf
      // is passed over, and the visits of a passing branch are not added.
      if (!passed && !tried.empty()) {
        Add(out, ctx, "Must validate at least one schema (anyOf)");
        out.Merge(*Best(tried));
      }
    }
    // Unlike anyOf this can't stop at the first success, as a second one makes it fail. If two
    // branches pass, just the headline is reported, there being no failed branch to explain it.
    if (auto one = s.find("oneOf"); one != s.end() && one->is_array()) {
      std::vector<Outcome> failed;
      int passed = 0;
      for (const auto& sub : *one) {
        Outcome o = Sub(sub, v, ctx, depth, hops);
        if (o.ok()) {
          ++passed;
        } else {
          failed.push_back(std::move(o));
        }
      }
      if (passed != 1) {
        Add(out, ctx, "Must validate one and only one schema (oneOf)");
        if (passed == 0 && !failed.empty()) out.Merge(*Best(failed));
      }
    }
    // Each branch's errors are merged as they come, so the headline follows them here instead of
    // leading.
    if (auto all = s.find("allOf"); all != s.end() && all->is_array()) {
      bool failed = false;
      for (const auto& sub : *all) {
        Outcome o = Sub(sub, v, ctx, depth, hops);
        failed = failed || !o.ok();
        out.Merge(o);
      }
      if (failed) Add(out, ctx, "Must validate all the schemas (allOf)");
    }
    if (auto no = s.find("not"); no != s.end()) {
      // The inner errors are dropped, since failing is the wanted result.
      if (Sub(*no, v, ctx, depth, hops).ok()) Add(out, ctx, "Must not validate the schema (not)");
    }
    if (auto deps = s.find("dependencies"); deps != s.end() && deps->is_object() && v.is_object()) {
      for (const auto& [key, dep] : deps->items()) {
        // A dependency matters once its key is present in the value. A list names further keys
        // that must then be there too.
        if (!v.contains(key)) continue;
        if (dep.is_array()) {
          for (const auto& name : dep) {
            if (name.is_string() && !v.contains(name.get<std::string>())) {
              Add(out, ctx, "Has a dependency on " + name.get<std::string>());
            }
          }
        } else {
          // The schema form is applied to the whole object, not to the value under the key.
          out.Merge(Sub(dep, v, ctx, depth, hops));
        }
      }
    }
    if (auto cond = s.find("if"); cond != s.end()) {
      // The condition just picks the branch; its own errors are never reported. If the schema
      // lacks the chosen branch, nothing is checked.
      bool holds = Sub(*cond, v, ctx, depth, hops).ok();
      const char* branch = holds ? "then" : "else";
      if (auto b = s.find(branch); b != s.end()) {
        Outcome o = Sub(*b, v, ctx, depth, hops);
        if (!o.ok()) {
          Add(out, ctx, holds ? "Must validate \"then\" as \"if\" was valid"
                              : "Must validate \"else\" as \"if\" was not valid");
          out.Merge(o);
        }
      }
    }
  }

  // const and enum use the library's equality, so 1 matches 1.0. The context stands in the text as
  // well as in the prefix Add puts before it: "replicas: replicas does not match: 3". An empty
  // enum accepts any value.
  static void Common(const Json& s, const Json& v, const std::string& ctx, Outcome& out) {
    if (auto c = s.find("const"); c != s.end() && *c != v) {
      Add(out, ctx, fmt::format("{} does not match: {}", ctx, JsonText(*c)));
    }
    if (auto e = s.find("enum"); e != s.end() && e->is_array() && !e->empty()) {
      if (std::find(e->begin(), e->end(), v) == e->end()) {
        std::string list;
        for (const auto& x : *e) list += (list.empty() ? "" : ", ") + JsonText(x);
        Add(out, ctx, fmt::format("{} must be one of the following: {}", ctx, list));
      }
    }
  }

  static void NumberKeywords(const Json& s, const Json& v, const std::string& ctx, Outcome& out) {
    double d = v.get<double>();
    if (auto m = s.find("multipleOf"); m != s.end() && m->is_number() && m->get<double>() > 0 &&
                                       !IsMultipleOf(v, *m)) {
      Add(out, ctx, "Must be a multiple of " + Num(*m));
    }
    // Handles one end of the range. With maximum 10 and exclusiveMaximum true, 10 fails with "Must
    // be less than 10". With maximum 12 and exclusiveMaximum 10, the two are separate bounds and
    // 11 breaks the second. A boolean without its plain bound does nothing.
    auto bound = [&](const char* plain, const char* exclusive, bool upper) {
      auto p = s.find(plain);
      auto x = s.find(exclusive);
      bool draft4_exclusive = x != s.end() && x->is_boolean() && x->get<bool>();
      if (p != s.end() && p->is_number()) {
        double b = p->get<double>();
        if (draft4_exclusive) {
          if (upper ? d >= b : d <= b) Add(out, ctx, fmt::format("Must be {} {}", upper ? "less than" : "greater than", Num(*p)));
        } else if (upper ? d > b : d < b) {
          Add(out, ctx, fmt::format("Must be {} or equal to {}", upper ? "less than" : "greater than", Num(*p)));
        }
      }
      if (x != s.end() && x->is_number()) {
        double b = x->get<double>();
        if (upper ? d >= b : d <= b) Add(out, ctx, fmt::format("Must be {} {}", upper ? "less than" : "greater than", Num(*x)));
      }
    };
    bound("maximum", "exclusiveMaximum", true);
    bound("minimum", "exclusiveMinimum", false);
  }

  void StringKeywords(const Json& s, const std::string& str, const std::string& ctx, Outcome& out) {
    // Lengths are in code points, not bytes. The unsigned reads below rely on Compile having
    // refused negative limits.
    size_t n = Runes(str);
    if (auto m = s.find("minLength"); m != s.end() && m->is_number_integer() && n < m->get<uint64_t>()) {
      Add(out, ctx, "String length must be greater than or equal to " + m->dump());
    }
    if (auto m = s.find("maxLength"); m != s.end() && m->is_number_integer() && n > m->get<uint64_t>()) {
      Add(out, ctx, "String length must be less than or equal to " + m->dump());
    }
    if (auto p = s.find("pattern"); p != s.end() && p->is_string()) {
      const RE2* re = Regex(p->get<std::string>());
      // The match may lie anywhere in the string, so "abc" accepts "xabcx"; a pattern that means
      // the whole string must anchor itself.
      if (re && !RE2::PartialMatch(str, *re)) Add(out, ctx, fmt::format("Does not match pattern '{}'", p->get<std::string>()));
    }
    if (auto f = s.find("format"); f != s.end() && f->is_string() && !FormatHolds(f->get<std::string>(), str)) {
      Add(out, ctx, fmt::format("Does not match format '{}'", f->get<std::string>()));
    }
  }

  void ArrayKeywords(const Json& s, const Json& v, const std::string& ctx, Outcome& out, int depth) {
    if (auto items = s.find("items"); items != s.end()) {
      // A list of schemas goes by position. With two schemas and four elements, 0 and 1 use their
      // own and 2 and 3 fall to additionalItems. An array shorter than the list is no error here;
      // minItems is there for that.
      if (items->is_array()) {
        for (size_t i = 0; i < v.size() && i < items->size(); ++i) {
          Validate((*items)[i], v[i], Child(ctx, std::to_string(i)), out, depth + 1, 0);
        }
        if (v.size() > items->size()) {
          if (auto extra = s.find("additionalItems"); extra != s.end()) {
            if (extra->is_boolean() && !extra->get<bool>()) {
              Add(out, ctx, "No additional items allowed on array");
            } else if (extra->is_object()) {
              for (size_t i = items->size(); i < v.size(); ++i) {
                Validate(*extra, v[i], Child(ctx, std::to_string(i)), out, depth + 1, 0);
              }
            }
          }
        }
      } else {
        for (size_t i = 0; i < v.size(); ++i) Validate(*items, v[i], Child(ctx, std::to_string(i)), out, depth + 1, 0);
      }
    }
    if (auto m = s.find("minItems"); m != s.end() && m->is_number_integer() && v.size() < m->get<uint64_t>()) {
      Add(out, ctx, fmt::format("Array must have at least {} items", m->dump()));
    }
    if (auto m = s.find("maxItems"); m != s.end() && m->is_number_integer() && v.size() > m->get<uint64_t>()) {
      Add(out, ctx, fmt::format("Array must have at most {} items", m->dump()));
    }
    if (auto u = s.find("uniqueItems"); u != s.end() && u->is_boolean() && u->get<bool>()) {
      // Marks elements already named as a duplicate, so that each one appears in at most one pair.
      // [7,7,7] gives just [0,1]; a fourth 7 adds [2,3].
      std::vector<bool> reported(v.size(), false);
      for (size_t i = 0; i < v.size(); ++i) {
        if (reported[i]) continue;
        for (size_t j = i + 1; j < v.size(); ++j) {
          if (!reported[j] && v[i] == v[j]) {
            Add(out, ctx, fmt::format("array items[{},{}] must be unique", i, j));
            reported[j] = true;
            break;
          }
        }
      }
    }
    // Stops at the first element that matches. An empty array fails with the headline alone, since
    // there is no attempt to explain it with.
    if (auto c = s.find("contains"); c != s.end()) {
      std::vector<Outcome> tried;
      bool found = false;
      for (size_t i = 0; i < v.size() && !found; ++i) {
        tried.push_back(Sub(*c, v[i], Child(ctx, std::to_string(i)), depth + 1, 0));
        found = tried.back().ok();
      }
      if (!found) {
        Add(out, ctx, "At least one of the items must match");
        if (const Outcome* best = Best(tried)) out.Merge(*best);
      }
    }
  }

  // The order here is the order of the messages: counts, required keys, patterns and additional
  // properties, property names, const and enum, and last the errors inside named properties.
  void ObjectKeywords(const Json& s, const Json& v, const std::string& ctx, Outcome& out, int depth) {
    if (auto m = s.find("minProperties"); m != s.end() && m->is_number_integer() && v.size() < m->get<uint64_t>()) {
      Add(out, ctx, fmt::format("Must have at least {} properties", m->dump()));
    }
    if (auto m = s.find("maxProperties"); m != s.end() && m->is_number_integer() && v.size() > m->get<uint64_t>()) {
      Add(out, ctx, fmt::format("Must have at most {} properties", m->dump()));
    }
    if (auto r = s.find("required"); r != s.end() && r->is_array()) {
      for (const auto& k : *r) {
        if (k.is_string() && !v.contains(k.get<std::string>())) Add(out, ctx, k.get<std::string>() + " is required");
      }
    }
    const Json* props = nullptr;
    if (auto p = s.find("properties"); p != s.end() && p->is_object()) props = &*p;
    const Json* patterns = nullptr;
    if (auto p = s.find("patternProperties"); p != s.end() && p->is_object()) patterns = &*p;
    auto additional = s.find("additionalProperties");
    for (const auto& [key, val] : v.items()) {
      // A key is checked against every pattern it matches. additionalProperties gets the keys that
      // match no pattern and are not listed in properties; a key under both of those is checked by
      // both.
      bool matched = false;
      if (patterns) {
        for (const auto& [pattern, sub] : patterns->items()) {
          const RE2* re = Regex(pattern);
          if (re && RE2::PartialMatch(key, *re)) {
            matched = true;
            Validate(sub, val, Child(ctx, key), out, depth + 1, 0);
          }
        }
      }
      if (matched || (props && props->contains(key)) || additional == s.end()) continue;
      if (additional->is_boolean()) {
        if (!additional->get<bool>()) Add(out, ctx, fmt::format("Additional property {} is not allowed", key));
      } else {
        Validate(*additional, val, Child(ctx, key), out, depth + 1, 0);
      }
    }
    if (auto names = s.find("propertyNames"); names != s.end()) {
      for (const auto& [key, val] : v.items()) {
        // The key is checked as a JSON string, so pattern, maxLength or enum can be used on it.
        // Errors carry the object's own context, as a key has no path of its own.
        Outcome o = Sub(*names, Json(key), ctx, depth + 1, 0);
        if (!o.ok()) {
          Add(out, ctx, fmt::format("Property name of \"{}\" does not match", key));
          out.Merge(o);
        }
      }
    }
    Common(s, v, ctx, out);
    if (props) {
      // Goes through the schema's properties, not the value's; those absent from the value are
      // skipped and left to "required". nlohmann::json keeps keys sorted, so messages come out in
      // key order.
      for (const auto& [key, sub] : props->items()) {
        if (auto it = v.find(key); it != v.end()) Validate(sub, *it, Child(ctx, key), out, depth + 1, 0);
      }
    }
  }

  // Held by reference; anchors_ and compiled_ point to nodes inside it, so the schema must outlive
  // the Validator and stay unchanged.
  const Json& root_;
  std::map<std::string, const Json*> anchors_;
  std::set<const Json*> compiled_;
  std::map<std::string, std::unique_ptr<RE2>> regexes_;
  // Set during Check alone; Compile returns its faults directly.
  Status fault_ = Ok();
};

// One chart's part of the message: "NAME:\n- error\n..." for violations, or
// "NAME:\n" and the schema's fault.
Status ValidateChart(const Chart& c, const Json& vals, std::string& out) {
  if (!c.schema.empty()) {
    auto schema = qo::json::Parse(c.schema);
    std::string part;
    if (!schema) {
      // A schema that doesn't parse becomes part of the message and not a failure of this
      // function, so the remaining charts are still checked.
      part = schema.error().Message();
    } else {
      Validator validator(*schema);
      if (auto st = validator.Compile(); !st) {
        part = st.error().Message();
      } else {
        Outcome o = validator.Check(vals);
        // The fault goes first because the errors gathered before it are incomplete; it replaces
        // them in the message.
        if (auto f = validator.fault(); !f) {
          part = f.error().Message();
        } else {
          for (const auto& e : o.errors) part += "- " + e + "\n";
        }
      }
    }
    if (!part.empty()) out += c.Name() + ":\n" + part;
  }
  for (const auto& d : c.dependencies) {
    auto it = vals.find(d->Name());
    // Values that are missing or not an object count as an empty object, so a dependency's schema
    // still reports its required keys.
    Json sub = it != vals.end() && it->is_object() ? *it : Json::object();
    QO_TRY(ValidateChart(*d, sub, out));
  }
  return Ok();
}

}  // namespace

Status ValidateAgainstSchema(const Chart& c, const Values& vals) {
  // Gathers the parts of the chart and its dependencies, parents first, before failing, so one
  // message shows them all. An empty string means there was nothing to report.
  std::string out;
  QO_TRY(ValidateChart(c, vals, out));
  if (!out.empty()) {
    return Fail("values don't meet the specifications of the schema(s) in the following chart(s):\n" + out);
  }
  return Ok();
}

}  // namespace qo::chart
