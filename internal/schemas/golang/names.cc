#include "internal/schemas/golang/names.h"

#include <algorithm>
#include <array>
#include <cctype>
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

// The camel-casing step of NormaliseName.
std::string CamelCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool upper_next = true;
  for (char c : s) {
    if (IsUpper(c)) {
      out.push_back(c);
      upper_next = false;
    } else if (IsDigit(c)) {
      out.push_back(c);
      upper_next = true;
    } else if (IsLower(c)) {
      out.push_back(upper_next ? static_cast<char>(c - 'a' + 'A') : c);
      upper_next = false;
    } else {
      upper_next = true;
    }
  }
  return out;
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
  std::string camel = CamelCase(name);
  const auto& index = InitialismIndex();
  std::string out;
  out.reserve(camel.size());
  size_t i = 0;
  while (i < camel.size()) {
    if (!IsUpper(camel[i]) && !IsDigit(camel[i])) {
      i++;  // outside every word
      continue;
    }
    size_t start = i;
    while (i < camel.size() && (IsUpper(camel[i]) || IsDigit(camel[i]))) i++;
    while (i < camel.size() && (IsLower(camel[i]) || IsDigit(camel[i]))) i++;
    std::string_view word(camel.data() + start, i - start);
    // Initialisms have two to five characters: shorter and longer words
    // need no look-up.
    std::string_view initialism;
    if (word.size() >= 2 && word.size() <= 5) {
      char lower[5];
      for (size_t k = 0; k < word.size(); k++) {
        lower[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[k])));
      }
      if (auto it = index.find(std::string_view(lower, word.size())); it != index.end()) initialism = it->second;
    }
    out += initialism.empty() ? word : initialism;
  }
  return out;
}

std::string SchemaNameToTypeName(std::string_view name) {
  if (name.empty()) return "Empty";
  if (name == "$") return "DollarSign";
  std::string prefix;
  size_t i = 0;
  for (; i < name.size(); i++) {
    if (name[i] == '$') continue;
    std::string_view word = SpecialCharWord(name[i]);
    if (word.empty()) break;
    prefix += word;
  }
  if (prefix.empty() && IsDigit(name[0])) prefix = "N";
  return prefix + NormaliseName(name);
}

std::mutex& CodeGeneratorLock() {
  static std::mutex mu;
  return mu;
}

std::string GoFixName(std::string_view name) {
  std::lock_guard lock(CodeGeneratorLock());
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return NormaliseName(name);
  std::string full = SchemaNameToTypeName(name);
  std::string head = SchemaNameToTypeName(name.substr(0, dot));
  if (full.starts_with(head)) full.erase(0, head.size());
  return NormaliseName(full);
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
