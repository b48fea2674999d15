/*
 * Turns package names and references into DNS labels and file paths, checks dependency references,
 * and finds the one compiled package in a folder. The string helpers build on each other:
 * FriendlyID cuts its parts to fit ToDNSLabel's limit, and BuildPath joins before ReplaceExt sets
 * the extension. ValidDep wraps the error of ParsePackageReference, which tries the plain forms of
 * a reference before splitting off a version.
 */
#include "internal/xpkg/names.h"

#include <fmt/format.h>

#include "lib/oci/name/name.h"
#include "lib/oci/v1/hash.h"
#include "lib/semver/semver.h"

namespace qo::xpkg {

namespace {

// Bytes of the UTF-8 sequence that starts with `c` (1 for invalid bytes).
size_t SeqLen(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  // A stray continuation byte such as 0x80 ends up here. The result is at least 1, so the loop in
  // ToDNSLabel moves forward.
  return 1;
}

bool IsSeparator(char c) { return c == '.' || c == '/' || c == ':' || c == '-'; }

}  // namespace

// Looks at byte offsets 0 to 62, since a DNS label holds at most 63 characters. Capitals and other
// characters are dropped, not converted: "Acme/Provider:v1" gives "cme-rovider-v1".
std::string ToDNSLabel(std::string_view s) {
  std::string out;
  // Guards the subtraction, which would wrap round for an empty string.
  const size_t last = s.empty() ? 0 : s.size() - 1;
  for (size_t i = 0; i < s.size() && i <= 62;) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (IsSeparator(c) && i != 0 && i != 62 && i != last) {
      out.push_back('-');
    }
    i += SeqLen(static_cast<unsigned char>(c));
  }
  // Hyphens can still be at the ends when a neighbour was dropped: "A-b" leaves "-b", which
  // becomes "b".
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

// 50 characters, a hyphen and 12 characters make exactly the 63 that ToDNSLabel reads, so the hash
// isn't cut off. Shorter inputs are used whole.
std::string FriendlyID(std::string_view name, std::string_view hash) {
  return ToDNSLabel(fmt::format("{}-{}", name.substr(0, 50), hash.substr(0, 12)));
}

std::string ReplaceExt(std::string_view path, std::string_view ext) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  std::string_view base = path;
  // A dot counts just after the last slash, so "a.b/c" keeps its folder name and gains the
  // extension, while "a/p.yaml" has ".yaml" replaced.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) base = path.substr(0, dot);
  return std::string(base) + std::string(ext);
}

std::string BuildPath(std::string_view dir, std::string_view name) {
  return ReplaceExt(fs::Join(dir, name), kXpkgExtension);
}

namespace {

std::pair<std::string, std::string> SplitRepositoryVersion(std::string_view ref) {
  // '@' is looked for first because a digest has a colon of its own.
  size_t at = ref.find('@');
  if (at != std::string_view::npos) return {std::string(ref.substr(0, at)), std::string(ref.substr(at + 1))};
  size_t slash = ref.rfind('/');
  size_t from = slash == std::string_view::npos ? 0 : slash;
  // Starting at the last slash keeps a registry port out of the version:
  // "localhost:5000/acme/p:v1" splits into "localhost:5000/acme/p" and "v1".
  size_t colon = ref.find(':', from);
  if (colon == std::string_view::npos) return {std::string(ref), ""};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

Status ParsePackageReference(std::string_view ref) {
  if (ref.empty()) return Fail("empty package name");
  name::Options strict{.strict = true};
  if (name::ParseReference(ref, strict)) return Ok();
  if (name::Repository::New(ref, strict)) return Ok();
  // Reached by versions that are not valid tags, such as ">=v1.0.0", and by malformed references.
  auto [repo, version] = SplitRepositoryVersion(ref);
  if (auto r = name::Repository::New(repo, strict); !r) {
    return Fail(Wrap(r.error(), "could not parse package repository"));
  }
  // Happens when the reference ends in a bare ':' or '@' after a valid repository.
  if (version.empty()) return Fail(fmt::format("invalid package reference \"{}\"", ref));
  // A colon marks a digest such as "sha256:..."; anything else is read as a SemVer constraint.
  if (version.find(':') == std::string::npos) {
    if (auto c = semver::Constraints::Parse(version); !c) return Fail(Wrap(c.error(), "invalid SemVer constraint"));
    return Ok();
  }
  if (auto h = oci::v1::Hash::Parse(version); !h) return Fail(Wrap(h.error(), "invalid digest version constraint"));
  return Ok();
}

}  // namespace

// The error is set exactly when the flag is false.
std::pair<bool, std::optional<Error>> ValidDep(std::string_view ref) {
  Status st = ParsePackageReference(ref);
  if (st) return {true, std::nullopt};
  return {false, Wrap(st.error(), "invalid package dependency supplied")};
}

Result<std::string> FindXpkgInDir(fs::Fs& fsys, std::string_view dir) {
  fs::FilePtr f = QO_TRY(fsys.Open(dir));
  auto entries = f->ReadDir();
  (void)f->Close();
  // Checked after Close, so the folder is closed on a failed read as well.
  if (!entries) return Fail(entries.error());
  std::string found;
  for (const fs::FileInfo& e : *entries) {
    if (!QO_TRY(fs::Match(kXpkgMatchPattern, e.name))) continue;
    // Refuses to choose between two matches, so the result doesn't depend on the order of the
    // entries.
    if (!found.empty()) return Fail("directory contains multiple compiled crossplane packages");
    found = e.name;
  }
  if (found.empty()) return Fail("directory does not contain a compiled crossplane package");
  // The bare entry name; the caller has to join it with `dir`.
  return found;
}

}  // namespace qo::xpkg
