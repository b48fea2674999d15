// The files of a project folder that command and project tests start
// from, written as a project's author writes them (the project file and
// composite resource definitions), and a command run in such a folder.
//
//   s.WriteFile("work/morvane.yaml",
//               projecttest::ProjectFile({.repository = "xpkg.example.com/acme/demo", .languages = "[go, json]"}));
//   s.WriteFile("work/apis/xthings/definition.yaml",
//               projecttest::XRD({.group = "example.org", .kind = "XThing", .scope = "Namespaced",
//                                 .spec_properties = "region:\n  type: string\n"}));
#pragma once

#include <string>
#include <vector>

#include "testing/cmdtest/cmdtest.h"

namespace qo::projecttest {

// A package dependency of the project (spec.dependsOn).
struct Dependency {
  std::string kind = "Function";
  std::string package;
  std::string version;
};

struct Project {
  std::string api_version = "meta.dev.morvane.io/v2alpha1";
  std::string name = "demo";
  std::string repository;
  // spec.schemas.languages as written (a flow list, "[go, json]"); empty:
  // no schemas section.
  std::string languages;
  // Empty: no spec.dependsOn.
  std::vector<Dependency> depends_on;
};

// The project file: apiVersion, kind, metadata.name, spec.repository and,
// with `languages`, spec.schemas.languages, with `depends_on`,
// spec.dependsOn (of apiVersion pkg.crossplane.io/v1).
std::string ProjectFile(const Project& p);

struct Definition {
  std::string group;
  std::string kind;
  // Empty: the kind in lower case with "s".
  std::string plural;
  // Empty: no spec.scope.
  std::string scope;
  std::string version = "v1";
  // The properties of the schema's spec, as YAML indented from column 0
  // (each line is indented to its place); one `region` string when empty.
  std::string spec_properties;
  // The schema's spec.required as written (a flow list, "[region]"); empty:
  // none.
  std::string required;
  // Empty: no spec.claimNames; else the claim's kind, its plural the kind in
  // lower case with "s" (v1 XRDs only).
  std::string claim_kind;
  std::string api_version = "apiextensions.crossplane.io/v2";
};

// A CompositeResourceDefinition named "<plural>.<group>" with one served,
// referenceable version whose schema is an object with `spec_properties`
// under spec.
std::string XRD(const Definition& d);

// An apiextensions.crossplane.io/v1 Composition named like the XRD of `d`
// for its composite type (`d`'s group, version and kind) in Pipeline mode,
// followed by `pipeline` (YAML at the level of the spec's fields, such as
// "  pipeline:\n  - step: run\n...").
std::string Composition(const Definition& d, const std::string& pipeline = "");

// Writes `project` as the project file of the sandbox's work folder and
// runs `qo <command> <args>` there, with the package cache in the sandbox
// and every package read from the plain-HTTP registry at `registry_host`.
cmdtest::RunResult RunWithRegistry(const cmdtest::Sandbox& s, const std::string& project,
                                   std::vector<std::string> command, const std::vector<std::string>& args,
                                   const std::string& registry_host);

}  // namespace qo::projecttest
