/*
 * Parses, prints and orders versions. The lenient parser matches one pattern, while the strict one
 * cuts the text apart by hand; both convert numbers with ParseSegment and refuse numeric
 * pre-release parts with leading zeros. Comparison goes through major, minor and patch and turns
 * to the pre-release only when those are equal. That last step relies on the parsers' leading-zero
 * check to give a consistent order.
 */
#include "lib/semver/semver.h"

#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

namespace qo::semver {

namespace {

const RE2& LenientPattern() {
  static const RE2 re(
      R"(v?([0-9]+)(\.[0-9]+)?(\.[0-9]+)?(-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?(\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)");
  return re;
}

// Accepts up to 18446744073709551615. Leading zeros are accepted here, so a caller that forbids
// them must check first; Parse does not, and reads "01.2" as 1.2.0.
Result<uint64_t> ParseSegment(std::string_view s) {
  uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return Fail(Errorf("Error parsing version segment: strconv.ParseUint: parsing \"{}\": value out of range", s));
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only parts made wholly of digits are held to the rule: "rc.01" fails, while "rc.0" and "rc.01a"
// pass.
Status ValidatePrerelease(std::string_view pre) {
  size_t start = 0;
  while (start <= pre.size()) {
    size_t dot = pre.find('.', start);
    std::string_view part = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (AllDigits(part) && part.size() > 1 && part[0] == '0') return Fail("version segment starts with 0");
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Ok();
}

// Empty parts are refused wherever they stand, so "rc..1", ".rc" and "rc." all fail.
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// An empty part stands for one the shorter pre-release lacks, and ranks lowest. Numbers compare by
// value, so 10 is above 9 although "10" sorts before "9" as text.
int ComparePart(std::string_view s, std::string_view o) {
  if (s == o) return 0;
  if (s.empty()) return -1;
  if (o.empty()) return 1;
  uint64_t si = 0, oi = 0;
  // A run of digits too large for 64 bits does not count as a number: it ranks above those that
  // fit, and is compared as text with another such run.
  bool sn = AllDigits(s) && ParseSegment(s).has_value();
  bool on = AllDigits(o) && ParseSegment(o).has_value();
  if (sn) si = *ParseSegment(s);
  if (on) oi = *ParseSegment(o);
  if (!sn && !on) return s > o ? 1 : -1;
  if (!sn) return 1;  // numbers rank below identifiers
  if (!on) return -1;
  // Equal values cannot get here as long as leading zeros were refused earlier; "1" and "01" would
  // yield -1 in either order.
  return si > oi ? 1 : -1;
}

int Cmp(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// The parts are taken as given, without the checks the parsers make. String() reads the other
// members, so original_ is set once they are in place.
Version::Version(uint64_t major, uint64_t minor, uint64_t patch, std::string prerelease, std::string metadata)
    : major_(major), minor_(minor), patch_(patch), pre_(std::move(prerelease)), metadata_(std::move(metadata)) {
  original_ = String();
}

Result<Version> Version::Parse(std::string_view text) {
  std::string major, minor, patch, pre, metadata;
  // The null arguments skip groups that are not needed, such as the pre-release with its dash.
  // Their positions must stay in step with the pattern.
  if (!RE2::FullMatch(text, LenientPattern(), &major, &minor, &patch, static_cast<void*>(nullptr), &pre,
                      static_cast<void*>(nullptr), static_cast<void*>(nullptr), &metadata)) {
    return Fail("Invalid Semantic Version");
  }
  Version v;
  v.original_ = std::string(text);
  v.major_ = QO_TRY(ParseSegment(major));
  // The captured minor and patch include their leading dot, which is cut off before conversion.
  if (!minor.empty()) v.minor_ = QO_TRY(ParseSegment(std::string_view(minor).substr(1)));
  if (!patch.empty()) v.patch_ = QO_TRY(ParseSegment(std::string_view(patch).substr(1)));
  if (!pre.empty()) QO_TRY(ValidatePrerelease(pre));
  v.pre_ = std::move(pre);
  v.metadata_ = std::move(metadata);
  return v;
}

Result<Version> Version::ParseStrict(std::string_view text) {
  if (text.empty()) return Fail("version string empty");
  std::string_view rest = text;
  std::string_view metadata, pre;
  // Metadata is cut off first because it may contain dashes: "1.2.3+a-b" has metadata "a-b" and no
  // pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    metadata = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!ValidIdentifiers(metadata)) return Fail("invalid metadata string");
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (!ValidIdentifiers(pre)) return Fail("invalid prerelease string");
    QO_TRY(ValidatePrerelease(pre));
  }
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return Fail("Invalid Semantic Version");
    std::string_view seg = rest.substr(0, dot);
    if (!AllDigits(seg)) return Fail("invalid characters in version");
    if (seg.size() > 1 && seg[0] == '0') return Fail("version segment starts with 0");
    parts[i] = QO_TRY(ParseSegment(seg));
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  Version v(parts[0], parts[1], parts[2], std::string(pre), std::string(metadata));
  v.original_ = std::string(text);
  return v;
}

std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", major_, minor_, patch_);
  if (!pre_.empty()) out += "-" + pre_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  std::vector<std::string_view> ap, bp;
  auto split = [](std::string_view s, std::vector<std::string_view>& out) {
    size_t start = 0;
    while (true) {
      size_t dot = s.find('.', start);
      out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) return;
      start = dot + 1;
    }
  };
  split(a, ap);
  split(b, bp);
  // Going up to the longer count lets extra parts decide: "rc.1" against "rc.1.0" ties twice, then
  // compares "" with "0" and ranks lower.
  size_t n = std::max(ap.size(), bp.size());
  for (size_t i = 0; i < n; ++i) {
    int d = ComparePart(i < ap.size() ? ap[i] : std::string_view(), i < bp.size() ? bp[i] : std::string_view());
    if (d != 0) return d;
  }
  return 0;
}

int Version::Compare(const Version& o) const {
  // Any nonzero result is a difference and settles the order at once.
  if (int d = Cmp(major_, o.major_)) return d;
  if (int d = Cmp(minor_, o.minor_)) return d;
  if (int d = Cmp(patch_, o.patch_)) return d;
  return ComparePrerelease(pre_, o.pre_);
}

}  // namespace qo::semver
