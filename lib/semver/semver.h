// Semantic versions and version constraints, with the rules of the
// Masterminds semver library that Go tools use.
//
//   auto v = QO_TRY(semver::Version::Parse("v1.2.3-rc.1"));
//   auto c = QO_TRY(semver::Constraints::Parse(">=v1.19.0 || >=v2.0.0-rc.0"));
//   bool ok = c.Check(v);
//
// Versions: Parse accepts a leading "v" and a missing minor or patch number
// ("1.2" is 1.2.0); ParseStrict wants exactly MAJOR.MINOR.PATCH. Precedence
// follows semver 2.0 (build metadata is ignored).
//
// Constraints: "||" separates alternatives; within one, constraints separated
// by commas or blanks must all hold. Operators: "=" (or none), "!=", ">",
// "<", ">=" ("=>"), "<=" ("=<"), "~" ("~>": same minor, or same major when
// only a major is given) and "^" (same major; same minor below 1.0.0; same
// patch below 0.1.0). "x", "X" and "*" stand for any number, as does a
// missing part; "1.2 - 1.4.5" is ">= 1.2, <= 1.4.5". A version with a
// pre-release satisfies a constraint only when that constraint names a
// pre-release itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::semver {

class Version {
 public:
  Version() = default;
  Version(uint64_t major, uint64_t minor, uint64_t patch, std::string prerelease = "", std::string metadata = "");

  // Lenient: "v1", "1.2", "1.2.3-rc.1+build". Fails with "Invalid Semantic
  // Version", "version segment starts with 0" (a numeric pre-release part
  // with a leading zero) or "Error parsing version segment: ..." (overflow).
  static Result<Version> Parse(std::string_view text);
  // Strict: MAJOR.MINOR.PATCH with optional pre-release and metadata, no
  // "v", no leading zeros.
  static Result<Version> ParseStrict(std::string_view text);

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  const std::string& Prerelease() const { return pre_; }
  const std::string& Metadata() const { return metadata_; }
  // The text the version was parsed from (String() for a built one).
  const std::string& Original() const { return original_; }
  // "1.2.3-rc.1+build", without any "v".
  std::string String() const;

  // -1, 0 or 1 by precedence; metadata does not count.
  int Compare(const Version& other) const;
  bool operator==(const Version& o) const { return Compare(o) == 0; }
  bool operator<(const Version& o) const { return Compare(o) < 0; }
  bool operator>(const Version& o) const { return Compare(o) > 0; }
  bool operator<=(const Version& o) const { return Compare(o) <= 0; }
  bool operator>=(const Version& o) const { return Compare(o) >= 0; }

 private:
  uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::string pre_, metadata_, original_;
};

// Compares two pre-release texts: "" (a release) ranks above any other.
int ComparePrerelease(std::string_view a, std::string_view b);

class Constraints {
 public:
  // Fails with "improper constraint: %s" naming the offending alternative.
  static Result<Constraints> Parse(std::string_view text);

  // Whether some alternative holds entirely for `v`.
  bool Check(const Version& v) const;
  // The text parsed.
  const std::string& String() const { return original_; }

  struct Constraint {
    std::string op;
    Version version;
    bool any = false;          // the major part is a wildcard
    bool dirty = false;        // some part was a wildcard or missing
    bool minor_dirty = false;  // the minor (and patch) part
    bool patch_dirty = false;  // the patch part only
    bool Check(const Version& v) const;
  };

 private:
  std::vector<std::vector<Constraint>> alternatives_;
  std::string original_;
};

}  // namespace qo::semver
