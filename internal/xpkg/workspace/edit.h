// Changing parts of a YAML file in place, so that everything else in the
// file (other documents, comments, formatting) stays byte for byte.
//
//   std::vector<TextEdit> edits;
//   if (auto text = ScalarReplacement(*name_node, "new-name", in_flow)) {
//     edits.push_back({name_node->start.offset, name_node->end.offset, *text});
//   }
//   std::string updated = QO_TRY(ApplyEdits(body, std::move(edits)));
//
// Offsets are those of lib/yaml's node marks, which count bytes of the text
// as read; for UTF-16 files they do not match the file's bytes, which
// CanEditInPlace tells.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/yaml/node.h"

namespace qo::xpkg::workspace {

// The bytes [begin, end) of a text replaced by `text`.
struct TextEdit {
  size_t begin = 0;
  size_t end = 0;
  std::string text;
};

// `text` with every edit made. Edits may come in any order; overlapping
// edits and edits past the end fail with "overlapping edits" and "edit
// beyond end of text".
Result<std::string> ApplyEdits(std::string_view text, std::vector<TextEdit> edits);

// Whether node offsets of `text` are offsets into its bytes: false for text
// starting with a UTF-16 byte order mark.
bool CanEditInPlace(std::string_view text);

// The text that, put in place of `scalar`, reads as the string `value`: in
// the scalar's own quoting style where that style can hold the value (plain
// only when it reads back as the same string, and inside flow collections
// without flow indicators or ":"), else double-quoted. Nothing for nodes that
// cannot be replaced alone: non-scalars, block scalars, and nodes with a tag
// or an anchor.
std::optional<std::string> ScalarReplacement(const yaml::Node& scalar, std::string_view value, bool in_flow);

// The edit that replaces the whole document whose body is `root` in `text`
// by `replacement` (a block YAML document ending with a line break).
// Comments and blank lines after the body up to the next document go with
// it; text before the body and other documents stay.
TextEdit DocumentReplacement(std::string_view text, const yaml::Node& root, std::string replacement);

}  // namespace qo::xpkg::workspace
