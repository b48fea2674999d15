#include "internal/schemas/golang/names.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace qo::schemas::golang {

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Lower-case spelling -> initialism.
const std::unordered_map<std::string_view, std::string_view>& InitialismIndex() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    static std::vector<std::string> lower;
    lower.reserve(Initialisms().size());
    for (std::string_view i : Initialisms()) lower.push_back(LowerASCII(i));
    for (size_t k = 0; k < lower.size(); k++) (*m)[lower[k]] = Initialisms()[k];
    return m;
  }();
  return *index;
}

// The initialism spelt by `word` in any case; empty for none.
std::string_view InitialismOf(std::string_view word) {
  // Initialisms have two to five characters: shorter and longer words need
  // no look-up.
  if (word.size() < 2 || word.size() > 5) return {};
  char lower[5];
  for (size_t k = 0; k < word.size(); k++) {
    lower[k] = IsUpper(word[k]) ? static_cast<char>(word[k] - 'A' + 'a') : word[k];
  }
  const auto& index = InitialismIndex();
  auto it = index.find(std::string_view(lower, word.size()));
  return it == index.end() ? std::string_view() : it->second;
}

// Appends NormaliseName(name) to `out`. Names are worked out for every
// schema of every document, under the code-generator lock: the camel-cased
// text goes to a buffer on the stack unless it is long.
void AppendNormalised(std::string_view name, std::string& out) {
  char stack[256];
  std::string heap;
  char* camel = stack;
  if (name.size() > sizeof stack) {
    heap.resize(name.size());
    camel = heap.data();
  }
  size_t n = 0;
  bool upper_next = true;
  for (char c : name) {
    if (IsUpper(c)) {
      camel[n++] = c;
      upper_next = false;
    } else if (IsDigit(c)) {
      camel[n++] = c;
      upper_next = true;
    } else if (IsLower(c)) {
      camel[n++] = upper_next ? static_cast<char>(c - 'a' + 'A') : c;
      upper_next = false;
    } else {
      upper_next = true;
    }
  }
  size_t i = 0;
  while (i < n) {
    if (!IsUpper(camel[i]) && !IsDigit(camel[i])) {
      i++;  // outside every word
      continue;
    }
    size_t start = i;
    while (i < n && (IsUpper(camel[i]) || IsDigit(camel[i]))) i++;
    while (i < n && (IsLower(camel[i]) || IsDigit(camel[i]))) i++;
    std::string_view word(camel + start, i - start);
    std::string_view initialism = InitialismOf(word);
    out.append(initialism.empty() ? word : initialism);
  }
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
