// Generated Go source held as lines of cells, printed in gofmt's canonical
// form, with the fixes applied to generated files before printing.
//
// A file is its package clause, its imports and a body of lines. A code
// line is a list of cells (a struct field: name, type, tag; a constant:
// name, type, "= value"); consecutive lines with a cell in the same column
// are aligned as gofmt aligns them (each column padded to its widest cell
// plus one space, over the run of lines that have a cell after it), and
// comment and blank lines end every run. Because the fixes work on this
// form, gofmt itself never has to run over the output.
//
//   File f{.package = "v1"};
//   f.body.push_back(Line::Code(0, {"type X struct {"}));
//   f.body.push_back(Line::Code(1, {"Name", "*string", "`json:\"name,omitempty\"`"}));
//   f.body.push_back(Line::Code(0, {"}"}));
//   std::string text = Print(f);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::schemas::golang {

struct Import {
  std::string name;  // the alias; empty for none
  std::string path;
  bool operator==(const Import&) const = default;
};

struct Line {
  int indent = 0;                  // tabs
  std::vector<std::string> cells;  // empty for a blank line
  bool comment = false;            // one cell holding "// ..." or "//"

  static Line Code(int indent, std::vector<std::string> cells) { return {indent, std::move(cells), false}; }
  static Line Comment(int indent, std::string text) { return {indent, {std::move(text)}, true}; }
  static Line Blank() { return {}; }
};

struct File {
  std::string package;
  std::vector<Import> std_imports;  // the standard library group
  std::vector<Import> imports;      // the second group; sorted by path when printed
  std::vector<Line> body;
};

// The file in canonical form: the package comment, the package clause, the
// import block (each group sorted by path, repeated imports dropped) and
// the aligned body, ending in one newline.
std::string Print(const File& file);

// The comment lines for a description, led by `lead` (the declared name):
// in the form gofmt gives doc comments (lines unindented and trimmed, runs
// of blank lines joined, implicit headings written "# Heading"), each with
// `indent` tabs. No lines for a blank description.
std::vector<Line> DocComment(int indent, std::string_view lead, std::string_view description);

// The fixes applied to generated files.

// Adds an import for every shared-package alias (metav1, corev1, ...) that
// the body uses as a qualifier and that is not imported under that name.
// A package name that is no Go identifier fails with "parsing failed:
// invalid package name %q".
Status FixMissingImports(File& file);

// Renames the identifiers that name the integer and string variants of
// the Kubernetes int-or-string and time types after the type they spell
// ("IoK8SApimachineryPkgApisMetaV1Time" becomes "Time", ...).
void FixK8sTypeNames(File& file);

// For the package of the shared prefix `prefix` (a schema-name prefix such
// as "io.k8s.api.core.v1"): drops the import of the package itself and the
// qualifier of its own names (corev1.Pod becomes Pod). Other prefixes
// leave the file as it is.
void RemoveSelfImports(File& file, std::string_view prefix);

// The number of columns text takes: its UTF-8 characters.
size_t DisplayWidth(std::string_view s);

}  // namespace qo::schemas::golang
