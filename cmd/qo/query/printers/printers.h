// The output formats of `qo alpha query` and `qo alpha get`, as kubectl get
// prints them: tables (server-side Table objects, with wide columns, label
// columns, the kind prefix and a namespace column), json, yaml, name,
// go-template, jsonpath, custom-columns and their -file forms, and sorting
// by a field.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"

namespace qo::query::printers {

// The formats the generic printer accepts, as its error lists them.
inline constexpr const char* kAllowedFormats =
    "json, yaml, name, go-template, go-template-file, template, templatefile, jsonpath, jsonpath-as-json, "
    "jsonpath-file, custom-columns, custom-columns-file, wide";

struct PrintFlags {
  std::string output;  // without a leading "="
  std::string template_text;
  bool no_headers = false;
  bool show_labels = false;
  bool show_kind = false;
  std::string sort_by;
  std::vector<std::string> column_labels;
  bool allow_missing_keys = false;
  bool show_managed_fields = false;
};

// Go's text/tabwriter as kubectl configures it (minimum width 6, tab width
// 4, padding 3, blanks): cells end at tabs, lines at line breaks; the last
// cell of a line is not aligned.
std::string AlignTabs(std::string_view text);

// One table to print: a meta.k8s.io Table ("columnDefinitions", "rows" with
// "cells" and "object").
struct TableOptions {
  bool no_headers = false;
  bool wide = false;
  bool with_namespace = false;
  // "Kind" or "Kind.group" for the kind prefix of the name column; empty
  // for none.
  std::string kind;
  bool show_labels = false;
  std::vector<std::string> column_labels;
};

// The table's lines with tab-separated cells (not yet aligned); empty when
// headers are asked for and there are no rows.
std::string TableText(const json::Value& table, const TableOptions& options);

// A Table for objects the server gave no table for: columns Name and Age.
json::Value DefaultTable(const std::vector<json::Value>& objects, int64_t now_unix);

// Sorts the rows of a table by a field of the rows' objects.
Status SortTableRows(json::Value& table, const std::string& field);
// The order of `n` subjects sorted by a field of `subject(i)` (stable;
// subjects without the field first).
Result<std::vector<size_t>> SortOrder(size_t n, const std::function<const json::Value&(size_t)>& subject,
                                      const std::string& field);
// Sorts objects by a field.
Status SortObjects(std::vector<json::Value>& objects, const std::string& field);

// Prints `obj` (an object or a List) in a generic format. Errors: no
// printer for the format ("unable to match a printer suitable for the
// output format ..."), template and JSONPath errors, unreadable template
// files.
Result<std::string> PrintGeneric(const json::Value& obj, const PrintFlags& flags);
// The same, sorting and stripping `obj` itself rather than a copy: for a
// caller that owns a large answer.
Result<std::string> PrintGenericInPlace(json::Value& obj, const PrintFlags& flags);

// Whether `format` is one the generic printer handles.
bool IsGenericFormat(const std::string& format);

}  // namespace qo::query::printers
