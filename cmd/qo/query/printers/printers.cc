/*
 * Turns JSON objects and Kubernetes-style tables into command output. For tables, DefaultTable
 * builds a table from objects, SortTableRows may reorder its rows, TableText renders tab-separated
 * text and AlignTabs pads that text into columns. For the other formats, PrintGenericInPlace
 * splits the format from its argument, sorts a list, drops managed fields where needed and hands
 * over to the JSON, YAML, name, template, JSONPath or custom-columns code. All sorting goes
 * through SortBy, which computes a list of indexes and leaves the data for its callers to move.
 * Failures travel back as Result or Status values.
 */
#include "cmd/qo/query/printers/printers.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/gofmt/duration.h"
#include "lib/gofmt/strconv.h"
#include "lib/gofmt/time.h"
#include "lib/json/write.h"
#include "lib/jsonpath/jsonpath.h"
#include "lib/template/template.h"
#include "lib/yaml/writer.h"

namespace qo::query::printers {
namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "né", three bytes long,
// has width 2. A double-width character still counts as 1.
size_t Width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Walks the keys one at a time and gives nullptr as soon as a step is missing or its parent is not
// an object. The result points into `v`, so it must not be used after `v` is changed or destroyed.
const json::Value* At(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(k));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Missing and non-string values both come back as "", so callers can't tell them from an empty
// string.
std::string Str(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* p = At(v, path);
  return p && p->is_string() ? p->get<std::string>() : "";
}

// How Go's fmt prints a decoded JSON value with %v.
std::string GoValue(const json::Value& v) {
  // Containers recurse with space-separated entries and scalars go to ValueText:
  // {"a":[1,2],"b":{}} becomes map[a:[1 2] b:map[]].
  if (v.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + GoValue(e);
    }
    return out + "]";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ' ';
      out += GoValue(v[i]);
    }
    return out + "]";
  }
  return jsonpath::ValueText(v);
}

std::string FormatLabels(const json::Value* labels) {
  if (labels == nullptr || !labels->is_object() || labels->empty()) return "<none>";
  std::string out;
  for (const auto& [k, v] : labels->items()) {
    if (!out.empty()) out += ',';
    out += k + "=" + (v.is_string() ? v.get<std::string>() : "");
  }
  return out;
}

// Integers are compared as int64_t first, because doubles would make distinct values above 2^53
// look equal; a mix of integer and fraction falls through to doubles. Strings compare bytewise and
// false comes before true. Differing types fail, as do two nulls, arrays or objects.
Result<bool> ValueLess(const json::Value& a, const json::Value& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a.get<int64_t>() < b.get<int64_t>();
  if (a.is_number() && b.is_number()) return a.get<double>() < b.get<double>();
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  if (a.is_boolean() && b.is_boolean()) return !a.get<bool>() && b.get<bool>();
  if (a.type() != b.type()) return Fail(fmt::format("unsortable types: {} vs {}", a.type_name(), b.type_name()));
  return Fail(fmt::format("unsortable type: {}", a.type_name()));
}

// Sorts `n` entries by the field's first value in each `subject(i)`.
Status SortBy(size_t n, const std::function<const json::Value&(size_t)>& subject, const std::string& field,
              std::vector<size_t>& order) {
  // On success order[i] is the index of the entry that belongs at position i: keys 3, 1, 2 give
  // order 1, 2, 0.
  std::string expr = QO_TRY(jsonpath::RelaxedExpression(field));
  jsonpath::Template t = QO_TRY(jsonpath::Parse(expr));
  t.AllowMissingKeys(true);
  // Only pointers are kept, and they outlive each `found`, so the entries must stay in place and
  // unmodified until the sort has finished.
  std::vector<const json::Value*> keys(n, nullptr);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    auto found = t.FindResults(subject(i));
    if (!found) return Fail(found.error());
    if (!found->empty() && !(*found)[0].empty()) {
      keys[i] = (*found)[0][0];
      any = true;
    }
  }
  // Some entries may lack the field, but if none has it the path is reported as an error. An empty
  // list is not an error and gives an empty order.
  if (n > 0 && !any) return Fail(fmt::format("couldn't find any field with path \"{}\" in the list of objects", expr));
  order.resize(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // The comparator can only return a bool, so the first comparison error is held here and returned
  // once the sort ends. A single entry is never compared, so its key may be of an unsortable type
  // without failing.
  std::optional<Error> err;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    // Entries without the field come first and, as the sort is stable, keep their input order
    // among themselves. A field that is present but null is not missing: it reaches ValueLess and
    // fails there.
    if (keys[x] == nullptr) return keys[y] != nullptr;
    if (keys[y] == nullptr) return false;
    auto less = ValueLess(*keys[x], *keys[y]);
    if (!less) {
      if (!err) err = less.error();
      return false;
    }
    return *less;
  });
  if (err) return Fail(*err);
  return Ok();
}

