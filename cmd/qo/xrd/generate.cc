/*
 * Builds an XRD from an input document and prints it or saves it in the project. AfterApply loads
 * the project and sets the filesystems, paths and schema manager that NewXRD and Run use, so it
 * has to come first. Run hands the document to NewXRD, which picks a converter by input format and
 * project version; examples go through ParseAndValidateXRD, whose ParsedXRD feeds BaseXRD. The
 * result travels as JSON until Run marshals it to YAML, and when saving to a file Run then passes
 * the APIs folder to the schema manager.
 */
#include "cmd/qo/xrd/generate.h"

#include <cctype>

#include <fmt/format.h>

#include "cmd/qo/scaffold/scaffold.h"
#include "cmd/qo/xrd/simpleschema.h"
#include "internal/crd/infer.h"
#include "internal/dependency/models/models.h"
#include "internal/project/load.h"
#include "internal/render/xrd.h"
#include "internal/schemas/sources/sources.h"
#include "lib/inflect/inflect.h"
#include "lib/kro/rgd.h"
#include "lib/yaml/marshal.h"
#include "lib/yaml/reader.h"

namespace qo::cmd::xrd {

namespace {

using json::Value;

// Crossplane's own fields of an XR's or claim's spec, which the XRD does
// not declare.
constexpr std::string_view kCrossplaneSpecFields[] = {
    "resourceRefs",       "writeConnectionSecretToRef", "publishConnectionDetailsTo",  "environmentConfigRefs",
    "compositionUpdatePolicy", "compositionRevisionRef", "compositionRevisionSelector", "compositionRef",
    "compositionSelector", "claimRef"};

// Used for plurals, which Kubernetes requires in lower case. The cast to unsigned char matters
// because std::tolower is undefined for negative values other than EOF, which a plain char can
// hold.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string UpperFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::unexpected<Error> Wrapped(const Error& cause, std::string_view text) { return Fail(Wrap(cause, std::string(text))); }

// The XRD record of an example, either version.
template <typename XRD>
XRD BaseXRD(std::string_view api_version, const ParsedXRD& p, std::string_view kind, std::string_view plural) {
  // Kind and plural are parameters instead of being read from `p`, because NewXRDv1 passes altered
  // names for a claim; group, version and schema still come from `p`.
  XRD out;
  out.api_version = std::string(api_version);
  out.kind = std::string(render::kXRDKind);
  // Kubernetes wants a CRD named plural, dot, group, and the XRD follows the same form: plural
  // `Networks` and group `example.org` give `networks.example.org`. The plural is lowered here and
  // in the names below, so the two agree.
  out.metadata.name = Lower(plural) + "." + p.group;
  out.spec.group = p.group;
  out.spec.names = Value{{"kind", UpperFirst(kind)}, {"plural", Lower(plural)}, {"categories", {"crossplane"}}};
  render::XRDVersion& v = out.spec.versions.emplace_back();
  v.name = p.version;
  v.served = true;
  v.referenceable = true;
  v.schema = Value{{"openAPIV3Schema", p.raw_schema}};
  return out;
}

}  // namespace

Result<ParsedXRD> ParseAndValidateXRD(std::string_view doc, std::string_view plural) {
  ParsedXRD out;
  if (Status st = yaml::Unmarshal(doc, out.input); !st) return Wrapped(st.error(), "failed to unmarshal YAML");
  // Later steps erase keys from the spec, which works on an object only, so a list or scalar is
  // refused here: `spec: [1]` is reported as not being a map. Absent fields pass; a missing spec
  // is caught further down.
  for (const auto& [name, field] : {std::pair{"spec", &out.input.spec}, std::pair{"status", &out.input.status}}) {
    if (*field && !(*field)->is_object()) {
      return Fail(Wrap(New(fmt::format("{} must be a map, not {}", name, (*field)->type_name())),
                       "failed to unmarshal YAML"));
    }
  }
  // Parsed a second time because InputYAML has no place for unknown keys, so a misspelled `sepc`
  // would leave no trace in it. additionalPrinterColumns is refused too, though InputYAML has a
  // field for it: that one is for SimpleSchema documents.
  auto generic = yaml::YAMLToJSON(doc);
  if (!generic) return Wrapped(generic.error(), "failed to unmarshal YAML to check top-level keys");
  if (generic->is_object()) {
    for (const auto& [key, value] : generic->items()) {
      if (key != "apiVersion" && key != "kind" && key != "metadata" && key != "spec" && key != "status") {
        return Fail("invalid manifest: only apiVersion, kind, metadata, spec, and status are allowed as top-level keys");
      }
    }
  }
  const InputYAML& in = out.input;
  if (in.api_version.empty()) return Fail("invalid manifest: apiVersion is required");
  size_t slash = in.api_version.find('/');
  // Exactly one slash is accepted: `example.org/v1` passes, while `v1` and `a/b/v1` fail. The
  // split below relies on `slash` being a valid position.
  if (slash == std::string::npos || in.api_version.find('/', slash + 1) != std::string::npos) {
    return Fail("invalid manifest: apiVersion must be in the format group/version");
  }
  if (in.kind.empty()) return Fail("invalid manifest: kind is required");
  if (in.metadata.name.empty()) return Fail("invalid manifest: metadata.name is required");
  if (!in.spec) return Fail("invalid manifest: spec is required");
  // Keeps these fields out of the inferred schema. `in` is a reference to `out.input`, so the
  // inference below sees the reduced spec; keys that are absent are ignored. This must stay after
  // the check that spec is present, since the optional is dereferenced here.
  for (std::string_view key : kCrossplaneSpecFields) out.input.spec->erase(std::string(key));

  out.group = in.api_version.substr(0, slash);
  out.version = in.api_version.substr(slash + 1);
  out.kind = in.kind;
  out.plural = plural.empty() ? inflect::Pluralize(in.kind) : std::string(plural);
  out.description = fmt::format("{} is the Schema for the {} API.", in.kind, in.kind);
  out.has_namespace = !in.metadata.namespace_.empty();

  auto spec_props = crd::InferProperties(*in.spec);
  if (!spec_props) return Wrapped(spec_props.error(), "failed to infer properties for spec");
  auto status_props = crd::InferProperties(in.status.value_or(Value()));
  if (!status_props) return Wrapped(status_props.error(), "failed to infer properties for status");
  out.spec_props = std::move(*spec_props);
  out.status_props = std::move(*status_props);

  Value spec{{"type", "object"}, {"description", fmt::format("{}Spec defines the desired state of {}.", in.kind, in.kind)}};
  if (!out.spec_props.empty()) spec["properties"] = out.spec_props;
  Value status{{"type", "object"},
               {"description", fmt::format("{}Status defines the observed state of {}.", in.kind, in.kind)}};
  if (!out.status_props.empty()) status["properties"] = out.status_props;
  // Status is part of the schema even when the example has none, but only spec is required, so a
  // resource without a status still validates.
  out.raw_schema = Value{{"type", "object"},
                        {"description", out.description},
                        {"required", {"spec"}},
                        {"properties", {{"spec", std::move(spec)}, {"status", std::move(status)}}}};
  return out;
}

Result<json::Value> NewXRDv1(std::string_view doc, std::string_view plural) {
  ParsedXRD p = QO_TRY(ParseAndValidateXRD(doc, plural));
  std::string kind = p.kind;
  std::string plural_name = p.plural;
  // With a namespace, `Network` and `networks` become `xNetwork` and `xnetworks`; a name already
  // starting with a lower-case `x` is kept. BaseXRD then capitalizes the kind to `XNetwork`.
  if (p.has_namespace) {
    // A claim: the composite resource it claims takes the "x" names.
    if (!plural_name.starts_with('x')) plural_name = "x" + plural_name;
    if (!kind.starts_with('x')) kind = "x" + kind;
  }
  auto out = BaseXRD<render::xrdv1::CompositeResourceDefinition>(render::kXRDAPIVersionV1, p, kind, plural_name);
  if (p.has_namespace) {
    // Both strings start with `x` by now, so cutting one character is valid: `xNetwork` and
    // `xnetworks` give the claim names `Network` and `networks`.
    out.spec.claim_names = Value{{"kind", UpperFirst(std::string_view(kind).substr(1))},
                                 {"plural", Lower(std::string_view(plural_name).substr(1))}};
  }
  return Value(json::ToJSON(out));
}

Result<json::Value> NewXRDv2(std::string_view doc, std::string_view plural) {
  ParsedXRD p = QO_TRY(ParseAndValidateXRD(doc, plural));
  auto out = BaseXRD<render::xrdv2::CompositeResourceDefinition>(render::kXRDAPIVersionV2, p, p.kind, p.plural);
  out.spec.scope = p.has_namespace ? "Namespaced" : "Cluster";
  return Value(json::ToJSON(out));
}

void GenerateCmd::Describe(qo::cli::Schema<GenerateCmd>& s) {
  s.Arg(&GenerateCmd::File, "file")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to the file containing the Composite Resource (XR) or Composite Resource Claim (XRC).");
  s.Flag(&GenerateCmd::CacheDir, "cache-dir")
      .Type("path")
      .EnvUnprefixed({"CACHE_DIR"})
      .Default("~/.qo/cache/")
      .Help("Directory used for caching dependency images.");
  s.Flag(&GenerateCmd::Path, "path")
      .Help("Path to the output file where the Composite Resource Definition (XRD) will be saved.");
  s.Flag(&GenerateCmd::Plural, "plural")
      .Help("Optional custom plural form for the Composite Resource Definition (XRD).");
  s.Flag(&GenerateCmd::Output, "output")
      .Short('o')
      .Default("file")
      .Enum({"file", "yaml", "json"})
      .Help("Output format for the results: 'file' to save to a file, 'yaml' to print XRD in YAML format, 'json' to "
            "print XRD in JSON format.");
  // NewXRD compares against these exact spellings and takes anything else as an example, so the
  // two lists have to change together.
  s.Flag(&GenerateCmd::Input, "input")
      .Default("xr")
      .Enum({"xr", "rgd", "ResourceGraphDefinition", "SimpleSchema"})
      .Telemetry()
      .Help("Input format: xr (default), rgd, ResourceGraphDefinition, or SimpleSchema.");
  s.Flag(&GenerateCmd::ProjectFile, "project-file")
      .Short('f')
      .Default("morvane.yaml")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to project definition file.");
}

Status GenerateCmd::AfterApply(qo::cli::Context& pctx) {
  internal_project::LoadedProject loaded = QO_TRY(internal_project::LoadProject(ProjectFile, pctx.Stderr()));
  proj_dir = loaded.dir;
  proj_fs = loaded.proj_fs;
  proj = std::move(loaded.project);
  // Must come before the next line, which follows spec and paths without checking either; the
  // schema manager also gets the project in this defaulted state.
  proj.Default();
  apis_path = proj.spec->paths->apis;
  apis_fs = fs::NewBasePathFs(proj_fs, apis_path);
  sm = dependency::models::NewSchemaManager(proj_fs, proj);
  rel_file = QO_TRY(internal_project::RelativeToProject(proj_dir, File));
  return Ok();
}

Result<json::Value> GenerateCmd::NewXRD(std::string_view doc) const {
  if (Input == "rgd" || Input == "ResourceGraphDefinition" || Input == "SimpleSchema") {
    if (!proj.IsV2()) return Fail("SimpleSchema and ResourceGraphDefinition formats are only supported for v2 projects");
    if (Input != "SimpleSchema") {
      kro::ResourceGraphDefinition rgd;
      // A document that does not unmarshal as a ResourceGraphDefinition, or has another kind, is
      // not an error here: it falls through to the SimpleSchema conversion, which reports its own
      // failures. Only a matching document that fails to convert stops at once.
      if (yaml::Unmarshal(doc, rgd) && rgd.kind == kro::kResourceGraphDefinitionKind) {
        auto out = FromResourceGraphDefinition(rgd, Plural);
        if (!out) return Fail(Wrap(out.error(), "failed to create XRD from ResourceGraphDefinition"));
        return out;
      }
    }
    auto out = FromSimpleSchema(doc, Plural);
    if (!out) return Fail(Wrap(out.error(), "failed to create XRD from SimpleSchema"));
    return out;
  }
  auto out = proj.IsV2() ? NewXRDv2(doc, Plural) : NewXRDv1(doc, Plural);
  if (!out) return Fail(Wrap(out.error(), "failed to create CompositeResourceDefinition (XRD)"));
  return out;
}

Status GenerateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) {
  auto doc = fs::ReadFile(*proj_fs, rel_file);
  if (!doc) return Wrapped(doc.error(), fmt::format("failed to read file in {}", fs::Join(proj_dir, rel_file)));
  Value xrd = QO_TRY(NewXRD(*doc));
  // An XRD's status is written by the cluster, so it has no place in a manifest. Both printed
  // formats and the saved file come from this text, so the removal applies to all three.
  auto text = yaml::MarshalUnstructured(xrd, {yaml::RemoveField("status")});
  if (!text) return Wrapped(text.error(), "failed to marshal XRD to YAML");

  if (Output == "yaml") {
    printer.PrintResult(*text);
    return Ok();
  }
  if (Output == "json") {
    auto js = yaml::YAMLToJSONText(*text);
    if (!js) return Wrapped(js.error(), "failed to convert XRD to JSON");
    printer.PrintResult(*js);
    return Ok();
  }

  // Taken relative to the APIs folder. Without --path the plural names the subfolder; for a claim
  // that is the composite's plural, as in `xnetworks/definition.yaml`.
  std::string target = Path;
  if (target.empty()) {
    target = fmt::format("{}/definition.yaml", xrd.value("/spec/names/plural"_json_pointer, std::string()));
  }
  std::string full = fs::Join({proj_dir, apis_path, target});
  // Runs before the schema manager so that the new XRD is in the folder it is given; a failed
  // write returns here and leaves the models alone. `full` serves the messages, while `target` is
  // the path handed over with the APIs filesystem.
  QO_TRY(scaffold::WriteFile(
      proj_fs, apis_path, apis_fs, target, *text,
      fmt::format("The CompositeResourceDefinition (XRD) file '{}' already exists. Do you want to override its contents?",
                  full),
      "failed to write CompositeResourceDefinition (XRD) to file"));
  // Covers the whole APIs folder, not just the new file. If this step fails, the XRD has already
  // been written.
  auto source = schemas::sources::NewFSSource(apis_fs);
  if (Status st = sm->Add(ctx, *source); !st) return Wrapped(st.error(), "failed to generate language schemas");
  printer.Printfln("Successfully created CompositeResourceDefinition (XRD) and saved to %s", full);
  return Ok();
}

