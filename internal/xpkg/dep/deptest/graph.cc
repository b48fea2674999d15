/*
 * Turns a described package graph into real images in a registry. For each version of each
 * package, Push writes the package's source files to an in-memory folder, builds and annotates an
 * image from them, pushes it under its version tag and records the digest. Dependencies are
 * written as plain references, so the order of packages in the graph does not matter and even a
 * cycle can be pushed.
 */
#include "internal/xpkg/dep/deptest/graph.h"

#include <fmt/format.h>

#include "internal/xpkg/build.h"
#include "internal/xpkg/index.h"
#include "internal/xpkg/xpkgtest/fixtures.h"
#include "lib/fs/fs.h"
#include "lib/oci/name/name.h"
#include "lib/oci/remote/remote.h"

namespace qo::xpkg::dep::deptest {

namespace {

Status Put(fs::Fs& fsys, std::string_view path, std::string_view text) {
  QO_TRY(fsys.MkdirAll(fs::Dir(path), 0755));
  return fs::WriteFile(fsys, path, text, 0644);
}

std::string DependsOn(const std::string& host, const std::string& org, const std::vector<Package>& graph,
                      const std::vector<Edge>& deps) {
  if (deps.empty()) return "";
  std::string out = "  dependsOn:\n";
  for (const auto& e : deps) {
    // A name that is not in the graph keeps this default and is written as a configuration, so an
    // edge may point at a package that was never pushed.
    std::string kind = "Configuration";
    for (const auto& p : graph) {
      if (p.name == e.name) kind = p.kind;
    }
    std::string ref = fmt::format("{}/{}/{}", host, org, e.name);
    if (kind == "Configuration") {
      out += fmt::format("  - apiVersion: pkg.crossplane.io/v1\n    kind: Configuration\n    package: {}\n", ref);
    } else {
      out += fmt::format("  - {}: {}\n", kind == "Provider" ? "provider" : "function", ref);
    }
    out += fmt::format("    version: \"{}\"\n", e.constraint);
  }
  return out;
}

Status WritePackage(fs::Fs& fsys, const std::string& dir, const Package& p, const std::string& version,
                    const std::string& deps) {
  std::string group = fmt::format("{}.acme.example.io", p.name);
  // The dependsOn text arrives already indented to sit under spec. Without dependencies an empty
  // mapping takes its place, because a bare spec key would be null in YAML.
  QO_TRY(Put(fsys, dir + "/crossplane.yaml",
             fmt::format("apiVersion: meta.pkg.crossplane.io/v1\nkind: {}\nmetadata:\n  name: {}\n  annotations:\n"
                         "    meta.crossplane.io/version: {}\nspec:\n{}",
                         p.kind, p.name, version, deps.empty() ? "  {}\n" : deps)));
  if (p.kind == "Provider") {
    return Put(fsys, dir + "/crds/crd.yaml", xpkgtest::CRD(group, "Thing", 2));
  }
  // A Function without the crd flag consists of its metadata alone and leaves at the next line;
  // what follows is for configurations.
  if (p.kind == "Function" && p.crd) return Put(fsys, dir + "/crds/crd.yaml", xpkgtest::CRD(group, "Input", 1));
  if (p.kind != "Configuration") return Ok();
  QO_TRY(Put(fsys, dir + "/apis/definition.yaml", fmt::format(R"(apiVersion: apiextensions.crossplane.io/v1
kind: CompositeResourceDefinition
metadata:
  name: xthings.{0}
spec:
  group: {0}
  names:
    kind: XThing
    plural: xthings
  versions:
  - name: v1alpha1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
)",
                                                                   group)));
  return Put(fsys, dir + "/apis/composition.yaml", fmt::format(R"(apiVersion: apiextensions.crossplane.io/v1
kind: Composition
metadata:
  name: xthings.{0}
spec:
  compositeTypeRef:
    apiVersion: {0}/v1alpha1
    kind: XThing
  mode: Pipeline
  pipeline:
  - step: one
    functionRef:
      name: function-one
)",
                                                                 group));
}

}  // namespace

std::vector<Package> Diamond() {
  return {
      {.name = "app",
       .kind = "Configuration",
       .versions = {"v1.0.0", "v1.1.0", "v1.2.0-rc.1"},
       .deps = {{"net", ">=v1.0.0"}, {"db", ">=v1.0.0"}}},
      {.name = "net", .kind = "Configuration", .versions = {"v1.0.0", "v1.1.0"}, .deps = {{"provider-acme", ">=v1.0.0"}}},
      {.name = "db", .kind = "Configuration", .versions = {"v1.0.0"}, .deps = {{"provider-acme", ">=v1.0.0"}}},
      {.name = "provider-acme", .kind = "Provider", .versions = {"v0.9.0", "v1.0.0", "v1.1.0", "v2.0.0-rc.1"}},
  };
}

Result<Pushed> Push(const ctx::Ctx& ctx, const std::string& host, const std::vector<Package>& graph,
                    const std::string& org) {
  Pushed out{.host = host, .org = org};
  for (const auto& p : graph) {
    for (const auto& v : p.versions) {
      // A copy, since the erase below must affect this version and not the later ones of the same
      // package.
      auto deps = p.deps;
      // app v1.0.0 came before db existed.
      if (p.name == "app" && v == "v1.0.0") std::erase_if(deps, [](const Edge& e) { return e.name == "db"; });
      // A fresh folder for each version keeps files of one build out of the next.
      auto fsys = fs::NewMemMapFs();
      QO_TRY(WritePackage(*fsys, "pkg", p, v, DependsOn(host, org, graph, deps)));
      Builder b = QO_TRY(xpkgtest::FolderBuilder(fsys, "pkg"));
      Built built = QO_TRY(b.Build(ctx));
      // The digest recorded below is taken from this annotated image, the same one that is pushed,
      // so it matches what the registry serves for the tag.
      auto img = QO_TRY(AnnotateImage(ctx, built.image));
      auto ref = QO_TRY(name::ParseReference(fmt::format("{}/{}/{}:{}", host, org, p.name, v)));
      QO_TRY_WRAP(remote::Write(ctx, ref, *img), fmt::format("pushing {}:{}", p.name, v));
      auto digest = QO_TRY(img->Digest(ctx));
      out.digests[p.name + ":" + v] = digest.String();
    }
  }
  return out;
}

}  // namespace qo::xpkg::dep::deptest