void StripManagedFields(json::Value& obj) {
  // The contains check comes before the indexing because operator[] on a mutable object inserts an
  // absent key, which would add a null "metadata" to the output.
  if (json::Value* meta = obj.is_object() && obj.contains("metadata") ? &obj["metadata"] : nullptr;
      meta && meta->is_object()) {
    meta->erase("managedFields");
  }
  // A list carries managed fields in each of its items as well as possibly in its own metadata,
  // hence the recursion.
  if (obj.is_object() && obj.contains("items") && obj["items"].is_array()) {
    for (auto& item : obj["items"]) StripManagedFields(item);
  }
}

// An empty file gives an empty string and no error here; the template, JSONPath and custom-columns
// code each reject that later.
Result<std::string> ReadTemplateFile(const std::string& path) {
  if (path.empty()) return Fail("template file must be specified");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("error reading --template {}, no such file or directory", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The group is whatever precedes "/" in apiVersion: "apps/v1" with Deployment gives
// "Deployment.apps", while "v1" with Pod has no group and gives just "Pod".
std::string GroupKindText(const json::Value& obj) {
  std::string api_version = Str(obj, {"apiVersion"});
  std::string kind = Str(obj, {"kind"});
  size_t slash = api_version.find('/');
  std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  return group.empty() ? kind : kind + "." + group;
}

bool IsList(const json::Value& obj) {
  return obj.is_object() && obj.contains("items") && obj["items"].is_array();
}

// Parses a spec such as "NAME:.metadata.name,NS:.metadata.namespace", then writes one row per list
// item, or a single row for an object that is not a list. All columns are parsed before any row is
// written, so a bad spec yields an error and no partial output.
Result<std::string> CustomColumns(const json::Value& obj, const std::string& spec, bool no_headers) {
  std::vector<std::pair<std::string, jsonpath::Template>> columns;
  std::stringstream parts(spec);
  std::string part;
  // Every comma starts a new column, even one inside a path expression. Within a column only the
  // first colon separates, so the path may contain more of them.
  while (std::getline(parts, part, ',')) {
    size_t colon = part.find(':');
    if (colon == std::string::npos)
      return Fail(fmt::format("unexpected custom-columns spec: {}, expected <header>:<json-path-expr>", part));
    std::string expr = QO_TRY(jsonpath::RelaxedExpression(part.substr(colon + 1)));
    jsonpath::Template t = QO_TRY(jsonpath::Parse(expr));
    t.AllowMissingKeys(true);
    columns.emplace_back(part.substr(0, colon), std::move(t));
  }
  if (columns.empty()) return Fail("custom-columns format specified but no custom columns given");
  std::string text;
  if (!no_headers) {
    for (size_t i = 0; i < columns.size(); ++i) text += (i ? "\t" : "") + columns[i].first;
    text += "\n";
  }
  std::vector<const json::Value*> items;
  if (IsList(obj)) {
    for (const auto& item : obj["items"]) items.push_back(&item);
  } else {
    items.push_back(&obj);
  }
  for (const json::Value* item : items) {
    for (size_t i = 0; i < columns.size(); ++i) {
      auto found = columns[i].second.FindResults(*item);
      if (!found) return Fail(found.error());
      std::string cell;
      for (const auto& values : *found) {
        // Several values matched by one expression share a cell, joined by commas: two container
        // names give "a,b".
        for (size_t v = 0; v < values.size(); ++v) cell += (v ? "," : "") + GoValue(*values[v]);
      }
      if (found->empty() || (*found)[0].empty()) cell = "<none>";
      text += (i ? "\t" : "") + cell;
    }
    text += "\n";
  }
  return AlignTabs(text);
}

// Reads headers from the first line and paths from the second, ignores later lines, and rebuilds
// the inline form: "NAME RV" over ".metadata.name .metadata.resourceVersion" becomes
// "NAME:.metadata.name,RV:.metadata.resourceVersion". Columns are split on whitespace, so neither
// a header nor a path can contain a space. With both lines empty the counts match, and
// CustomColumns then rejects the empty spec.
Result<std::string> CustomColumnsFile(const json::Value& obj, const std::string& path, bool no_headers) {
  std::string text = QO_TRY(ReadTemplateFile(path));
  std::stringstream lines(text);
  std::string headers, paths;
  std::getline(lines, headers);
  std::getline(lines, paths);
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string w;
    while (ss >> w) out.push_back(w);
    return out;
  };
  std::vector<std::string> h = split(headers), p = split(paths);
  if (h.size() != p.size())
    return Fail(fmt::format("number of headers ({}) and field specifications ({}) don't match", h.size(), p.size()));
  std::string spec;
  for (size_t i = 0; i < h.size(); ++i) spec += (i ? "," : "") + h[i] + ":" + p[i];
  return CustomColumns(obj, spec, no_headers);
}

Result<std::string> GoTemplate(const json::Value& obj, const std::string& text, bool allow_missing) {
  lib_template::Template t("output");
  // With missingkey=error a lookup of an absent map key stops execution; with missingkey=default
  // the template carries on.
  QO_TRY(t.Option(allow_missing ? "missingkey=default" : "missingkey=error"));
  QO_TRY(t.Parse(text));
  return t.ExecuteToString(lib_template::Value::FromJson(obj));
}

}  // namespace

