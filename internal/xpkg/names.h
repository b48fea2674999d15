// Naming rules shared by the package commands: DNS labels, package file
// names, dependency references and finding a built package in a folder.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::xpkg {

// The package file extension and its pattern.
inline constexpr std::string_view kXpkgExtension = ".xpkg";
inline constexpr std::string_view kXpkgMatchPattern = "*.xpkg";

// At most 63 characters of a-z, 0-9 and "-", neither first nor last "-":
// lower-case letters and digits are kept, ".", "/", ":" and "-" each become
// "-" (except at byte 0, byte 62 and the last byte of the input), everything
// else (upper-case letters included) is dropped; only the characters that
// start at bytes 0 to 62 are looked at.
std::string ToDNSLabel(std::string_view s);

// ToDNSLabel of at most 50 bytes of `name`, "-" and at most 12 of `hash`.
std::string FriendlyID(std::string_view name, std::string_view hash);

// `path` with the extension of its last element (from its last ".")
// replaced by `ext`; appended when it has none.
std::string ReplaceExt(std::string_view path, std::string_view ext);
// `dir` joined with `name`, its extension replaced by ".xpkg".
std::string BuildPath(std::string_view dir, std::string_view name);

// Whether `ref` names a package dependency: a full image reference, a
// repository, or a repository with a semantic-version constraint or digest
// after "@" or after the ":" that follows the last "/". The registry must be
// written out. When not, false with "invalid package dependency supplied:
// ..." naming why.
std::pair<bool, std::optional<Error>> ValidDep(std::string_view ref);

// The name of the only entry of `dir` matching "*.xpkg". Fails with
// "directory contains multiple compiled crossplane packages", "directory does
// not contain a compiled crossplane package", or the listing error.
Result<std::string> FindXpkgInDir(fs::Fs& fsys, std::string_view dir);

}  // namespace qo::xpkg
