// Reading YAML: node trees with positions, and the Kubernetes YAML-to-JSON
// conversion.
//
// The JSON conversion follows the Kubernetes libraries: plain scalars are
// typed by YAML 1.1 rules (see resolve.h), quoted and block scalars are
// strings, explicit tags (!!str, !!int, !!float, !!bool, !!null, !!binary) are
// honoured, mapping keys become strings (numbers in decimal, floats at 32-bit
// precision, booleans as true/false; a null or collection key is an error),
// aliases are replaced by a copy of their anchor's value (with a limit against
// alias bombs), "<<" merges mappings (a sequence of mappings merges with the
// earlier ones winning), and for a duplicate key the later value wins.
// Infinite and NaN floats cannot be JSON and are an error. Nesting deeper than
// 10000 collections is an error.
//
// UTF-16 text with a byte order mark is read as its UTF-8 form (positions
// count in that form); other text is UTF-8.
//
// Errors carry the kind kSyntaxError and a Location payload, and read as Go's
// YAML library words them: syntax errors "yaml: line L: problem" (L as that
// library counts it, left out on the first line) or "yaml: problem", errors
// about values "yaml: problem" ("yaml: unknown anchor 'x' referenced"), floats
// JSON cannot hold "json: unsupported value: NaN"; keys JSON cannot have
// "yaml: line L: problem" with L counted from 1.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/errors/errors.h"
#include "lib/yaml/node.h"

namespace qo::yaml {

inline constexpr ErrorKind kSyntaxError{"yaml.SyntaxError"};

// Where a reading error happened.
struct Location : ErrorPayload {
  Location(Mark m, std::string p) : mark(m), problem(std::move(p)) {}
  Mark mark;
  std::string problem;
};

// The deepest nesting of collections accepted.
inline constexpr size_t kMaxDepth = 10000;

// All documents of a stream as node trees, with positions. Aliases stay alias
// nodes.
Result<std::vector<Document>> ParseStream(std::string_view text);

// The first document as JSON; null for a stream without documents. Further
// documents are not read.
Result<nlohmann::json> YAMLToJSON(std::string_view text);

// Every document of the stream as JSON, in order; an empty document is null.
Result<std::vector<nlohmann::json>> YAMLStreamToJSON(std::string_view text);

// Calls `fn` with each document's JSON value and the document's start as
// soon as the document is read; an error from `fn` stops the reading and is
// returned.
Status ForEachJSONDocument(std::string_view text,
                           const std::function<Status(nlohmann::json&&, const Mark&)>& fn);

// A node tree as JSON, with the same rules. Aliases refer to anchors defined
// earlier in the same tree.
Result<nlohmann::json> NodeToJSON(const Node& node);

}  // namespace qo::yaml
