/*
 * Compares whole reports, character by character, with the expected text. The helpers build the
 * input entries and run an uncoloured writer into a string, so most cases need only a list of
 * changes and the report it should give. One test uses a fixed renderer instead and checks where
 * the escape sequences begin and end. Tree lines, blank lines and the order of the fields are
 * therefore all part of what is checked.
 */
#include "internal/diff/printer.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qo::diff {
namespace {

// Fields can be left out for creations and deletions, whose entries print no tree. Passing
// std::nullopt as ns stands for a cluster-scoped object, which is printed by name alone.
ResourceDiff Entry(std::string change, std::string api_version, std::string kind, std::string name,
                   std::optional<std::string> ns, std::vector<Change> fields = {}) {
  ResourceDiff d;
  d.SimulationChange.change = std::move(change);
  d.SimulationChange.object_reference = {std::move(api_version), std::move(kind), std::move(name), std::move(ns)};
  d.Diff = std::move(fields);
  return d;
}

// Covers changes with a value on both sides; added and removed fields are written out as Change
// values in the table, since one side must be absent.
Change Changed(std::vector<std::string> path, json::Value from, json::Value to) {
  return {Change::Type::kChanged, std::move(path), std::move(from), std::move(to)};
}

// The stream is declared before the writer and so outlives it, which matters because the writer
// keeps a reference. Passing false selects the styles that return their text unchanged.
std::string Report(const std::vector<ResourceDiff>& diffs) {
  std::ostringstream out;
  auto w = NewPrettyPrintWriter(out, false);
  EXPECT_TRUE(w->Write(diffs));
  return out.str();
}

// Here spec has three children, so it gets a line of its own, while template, spec and
// terminationGracePeriodSeconds form a chain of single children and share one. The fields appear
// in the order given, with replicas before minReadySeconds, not sorted by key.
TEST(PrettyPrintWriter, CreatedConfigMapAndUpdatedDeployment) {
  std::vector<ResourceDiff> diffs = {
      Entry("Create", "v1", "ConfigMap", "settings", "default"),
      Entry("Update", "apps/v1", "Deployment", "web", "default",
            {Changed({"spec", "replicas"}, 2, 3), Changed({"spec", "minReadySeconds"}, 5, 10),
             Changed({"spec", "template", "spec", "terminationGracePeriodSeconds"}, 30, 60)}),
  };
  EXPECT_EQ(Report(diffs),
            "Simulation: 1 resources added, 1 resources changed, 0 resources deleted\n"
            "\n"
            "[+] ConfigMap.v1 default/settings\n"
            "[~] Deployment.apps/v1 default/web\n"
            " └─[~] spec\n"
            "    ├─[~] replicas\n"
            "    │  ├─[-] 2\n"
            "    │  └─[+] 3\n"
            "    ├─[~] minReadySeconds\n"
            "    │  ├─[-] 5\n"
            "    │  └─[+] 10\n"
            "    └─[~] template.spec.terminationGracePeriodSeconds\n"
            "       ├─[-] 30\n"
            "       └─[+] 60\n");
}

TEST(PrettyPrintWriter, Reports) {
  struct Case {
    std::string label;
    std::vector<ResourceDiff> diffs;
    std::string want;
  };
  // The "Patch" case starts with this text too, as its change is printed but adds to none of the
  // three counts.
  const std::string kNone = "Simulation: 0 resources added, 0 resources changed, 0 resources deleted\n\n";
  // The tree cases differ in where a chain of single children ends. Under data the keys new and
  // old branch, so data has its own line, but metadata.labels is joined because nothing branches
  // there. In the last case data holds a change of 1 to 2 and also has children a and b; values
  // print at leaves only, so just the pairs 3 to 4 and 5 to 6 appear.
  std::vector<Case> cases = {
      {"empty list: the summary alone", {}, kNone},
      {"a deleted cluster-scoped object names no namespace",
       {Entry("Delete", "apiextensions.crossplane.io/v1", "Composition", "xnet", std::nullopt)},
       "Simulation: 0 resources added, 0 resources changed, 1 resources deleted\n\n"
       "[-] Composition.apiextensions.crossplane.io/v1 xnet\n"},
      {"a v1 Secret's values are never shown",
       {Entry("Update", "v1", "Secret", "creds", "default", {Changed({"data", "password"}, "b2xk", "bmV3")})},
       "Simulation: 0 resources added, 1 resources changed, 0 resources deleted\n\n"
       "[~] Secret.v1 default/creds\n"},
      {"a Secret of another group shows its tree",
       {Entry("Update", "example.org/v1", "Secret", "s", std::nullopt, {Changed({"spec", "size"}, 1, 2)})},
       "Simulation: 0 resources added, 1 resources changed, 0 resources deleted\n\n"
       "[~] Secret.example.org/v1 s\n"
       " └─[~] spec.size\n"
       "    ├─[-] 1\n"
       "    └─[+] 2\n"},
      {"added and removed fields show <nil>, texts are quoted, lists and maps in Go's form",
       {Entry("Update", "v1", "ConfigMap", "c", "ns",
              {{Change::Type::kAdded, {"data", "new"}, std::nullopt, "a \"b\"\n"},
               {Change::Type::kRemoved, {"data", "old"}, json::Value(true), std::nullopt},
               Changed({"metadata", "labels"}, json::Value::parse(R"({"z":1,"a":[1,"x",2.5]})"),
                       json::Value::parse("[false]"))})},
       "Simulation: 0 resources added, 1 resources changed, 0 resources deleted\n\n"
       "[~] ConfigMap.v1 ns/c\n"
       " ├─[~] data\n"
       " │  ├─[~] new\n"
       " │  │  ├─[-] <nil>\n"
       " │  │  └─[+] \"a \\\"b\\\"\\n\"\n"
       " │  └─[~] old\n"
       " │     ├─[-] true\n"
       " │     └─[+] <nil>\n"
       " └─[~] metadata.labels\n"
       "    ├─[-] map[a:[1 x 2.5] z:1]\n"
       "    └─[+] [false]\n"},
      {"list positions are path segments",
       {Entry("Update", "v1", "Pod", "p", "ns", {Changed({"spec", "containers", "0", "image"}, "a", "b")})},
       "Simulation: 0 resources added, 1 resources changed, 0 resources deleted\n\n"
       "[~] Pod.v1 ns/p\n"
       " └─[~] spec.containers.0.image\n"
       "    ├─[-] \"a\"\n"
       "    └─[+] \"b\"\n"},
      {"a change other than Create, Update and Delete prints as an update but is not counted",
       {Entry("Patch", "v1", "ConfigMap", "c", "ns", {Changed({"data"}, 1, 2)})},
       kNone + "[~] ConfigMap.v1 ns/c\n"
               " └─[~] data\n"
               "    ├─[-] 1\n"
               "    └─[+] 2\n"},
      {"a value stored above other changes is not shown",
       {Entry("Update", "v1", "ConfigMap", "c", "ns",
              {Changed({"data"}, 1, 2), Changed({"data", "a"}, 3, 4), Changed({"data", "b"}, 5, 6)})},
       "Simulation: 0 resources added, 1 resources changed, 0 resources deleted\n\n"
       "[~] ConfigMap.v1 ns/c\n"
       " └─[~] data\n"
       "    ├─[~] a\n"
       "    │  ├─[-] 3\n"
       "    │  └─[+] 4\n"
       "    └─[~] b\n"
       "       ├─[-] 5\n"
       "       └─[+] 6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Report(c.diffs), c.want);
  }
}

// Counts, references and values carry colour, while markers, tree lines and field names such as
// data.k stay plain. A count is coloured even when it is 0, as the deleted one is here.
TEST(PrettyPrintWriter, ColoursOnlyCountsReferencesAndValues) {
  std::vector<ResourceDiff> diffs = {
      Entry("Create", "v1", "ConfigMap", "a", "ns"),
      Entry("Update", "v1", "ConfigMap", "b", "ns", {Changed({"data", "k"}, "x", "y")}),
  };
  std::ostringstream out;
  // Giving the renderer directly makes the result independent of the terminal the test runs in.
  // With a dark background the second colour of each pair in TermColors is used.
  auto w = NewPrettyPrintWriter(out, term::Renderer{.profile = term::Profile::kTrueColor, .dark_background = true});
  ASSERT_TRUE(w->Write(diffs));
  // The numbers are the decimal form of the dark colours: #94cf96 is 148, 207, 150. Each styled
  // text ends with its own reset, so no colour runs on into the plain text behind it.
  auto green = [](std::string_view s) { return "\x1b[38;2;148;207;150m" + std::string(s) + "\x1b[0m"; };
  auto yellow = [](std::string_view s) { return "\x1b[38;2;242;222;134m" + std::string(s) + "\x1b[0m"; };
  auto red = [](std::string_view s) { return "\x1b[38;2;248;142;134m" + std::string(s) + "\x1b[0m"; };
  EXPECT_EQ(out.str(), "Simulation: " + green("1") + " resources added, " + yellow("1") + " resources changed, " +
                           red("0") + " resources deleted\n\n" + "[+] " + green("ConfigMap.v1 ns/a") + "\n" +
                           "[~] " + yellow("ConfigMap.v1 ns/b") + "\n" + " └─[~] data.k\n" + "    ├─[-] " +
                           red("\"x\"") + "\n" + "    └─[+] " + green("\"y\"") + "\n");
}

}  // namespace
}  // namespace qo::diff
