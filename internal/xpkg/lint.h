// Package checks and the linter of each package kind.
//
//   LinterPtr l = QO_TRY(LinterFor(meta.GVK().kind));   // or NewProviderLinter()
//   QO_TRY(l->Lint(pkg));
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/xpkg/object.h"
#include "internal/xpkg/parser.h"
#include "lib/errors/errors.h"

namespace qo::xpkg {

// A check of a whole package.
using PackageLinterFn = std::function<Status(const Package&)>;
// A check of one object.
using ObjectLinterFn = std::function<Status(const Object&)>;

class Linter {
 public:
  virtual ~Linter() = default;
  // The first failing check's error, unchanged.
  virtual Status Lint(const Package& pkg) const = 0;
};
using LinterPtr = std::shared_ptr<const Linter>;

// Runs `pre` on the package, `per_meta` on every metadata object and
// `per_object` on every other object, each list in order.
class PackageLinter : public Linter {
 public:
  PackageLinter(std::vector<PackageLinterFn> pre, std::vector<ObjectLinterFn> per_meta,
                std::vector<ObjectLinterFn> per_object)
      : pre_(std::move(pre)), per_meta_(std::move(per_meta)), per_object_(std::move(per_object)) {}
  Status Lint(const Package& pkg) const override;

 private:
  std::vector<PackageLinterFn> pre_;
  std::vector<ObjectLinterFn> per_meta_;
  std::vector<ObjectLinterFn> per_object_;
};
LinterPtr NewPackageLinter(std::vector<PackageLinterFn> pre, std::vector<ObjectLinterFn> per_meta,
                           std::vector<ObjectLinterFn> per_object);

// Passes when the first of `fns` that passes does; fails with "object did
// not pass any of the linters with following errors: %s" (their texts
// joined by ", "), or "linter function is nil" for an empty check met first.
ObjectLinterFn Or(std::vector<ObjectLinterFn> fns);

// Package checks: "not exactly one package meta type" and "package doesn't
// contain any CRDs" (a v1 CustomResourceDefinition).
Status OneMeta(const Package& pkg);
Status AtLeastOneCRD(const Package& pkg);

// Object checks (see the texts in lint.cc).
Status IsCRD(const Object& o);
Status IsMRD(const Object& o);
Status IsActivationPolicy(const Object& o);
Status IsXRD(const Object& o);
Status IsComposition(const Object& o);
Status IsOperation(const Object& o);
Status IsValidatingWebhookConfiguration(const Object& o);
Status IsMutatingWebhookConfiguration(const Object& o);

// Metadata checks: the kind in its current version, or an older version
// that converts into it.
Status IsProvider(const Object& o);
Status IsConfiguration(const Object& o);
Status IsFunction(const Object& o);
Status IsController(const Object& o);
Status IsAddOn(const Object& o);
// The metadata's Crossplane version constraint parses: "package version
// constraints are poorly formatted: ..." when not, "meta type is not a
// package" for a kind without package fields.
Status PackageValidSemver(const Object& o);

LinterPtr NewConfigurationLinter();
LinterPtr NewProviderLinter();
LinterPtr NewFunctionLinter();
LinterPtr NewControllerLinter();
LinterPtr NewAddOnLinter();

// The linter of a metadata kind (Configuration, Provider, Function,
// Controller, AddOn; the version does not matter). Any other kind fails with
// "no linter for package meta type %q: a package's metadata must be a
// Configuration, Provider, Function, Controller or AddOn".
Result<LinterPtr> LinterFor(std::string_view kind);

}  // namespace qo::xpkg
