/*
 * Builds project, XRD and Composition YAML by plain string concatenation, and runs a command on
 * such a project inside a sandbox. Field values go in unquoted and unescaped, so callers pass text
 * that is already valid YAML at that spot. The XRD and Composition builders take the plural from
 * the same helper, so both documents made from one definition carry the same name.
 */
#include "testing/projecttest/projecttest.h"

#include <cctype>
#include <sstream>

namespace qo::projecttest {

std::string ProjectFile(const Project& p) {
  std::string out = "apiVersion: " + p.api_version + "\nkind: Project\nmetadata:\n  name: " + p.name +
                    "\nspec:\n  repository: " + p.repository + "\n";
  if (!p.languages.empty()) out += "  schemas:\n    languages: " + p.languages + "\n";
  if (!p.depends_on.empty()) out += "  dependsOn:\n";
  // The list items sit at the same indent as their "dependsOn" key, which YAML allows for block
  // sequences.
  for (const Dependency& d : p.depends_on) {
    out += "  - apiVersion: pkg.crossplane.io/v1\n    kind: " + d.kind + "\n    package: " + d.package +
           "\n    version: " + d.version + "\n";
  }
  return out;
}

namespace {

// The cast to unsigned char matters because tolower is undefined for negative char values.
// "XThing" gives "xthings"; no other English plural rule is applied.
std::string PluralOf(const std::string& kind) {
  std::string plural;
  for (char c : kind) plural += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return plural + "s";
}

std::string Plural(const Definition& d) { return d.plural.empty() ? PluralOf(d.kind) : d.plural; }

}  // namespace

std::string XRD(const Definition& d) {
  std::string plural = Plural(d);
  std::string out = "apiVersion: " + d.api_version + "\nkind: CompositeResourceDefinition\n";
  out += "metadata:\n  name: " + plural + "." + d.group + "\n";
  out += "spec:\n  group: " + d.group + "\n  names:\n    kind: " + d.kind + "\n    plural: " + plural + "\n";
  // The claim's plural is derived from its kind even when `plural` is set, since that field names
  // only the composite type.
  if (!d.claim_kind.empty()) {
    out += "  claimNames:\n    kind: " + d.claim_kind + "\n    plural: " + PluralOf(d.claim_kind) + "\n";
  }
  if (!d.scope.empty()) out += "  scope: " + d.scope + "\n";
  out += "  versions:\n  - name: " + d.version +
         "\n    served: true\n    referenceable: true\n    schema:\n      openAPIV3Schema:\n        type: object\n"
         "        properties:\n          spec:\n            type: object\n";
  if (!d.required.empty()) out += "            required: " + d.required + "\n";
  out += "            properties:\n";
  // Each line gets 14 spaces, one level below the "properties:" key at 12, and keeps its own
  // relative indent. A last line without a newline still gets one.
  std::istringstream props(d.spec_properties.empty() ? "region:\n  type: string\n" : d.spec_properties);
  for (std::string line; std::getline(props, line);) out += "              " + line + "\n";
  return out;
}

std::string Composition(const Definition& d, const std::string& pipeline) {
  return "apiVersion: apiextensions.crossplane.io/v1\nkind: Composition\nmetadata:\n  name: " + Plural(d) + "." +
         d.group + "\nspec:\n  compositeTypeRef:\n    apiVersion: " + d.group + "/" + d.version +
         "\n    kind: " + d.kind + "\n  mode: Pipeline\n" + pipeline;
}

cmdtest::RunResult RunWithRegistry(const cmdtest::Sandbox& s, const std::string& project,
                                   std::vector<std::string> command, const std::vector<std::string>& args,
                                   const std::string& registry_host) {
  s.WriteFile("work/morvane.yaml", project);
  // The vector is a by-value copy, so it can grow here. The two flags go after the caller's
  // arguments.
  command.insert(command.end(), args.begin(), args.end());
  command.push_back("--cache-dir=" + (s.Root() / "cache").string());
  command.push_back("--override-registry-endpoint=http://" + registry_host);
  return s.Run({.args = command, .dir = s.WorkDir().string()});
}

}  // namespace qo::projecttest
