// What the generators of project files share: the step name of a pipeline
// function, the writing of a generated file into a folder of the project
// (asking before one is replaced), and the output of a generated document
// to such a file or as YAML or JSON.
//
//   std::string step = QO_TRY(scaffold::FunctionStepName("xpkg.example.io/acme/function-x"));
//   QO_TRY(scaffold::Emit(printer, doc, {.output = Output, .fsys = opsFS, .dir = full_ops_dir,
//                                        .path = "my-op/operation.yaml", .noun = "operation",
//                                        .title = "Operation", .success = "successfully created Operation"}));
#pragma once

#include <string>
#include <string_view>

#include "internal/qoterm/printer.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/json/json.h"

namespace qo::cmd::scaffold {

// `s` in lower case (ASCII).
std::string Lower(std::string_view s);

// Whether `path` is a Go module path by the Go module system's rules: '/'
// separated elements of ASCII letters, digits and "-._~", none empty or
// beginning or ending with '.'; the first element holds a dot, only
// lower-case letters, digits, '.' and '-', and does not begin with '-'.
bool IsGoModulePath(std::string_view path);

// The DNS label of a function package's repository path without its
// registry ("xpkg.example.io/crossplane-contrib/function-auto-ready" gives
// "crossplane-contrib-function-auto-ready"). A package that does not name
// its registry fails with the name parser's error.
Result<std::string> FunctionStepName(std::string_view package);

// Writes `text` as the file `path` of the folder `folder` of `parent`,
// `fsys` being that folder. An existing file is replaced only when the user
// answers yes to `question` (the default answer is no; without a terminal
// there is no answer), else "operation cancelled by user" and nothing
// changes. The folders are made (0755) and the file written in one step
// (0644). Errors: "failed to check if file exists", "failed to create
// directories for the specified output path", `write_failure`, each with its
// cause.
Status WriteFile(const fs::FsPtr& parent, std::string_view folder, const fs::FsPtr& fsys, std::string_view path,
                 std::string_view text, std::string_view question, std::string_view write_failure);

struct EmitOptions {
  // "file", "yaml" or "json".
  std::string output;
  // The folder the file goes to (a folder `folder` of `parent`, made when
  // missing), and its full path for messages.
  fs::FsPtr parent;
  std::string folder;
  fs::FsPtr fsys;
  std::string dir;
  // The file, relative to the folder.
  std::string path;
  // "composition": in "failed to marshal composition to yaml", "failed to
  // write composition to file".
  std::string noun;
  // "Composition": in "The Composition file '%s' already exists. ...".
  std::string title;
  // Followed by " and saved to PATH".
  std::string success;
};

// Marshals `doc` to YAML and prints it ("yaml"), prints its JSON ("json"),
// or writes it to the file with WriteFile (asking "The TITLE file 'PATH'
// already exists. Do you want to overwrite its contents?").
Status Emit(qoterm::Printer& printer, const json::Value& doc, const EmitOptions& opts);

}  // namespace qo::cmd::scaffold
