// The validators of a folder's own content: compositions checked against
// the functions the package depends on, and package metadata checked
// against the local package cache.
#pragma once

#include <memory>
#include <string>

#include "internal/xpkg/snapshot/snapshot.h"
#include "internal/xpkg/snapshot/validator/validator.h"

namespace qo::xpkg::snapshot {

// The host of the Morvane package registry, where a step's function
// package is looked for.
inline constexpr std::string_view kMorvaneRegistryHost = "xpkg.morvane.io";

// Checks a pipeline-mode Composition: every step's function must be a
// "Function" dependency of the metadata (or one of a project's own
// functions), named by the DNS label of its repository path (warning 100 on
// the step's functionRef.name); a step's input must be of a kind its
// function's package defines (warning 100 listing the kinds) and valid
// against that kind's schema (the schema's codes).
class CompositionValidator final : public validator::Validator {
 public:
  explicit CompositionValidator(const Snapshot* s) : s_(s) {}
  validator::Result Validate(const ctx::Ctx& ctx, const json::Value& object) const override;

 private:
  const Snapshot* s_;
};

// Checks package or project metadata: a deprecated metadata version
// (warning 100 on apiVersion), and for every dependency that the cache
// holds its package, of the declared type, and a version satisfying the
// constraint (problems of code 0 on the dependency's key or version).
class MetaValidator final : public validator::Validator {
 public:
  explicit MetaValidator(const Snapshot* s) : s_(s) {}
  validator::Result Validate(const ctx::Ctx& ctx, const json::Value& object) const override;

 private:
  const Snapshot* s_;
};

// The dependencies the metadata `meta` declares, in order; an entry naming
// no package is nothing.
std::vector<std::optional<Dependency>> DeclaredDependencies(const json::Value& meta);

// Whether some cached version satisfies `constraints`: a constraint that
// is no semantic-version constraint must equal a version exactly.
bool VersionMatch(std::string_view constraints, const std::vector<std::string>& versions);

}  // namespace qo::xpkg::snapshot
