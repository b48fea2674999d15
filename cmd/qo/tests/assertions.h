// The check of a test's expected resources against what a render produced.
//
//   auto outcome = Assertions(rendered_stream, "my-test", test.spec.assert_resources, events,
//                             term::Default().RendererFor(STDOUT_FILENO));
//   if (outcome.error) ... outcome.detail is the failure text ...
//
// Each expected resource is matched to the first rendered resource with
// its apiVersion, kind, name (when it has one) and annotations (every one
// it lists, with the same value), then checked with the assertion tree
// check (internal/tests/check). A failed expectation reads as a rule, the
// actual resource's "apiVersion/kind/name" ("namespace/name" when it has a
// namespace, "*" when it has no name), the rule, one "* " line per field
// error (sorted), an empty line, and a unified diff of the expected against
// the actual reduced to the expected's keys, both as YAML; the whole text
// is coloured line by line (diff headers, hunk lines, removed and added
// lines) when `renderer` shows colours.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "lib/term/ansi.h"

namespace qo::cmd::testcmd {

struct AssertOutcome {
  std::string detail;          // empty when the test passed
  std::optional<Error> error;  // none exactly when the test passed
};

// Sends "Assert NAME" started, then success or failure, on `events` (may
// be null).
AssertOutcome Assertions(std::string_view rendered, std::string_view test_name,
                         const std::vector<json::Value>& expected, async::EventChannel* events,
                         const term::Renderer& renderer);

// The rendered documents: the stream split at its document separator lines
// ("---" alone or before a blank), pieces trimmed, empty pieces dropped.
std::vector<std::string> ParseManifests(std::string_view stream);
// The pieces that decode as YAML mappings.
std::vector<json::Value> ConvertToUnstructured(const std::vector<std::string>& pieces);
// One error per failed expectation, in the expectations' order.
std::vector<Error> CompareManifests(const std::vector<json::Value>& rendered, const std::vector<json::Value>& expected);
// The expectation's identity holds for `rendered`.
bool IsMatchingManifest(const json::Value& expected, const json::Value& rendered);
// `actual` cut down to the keys `expected` holds, recursively through
// mappings; apiVersion and kind at the top and metadata's name and
// ownerReferences are always kept; a value that `expected` gives as
// something other than a mapping is kept whole.
json::Value Reduce(const json::Value& expected, const json::Value& actual);
// `text` coloured line by line.
std::string FormatDiffError(std::string_view text, const term::Renderer& renderer);

}  // namespace qo::cmd::testcmd
