/*
 * Turns constraint text into alternatives made of single constraints and tests versions against
 * them. Parse first rewrites hyphen ranges, then splits at "||", matches each alternative as a
 * whole and hands its pieces to ParseOne, which fills missing or wildcard parts with zeros and
 * records that in flags. A version passes when every constraint of some alternative holds. The
 * comparisons consult the flags because the zeros alone cannot tell "1.2" from "1.2.0".
 */
#include <re2/re2.h>

#include "lib/semver/semver.h"

namespace qo::semver {

namespace {

// The empty alternative after "=" lets a bare version match, which leaves the operator empty.
constexpr std::string_view kOps = R"(=||!=|>|<|>=|=>|<=|=<|~|~>|\^)";
// This holds nine capture groups. ParseOne and the range rewrite pick groups by position, so a
// group added here shifts theirs.
constexpr std::string_view kConstraintVersion =
    R"(v?([0-9|x|X|\*]+)(\.[0-9|x|X|\*]+)?(\.[0-9|x|X|\*]+)?(-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?(\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)";

struct Patterns {
  RE2 constraint{R"(^\s*()" + std::string(kOps) + R"()\s*()" + std::string(kConstraintVersion) + R"()\s*$)"};
  RE2 find{"((" + std::string(kOps) + R"()\s*()" + std::string(kConstraintVersion) + "))"};
  RE2 valid{R"(^(\s*()" + std::string(kOps) + R"()\s*()" + std::string(kConstraintVersion) + R"()\s*\,?)+$)"};
  RE2 range{R"(\s*()" + std::string(kConstraintVersion) + R"()\s+-\s+()" + std::string(kConstraintVersion) +
            R"()\s*)"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

bool IsX(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

Result<Constraints::Constraint> ParseOne(std::string_view text) {
  std::string op, whole, major, minor, patch, pre;
  if (!RE2::FullMatch(text, P().constraint, &op, &whole, &major, &minor, &patch, &pre)) {
    return Fail(Errorf("improper constraint: {}", text));
  }
  Constraints::Constraint c;
  c.op = op;
  c.any = IsX(major);
  std::string ver;
  auto trim_dot = [](const std::string& s) { return std::string_view(s).substr(s.empty() ? 0 : 1); };
  // Parts after the first wildcard or missing one are dropped, but a pre-release stays: "1.0-0"
  // becomes 1.0.0-0 with patch_dirty set.
  if (IsX(major) || major.empty()) {
    ver = "0.0.0" + pre;
    c.dirty = true;
    c.minor_dirty = true;
  } else if (IsX(trim_dot(minor)) || minor.empty()) {
    ver = major + ".0.0" + pre;
    c.dirty = true;
    c.minor_dirty = true;
  } else if (IsX(trim_dot(patch)) || patch.empty()) {
    ver = major + minor + ".0" + pre;
    c.dirty = true;
    c.patch_dirty = true;
  } else {
    ver = major + minor + patch + pre;
  }
  // The pattern admits parts such as "1x", numbers beyond 64 bits and pre-release parts like "01";
  // they are refused here.
  auto v = Version::Parse(ver);
  if (!v) return Fail(Errorf("improper constraint: {}", text));
  c.version = std::move(*v);
  return c;
}

bool PrereleaseExcluded(const Version& v, const Constraints::Constraint& c) {
  return !v.Prerelease().empty() && c.version.Prerelease().empty();
}

bool Tilde(const Version& v, const Constraints::Constraint& c) {
  const Version& con = c.version;
  if (v < con) return false;
  // "~0.0.0" written in full has no upper bound, so 3.2.1 passes.
  if (con.Major() == 0 && con.Minor() == 0 && con.Patch() == 0 && !c.minor_dirty && !c.patch_dirty) return true;
  if (v.Major() != con.Major()) return false;
  if (v.Minor() != con.Minor() && !c.minor_dirty) return false;
  return true;
}

// The upper bound compares numbers rather than precedence: 2.0.0-qo.0 sorts below 2.0.0, so a test
// for v < 2.0.0 would let it into "^1.18.0-qo.0".
bool Caret(const Version& v, const Constraints::Constraint& c) {
  const Version& con = c.version;
  if (v < con) return false;
  if (con.Major() > 0 || c.minor_dirty) return v.Major() == con.Major();
  if (v.Major() > 0) return false;
  // "^0.0" stops here through patch_dirty and takes 0.0.9; "^0.0.3" goes on and takes patch 3
  // alone.
  if (con.Minor() > 0 || c.patch_dirty) return v.Minor() == con.Minor();
  if (v.Minor() > 0) return false;
  return v.Patch() == con.Patch();
}

}  // namespace

bool Constraints::Constraint::Check(const Version& v) const {
  const Version& con = version;
  if (op == "!=") {
    if (any) return false;
    if (dirty) {
      if (PrereleaseExcluded(v, *this)) return false;
      if (con.Major() != v.Major()) return true;
      if (minor_dirty) return false;
      if (con.Minor() != v.Minor()) return true;
      if (patch_dirty) {
        // The patch number is ignored: "!=1.2-rc.1" rejects 1.2.5-rc.1 but accepts 1.2.5-rc.2.
        if (!v.Prerelease().empty() || !con.Prerelease().empty()) {
          return ComparePrerelease(v.Prerelease(), con.Prerelease()) != 0;
        }
        return false;
      }
    }
    // A version written in full does not go through the pre-release rule: 1.2.4-rc.1 satisfies
    // "!=1.2.3".
    return v != con;
  }
  if (PrereleaseExcluded(v, *this)) return false;
  if (any) return op != ">" && op != "<";
  if (op.empty() || op == "=") return dirty ? Tilde(v, *this) : v == con;
  if (op == ">") {
    if (!dirty) return v > con;
    // ">1.2" means above all of 1.2, so 1.2.9 fails although it is greater than the filled-in
    // 1.2.0.
    if (v.Major() != con.Major()) return v.Major() > con.Major();
    if (minor_dirty) return false;
    if (patch_dirty) return v.Minor() > con.Minor();
    return v > con;
  }
  if (op == "<") return v < con;
  if (op == ">=" || op == "=>") return v >= con;
  if (op == "<=" || op == "=<") {
    if (!dirty) return v <= con;
    if (v.Major() > con.Major()) return false;
    // "<=1.2" covers all of 1.2: 1.2.9 passes and 1.3.0 does not.
    if (v.Major() == con.Major() && v.Minor() > con.Minor() && !minor_dirty) return false;
    return true;
  }
  if (op == "~" || op == "~>") return Tilde(v, *this);
  if (op == "^") return Caret(v, *this);
  return false;
}

Result<Constraints> Constraints::Parse(std::string_view text) {
  Constraints out;
  out.original_ = std::string(text);
  // "a - b" ranges become ">= a, <= b".
  std::string rewritten;
  {
    re2::StringPiece in(text.data(), text.size());
    re2::StringPiece m[12];
    size_t pos = 0;
    while (pos <= in.size() && P().range.Match(in, pos, in.size(), RE2::UNANCHORED, m, 12)) {
      size_t start = static_cast<size_t>(m[0].data() - in.data());
      rewritten.append(in.data() + pos, start - pos);
      // Group 1 is the first version and groups 2 to 10 lie inside it, so the second version is
      // group 11.
      rewritten.append(" >= ").append(m[1].data(), m[1].size()).append(", <= ").append(m[11].data(), m[11].size());
      rewritten.append(" ");
      pos = start + m[0].size();
      if (m[0].empty()) break;
    }
    if (pos < in.size()) rewritten.append(in.data() + pos, in.size() - pos);
  }
  std::string_view rest(rewritten);
  while (true) {
    size_t bar = rest.find("||");
    std::string_view alt = rest.substr(0, bar);
    // The error quotes the rewritten text, so a range shows up there in its ">= a, <= b" form.
    if (!RE2::FullMatch(alt, P().valid)) return Fail(Errorf("improper constraint: {}", alt));
    std::vector<Constraint> group;
    re2::StringPiece input(alt.data(), alt.size());
    std::string one;
    while (RE2::FindAndConsume(&input, P().find, &one)) {
      group.push_back(QO_TRY(ParseOne(one)));
    }
    if (group.empty()) group.push_back(QO_TRY(ParseOne(alt)));
    out.alternatives_.push_back(std::move(group));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 2);
  }
  return out;
}

bool Constraints::Check(const Version& v) const {
  for (const auto& group : alternatives_) {
    bool all = true;
    // The pre-release rule applies to each constraint by itself: ">=1.0.0-0, <2.0.0" rejects
    // 1.5.0-rc.1 because its second half names no pre-release.
    for (const auto& c : group) {
      if (!c.Check(v)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace qo::semver
