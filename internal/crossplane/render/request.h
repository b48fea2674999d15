// Render requests from the render's inputs, and rendered objects from the
// renderer's response.
//
//   auto req = QO_TRY(BuildCompositeRequest(xr, composition, addresses, secrets, observed, required, schemas, xrd));
//   ... engine.Render(ctx, req) ...
//   RenderedComposite out = QO_TRY(ParseCompositeResponse(rsp.has_composite() ? &rsp.composite() : nullptr));
//
// Every operation is stateless and either gives its whole result or an
// error of the form "phrase: cause"; none prints anything. Functions are
// listed in name order, so one set of inputs always gives the same request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/crossplane/render/objects.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"
#include "proto/apiextensions/fn/proto/v1/run_function.pb.h"
#include "proto/render/v1alpha1/render.pb.h"

namespace qo::crossplane::render {

namespace renderv1 = ::crossplane::render::v1alpha1;
namespace fnv1 = ::apiextensions::fn::proto::v1;

// The apiVersion and kind of the documents that report pipeline events.
inline constexpr std::string_view kResultAPIVersion = "render.crossplane.io/v1beta1";
inline constexpr std::string_view kResultKind = "Result";

struct RenderedComposite {
  // Never absent: an empty object when the response has none.
  json::Value CompositeResource = json::Value::object();
  std::vector<json::Value> ComposedResources;
  // One Result document per event.
  std::vector<json::Value> Results;
  // Filled by the driver when the context was captured.
  std::optional<json::Value> CapturedContext;
  std::vector<fnv1::ResourceSelector> RequiredResources;
  std::vector<fnv1::SchemaSelector> RequiredSchemas;
};

struct RenderedOperation {
  std::optional<render::Operation> Operation;
  std::vector<json::Value> AppliedResources;
  std::vector<json::Value> Results;
  std::optional<json::Value> CapturedContext;
  std::vector<fnv1::ResourceSelector> RequiredResources;
  std::vector<fnv1::SchemaSelector> RequiredSchemas;
};

// The context seed as bytes per key: each file (read through `fsys`) under
// its key, then each inline value under its key, replacing a file's bytes.
// Files are read in key order; the first unreadable one fails with "cannot
// read context value for key %q".
Result<std::map<std::string, std::string>> BuildContextData(fs::Fs& fsys,
                                                            const std::map<std::string, std::string>& files,
                                                            const std::map<std::string, std::string>& values);

// Each value's bytes read as YAML (JSON included). The first bad value in key
// order fails with "cannot unmarshal context value for key %q".
Result<std::map<std::string, json::Value>> ParseContextData(const std::map<std::string, std::string>& data);

// A request of the composite variant. `xrd` may be absent.
Result<renderv1::RenderRequest> BuildCompositeRequest(
    const json::Value& composite_resource, const Composition& composition,
    const std::map<std::string, std::string>& function_addresses, const std::vector<Secret>& credentials,
    const std::vector<json::Value>& observed_resources, const std::vector<json::Value>& required_resources,
    const std::vector<json::Value>& required_schemas, const std::optional<json::Value>& xrd);

// A request of the operation variant.
Result<renderv1::RenderRequest> BuildOperationRequest(const Operation& operation,
                                                      const std::map<std::string, std::string>& function_addresses,
                                                      const std::vector<Secret>& credentials,
                                                      const std::vector<json::Value>& required_resources,
                                                      const std::vector<json::Value>& required_schemas);

// The rendered objects of a composite output; an absent output (a response
// of another variant) gives an empty record.
Result<RenderedComposite> ParseCompositeResponse(const renderv1::CompositeOutput* output);
// The rendered objects of an operation output; an absent output gives an
// empty record.
Result<RenderedOperation> ParseOperationResponse(const renderv1::OperationOutput* output);

// The Result document of one event.
json::Value ResultDocument(const renderv1::Event& event);

}  // namespace qo::crossplane::render
