/*
 * Turns the inputs of a render into RenderRequest messages and the renderer's output messages back
 * into JSON values and typed objects. Both builders convert each input to a protobuf Struct
 * through the helpers in the unnamed namespace and wrap the first failure with a phrase naming the
 * input. The two parsers go the other way and share the selector conversion and ResultDocument.
 * Context data takes a separate two-step path: BuildContextData collects raw bytes, and
 * ParseContextData reads such a map as YAML.
 */
#include "internal/crossplane/render/request.h"

#include "internal/crossplane/render/structs.h"
#include "lib/yaml/reader.h"

namespace qo::crossplane::render {

namespace {

using google::protobuf::Struct;
using Structs = google::protobuf::RepeatedPtrField<Struct>;

// Appends one Struct per object, keeping the order of the input. The first failure returns at once
// and leaves the earlier ones in `out`, so callers must drop the request on error.
Status UnstructuredToStructs(const std::vector<json::Value>& objects, Structs* out) {
  for (const json::Value& o : objects) *out->Add() = QO_TRY(StructFromJSON(o));
  return Ok();
}

// Same contract as UnstructuredToStructs, but for typed objects, which StructFromTyped converts.
Status SecretsToStructs(const std::vector<Secret>& secrets, Structs* out) {
  for (const Secret& s : secrets) *out->Add() = QO_TRY(StructFromTyped(s));
  return Ok();
}

// Walking a std::map is what puts the functions in name order, whatever order the caller listed
// them in.
template <typename Functions>
void AddFunctions(const std::map<std::string, std::string>& addresses, Functions* out) {
  for (const auto& [name, address] : addresses) {
    auto* f = out->Add();
    f->set_name(name);
    f->set_address(address);
  }
}

// Reads each Struct into a selector message of the type `out` holds. `phrase` says which kind of
// selector failed, since the cause alone would not.
template <typename Selector>
Status ParseSelectors(const Structs& in, std::vector<Selector>& out, std::string_view phrase) {
  for (const Struct& s : in) {
    Selector sel;
    if (auto st = MessageFromStruct(s, sel); !st) return Fail(Wrap(st.error(), phrase));
    out.push_back(std::move(sel));
  }
  return Ok();
}

// Shared by both response parsers, so the same bad selector reads the same for a composite and an
// operation.
constexpr std::string_view kResourceSelectorsPhrase = "cannot convert resource selectors from structs";
constexpr std::string_view kSchemaSelectorsPhrase = "cannot convert schema selectors from structs";

}  // namespace

Result<std::map<std::string, std::string>> BuildContextData(fs::Fs& fsys,
                                                            const std::map<std::string, std::string>& files,
                                                            const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  // Files go first so that the loop below can overwrite them. A file is therefore read even when
  // an inline value replaces it, and must be readable.
  for (const auto& [key, path] : files) {
    auto data = fs::ReadFile(fsys, path);
    if (!data) return Fail(Wrapf(data.error(), "cannot read context value for key \"{}\"", key));
    out[key] = std::move(*data);
  }
  // With file a holding "from: file" and inline a=inline, the result for a is "inline".
  for (const auto& [key, value] : values) out[key] = value;
  return out;
}

Result<std::map<std::string, json::Value>> ParseContextData(const std::map<std::string, std::string>& data) {
  std::map<std::string, json::Value> out;
  for (const auto& [key, bytes] : data) {
    // A bare word is valid YAML, so the bytes `word` become the JSON string "word" and need no
    // quotes.
    auto v = yaml::YAMLToJSON(bytes);
    if (!v) return Fail(Wrapf(v.error(), "cannot unmarshal context value for key \"{}\"", key));
    out[key] = std::move(*v);
  }
  return out;
}

Result<renderv1::RenderRequest> BuildCompositeRequest(
    const json::Value& composite_resource, const Composition& composition,
    const std::map<std::string, std::string>& function_addresses, const std::vector<Secret>& credentials,
    const std::vector<json::Value>& observed_resources, const std::vector<json::Value>& required_resources,
    const std::vector<json::Value>& required_schemas, const std::optional<json::Value>& xrd) {
  renderv1::RenderRequest req;
  // Calling the mutable accessor marks meta as present though nothing is set in it; without this
  // the field would be missing from the wire.
  req.mutable_meta();
  // This selects the composite variant, even if every later input is empty.
  auto* in = req.mutable_composite();
  // The resource must be a JSON object, as a Struct holds only named fields; an array such as [1]
  // fails here.
  auto xr = StructFromJSON(composite_resource);
  if (!xr) return Fail(Wrap(xr.error(), "cannot convert composite resource to protobuf"));
  *in->mutable_composite_resource() = std::move(*xr);
  auto comp = StructFromTyped(composition);
  if (!comp) return Fail(Wrap(comp.error(), "cannot convert Composition to protobuf"));
  *in->mutable_composition() = std::move(*comp);
  AddFunctions(function_addresses, in->mutable_functions());
  // Inputs are converted one after the other, so with several bad ones the error names the first
  // in this order: observed resources, required resources, credentials, schemas, XRD.
  if (auto st = UnstructuredToStructs(observed_resources, in->mutable_observed_resources()); !st) {
    return Fail(Wrap(st.error(), "cannot convert observed resources to protobuf"));
  }
  if (auto st = UnstructuredToStructs(required_resources, in->mutable_required_resources()); !st) {
    return Fail(Wrap(st.error(), "cannot convert required resources to protobuf"));
  }
  if (auto st = SecretsToStructs(credentials, in->mutable_credentials()); !st) {
    return Fail(Wrap(st.error(), "cannot convert credentials to protobuf"));
  }
  if (auto st = UnstructuredToStructs(required_schemas, in->mutable_required_schemas()); !st) {
    return Fail(Wrap(st.error(), "cannot convert required schemas to protobuf"));
  }
  // Without an XRD the field stays unset, which the reader can tell apart from an empty
  // definition.
  if (xrd) {
    auto s = StructFromJSON(*xrd);
    if (!s) return Fail(Wrap(s.error(), "cannot convert XRD to protobuf"));
    *in->mutable_composite_resource_definition() = std::move(*s);
  }
  return req;
}

// Works like BuildCompositeRequest, but takes neither observed resources nor an XRD. Credentials
// are converted last here, so a bad schema is reported before a bad secret.
Result<renderv1::RenderRequest> BuildOperationRequest(const Operation& operation,
                                                      const std::map<std::string, std::string>& function_addresses,
                                                      const std::vector<Secret>& credentials,
                                                      const std::vector<json::Value>& required_resources,
                                                      const std::vector<json::Value>& required_schemas) {
  renderv1::RenderRequest req;
  // Present but empty, as in the composite request.
  req.mutable_meta();
  auto* in = req.mutable_operation();
  auto op = StructFromTyped(operation);
  if (!op) return Fail(Wrap(op.error(), "cannot convert Operation to protobuf"));
  *in->mutable_operation() = std::move(*op);
  AddFunctions(function_addresses, in->mutable_functions());
  if (auto st = UnstructuredToStructs(required_resources, in->mutable_required_resources()); !st) {
    return Fail(Wrap(st.error(), "cannot convert required resources to protobuf"));
  }
  if (auto st = UnstructuredToStructs(required_schemas, in->mutable_required_schemas()); !st) {
    return Fail(Wrap(st.error(), "cannot convert required schemas to protobuf"));
  }
  if (auto st = SecretsToStructs(credentials, in->mutable_credentials()); !st) {
    return Fail(Wrap(st.error(), "cannot convert credentials to protobuf"));
  }
  return req;
}

// All five keys are always written: an event with nothing set gives empty strings for severity,
// reason and message, not missing keys.
json::Value ResultDocument(const renderv1::Event& event) {
  json::Value doc = json::Value::object();
  doc["apiVersion"] = kResultAPIVersion;
  doc["kind"] = kResultKind;
  doc["severity"] = event.type();
  doc["reason"] = event.reason();
  doc["message"] = event.message();
  return doc;
}

Result<RenderedComposite> ParseCompositeResponse(const renderv1::CompositeOutput* output) {
  RenderedComposite out;
  // The record's defaults are the answer here, so CompositeResource is an empty object rather than
  // null.
  if (output == nullptr) return out;
  if (output->has_composite_resource()) out.CompositeResource = JSONFromStruct(output->composite_resource());
  for (const Struct& s : output->composed_resources()) out.ComposedResources.push_back(JSONFromStruct(s));
  for (const auto& e : output->events()) out.Results.push_back(ResultDocument(e));
  // One bad selector fails the whole parse, and the objects already collected are dropped with
  // `out`.
  QO_TRY(ParseSelectors(output->required_resources(), out.RequiredResources, kResourceSelectorsPhrase));
  QO_TRY(ParseSelectors(output->required_schemas(), out.RequiredSchemas, kSchemaSelectorsPhrase));
  return out;
}

// CapturedContext is left unset here, as in ParseCompositeResponse.
Result<RenderedOperation> ParseOperationResponse(const renderv1::OperationOutput* output) {
  RenderedOperation out;
  if (output == nullptr) return out;
  // Unlike the composite resource, a missing operation stays nullopt, so callers must check before
  // using it.
  if (output->has_operation()) {
    // There is no direct path from a Struct to the typed Operation, so it goes through JSON; a
    // field of the wrong shape shows up as an error here.
    auto op = json::FromJSON<Operation>(JSONFromStruct(output->operation()));
    if (!op) return Fail(Wrap(op.error(), "cannot convert Operation from protobuf"));
    out.Operation = std::move(*op);
  }
  for (const Struct& s : output->applied_resources()) out.AppliedResources.push_back(JSONFromStruct(s));
  for (const auto& e : output->events()) out.Results.push_back(ResultDocument(e));
  QO_TRY(ParseSelectors(output->required_resources(), out.RequiredResources, kResourceSelectorsPhrase));
  QO_TRY(ParseSelectors(output->required_schemas(), out.RequiredSchemas, kSchemaSelectorsPhrase));
  return out;
}

}  // namespace qo::crossplane::render
