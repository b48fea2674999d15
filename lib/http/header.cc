/*
 * Keeps header fields in a flat list, searched linearly with ASCII case folding, so order and
 * repeated names survive. Add canonicalizes names on the way in, and lookups fold case again.
 * CheckFields is a separate step: Add accepts any bytes, so fields must be checked before they are
 * written to the wire.
 */
#include "lib/http/header.h"

#include <algorithm>

#include "lib/http/field_check.h"

namespace qo::http {
namespace {

// Works on ASCII letters only and ignores the locale, so other bytes pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  static constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // The next letter is raised only after a dash: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<Field> fields) {
  for (const Field& f : fields) Add(f.first, f.second);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  // Deleting first means the new field lands at the end of the list, not where the old one stood.
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  // Folding is still needed here, as names that are not tokens were stored with their case
  // unchanged.
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

Status CheckFields(const Header& header) {
  for (const auto& [name, value] : header) {
    // all_of is true for an empty range, so an empty name needs its own test; an empty value
    // passes below.
    bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); });
    if (!name_ok) return Fail(Errorf("net/http: invalid header field name \"{}\"", name));
    // Taking the byte as unsigned lets values of 0x80 and above pass; as a signed char they would
    // be negative and fail the 0x20 test.
    bool value_ok = std::all_of(value.begin(), value.end(), [](unsigned char c) {
      return (c >= 0x20 && c != 0x7f) || c == '\t';
    });
    if (!value_ok) return Fail(Errorf("net/http: invalid header field value for \"{}\"", name));
  }
  return Ok();
}

}  // namespace qo::http
