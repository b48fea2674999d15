/*
 * Turns a resource file and the project's dependency list into a Composition document. AfterApply
 * must succeed first: it loads the project and creates the dependency manager that Run and its
 * helpers dereference. Run then reads the resource into resourceFacts, builds the pipeline, which
 * can add packages to the project, and hands the finished JSON to scaffold::Emit. Helpers report
 * the immediate cause and their callers wrap it, so a message reads from the outermost step
 * inwards.
 */
#include "cmd/qo/composition/generate.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/qo/project/flags.h"
#include "cmd/qo/rendercmd/flags.h"
#include "cmd/qo/scaffold/scaffold.h"
#include "internal/crd/example.h"
#include "internal/project/update.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"

namespace qo::cmd::composition {

namespace {

// Both constants are in the form scaffold::FunctionStepName yields for a package, not the registry
// path. createPipelineFromProject finds the auto-ready step by comparing this text with
// functionRef.name, so a change in that naming would leave the step unsorted.
constexpr std::string_view kAutoReadyStep = "crossplane-contrib-function-auto-ready";
constexpr std::string_view kKroFunction = "crossplane-contrib-function-kro";

// Both spellings allowed by the --input enum mean the same; the default empty string gives false
// and so no kro step.
bool IsInput(std::string_view v) { return v == "rgd" || v == "ResourceGraphDefinition"; }

// Expects a normalized dependency: an entry with api_version or kind unset does not count as a
// function.
bool IsFunction(const pkgmeta::Dependency& d) {
  return d.api_version.value_or("") == "pkg.crossplane.io/v1" && d.kind.value_or("") == "Function";
}

}  // namespace

// Tests the endings on a lower-case copy but builds the result from the original, so the kind
// keeps its capitals. An empty kind stays empty.
std::string Pluralize(std::string_view kind) {
  std::string k(kind);
  if (k.empty()) return k;
  std::string lower = scaffold::Lower(k);
  auto ends = [&](std::string_view s) { return lower.ends_with(s); };
  if (ends("s") || ends("x") || ends("z") || ends("ch") || ends("sh")) return k + "es";
  // Only a consonant before the y changes it: Policy has c and becomes Policies, while Gateway has
  // a and falls through to Gateways. The size check keeps the index of the second-last letter
  // valid for a kind that is just "Y".
  if (ends("y") && lower.size() > 1 && std::string_view("aeiou").find(lower[lower.size() - 2]) == std::string::npos) {
    return k.substr(0, k.size() - 1) + (std::isupper(static_cast<unsigned char>(k.back())) ? "IES" : "ies");
  }
  // The suffix is a capital S only when the last two letters are both capitals, as in VPC -> VPCS.
  // A single capital at the end is not enough, so a one-letter kind such as "A" gives "As".
  return k + (std::isupper(static_cast<unsigned char>(k.back())) && k.size() > 1 &&
                      std::isupper(static_cast<unsigned char>(k[k.size() - 2]))
                  ? "S"
                  : "s");
}

void GenerateCmd::Describe(qo::cli::Schema<GenerateCmd>& s) {
  s.Embed(&GenerateCmd::GitFlags);
  s.Arg(&GenerateCmd::Resource, "resource")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("File path to Composite Resource Claim (XRC) or Composite Resource (XR) or CompositeResourceDefinition "
            "(XRD).");
  s.Flag(&GenerateCmd::Name, "name").Help("Name for the new composition.");
  s.Flag(&GenerateCmd::Plural, "plural").Help("Optional custom plural for the CompositeTypeRef.Kind");
  // The empty string is among the enum values because it is also the default, which stands for no
  // input format.
  s.Flag(&GenerateCmd::Input, "input")
      .Default("")
      .Enum({"rgd", "ResourceGraphDefinition", ""})
      .Help("Input format: rgd or ResourceGraphDefinition.");
  s.Flag(&GenerateCmd::InputFile, "input-file").Help("Path to input file (e.g., ResourceGraphDefinition file).");
  s.Flag(&GenerateCmd::Path, "path")
      .Help("Optional path to the output file where the generated Composition will be saved.");
  project::ProjectFileFlag(s, &GenerateCmd::ProjectFile);
  s.Flag(&GenerateCmd::Output, "output")
      .Short('o')
      .Default("file")
      .Enum({"file", "yaml", "json"})
      .Help("Output format for the results: 'file' to save to a file, 'yaml' to print XRD in YAML format, 'json' to "
            "print XRD in JSON format.");
  rendercmd::CacheDirFlag(s, &GenerateCmd::CacheDir);
}

// The order matters: Default() has to run before spec->paths is dereferenced, and apisDir has to
// be set before the file system based on it is made. The manager is built from the loaded project,
// so a project that can't be read ends the command here.
Status GenerateCmd::AfterApply(morvane::Context& c) {
  auto read = dependency::ReadProject(ProjectFile, stderr);
  if (!read) return Fail(read.error());
  files = std::make_unique<dependency::ProjectFiles>(std::move(*read));
  files->project.Default();
  apisDir = files->project.spec->paths->apis;
  apisFS = fs::NewBasePathFs(files->proj_fs, apisDir);
  registry = std::string(c.RegistryEndpoint.encoded_host_and_port());
  depManager = QO_TRY(dependency::MakeManager(c, *files, GitFlags, CacheDir, dependency::LocationFlags{},
                                              ProjectFile));
  // Checked before Run, so the missing flag is reported before any dependency is added. The
  // reverse, --input-file without --input, is accepted and the file is not read.
  if (IsInput(Input) && InputFile.empty()) return Fail("--input-file is required when --input=rgd is specified");
  return Ok();
}

// Fills the facts in one of two ways. A CompositeResourceDefinition states group, kind and plural
// itself; for any other kind the document is taken as an instance of the type, and the facts come
// from its apiVersion, its kind and a plural that is given or derived.
Result<GenerateCmd::resourceFacts> GenerateCmd::processResource() const {
  auto text = fs::ReadFile(*files->proj_fs, Resource);
  if (!text) return Fail(Wrap(text.error(), "failed to read resource file"));
  auto obj = yaml::YAMLToJSON(*text);
  if (!obj || !obj->is_object()) {
    // Covers two cases: text that does not parse, and valid YAML such as a list or a bare string
    // that is not a mapping.
    return Fail(Wrap(obj ? New("not an object") : obj.error(), "failed to unmarshal resource into unstructured object"));
  }
  resourceFacts f;
  if (obj->value("kind", std::string()) == "CompositeResourceDefinition") {
    const json::Value spec = obj->value("spec", json::Value::object());
    if (!spec.is_object()) {
      return Fail(Wrap(New("spec is not an object"), "failed to convert unstructured object to CompositeResourceDefinition"));
    }
    f.group = spec.value("group", std::string());
    const json::Value names = spec.value("names", json::Value::object());
    if (names.is_object()) {
      f.kind = names.value("kind", std::string());
      f.plural = names.value("plural", std::string());
    }
    if (auto vs = spec.find("versions"); vs != spec.end() && vs->is_array()) {
      for (const auto& v : *vs) {
        // The first version that is both served and referenceable wins, and a missing flag counts
        // as false. With v1alpha1 unserved and v1beta1 having both flags, f.version becomes
        // v1beta1.
        if (v.is_object() && v.value("served", false) && v.value("referenceable", false)) {
          f.version = v.value("name", std::string());
          break;
        }
      }
    }
    // A matching version without a name ends up here too, since its name reads as empty.
    if (f.version.empty()) {
      return Fail(Wrap(New("no referenceable version found in CompositeResourceDefinition"),
                       "failed to retrieve XRD version"));
    }
    // Returning here means --plural has no effect on a definition and labels stay empty.
    return f;
  }
  std::string api_version = obj->value("apiVersion", std::string());
  // "net.example.io/v1beta1" gives group net.example.io and version v1beta1. Without a slash, as
  // in "v1", the group stays empty and the whole text is the version.
  if (size_t slash = api_version.find('/'); slash != std::string::npos) {
    f.group = api_version.substr(0, slash);
    f.version = api_version.substr(slash + 1);
  } else {
    f.version = api_version;
  }
  f.kind = obj->value("kind", std::string());
  f.plural = Plural.empty() ? Pluralize(f.kind) : Plural;
  const json::Value* labels = nullptr;
  if (auto spec = obj->find("spec"); spec != obj->end() && spec->is_object()) {
    if (auto sel = spec->find("compositionSelector"); sel != spec->end() && sel->is_object()) {
      if (auto ml = sel->find("matchLabels"); ml != sel->end()) labels = &*ml;
    }
  }
  // An absent or null matchLabels just means no labels, but one of another type is an error. So is
  // a value that YAML reads as a number or boolean, such as an unquoted 5 or true.
  if (labels != nullptr && !labels->is_null()) {
    if (!labels->is_object()) return Fail("failed to extract matchLabels from resource spec");
    for (const auto& [k, v] : labels->items()) {
      if (!v.is_string()) return Fail("failed to extract matchLabels from resource spec");
      f.labels[k] = v.get<std::string>();
    }
  }
  return f;
}

// Makes sure fns holds the package, adding it to the project if needed. The entry joins fns only
// after the manager has accepted it, and because callers build steps from fns, a function added
// here also gets its own step.
Status GenerateCmd::ensureFunction(const ctx::Ctx& ctx, std::vector<pkgmeta::Dependency>& fns,
                                   const std::string& package, std::string_view label) {
  for (const auto& f : fns) {
    // Compares the package alone, so a version the project already asks for is kept rather than
    // replaced by the open range below.
    if (f.package.value_or("") == package) return Ok();
  }
  pkgmeta::Dependency dep{.api_version = std::string("pkg.crossplane.io/v1"),
                          .kind = std::string("Function"),
                          .package = package,
                          .version = ">=v0.0.0"};
  if (Status added = depManager->Add(ctx, dep); !added) {
    return Fail(Wrapf(added.error(), "failed to add {} dependency", label));
  }
  fns.push_back(std::move(dep));
  return Ok();
}

Result<json::Value> setRawExtension(const json::Value& crd) {
  const json::Value spec = crd.value("spec", json::Value::object());
  std::string version;
  if (auto vs = spec.find("versions"); vs != spec.end() && vs->is_array()) {
    for (const auto& v : *vs) {
      // Looks for the storage version here, whereas processResource looks for the referenceable
      // one: this document is the CRD of a function's input, not an XRD.
      if (v.is_object() && v.value("served", false) && v.value("storage", false)) {
        version = v.value("name", std::string());
        break;
      }
    }
  }
  if (version.empty()) return Fail("no served and storage version found in CustomResourceDefinition");
  std::string kind = spec.contains("names") && spec["names"].is_object() ? spec["names"].value("kind", std::string()) : "";
  // The fixed documents apply to one exact group, version and kind. The same kind under another
  // version falls through to the generated example.
  std::string key = fmt::format("{}/{}/{}", spec.value("group", std::string()), version, kind);
  if (key == "template.fn.crossplane.io/v1beta1/KCLInput") {
    return json::Value{{"apiVersion", "template.fn.crossplane.io/v1beta1"}, {"kind", "KCLInput"},
                       {"spec", {{"source", ""}}}};
  }
  if (key == "gotemplating.fn.crossplane.io/v1beta1/GoTemplate") {
    return json::Value{{"apiVersion", "gotemplating.fn.crossplane.io/v1beta1"}, {"kind", "GoTemplate"},
                       {"source", "Inline"}, {"inline", {{"template", ""}}}};
  }
  if (key == "pt.fn.crossplane.io/v1beta1/Resources") {
    return json::Value{{"apiVersion", "pt.fn.crossplane.io/v1beta1"}, {"kind", "Resources"},
                       {"resources", json::Value::array()}};
  }
  auto example = crd::GenerateExample(crd, /*required_only=*/true);
  if (!example) return Fail(Wrap(example.error(), "failed generating schema"));
  return *example;
}

// Needs a dependency the manager can resolve. The step gets an input only if the package's first
// object is a v1 CustomResourceDefinition; for other packages the input key is left out
// altogether.
Result<json::Value> GenerateCmd::createPipelineStep(const ctx::Ctx& ctx, const pkgmeta::Dependency& dep) {
  auto pkg = depManager->GetParsedPackage(ctx, dep);
  if (!pkg) return Fail(Wrap(pkg.error(), "failed to get package from dependency manager"));
  json::Value step = json::Value::object();
  if (!pkg->Objs.empty() && pkg->Objs.front().GVK().kind == "CustomResourceDefinition" &&
      pkg->Objs.front().GVK().group == "apiextensions.k8s.io" && pkg->Objs.front().GVK().version == "v1") {
    if (!pkg->Objs.front().JSON().is_object()) return Fail("failed to use to CustomResourceDefinition");
    auto input = setRawExtension(pkg->Objs.front().JSON());
    if (!input) return Fail(Wrap(input.error(), "failed to generate rawExtension for input"));
    step["input"] = std::move(*input);
  }
  // One label serves as both the step's name and the function reference, which is what lets the
  // caller recognize the auto-ready step later.
  auto label = scaffold::FunctionStepName(pkg->DepName);
  if (!label) return Fail(Wrap(label.error(), "invalid package dependency supplied"));
  step["step"] = *label;
  step["functionRef"] = {{"name", *label}};
  return step;
}

Result<json::Value> GenerateCmd::createKroPipelineStep() const {
  auto text = fs::ReadFile(*files->proj_fs, InputFile);
  if (!text) return Fail(Wrapf(text.error(), "failed to read ResourceGraphDefinition file {}", InputFile));
  auto rgd = yaml::YAMLToJSON(*text);
  if (!rgd || !rgd->is_object()) {
    return Fail(Wrap(rgd ? New("not an object") : rgd.error(), "failed to unmarshal ResourceGraphDefinition YAML"));
  }
  const json::Value spec = rgd->value("spec", json::Value::object());
  // find is called only on an object. The end iterator is a placeholder otherwise, and the
  // condition below tests is_object first, so it is not used in that case.
  auto resources = spec.is_object() ? spec.find("resources") : spec.end();
  if (!spec.is_object() || resources == spec.end() || !resources->is_array() || resources->empty()) {
    return Fail("invalid ResourceGraphDefinition: spec.resources is required");
  }
  json::Value input = {{"apiVersion", "kro.fn.crossplane.io/v1beta1"}, {"kind", "ResourceGraph"},
                       {"resources", *resources}};
  if (auto schema = spec.find("schema"); schema != spec.end() && schema->is_object()) {
    // An empty status or one that is not a mapping is dropped silently, unlike resources, which
    // must be a non-empty list.
    if (auto status = schema->find("status"); status != schema->end() && status->is_object() && !status->empty()) {
      input["status"] = *status;
    }
  }
  // The step name differs from the function's own label, so it does not clash with the step the
  // caller's loop builds for the function-kro package. Crossplane wants step names unique within a
  // pipeline.
  return json::Value{{"step", "kro-run"}, {"functionRef", {{"name", std::string(kKroFunction)}}}, {"input", input}};
}

// Gathers the project's functions, adds the required ones, then makes a step for each. The kro
// step is pushed before the loop so that it comes first; the others follow the order of fns until
// auto-ready is moved.
Result<json::Value> GenerateCmd::createPipelineFromProject(const ctx::Ctx& ctx) {
  std::vector<pkgmeta::Dependency> fns;
  for (const auto& d : files->project.spec->depends_on) {
    // Entries can be written in a short form, such as a `function:` key, so they are normalized
    // before IsFunction looks at apiVersion and kind.
    pkgmeta::Dependency n = QO_TRY(internal_project::NormalizeDependency(d));
    if (IsFunction(n)) fns.push_back(std::move(n));
  }
  json::Value steps = json::Value::array();
  if (IsInput(Input)) {
    QO_TRY(ensureFunction(ctx, fns, registry + "/crossplane-contrib/function-kro", "function-kro"));
    auto kro = createKroPipelineStep();
    if (!kro) return Fail(Wrap(kro.error(), "failed to create kro pipeline step"));
    steps.push_back(std::move(*kro));
  }
  QO_TRY(ensureFunction(ctx, fns, registry + "/crossplane-contrib/function-auto-ready", "function-auto-ready"));
  // Passes the whole list, the project's own functions included, before the loop asks the manager
  // for each parsed package.
  QO_TRY(depManager->AddAll(ctx, fns));
  for (const auto& f : fns) {
    auto step = createPipelineStep(ctx, f);
    if (!step) return Fail(Wrapf(step.error(), "failed to create pipeline step for function {}", f.package.value_or("")));
    steps.push_back(std::move(*step));
  }
  // Auto-ready runs last.
  json::Value ordered = json::Value::array();
  std::optional<json::Value> auto_ready;
  for (auto& s : steps) {
    // Moving the step is needed because a project may already list auto-ready ahead of other
    // functions: [auto-ready, input] becomes [input, auto-ready]. The remaining steps keep their
    // relative order.
    if (s["functionRef"].value("name", std::string()) == kAutoReadyStep) {
      auto_ready = s;
    } else {
      ordered.push_back(s);
    }
  }
  if (auto_ready) ordered.push_back(std::move(*auto_ready));
  return ordered;
}

Status GenerateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer) {
  // Read before the pipeline is built, so an unusable resource fails while the project's
  // dependencies are still untouched.
  auto facts = processResource();
  if (!facts) return Fail(Wrap(Wrap(facts.error(), "failed to load resource"), "failed to create composition"));
  // For plural xnetworks and group net.example.io the name is xnetworks.net.example.io, or
  // aws.xnetworks.net.example.io with --name aws. The whole name is lower-cased, since Kubernetes
  // object names may not hold capitals.
  std::string name = scaffold::Lower(Name.empty() ? fmt::format("{}.{}", facts->plural, facts->group)
                                        : fmt::format("{}.{}.{}", Name, facts->plural, facts->group));
  auto pipeline = createPipelineFromProject(ctx);
  if (!pipeline) {
    return Fail(Wrap(Wrap(pipeline.error(), "failed create pipelines from project"), "failed to create composition"));
  }
  json::Value metadata = {{"name", name}};
  // These come from the resource's own compositionSelector, so the new composition matches the
  // selector it was generated from. The key is left out when there are none.
  if (!facts->labels.empty()) metadata["labels"] = facts->labels;
  json::Value comp = {
      {"apiVersion", "apiextensions.crossplane.io/v1"},
      {"kind", "Composition"},
      {"metadata", std::move(metadata)},
      {"spec",
       {{"compositeTypeRef", {{"apiVersion", fmt::format("{}/{}", facts->group, facts->version)}, {"kind", facts->kind}}},
        {"mode", "Pipeline"},
        {"pipeline", std::move(*pipeline)}}}};
  std::string plural = scaffold::Lower(facts->plural);
  // An explicit --path wins. Otherwise the folder is the lower-case plural, while Name goes into
  // the file name as typed: --name AWS gives composition-AWS.yaml although metadata.name has aws.
  std::string path = !Path.empty()   ? Path
                     : Name.empty() ? fmt::format("{}/composition.yaml", plural)
                                    : fmt::format("{}/composition-{}.yaml", plural, Name);
  // By now any missing function has been added to the project, so printing with -o yaml or json
  // still changes the project's dependencies even though no composition file is written. The dir
  // value is absolute, built from the project file's folder, and does not depend on how
  // ProjectFile was spelled.
  return scaffold::Emit(printer, comp,
                        {.output = Output,
                         .parent = files->proj_fs,
                         .folder = apisDir,
                         .fsys = apisFS,
                         .dir = fs::Join(fs::Dir(QO_TRY(fs::Abs(ProjectFile))), apisDir),
                         .path = path,
                         .noun = "composition",
                         .title = "Composition",
                         .success = "successfully created Composition"});
}

std::string GenerateCmd::Help() const {
  return "The `generate` command creates a Composition for the composite type an XRD, an XR or a claim describes,\n"
         "in pipeline mode with one step per function the project depends on, and adds the function packages the\n"
         "composition needs (function-auto-ready, and function-kro for a ResourceGraphDefinition) to the project as\n"
         "dependencies.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# From an XRD:\n"
         "qo composition generate apis/xnetwork/definition.yaml\n"
         "\n"
         "# From an XR:\n"
         "qo composition generate examples/xnetwork/xnetwork.yaml\n"
         "\n"
         "# From an XR, with a name (written to composition-aws.yaml):\n"
         "qo composition generate examples/xnetwork/xnetwork.yaml --name aws\n"
         "\n"
         "# From an XR whose kind has an irregular plural:\n"
         "qo composition generate examples/postgres/postgres.yaml --plural postgreses\n"
         "\n"
         "# From an XR, starting with the resources of a ResourceGraphDefinition:\n"
         "qo composition generate examples/xnetwork/xnetwork.yaml --input rgd --input-file rgd/network.yaml\n"
         "```\n";
}

}  // namespace qo::cmd::composition