// Exposes the index order for callers whose entries are not held in a table or a vector of JSON
// values; `subject` must return references that stay valid throughout the call.
Result<std::vector<size_t>> SortOrder(size_t n, const std::function<const json::Value&(size_t)>& subject,
                                      const std::string& field) {
  std::vector<size_t> order;
  QO_TRY(SortBy(n, subject, field, order));
  return order;
}

// Pads each tab-terminated cell to its column's width, which is the widest cell plus 3, but at
// least 6. For "NAME\tAGE\nweb-0\t5m\n" the first column is max(6, 4+3, 5+3) = 8 wide, so "NAME"
// gets four spaces and "web-0" three. The last cell of a line has no tab after it, so it is
// neither padded nor measured.
std::string AlignTabs(std::string_view text) {
  constexpr size_t kMinWidth = 6, kPadding = 3;
  // The cells are views into `text`, which therefore has to outlive the call's work; nothing is
  // copied until `out` is written.
  std::vector<std::vector<std::string_view>> lines;
  // A final newline does not produce an extra empty line in the split, so it is remembered here
  // and put back by `write`.
  bool trailing_newline = !text.empty() && text.back() == '\n';
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::vector<std::string_view> cells;
    size_t c = 0;
    for (;;) {
      size_t tab = line.find('\t', c);
      cells.push_back(line.substr(c, tab == std::string_view::npos ? std::string_view::npos : tab - c));
      if (tab == std::string_view::npos) break;
      c = tab + 1;
    }
    lines.push_back(std::move(cells));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out;
  std::vector<size_t> widths;
  // Go's column blocks: a column spans consecutive lines that have a
  // tab-terminated cell in it.
  std::function<void(size_t, size_t)> format = [&](size_t line0, size_t line1) {
    // The depth of recursion is the column number: `widths` holds the widths already settled for
    // the columns to the left, and this call settles the next one for lines line0 up to line1.
    size_t column = widths.size();
    auto write = [&](size_t from, size_t to) {
      for (size_t l = from; l < to; ++l) {
        const auto& cells = lines[l];
        for (size_t j = 0; j < cells.size(); ++j) {
          out += cells[j];
          // The subtraction can't wrap below zero, because each width in force was measured over a
          // block that includes this line and is at least the cell's width plus 3.
          if (j < widths.size() && j + 1 < cells.size()) out.append(widths[j] - Width(cells[j]), ' ');
        }
        if (l + 1 < lines.size() || trailing_newline) out += '\n';
      }
    };
    for (size_t l = line0; l < line1; ++l) {
      // This line has no tab-terminated cell in the column, so it belongs to no block here and
      // waits to be written with the widths of the outer columns.
      if (column + 1 >= lines[l].size()) continue;
      // Lines before the block go out first, while `widths` does not yet include the new column;
      // writing them later would break the line order.
      write(line0, l);
      line0 = l;
      size_t width = kMinWidth;
      // The block ends at the first line lacking the column, so groups separated by such a line
      // are aligned independently of each other.
      for (; l < line1; ++l) {
        if (column + 1 >= lines[l].size()) break;
        width = std::max(width, Width(lines[l][column]) + kPadding);
      }
      widths.push_back(width);
      // The recursive call handles the columns to the right and writes the block's lines; the
      // width is then popped so that it does not affect lines after the block.
      format(line0, l);
      widths.pop_back();
      line0 = l;
      if (l >= line1) break;
      // The inner loop stopped on the first line after the block, and the outer loop's ++l would
      // skip it without this step back.
      --l;
    }
    write(line0, line1);
  };
  format(0, lines.size());
  return out;
}

