// The metadata of a package or project folder and its package
// dependencies.
//
//   Meta m = Meta::New(obj);                    // a Configuration, a Project, ...
//   std::vector<Dependency> deps = QO_TRY(m.DependsOn());
//   QO_TRY(m.Upsert(dep::New("xpkg.example.io/acme/provider-x:v1.2.0")));
#pragma once

#include <string>
#include <vector>

#include "internal/xpkg/object.h"
#include "internal/xpkg/reader.h"
#include "lib/errors/errors.h"

namespace qo::xpkg::workspace {

// Wraps a metadata object: Crossplane package metadata (meta.pkg.crossplane.io
// and meta.pkg.morvane.io kinds) or a project (meta.dev.morvane.io).
class Meta {
 public:
  Meta() = default;
  static Meta New(xpkg::Object obj) { return Meta(std::move(obj)); }

  const xpkg::Object& Object() const { return obj_; }
  xpkg::Object& MutableObject() { return obj_; }
  // The Go type the object stands for in messages: "*v1.Configuration",
  // "*v2alpha1.Project".
  std::string TypeName() const;

  // The object as YAML (keys sorted, a null metadata.creationTimestamp
  // dropped).
  Result<std::string> Bytes() const;

  // The package dependencies, in list order. Older metadata versions are
  // read through their newest version. Errors: "unsupported package version
  // supplied" for kinds without dependencies, "meta file contains invalid
  // dependency" for an entry naming no package.
  Result<std::vector<Dependency>> DependsOn() const;

  // Sets the version of the entry naming `d.package` (by its provider,
  // configuration, function or package reference) to `d.constraints`, or
  // appends an entry for it: by the reference its type names ("Provider",
  // "Configuration", "Function"), else by package (with `d`'s apiVersion and
  // kind when set). The object keeps its own version: v1alpha1
  // Configurations and Providers and v1beta1 Functions keep entries of
  // their form (version and one provider or configuration reference).
  // Errors: "unsupported package version supplied", "meta file contains
  // duplicate dependency".
  Status Upsert(const Dependency& d);

 private:
  explicit Meta(xpkg::Object obj) : obj_(std::move(obj)) {}
  xpkg::Object obj_;
};

}  // namespace qo::xpkg::workspace
