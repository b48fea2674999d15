/*
 * Turns an operation file into the plain Operation to render. LoadOperation reads the YAML as
 * JSON, decodes the type header first, and lets that header pick the decoding: an Operation
 * directly, the two templated kinds through a shared struct whose template is then unpacked.
 * Whichever way it came, the resulting spec passes the same shape check before it is returned.
 * InjectWatchedResource is a separate later step that edits the spec in place and quietly passes
 * over shapes it cannot extend.
 */
#include "internal/crossplane/render/op/op.h"

#include <string>

#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"

namespace qo::crossplane::render::op {

namespace {

// The type header of a file.
struct TypeMeta {
  std::string api_version;
  std::string kind;

  static constexpr std::string_view kName = "TypeMeta";
  static constexpr auto kFields = json::Fields(json::Field(&TypeMeta::api_version, "apiVersion", json::kOmitEmpty),
                                               json::Field(&TypeMeta::kind, "kind", json::kOmitEmpty));
};

// What CronOperation and WatchOperation have in common: the Operation they
// create from their template. Their other settings are not needed here.
struct OperationTemplate {
  meta::ObjectMeta metadata;
  // Kept as raw JSON, so settings this code does not know reach the resulting Operation unchanged.
  json::Value spec;

  static constexpr std::string_view kName = "OperationTemplate";
  static constexpr auto kFields = json::Fields(json::Field(&OperationTemplate::metadata, "metadata"),
                                               json::Field(&OperationTemplate::spec, "spec", json::kOmitEmpty));
};

// Names the template and gathers the remaining spec settings, such as a schedule or a watch, in
// extra, which LoadOperation does not read.
struct TemplatedSpec {
  OperationTemplate operation_template;
  std::map<std::string, json::Value> extra;

  static constexpr std::string_view kName = "TemplatedSpec";
  static constexpr auto kFields = json::Fields(json::Field(&TemplatedSpec::operation_template, "operationTemplate"),
                                               json::Extra(&TemplatedSpec::extra));
};

// One struct serves both CronOperation and WatchOperation. LoadOperation takes the apiVersion, the
// outer name and the template from it; the outer labels and the status go no further.
struct TemplatedOperation {
  std::string api_version;
  std::string kind;
  meta::ObjectMeta metadata;
  TemplatedSpec spec;
  json::Value status;

