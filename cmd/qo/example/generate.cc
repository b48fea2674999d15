/*
 * Builds an example resource for a project and prints it or saves it in the examples folder.
 * AfterApply loads the project and must come before Run, which settles the type and scope and then
 * takes one of two routes. Without an XRD file, ProcessInput asks for the missing values and
 * CreateResource checks them and builds a resource with an empty spec. With one, ProcessXRDFile
 * reads the XRD, derives a CRD from it, has an example generated and trims that to a resource.
 * Both routes end in OutputResource.
 */
#include "cmd/qo/example/generate.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cmd/qo/scaffold/scaffold.h"
#include "internal/crd/example.h"
#include "internal/project/load.h"
#include "internal/qoterm/forms.h"
#include "internal/render/xrd.h"
#include "internal/schemas/openapi/xrd.h"
#include "lib/kube/client.h"
#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"
#include "sdk/apis/meta/meta.h"

namespace qo::cmd::example {

namespace {

// The first two are values of Type, the other two the texts shown in the menu. AskType maps a text
// back to a value by comparing it, so the menu must be built from these same constants.
constexpr std::string_view kTypeClaim = "xrc";
constexpr std::string_view kTypeXR = "xr";
constexpr std::string_view kChoiceClaim = "Composite Resource Claim (XRC)";
constexpr std::string_view kChoiceXR = "Composite Resource (XR)";

// Type keeps the spelling the user gave, and "claim" means the same as "xrc". Test for a claim
// through this function, not by comparing with kTypeClaim.
bool IsClaim(std::string_view type) { return type == "xrc" || type == "claim"; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The inner cast matters: passing a negative char to std::tolower is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "a-b" and "7" match; "", "-a", "a-" and "A" do not. The length limit is not part of the pattern
// and is checked by ValidateNameNamespace. The expression is static, so it is compiled once.
bool IsDNSLabel(std::string_view s) {
  static const RE2 re("^[a-z0-9]([-a-z0-9]*[a-z0-9])?$");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// One line question: the flag's value when set, else the answer; a failed
// question prints its failure text and answers empty.
std::string Ask(qoterm::Printer& printer, const std::string& flag, std::string_view label,
                std::string_view default_text, std::string_view failure) {
  if (!flag.empty()) return flag;
  auto answer = qoterm::Prompt(label, default_text);
  if (!answer) {
    // The error is not returned. For the kind or the group, the empty answer is refused later by
    // CreateResource, which ends the command.
    printer.PrintError(std::string(failure), answer.error().Message());
    return "";
  }
  return *answer;
}

// Returns empty when the question fails. ProcessInput then asks once more, while ProcessXRDFile
// refuses to go on.
std::string AskType(qoterm::Printer& printer) {
  auto choice = qoterm::Selection("What do you want to create?",
                                  {std::string(kChoiceClaim), std::string(kChoiceXR)}, kChoiceClaim);
  if (!choice) {
    printer.PrintError(std::string("An error occurred while getting choice:"), choice.error().Message());
    return "";
  }
  return *choice == kChoiceXR ? std::string(kTypeXR) : std::string(kTypeClaim);
}

// Unlike the other questions, a failed one here yields a usable answer, "namespace", so Scope is
// not empty afterwards.
std::string AskScope(qoterm::Printer& printer) {
  auto cluster =
      qoterm::Confirm("Should this Composite Resource (XR) be cluster scoped? (default: namespace scoped)", false);
  if (!cluster) {
    printer.PrintError(std::string("An error occurred while getting scoping choice:"), cluster.error().Message());
    return "namespace";
  }
  return *cluster ? "cluster" : "namespace";
}

Status Wrapped(const Error& cause, std::string_view text) { return Fail(Wrap(cause, std::string(text))); }

}  // namespace

// Holds v1 to v10, then v1alpha1 to v3alpha5 and v1beta1 to v3beta5: 10 + 2 * 3 * 5 = 40 entries.
// The list is built on first use and lives as long as the program, so the reference stays valid.
// CreateResource prints it in this order in its error.
const std::vector<std::string>& AcceptedAPIVersions() {
  static const std::vector<std::string> versions = [] {
    std::vector<std::string> out;
    for (int i = 1; i <= 10; ++i) out.push_back(fmt::format("v{}", i));
    for (std::string_view stage : {"alpha", "beta"}) {
      for (int major = 1; major <= 3; ++major) {
        for (int n = 1; n <= 5; ++n) out.push_back(fmt::format("v{}{}{}", major, stage, n));
      }
    }
    return out;
  }();
  return versions;
}

void GenerateCmd::Describe(qo::cli::Schema<GenerateCmd>& s) {
  s.Flag(&GenerateCmd::Path, "path")
      .Help("Specifies the path to the output file where the  Composite Resource (XR) or Composite Resource Claim "
            "(XRC) will be saved.");
  s.Flag(&GenerateCmd::Output, "output")
      .Short('o')
      .Default("file")
      .Enum({"file", "yaml", "json"})
      .Help("Specifies the output format for the results. Use 'file' to save to a file, 'yaml' to display the  "
            "Composite Resource (XR) or Composite Resource Claim (XRC) in YAML format, or 'json' to display in JSON "
            "format.");
  // The empty value must be allowed because it is the default; it marks the type as not given, and
  // Run then settles it. The scope flag works the same way.
  s.Flag(&GenerateCmd::Type, "type")
      .Default("")
      .Enum({"xr", "xrc", "claim", ""})
      .Telemetry()
      .Help("Specifies the type of resource to create: 'xrc' for Composite Resource Claim (XRC), 'xr' for Composite "
            "Resource (XR).");
  s.Flag(&GenerateCmd::Scope, "scope")
      .Default("")
      .Enum({"cluster", "namespace", ""})
      .Telemetry()
      .Help("Specifies the XR scope (v2 only).");
  s.Flag(&GenerateCmd::APIGroup, "api-group").Help("Specifies the API group for the resource.");
  s.Flag(&GenerateCmd::APIVersion, "api-version").Help("Specifies the API version for the resource.");
  s.Flag(&GenerateCmd::Kind, "kind").Help("Specifies the Kind of the resource.");
  s.Flag(&GenerateCmd::Name, "name").Help("Specifies the Name of the resource.");
  s.Flag(&GenerateCmd::Namespace, "namespace").Help("Specifies the Namespace of the resource.");
  s.Arg(&GenerateCmd::XRDFilePath, "xrd-file-path")
      .Optional()
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Specifies the path to the Composite Resource Definition (XRD) file used to generate an example "
            "resource.");
  s.Flag(&GenerateCmd::ProjectFile, "project-file")
      .Short('f')
      .Default("morvane.yaml")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to project definition file.");
}

Status GenerateCmd::AfterApply(qo::cli::Context& pctx) {
  auto loaded = internal_project::LoadProject(ProjectFile, pctx.Stderr());
  if (!loaded) return Fail(loaded.error());
  proj_dir = loaded->dir;
  proj_fs = loaded->proj_fs;
  proj = std::move(loaded->project);
  // Has to run before the next line, which follows spec and paths without a check.
  proj.Default();
  examples_path = proj.spec->paths->examples;

  // ReadXRDFile opens this path through the project's file system, so it has to be relative to the
  // project. Run reads an empty result as "no XRD file".
  rel_xrd_file_path = QO_TRY(internal_project::RelativeToProject(proj_dir, XRDFilePath));
  return Ok();
}

// Settles Type and Scope before either route starts. A V2 project has no claims, so Type is set to
// "xr" there whatever the flag said, and the scope is asked for if missing. In other projects a
// missing type is asked for and Scope stays as given.
Status GenerateCmd::Run(qoterm::Printer& printer) {
  if (proj.IsV2()) {
    Type = std::string(kTypeXR);
    if (Scope.empty()) Scope = AskScope(printer);
    // A cluster-scoped XR has no namespace; writing one would give an
    // example the API server refuses.
    if (Scope == "cluster" && !Namespace.empty()) {
      return Fail("--namespace cannot be used with --scope cluster: a cluster scoped Composite Resource (XR) has no "
                  "namespace");
    }
  } else if (Type.empty()) {
    Type = AskType(printer);
  }
  // An XRD file decides the route. The questions about kind, group, version and name belong to the
  // other one.
  if (!rel_xrd_file_path.empty()) return ProcessXRDFile(printer);
  return ProcessInput(printer);
}

// Each value comes from its flag or else from a question. Nothing is checked here; CreateResource
// does that for flags and answers alike, after the last question.
Status GenerateCmd::ProcessInput(qoterm::Printer& printer) {
  // Reached with an empty type when the question in Run failed.
  if (Type.empty()) Type = AskType(printer);
  bool claim = IsClaim(Type);
  std::string kind;
  if (claim) {
    kind = Ask(printer, Kind, "What is your Composite Resource Claim (XRC) kind?", "Cluster",
               "An error occurred while getting Claim or Composite Resource name:");
  } else {
    // In a V1 project the suggested kind is "XCluster", which keeps it distinct from the "Cluster"
    // suggested for a claim.
    kind = Ask(printer, Kind, "What is your Composite Resource (XR) kind?", proj.IsV1() ? "XCluster" : "Cluster",
               "An error occurred while getting Claim or Composite Resource name:");
  }
  std::string group = Ask(printer, APIGroup, "What is the API group named?", "customer.morvane.io",
                          "An error occurred while getting API Group:");
  std::string version = Ask(printer, APIVersion, "What is the API Version named?", "v1alpha1",
                            "An error occurred while getting API Version:");
  std::string name =
      Ask(printer, Name, "What is the metadata name?", "example", "An error occurred while getting metadata.name:");
  std::string ns = Namespace;
  // A claim lives in a namespace, as does an XR of that scope. For an XR with no scope set, as in
  // a project that isn't V2, nothing is asked and the flag's value is passed on, even if empty.
  if (claim || (!claim && Scope == "namespace")) {
    ns = Ask(printer, Namespace, "What is the metadata namespace?", "default",
             "An error occurred while getting metadata.namespace:");
  }
  auto resource = CreateResource(Type, kind, group, version, name, ns);
  if (!resource) return Wrapped(resource.error(), "failed to create xrd");
  return OutputResource(printer, *resource);
}

// Returns the namespace to use, "default" when none is given. The values are checked as typed, so
// "Example" is refused instead of being lower-cased. An empty name fails too, since the pattern
// needs at least one character.
Result<std::string> ValidateNameNamespace(std::string_view name, std::string_view ns) {
  if (name.size() > 63) return Fail("metadata.name must be no more than 63 characters");
  if (!IsDNSLabel(name)) {
    return Fail("metadata.name is invalid: must be a valid DNS label (lowercase alphanumeric, may include hyphens)");
  }
  if (ns.empty()) return std::string("default");
  if (ns.size() > 63) return Fail("metadata.namespace must be no more than 63 characters");
  if (!IsDNSLabel(ns)) {
    return Fail(
        "metadata.namespace is invalid: must be a valid DNS label (lowercase alphanumeric, may include hyphens)");
  }
  return std::string(ns);
}

// Checks its inputs in turn and reports the first problem. Kind "Cluster", group
// "customer.morvane.io" and version "v1alpha1" give apiVersion "customer.morvane.io/v1alpha1". The
// group and kind are only checked for being non-empty.
Result<json::Value> CreateResource(std::string_view type, std::string_view kind, std::string_view group,
                                   std::string_view version, std::string_view name, std::string_view ns) {
  if (kind.empty()) return Fail("compositeName is required");
  if (group.empty()) return Fail("apiGroup is required");
  if (type.empty()) return Fail("resourceType is required");
  const auto& versions = AcceptedAPIVersions();
  // An exact match against the list: "v10" passes, "v11" and an empty version do not.
  if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
    return Fail(fmt::format("apiVersion is required or invalid. Valid versions are: [{}]", fmt::join(versions, " ")));
  }
  std::string valid_ns = QO_TRY(ValidateNameNamespace(name, ns));
  json::Value out = json::Value::object();
  out["apiVersion"] = fmt::format("{}/{}", group, version);
  out["kind"] = std::string(kind);
  out["metadata"] = json::Value::object();
  out["metadata"]["name"] = Lower(name);
  // A claim takes the validated namespace, which may be the "default" filled in for an empty one.
  // An XR gets a namespace only if one was passed, so a cluster-scoped XR ends up without the
  // field.
  if (IsClaim(type)) {
    out["metadata"]["namespace"] = Lower(valid_ns);
  } else if (!ns.empty()) {
    out["metadata"]["namespace"] = Lower(ns);
  }
  out["spec"] = json::Value::object();
  return out;
}

// Returns the XRD as plain JSON. Its apiVersion is read first to choose the type to decode into;
// an apiVersion other than the two known ones is an error.
Result<json::Value> GenerateCmd::ReadXRDFile() {
  std::string full = fs::Join(proj_dir, rel_xrd_file_path);
  // The read uses the relative path on the project's file system; the full path is just for the
  // message.
  auto text = fs::ReadFile(*proj_fs, rel_xrd_file_path);
  if (!text) return Fail(Wrap(text.error(), fmt::format("failed to read file in {}", full)));
  meta::TypeMeta header;
  if (Status st = yaml::Unmarshal(*text, header); !st) return Fail(Wrap(st.error(), "failed to unmarshal XRD TypeMeta"));
  auto doc = yaml::YAMLToJSON(*text);
  if (!doc) return Fail(Wrap(doc.error(), "failed to unmarshal XRD TypeMeta"));
  if (header.api_version == render::kXRDAPIVersionV1) {
    render::xrdv1::CompositeResourceDefinition v1;
    // The decoded object is dropped. Decoding serves as a check that the file fits the v1 type,
    // and the caller gets the untyped document.
    if (Status st = yaml::Unmarshal(*text, v1); !st) return Fail(Wrap(st.error(), "failed to unmarshal v1 XRD file"));
    return *doc;
  }
  if (header.api_version == render::kXRDAPIVersionV2) {
    render::xrdv2::CompositeResourceDefinition v2;
    if (Status st = yaml::Unmarshal(*text, v2); !st) return Fail(Wrap(st.error(), "failed to unmarshal v2 XRD file"));
    return *doc;
  }
  return Fail(fmt::format("unsupported XRD API version: {}", header.api_version));
}

// Picks one CRD for the wanted type. A v1 XRD can yield two, the composite's and the claim's; a v2
// XRD yields the composite's. Type must be set by now, because an empty one would count as an XR
// for v1 and as an error for v2.
Result<json::Value> GenerateCmd::CreateCRDFromXRD(const json::Value& xrd) {
  std::string name = kube::NestedString(xrd, {"metadata", "name"});
  json::Value crd;
  if (kube::NestedString(xrd, {"apiVersion"}) == render::kXRDAPIVersionV1) {
    bool claim = IsClaim(Type);
    std::string what = claim ? "Composite Resource Claim" : "Composite Resource";
    std::string failure = fmt::format("cannot derive composite CRD from v1 XRD \"{}\" for {}", name, what);
    auto decoded = schemas::openapi::DecodeXRD(xrd);
    if (!decoded) return Fail(Wrap(decoded.error(), failure));
    auto crds = schemas::openapi::CreateCRDFromXRD(*decoded);
    if (!crds) return Fail(Wrap(crds.error(), failure));
    if (claim) {
      // The claim CRD is optional, so it is tested before it is dereferenced.
      if (!crds->claim) return Fail(failure + ": the XRD offers no claim (spec.claimNames is not set)");
      crd = std::move(*crds->claim);
    } else {
      crd = std::move(crds->composite);
    }
  } else {
    // A project that isn't V2 may contain a v2 XRD, so the type can still be a claim here although
    // Run sets "xr" for V2 projects.
    if (Type != kTypeXR) {
      return Fail("v2 XRDs only support Composite Resources (XRs), not Composite Resource Claims (XRCs)");
    }
    std::string failure = fmt::format("cannot derive composite CRD from v2 XRD \"{}\" for Composite Resource", name);
    auto v2 = json::FromJSON<render::xrdv2::CompositeResourceDefinition>(xrd);
    if (!v2) return Fail(Wrap(v2.error(), "failed to unmarshal v2 XRD file"));
    // Converting to the v1 form first lets both versions share the decoding and the CRD
    // derivation.
    auto decoded = schemas::openapi::DecodeXRD(render::XRDToValue(render::ConvertV2ToV1(*v2)));
    if (!decoded) return Fail(Wrap(decoded.error(), failure));
    auto crds = schemas::openapi::CreateCRDFromXRD(*decoded);
    if (!crds) return Fail(Wrap(crds.error(), failure));
    crd = std::move(crds->composite);
  }
  // Set for both branches, so GenerateExample receives a CRD with its header filled in.
  crd["apiVersion"] = "apiextensions.k8s.io/v1";
  crd["kind"] = "CustomResourceDefinition";
  return crd;
}

// Copies just apiVersion, kind, metadata and spec, so other top-level fields of the generated
// example, such as a status, are left out. The example is not modified.
json::Value GenerateCmd::GenerateResourceFromCRD(const json::Value& crd, const json::Value& example) const {
  json::Value out = json::Value::object();
  out["apiVersion"] = kube::NestedString(example, {"apiVersion"});
  out["kind"] = kube::NestedString(example, {"kind"});
  // Metadata that is missing or not an object becomes an empty object, so the assignments below
  // have something to write to. The spec gets the same treatment.
  out["metadata"] = example.contains("metadata") && example["metadata"].is_object() ? example["metadata"]
                                                                                      : json::Value::object();
  std::string kind = kube::NestedString(crd, {"spec", "names", "kind"});
  // The name follows from the CRD's kind: "XCluster" gives "xcluster".
  out["metadata"]["name"] = Lower(kind);
  // Removes whatever namespace the example carried, then adds "default" back only for a claim or a
  // namespaced CRD. A cluster-scoped resource therefore has none.
  out["metadata"].erase("namespace");
  if (IsClaim(Type) || kube::NestedString(crd, {"spec", "scope"}) == "Namespaced") {
    out["metadata"]["namespace"] = "default";
  }
  out["spec"] = example.contains("spec") && example["spec"].is_object() ? example["spec"] : json::Value::object();
  return out;
}

// Runs the XRD route step by step, each step needing the result of the one before. The file is
// read before the type is checked, so an unreadable XRD is reported first.
Status GenerateCmd::ProcessXRDFile(qoterm::Printer& printer) {
  json::Value xrd = QO_TRY(ReadXRDFile());
  // A v1 XRD needs the type to know which CRD to derive.
  if (Type.empty()) return Fail("resourceType is required: choose --type xr or --type xrc");
  json::Value crd = QO_TRY(CreateCRDFromXRD(xrd));
  auto example = crd::GenerateExample(crd, true);
  if (!example) return Wrapped(example.error(), "failed generating example");
  return OutputResource(printer, GenerateResourceFromCRD(crd, *example));
}

// The YAML text is made first and the other forms build on it: JSON is converted from it, and the
// file receives it as it is. An Output value other than "yaml" or "json" means a file.
Status GenerateCmd::OutputResource(qoterm::Printer& printer, const json::Value& resource) {
  auto text = yaml::Marshal(resource);
  if (!text) return Wrapped(text.error(), "failed to marshal resource to YAML");
  if (Output == "yaml") {
    printer.Println(*text);
    return Ok();
  }
  if (Output == "json") {
    auto js = yaml::YAMLToJSONText(*text);
    if (!js) return Wrapped(js.error(), "failed to convert resource to JSON");
    printer.Println(*js);
    return Ok();
  }
  std::string target = Path;
  // Without a path, the kind names the folder and the name the file: kind "Cluster" with name
  // "example" gives "cluster/example.yaml". A given path is used unchanged. Either one is taken
  // below the project's examples folder.
  if (target.empty()) {
    target = fmt::format("{}/{}.yaml", Lower(kube::NestedString(resource, {"kind"})),
                         Lower(kube::NestedString(resource, {"metadata", "name"})));
  }
  std::string full = fs::Join({proj_dir, examples_path, target});
  // The target is relative to the file system based at the examples folder, so it must not repeat
  // that folder. `full` adds the project and examples folders for the question about overwriting
  // and the closing message.
  QO_TRY(scaffold::WriteFile(
      proj_fs, examples_path, fs::NewBasePathFs(proj_fs, examples_path), target, *text,
      fmt::format("The example file '{}' already exists. Do you want to override its contents?", full),
      "failed to write example to file"));
  printer.Printfln("Successfully created example and saved to %s", full);
  return Ok();
}

// The text restates behaviour that lives in Ask, Run and CreateResource, such as skipped questions
// and the empty spec, so a change there needs one here.
std::string GenerateCmd::Help() const {
  return "The `generate` command writes an example Composite Resource (XR) or Composite Resource Claim (XRC) into "
         "the\nproject's examples folder. Without an XRD file it asks for the type, kind, API group, API version, "
         "name and\nnamespace (each question is skipped when its flag is given) and writes a resource with an empty "
         "spec.\nGiven an XRD file, the example is filled with the required fields of the XRD's schema.\n"
         "\n"
         "Projects of version meta.dev.morvane.io/v2alpha1 support Composite Resources (XRs) only; they are\n"
         "namespace scoped unless `--scope=cluster` is given.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Answer every question interactively:\n"
         "qo example generate\n"
         "\n"
         "# Give the name and namespace, answer the rest:\n"
         "qo example generate --name example --namespace team-a\n"
         "\n"
         "# A claim with its group, version, kind and name given:\n"
         "qo example generate --type claim --api-group platform.example.com --api-version v1alpha1 --kind Cluster "
         "--name example\n"
         "\n"
         "# Fill an example from an XRD:\n"
         "qo example generate apis/xclusters/definition.yaml\n"
         "\n"
         "# Fill an example Composite Resource (XR) from an XRD:\n"
         "qo example generate --type xr apis/xclusters/definition.yaml\n"
         "```\n";
}

}  // namespace qo::cmd::example