// Produces tab-separated text, not yet aligned. Header and row cells must be added in the same
// order, namespace, shown columns, label columns, labels, or values would land under the wrong
// heading.
std::string TableText(const json::Value& table, const TableOptions& o) {
  // A missing or malformed list is treated as empty. It is static because `cols` and `rows` may
  // point to it.
  static const json::Value kEmpty = json::Value::array();
  const json::Value* cols = At(table, {"columnDefinitions"});
  const json::Value* rows = At(table, {"rows"});
  if (cols == nullptr || !cols->is_array()) cols = &kEmpty;
  if (rows == nullptr || !rows->is_array()) rows = &kEmpty;
  // Headers: namespace, the columns, label columns, labels.
  std::vector<std::string> headers;
  std::vector<bool> shown;
  int name_column = -1;
  for (size_t i = 0; i < cols->size(); ++i) {
    const json::Value& c = (*cols)[i];
    // A column with a nonzero priority appears only in wide output; one with no numeric priority
    // always appears.
    bool show = o.wide || !c.contains("priority") || !c["priority"].is_number() || c["priority"].get<int64_t>() == 0;
    shown.push_back(show);
    // Only the first string column with format "name" is chosen, and only if a kind was given. Its
    // cells later get the kind as prefix, such as "pod/web-0".
    if (name_column < 0 && !o.kind.empty() && Str(c, {"format"}) == "name" && Str(c, {"type"}) == "string")
      name_column = static_cast<int>(i);
  }
  std::string text;
  if (!o.no_headers) {
    // With no rows even the header is left out, so the result is empty and the caller can show its
    // own message.
    if (rows->empty()) return "";
    std::vector<std::string> h;
    if (o.with_namespace) h.push_back("NAMESPACE");
    for (size_t i = 0; i < cols->size(); ++i) {
      if (shown[i]) h.push_back(Upper(Str((*cols)[i], {"name"})));
    }
    // The heading keeps only what follows the last slash, so "example.com/team" shows as "TEAM";
    // the values below are still looked up by the full label key.
    for (const auto& l : o.column_labels) h.push_back(Upper(l.substr(l.rfind('/') == std::string::npos ? 0 : l.rfind('/') + 1)));
    if (o.show_labels) h.push_back("LABELS");
    for (size_t i = 0; i < h.size(); ++i) text += (i ? "\t" : "") + h[i];
    text += "\n";
  }
  for (const auto& row : *rows) {
    const json::Value* cells = At(row, {"cells"});
    const json::Value* object = At(row, {"object"});
    std::vector<std::string> out;
    if (o.with_namespace) out.push_back(object ? Str(*object, {"metadata", "namespace"}) : "");
    for (size_t i = 0; i < cols->size(); ++i) {
      if (!shown[i]) continue;
      std::string cell;
      // A row with too few cells, or a null cell, still contributes an empty string, which keeps
      // the following columns in place.
      if (cells && cells->is_array() && i < cells->size() && !(*cells)[i].is_null()) {
        const json::Value& v = (*cells)[i];
        if (v.is_string()) {
          cell = v.get<std::string>();
          // A line break inside a cell would split the table row, so the text is cut there: "a\nb"
          // becomes "a...".
          size_t brk = cell.find_first_of("\f\n\r");
          if (brk != std::string::npos) cell = cell.substr(0, brk) + "...";
        } else {
          cell = GoValue(v);
        }
      }
      if (static_cast<int>(i) == name_column) cell = Lower(o.kind) + "/" + cell;
      out.push_back(cell);
    }
    const json::Value* labels = object ? At(*object, {"metadata", "labels"}) : nullptr;
    for (const auto& l : o.column_labels) {
      // The key is checked first because operator[] on a const object requires the key to exist.
      const json::Value* v = labels && labels->is_object() && labels->contains(l) ? &(*labels)[l] : nullptr;
      out.push_back(v && v->is_string() ? v->get<std::string>() : "");
    }
    if (o.show_labels) out.push_back(FormatLabels(labels));
    for (size_t i = 0; i < out.size(); ++i) text += (i ? "\t" : "") + out[i];
    text += "\n";
  }
  return text;
}

