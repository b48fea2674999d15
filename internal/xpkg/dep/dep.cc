/*
 * Splits a typed package reference into package and constraint, and converts dependencies to and
 * from project-file entries. The split looks at the text after the last slash, settles on one cut
 * position there and takes the strings on either side of it. Whether the version parses or exists
 * is not checked here.
 */
#include "internal/xpkg/dep/dep.h"

#include <string>

#include "lib/oci/name/name.h"

namespace qo::xpkg::dep {

namespace {

// Whether `text` is "<algorithm>:<hex>", the form of an image digest.
bool LooksLikeDigest(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  for (char c : text.substr(colon + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Dependency New(std::string_view reference) {
  Dependency d;
  size_t slash = reference.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view last = reference.substr(start);
  size_t at = last.find('@');
  size_t colon = last.find(':');
  size_t cut = std::string_view::npos;
  if (at != std::string_view::npos && colon == std::string_view::npos) {
    cut = at;
  } else if (colon != std::string_view::npos && at == std::string_view::npos) {
    cut = colon;
  } else if (at != std::string_view::npos) {
    if (LooksLikeDigest(last.substr(at + 1))) {
      cut = at;
    } else {
      cut = last.rfind(':') > at ? colon : at;
    }
  }
  if (cut == std::string_view::npos) {
    d.package = std::string(reference);
    d.constraints = std::string(kAnyVersion);
    return d;
  }
  // The cut counts from the last segment, so start is added back: in registry:5000/org/name:v1
  // start is 18 and cut is 4, giving the 22 characters before the final colon.
  d.package = std::string(reference.substr(0, start + cut));
  d.constraints = std::string(last.substr(cut + 1));
  return d;
}

pkgmeta::Dependency ToMetaDependency(const Dependency& d) {
  pkgmeta::Dependency out;
  out.api_version = d.api_version;
  out.kind = d.kind;
  bool typed = d.type && (*d.type == "Provider" || *d.type == "Configuration" || *d.type == "Function");
  if ((!d.api_version || !d.kind) && typed) {
    out.api_version = "pkg.crossplane.io/v1";
    out.kind = *d.type;
  }
  out.package = d.package;
  out.version = d.constraints;
  return out;
}

std::optional<Dependency> ConvertToV1beta1(const pkgmeta::Dependency& entry) {
  Dependency d = xpkg::ConvertToV1beta1(entry);
  // An entry holding only a version converts to an empty package name, which callers must not
  // receive as a dependency.
  if (d.package.empty()) return std::nullopt;
  return d;
}

}  // namespace qo::xpkg::dep
