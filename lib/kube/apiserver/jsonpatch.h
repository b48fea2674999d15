// JSON merge patch (RFC 7386) and JSON patch (RFC 6902) over generic values.
#pragma once

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::apiserver {

// `target` with `patch` merged in: objects merge key by key, null removes a
// key, anything else replaces.
json::Value MergePatch(json::Value target, const json::Value& patch);

// `target` with the operations of `patch` (an array of add, remove, replace,
// move, copy and test operations) applied in order. A failing operation is
// an error and leaves nothing applied.
Result<json::Value> JSONPatch(json::Value target, const json::Value& patch);

}  // namespace qo::apiserver