// Each row keeps a full copy of its object, which TableText needs for namespaces and labels and
// SortTableRows for its sort field. Age is `now_unix` minus the creation time, so 1000 and 700
// give the text for 300 seconds; a timestamp that doesn't parse leaves "<unknown>".
json::Value DefaultTable(const std::vector<json::Value>& objects, int64_t now_unix) {
  json::Value table = {{"kind", "Table"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", json::Value::object()}};
  table["columnDefinitions"] = json::Value::array(
      {json::Value{{"name", "Name"}, {"type", "string"}, {"format", "name"}, {"priority", 0}},
       json::Value{{"name", "Age"}, {"type", "date"}, {"format", ""}, {"priority", 0}}});
  json::Value rows = json::Value::array();
  for (const auto& obj : objects) {
    std::string age = "<unknown>";
    auto t = gofmt::ParseRFC3339(Str(obj, {"metadata", "creationTimestamp"}));
    if (t) age = gofmt::HumanDuration(std::chrono::seconds(now_unix - t->unix_seconds));
    rows.push_back(json::Value{{"cells", json::Value::array({Str(obj, {"metadata", "name"}), age})}, {"object", obj}});
  }
  table["rows"] = std::move(rows);
  return table;
}

// Sorts by a field of each row's object, not by the text in its cells. A table without a rows
// array is left as it is and counts as success.
Status SortTableRows(json::Value& table, const std::string& field) {
  if (!table.contains("rows") || !table["rows"].is_array()) return Ok();
  json::Value& rows = table["rows"];
  static const json::Value kNull;
  std::vector<size_t> order;
  QO_TRY(SortBy(
      rows.size(),
      [&](size_t i) -> const json::Value& { return rows[i].contains("object") ? rows[i]["object"] : kNull; }, field,
      order));
  json::Value sorted = json::Value::array();
  // Rows are moved only after SortBy has succeeded, since its keys point into them. An error
  // therefore leaves the table in its former order.
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  return Ok();
}

Status SortObjects(std::vector<json::Value>& objects, const std::string& field) {
  std::vector<size_t> order;
  QO_TRY(SortBy(objects.size(), [&](size_t i) -> const json::Value& { return objects[i]; }, field, order));
  std::vector<json::Value> sorted;
  for (size_t i : order) sorted.push_back(std::move(objects[i]));
  objects = std::move(sorted);
  return Ok();
}

// Accepts a bare format name or, for formats that take an argument, the name followed by "=".
// "json", "yaml" and "name" have no such form, and an empty string gives false.
bool IsGenericFormat(const std::string& f) {
  static const std::vector<std::string> kFormats = {
      "json", "yaml", "name", "go-template", "go-template-file", "template", "templatefile", "jsonpath",
      "jsonpath-as-json", "jsonpath-file", "custom-columns", "custom-columns-file"};
  if (std::find(kFormats.begin(), kFormats.end(), f) != kFormats.end()) return true;
  for (const char* prefix : {"go-template=", "go-template-file=", "template=", "templatefile=", "jsonpath=",
                             "jsonpath-as-json=", "jsonpath-file=", "custom-columns=", "custom-columns-file="}) {
    if (f.starts_with(prefix)) return true;
  }
  return false;
}

// Works on a copy, because printing may sort the items and remove managed fields;
// PrintGenericInPlace avoids that copy when the caller no longer needs the object unchanged.
Result<std::string> PrintGeneric(const json::Value& in, const PrintFlags& flags) {
  json::Value obj = in;
  return PrintGenericInPlace(obj, flags);
}

Result<std::string> PrintGenericInPlace(json::Value& obj, const PrintFlags& flags) {
  std::string format = flags.output;
  std::string arg = flags.template_text;
  // Splits at the first "=" only, so later ones stay in the argument: "jsonpath={.a[?(@.b==1)]}"
  // gives "jsonpath" and the whole expression. An argument given this way, even an empty one,
  // replaces template_text.
  if (size_t eq = format.find('='); eq != std::string::npos) {
    arg = format.substr(eq + 1);
    format = format.substr(0, eq);
  }
  if (format.empty() && !flags.template_text.empty()) format = "go-template";
  if (!flags.sort_by.empty() && IsList(obj)) {
    // The items are sorted as a copy, so a failed sort leaves `obj` as it was. Objects that are
    // not lists ignore sort_by.
    std::vector<json::Value> items(obj["items"].begin(), obj["items"].end());
    QO_TRY(SortObjects(items, flags.sort_by));
    obj["items"] = json::Value(std::move(items));
  }
  // Only JSON and YAML drop managed fields; templates, JSONPath and custom columns can still read
  // them.
  if ((format == "json" || format == "yaml") && !flags.show_managed_fields) StripManagedFields(obj);
  if (format == "json") {
    std::string text = QO_TRY(json::MarshalIndent(obj, "", "    "));
    return text + "\n";
  }
  if (format == "yaml") return yaml::JSONToYAML(obj);
  if (format == "name") {
    std::string out;
    // Gives one line per object, such as "deployment.apps/web" for an "apps/v1" Deployment or
    // "pod/web-0" for a core Pod.
    auto one = [&](const json::Value& o) { out += Lower(GroupKindText(o)) + "/" + Str(o, {"metadata", "name"}) + "\n"; };
    if (IsList(obj)) {
      for (const auto& item : obj["items"]) one(item);
    } else {
      one(obj);
    }
    return out;
  }
  if (format == "go-template" || format == "template" || format == "go-template-file" || format == "templatefile") {
    std::string text = format.ends_with("file") ? QO_TRY(ReadTemplateFile(arg)) : arg;
    if (text.empty()) return Fail("template format specified but no template given");
    auto out = GoTemplate(obj, text, flags.allow_missing_keys);
    if (!out) return Fail(fmt::format("error executing template \"{}\": {}", text, out.error().Message()));
    return *out;
  }
  if (format == "jsonpath" || format == "jsonpath-file" || format == "jsonpath-as-json") {
    std::string text = format == "jsonpath-file" ? QO_TRY(ReadTemplateFile(arg)) : arg;
    if (text.empty()) return Fail("template format specified but no template given");
    auto t = jsonpath::Parse(text);
    if (!t) return Fail(fmt::format("error parsing jsonpath {}, {}", text, t.error().Message()));
    t->AllowMissingKeys(flags.allow_missing_keys);
    if (format == "jsonpath-as-json") {
      auto found = t->FindResults(obj);
      if (!found) return Fail(fmt::format("error executing jsonpath \"{}\": {}", text, found.error().Message()));
      // Values from all result groups are flattened into one array, so the output is an array even
      // for a single match or none.
      json::Value all = json::Value::array();
      for (const auto& r : *found) {
        for (const json::Value* v : r) all.push_back(*v);
      }
      return QO_TRY(json::MarshalIndent(all, "", "    ")) + "\n";
    }
    auto out = t->Execute(obj);
    if (!out) return Fail(fmt::format("error executing jsonpath \"{}\": {}", text, out.error().Message()));
    // The text is returned as the template produced it, with no newline added, unlike the JSON
    // forms.
    return *out;
  }
  if (format == "custom-columns") return CustomColumns(obj, arg, flags.no_headers);
  if (format == "custom-columns-file") return CustomColumnsFile(obj, arg, flags.no_headers);
  return Fail(fmt::format("unable to match a printer suitable for the output format \"{}\", allowed formats are: {}",
                          flags.output, kAllowedFormats));
}

}  // namespace qo::query::printers
