// The YAML node tree with source positions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qo::yaml {

// A position in the source text. All fields count from zero; `column` counts
// characters (code points), `offset` bytes.
struct Mark {
  size_t offset = 0;
  size_t line = 0;
  size_t column = 0;
  bool operator==(const Mark&) const = default;
};

enum class NodeKind { kScalar, kMapping, kSequence, kAlias };

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

struct Node {
  NodeKind kind = NodeKind::kScalar;
  // The resolved tag as written ("tag:yaml.org,2002:str" for "!!str"), empty
  // when the node has none.
  std::string tag;
  // The anchor defined on this node ("&name"), empty when none.
  std::string anchor;
  // Scalars: the text after unescaping and folding. Aliases: the anchor name.
  std::string value;
  ScalarStyle style = ScalarStyle::kPlain;
  // Collections: written in flow style ([a, b] or {a: b}).
  bool flow = false;
  // Mappings: key, value, key, value, ... Sequences: the items.
  std::vector<Node> children;
  // From the first character of the node (its anchor or tag when present) to
  // just after its last character.
  Mark start;
  Mark end;
  // Comment lines directly above the node ("# one\n# two"), for nodes that
  // begin their line (block mapping keys, sequence items) other than block
  // collections, whose first key or item takes them.
  std::string head_comment;
  // A comment after the node on its last line ("# note"); for a mapping key
  // also one after its ":" when the value starts on a later line.
  std::string line_comment;

  bool IsNull() const;  // a plain scalar that reads as null, or !!null
  // Mappings: the value under a scalar key with this text, or nullptr.
  const Node* Get(std::string_view key) const;
};

struct Document {
  // An empty document has a null plain scalar as root.
  Node root;
  Mark start;
  Mark end;
  bool explicit_start = false;  // began with "---"
};

}  // namespace qo::yaml