std::string GenerateCmd::Help() const {
  return "The `generate` command writes a CompositeResourceDefinition (XRD) into the project's APIs folder and\n"
         "regenerates the project's language models. Its input is an example Composite Resource (XR) or\n"
         "Composite Resource Claim (XRC), for instance one written by `qo example generate`: the schema of the\n"
         "XRD's spec and status is inferred from the example's values (texts, numbers, booleans, objects and\n"
         "lists), and the XRD's group, version, kind and plural come from its apiVersion and kind.\n"
         "\n"
         "In projects of version meta.dev.morvane.io/v1alpha1 an example with a namespace is a claim: the XRD\n"
         "names its composite resource with an \"x\" prefix and offers the claim. In meta.dev.morvane.io/v2alpha1\n"
         "projects the XRD is of apiextensions.crossplane.io/v2, namespaced when the example has a namespace and\n"
         "cluster scoped otherwise. These projects can also take a SimpleSchema document or a kro\n"
         "ResourceGraphDefinition (`--input`); status fields holding an expression keep any value.\n"
         "\n"
         "The XRD is written to the plural's folder of the APIs folder (`apis/<plural>/definition.yaml`) unless\n"
         "`--path` names another file there; `--output yaml` or `--output json` prints it and writes nothing.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Generate an XRD from an example into the default APIs folder:\n"
         "qo xrd generate examples/network/example.yaml\n"
         "\n"
         "# Give the plural where English inflection gets it wrong:\n"
         "qo xrd generate examples/postgres/example.yaml --plural postgreses\n"
         "\n"
         "# Save the XRD to a path inside the APIs folder:\n"
         "qo xrd generate examples/network/example.yaml --path network/definition.yaml\n"
         "\n"
         "# Generate an XRD from a ResourceGraphDefinition:\n"
         "qo xrd generate rgd.yaml --input rgd\n"
         "\n"
         "# Generate an XRD from a SimpleSchema document:\n"
         "qo xrd generate schema.yaml --input SimpleSchema\n"
         "```\n";
}

}  // namespace qo::cmd::xrd