  static constexpr std::string_view kName = "TemplatedOperation";
  static constexpr auto kFields = json::Fields(
      json::Field(&TemplatedOperation::api_version, "apiVersion", json::kOmitEmpty),
      json::Field(&TemplatedOperation::kind, "kind", json::kOmitEmpty),
      json::Field(&TemplatedOperation::metadata, "metadata"), json::Field(&TemplatedOperation::spec, "spec"),
      json::Field(&TemplatedOperation::status, "status", json::kOmitEmpty));
};

// An explicit null in the file counts the same as a missing key, so "pipeline:" with nothing after
// it passes the check.
bool Absent(const json::Value* v) { return v == nullptr || v->is_null(); }

// The result points into obj, so it must not outlive obj or a change to it. A value that is no
// object gives nullptr, which lets lookups be chained without a type check in between.
const json::Value* Member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// The parts of an Operation spec that the render changes must have the
// types Crossplane's API gives them: a pipeline of step objects, whose
// requirements hold a list of required resources.
Status CheckSpec(const json::Value& spec) {
  // A missing spec is accepted; InjectWatchedResource later finds no object there and returns
  // without a change.
  if (spec.is_null()) return Ok();
  if (!spec.is_object()) return Fail("spec must be an object");
  const json::Value* pipeline = Member(spec, "pipeline");
  if (Absent(pipeline)) return Ok();
  if (!pipeline->is_array()) return Fail("spec.pipeline must be a list of steps");
  // The index in the messages counts from 0, so a fault in the first step is reported as
  // spec.pipeline[0].
  for (size_t i = 0; i < pipeline->size(); ++i) {
    const json::Value& step = (*pipeline)[i];
    if (!step.is_object()) return Fail(Errorf("spec.pipeline[{}] must be an object", i));
    const json::Value* req = Member(step, "requirements");
    if (Absent(req)) continue;
    if (!req->is_object()) return Fail(Errorf("spec.pipeline[{}].requirements must be an object", i));
    const json::Value* resources = Member(*req, "requiredResources");
    if (!Absent(resources) && !resources->is_array()) {
      return Fail(Errorf("spec.pipeline[{}].requirements.requiredResources must be a list", i));
    }
  }
  return Ok();
}

// The kind is passed in for the error text alone; T decides what is decoded.
template <typename T>
Result<T> Decode(const json::Value& doc, std::string_view kind, std::string_view path) {
  auto decoded = json::FromJSON<T>(doc);
  if (!decoded) return Fail(Wrapf(decoded.error(), "cannot unmarshal {} from {}", kind, gofmt::Quote(path)));
  return decoded;
}

// Missing metadata, a missing key and a value that is not a string all give the empty text, so a
// caller cannot tell them apart.
std::string MetadataText(const json::Value& obj, std::string_view key) {
  const json::Value* meta = Member(obj, "metadata");
  const json::Value* v = meta ? Member(*meta, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::string Text(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

Result<Operation> LoadOperation(fs::Fs& fsys, std::string_view path) {
  auto data = fs::ReadFile(fsys, path);
  if (!data) return Fail(Wrapf(data.error(), "cannot read operation file {}", gofmt::Quote(path)));
  auto doc = yaml::YAMLToJSON(*data);
  // An empty file parses to null, which is decoded as an empty object. Both header fields are then
  // empty, and the refusal below reads "not an operation type: /" instead of a decoding error.
  Result<TypeMeta> tm = doc ? json::FromJSON<TypeMeta>(doc->is_null() ? json::Value::object() : *doc)
                            : Result<TypeMeta>(Fail(doc.error()));
  if (!tm) return Fail(Wrapf(tm.error(), "cannot unmarshal type metadata from {}", gofmt::Quote(path)));
  // A failed parse has already returned through tm, so doc holds a value here.
  const json::Value& obj = *doc;

  // The group version must match exactly as well as the kind: v1beta1 of the same group is
  // refused.
  if (tm->api_version != kGroupVersion ||
      (tm->kind != kOperationKind && tm->kind != kCronOperationKind && tm->kind != kWatchOperationKind)) {
    // "group/version", or the version alone for the core group; an
    // apiVersion of more than two parts has neither.
    std::string gv = tm->api_version;
    // For "apps/v1" the only slash is at 4 and the text is kept; for "a/b/c" a second slash
    // follows at 3, so the text is cleared and the message ends in "KIND/".
    if (size_t slash = gv.find('/'); slash != std::string::npos && gv.find('/', slash + 1) != std::string::npos) {
      gv.clear();
    }
    return Fail(Errorf("not an operation type: {}/{}", tm->kind, gv));
  }

  Operation op;
  if (tm->kind == kOperationKind) {
    op = QO_TRY(Decode<Operation>(obj, kOperationKind, path));
  } else {
    auto templated = QO_TRY(Decode<TemplatedOperation>(obj, tm->kind, path));
    op.api_version = templated.api_version;
    op.kind = std::string(kOperationKind);
    // The template's metadata is moved in first and the name set after it; the other way round,
    // the move would overwrite the outer name. Labels and annotations therefore come from the
    // template, the name from the outer object, even when that name is empty.
    op.metadata = std::move(templated.spec.operation_template.metadata);
    op.metadata.name = templated.metadata.name;
    op.spec = std::move(templated.spec.operation_template.spec);
  }
  // Checked after the conversion, so a template's spec is held to the same rules as a plain one.
  // The message uses the kind in the file, not op.kind, which is already "Operation" for all
  // three.
  if (auto st = CheckSpec(op.spec); !st) {
    return Fail(Wrapf(st.error(), "cannot unmarshal {} from {}", tm->kind, gofmt::Quote(path)));
  }
  return op;
}

void InjectWatchedResource(Operation& op, const json::Value& watched) {
  // Built once and copied into the steps, so they all receive equal selectors.
  json::Value selector = json::Value::object();
  selector["requirementName"] = kWatchedResourceRequirement;
  selector["apiVersion"] = Text(watched, "apiVersion");
  selector["kind"] = Text(watched, "kind");
  selector["name"] = MetadataText(watched, "name");
  if (std::string ns = MetadataText(watched, "namespace"); !ns.empty()) selector["namespace"] = ns;

  if (!op.spec.is_object()) return;
  auto pipeline = op.spec.find("pipeline");
  if (pipeline == op.spec.end() || !pipeline->is_array()) return;
  for (json::Value& step : *pipeline) {
    if (!step.is_object()) continue;
    // Indexing adds a null member when the key is missing, so a missing and an explicitly null
    // requirements both become an empty object here. The same is done for requiredResources below.
    json::Value& req = step["requirements"];
    if (req.is_null()) req = json::Value::object();
    if (!req.is_object()) continue;
    json::Value& resources = req["requiredResources"];
    if (resources.is_null()) resources = json::Value::array();
    if (!resources.is_array()) continue;
    // Appended at the end, so the step's own required resources keep their order and positions.
    resources.push_back(selector);
  }
}

}  // namespace qo::crossplane::render::op
