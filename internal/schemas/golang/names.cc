#include "internal/schemas/golang/names.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace qo::schemas::golang {

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A word of up to eight characters packed into an integer, the first
// character in the lowest byte, letters in lower case.
uint64_t PackLower(std::string_view word) {
  uint64_t key = 0;
  for (size_t k = 0; k < word.size(); k++) {
    char c = IsUpper(word[k]) ? static_cast<char>(word[k] - 'A' + 'a') : word[k];
    key |= static_cast<uint64_t>(static_cast<unsigned char>(c)) << (8 * k);
  }
  return key;
}

// The initialisms by their packed lower-case spelling, in key order.
const std::vector<std::pair<uint64_t, std::string_view>>& InitialismIndex() {
  static const auto* index = [] {
    auto* v = new std::vector<std::pair<uint64_t, std::string_view>>();
    for (std::string_view i : Initialisms()) v->emplace_back(PackLower(i), i);
    std::sort(v->begin(), v->end());
    return v;
  }();
  return *index;
}

// The initialism spelt by `word` in any case; empty for none.
std::string_view InitialismOf(std::string_view word) {
  // Initialisms have two to five characters: shorter and longer words need
  // no look-up.
  if (word.size() < 2 || word.size() > 5) return {};
  uint64_t key = PackLower(word);
  const auto& index = InitialismIndex();
  auto it = std::lower_bound(index.begin(), index.end(), key,
                             [](const std::pair<uint64_t, std::string_view>& e, uint64_t k) { return e.first < k; });
  return it != index.end() && it->first == key ? it->second : std::string_view();
}

// Upper-cases the word out[start, end) when it spells an initialism (in
// any case); an initialism has the length of the word it replaces.
void FixInitialism(std::string& out, size_t start) {
  std::string_view word(out.data() + start, out.size() - start);
  std::string_view initialism = InitialismOf(word);
  if (!initialism.empty()) out.replace(start, word.size(), initialism);
}

// Appends NormaliseName(name) to `out`, in one pass: each character is
// camel-cased as it is read, and words are told apart as they are written
// (a word is a run of upper-case letters and digits followed by a run of
// lower-case letters and digits). Names are worked out for every schema of
// every document, under the code-generator lock.
void AppendNormalised(std::string_view name, std::string& out) {
  enum { kNone, kUpperRun, kLowerRun } state = kNone;
  size_t word = out.size();
  bool upper_next = true;
  for (char c : name) {
    if (IsLower(c) && upper_next) c = static_cast<char>(c - 'a' + 'A');
    if (IsUpper(c)) {
      if (state == kLowerRun) {
        FixInitialism(out, word);
        word = out.size();
      }
      if (state != kUpperRun) word = out.size();
      state = kUpperRun;
      upper_next = false;
    } else if (IsDigit(c)) {
      if (state == kNone) word = out.size();
      if (state == kNone) state = kUpperRun;
      upper_next = true;
    } else if (IsLower(c)) {
      // Only after a letter: the first letter, and those after a digit or
      // a dropped character, were upper-cased above.
      state = kLowerRun;
    } else {
      upper_next = true;
      continue;
    }
    out.push_back(c);
  }
  if (state != kNone) FixInitialism(out, word);
}

// Appends SchemaNameToTypeName(name) to `out`.
void AppendTypeName(std::string_view name, std::string& out) {
  if (name.empty()) {
    out += "Empty";
    return;
  }
  if (name == "$") {
    out += "DollarSign";
    return;
  }
  size_t before = out.size();
  for (char c : name) {
    if (c == '$') continue;
    std::string_view word = SpecialCharWord(c);
    if (word.empty()) break;
    out += word;
  }
  if (out.size() == before && IsDigit(name[0])) out += 'N';
  AppendNormalised(name, out);
}

}  // namespace

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string UpperFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string_view SpecialCharWord(char c) {
  switch (c) {
    case '#': return "Hash";
    case '%': return "Percent";
    case '&': return "And";
    case '*': return "Asterisk";
    case '+': return "Plus";
    case '-': return "Minus";
    case '.': return "Dot";
    case '<': return "LessThan";
    case '=': return "Equal";
    case '>': return "GreaterThan";
    case '^': return "Caret";
    case '_': return "Underscore";
    case '|': return "Or";
    case '~': return "Tilde";
    default: return {};
  }
}

const std::vector<std::string_view>& Initialisms() {
  static const std::vector<std::string_view> list = {
      "ACL",  "API",  "ASCII", "CPU",  "CSS",  "DNS", "EOF",  "GUID", "HTML", "HTTP", "HTTPS",
      "ID",   "IP",   "JSON",  "QPS",  "RAM",  "RPC", "SLA",  "SMTP", "SQL",  "SSH",  "TCP",
      "TLS",  "TTL",  "UDP",   "UI",   "GID",  "UID", "UUID", "URI",  "URL",  "UTF8", "VM",
      "XML",  "XMPP", "XSRF",  "XSS",  "SIP",  "RTP", "AMQP", "DB",   "TS"};
  return list;
}

std::string NormaliseName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  AppendNormalised(name, out);
  return out;
}

std::string SchemaNameToTypeName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  AppendTypeName(name, out);
  return out;
}

std::mutex& CodeGeneratorLock() {
  static std::mutex mu;
  return mu;
}

std::string GoFixName(std::string_view name) {
  std::lock_guard lock(CodeGeneratorLock());
  return GoFixNameLocked(name);
}

std::string GoFixNameLocked(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return NormaliseName(name);
  std::string full, head;
  full.reserve(name.size() + 8);
  head.reserve(dot + 8);
  AppendTypeName(name, full);
  AppendTypeName(name.substr(0, dot), head);
  std::string_view rest = full;
  if (rest.starts_with(head)) rest.remove_prefix(head.size());
  return NormaliseName(rest);
}

bool IsGoIdentifier(std::string_view s) {
  static constexpr std::array<std::string_view, 25> kKeywords = {
      "break", "case", "chan", "const", "continue", "default", "defer", "else", "fallthrough",
      "for", "func", "go", "goto", "if", "import", "interface", "map", "package", "range",
      "return", "select", "struct", "switch", "type", "var"};
  if (s.empty() || IsDigit(s[0])) return false;
  for (char c : s) {
    if (!IsUpper(c) && !IsLower(c) && !IsDigit(c) && c != '_') return false;
  }
  if (IsUpper(s[0])) return true;  // keywords are lower case
  return std::find(kKeywords.begin(), kKeywords.end(), s) == kKeywords.end();
}

}  // namespace qo::schemas::golang
