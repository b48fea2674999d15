// cmark-gfm, opened on first use: only the commands that render Markdown
// (help with a long description, generated docs) load it, so that a start
// of qo maps no Markdown library (about 250 KB of memory).
#pragma once

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <string>

namespace qo::style {

// The library's functions under their own names; all null, with `error`
// set, when it cannot be loaded.
struct CmarkAPI {
#define QO_CMARK_FUNCTIONS(X)                                                                                        \
  X(cmark_find_syntax_extension)                                                                                     \
  X(cmark_gfm_core_extensions_ensure_registered)                                                                     \
  X(cmark_gfm_extensions_get_table_alignments)                                                                       \
  X(cmark_gfm_extensions_get_table_columns)                                                                          \
  X(cmark_gfm_extensions_get_table_row_is_header)                                                                    \
  X(cmark_gfm_extensions_get_tasklist_item_checked)                                                                  \
  X(cmark_node_first_child)                                                                                          \
  X(cmark_node_free)                                                                                                 \
  X(cmark_node_get_fence_info)                                                                                       \
  X(cmark_node_get_heading_level)                                                                                    \
  X(cmark_node_get_list_start)                                                                                       \
  X(cmark_node_get_list_tight)                                                                                       \
  X(cmark_node_get_list_type)                                                                                        \
  X(cmark_node_get_literal)                                                                                          \
  X(cmark_node_get_type)                                                                                             \
  X(cmark_node_get_type_string)                                                                                      \
  X(cmark_node_get_url)                                                                                              \
  X(cmark_node_next)                                                                                                 \
  X(cmark_parser_attach_syntax_extension)                                                                            \
  X(cmark_parser_feed)                                                                                               \
  X(cmark_parser_finish)                                                                                             \
  X(cmark_parser_free)                                                                                               \
  X(cmark_parser_new)
#define QO_CMARK_MEMBER(name) decltype(&::name) name = nullptr;
  QO_CMARK_FUNCTIONS(QO_CMARK_MEMBER)
#undef QO_CMARK_MEMBER
  std::string error;
};

// Loaded once, on the first call; kept for the life of the process.
const CmarkAPI& Cmark();

}  // namespace qo::style
