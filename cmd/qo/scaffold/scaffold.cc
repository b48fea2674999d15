/*
 * Delivers generated documents and checks or derives the names used in them. Emit marshals a
 * document to YAML and then prints it, converts it to JSON, or hands it to WriteFile, which asks
 * before replacing a file. The name helpers stand apart from that path, and nothing here keeps
 * state between calls.
 */
#include "cmd/qo/scaffold/scaffold.h"

#include <cctype>

#include <fmt/format.h>

#include "internal/qoterm/forms.h"
#include "internal/xpkg/names.h"
#include "lib/oci/name/name.h"
#include "lib/yaml/marshal.h"

namespace qo::cmd::scaffold {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Checks one element at a time, with stricter rules for the first. `example.com/Foo_x` passes,
// `Example.com/x` fails on its capital and `example/x` for want of a dot in the first element.
bool IsGoModulePath(std::string_view path) {
  if (path.empty()) return false;
  bool first = true;
  size_t start = 0;
  // Equality is allowed so that a trailing slash is caught: for `a.b/` the second pass starts at
  // 4, the length, and finds an empty element.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view elem = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem.front() == '.' || elem.back() == '.') return false;
    for (char c : elem) {
      bool lower_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      bool ok = first ? lower_or_digit || c == '.' || c == '-'
                      : lower_or_digit || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~';
      if (!ok) return false;
    }
    if (first && (elem.find('.') == std::string_view::npos || elem.front() == '-')) return false;
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

Result<std::string> FunctionStepName(std::string_view package) {
  name::Repository repo = QO_TRY(name::Repository::New(package, {.strict = true}));
  return xpkg::ToDNSLabel(repo.RepositoryStr());
}

Status WriteFile(const fs::FsPtr& parent, std::string_view folder, const fs::FsPtr& fsys, std::string_view path,
                 std::string_view text, std::string_view question, std::string_view write_failure) {
  auto exists = fs::Exists(*fsys, path);
  if (!exists) return Fail(Wrap(exists.error(), "failed to check if file exists"));
  if (*exists) {
    auto yes = qoterm::Confirm(question, false);
    // A prompt that fails counts as a no. Nothing has been created by this point, so cancelling
    // leaves the project as it was.
    if (!yes || !*yes) return Fail("operation cancelled by user");
  }
  // The folder is made through its parent, because `fsys` is rooted inside it. The second call
  // adds folders within the path, such as `my-op` for `my-op/operation.yaml`.
  Status made = parent->MkdirAll(folder, 0755);
  if (made) made = fsys->MkdirAll(fs::Dir(path), 0755);
  if (!made) return Fail(Wrap(made.error(), "failed to create directories for the specified output path"));
  if (Status st = fs::WriteFileAtomic(*fsys, path, text, 0644); !st) {
    return Fail(Wrap(st.error(), std::string(write_failure)));
  }
  return Ok();
}

Status Emit(qoterm::Printer& printer, const json::Value& doc, const EmitOptions& opts) {
  auto text = yaml::Marshal(doc);
  if (!text) return Fail(Wrap(text.error(), fmt::format("failed to marshal {} to yaml", opts.noun)));
  if (opts.output == "yaml") {
    printer.PrintResultText(*text);
    return Ok();
  }
  if (opts.output == "json") {
    // Converts the YAML text rather than the document, so both formats come from the same
    // marshalled form.
    auto js = yaml::YAMLToJSONText(*text);
    if (!js) return Fail(Wrap(js.error(), fmt::format("failed to convert {} to JSON", opts.noun)));
    printer.PrintResultText(*js + "\n");
    return Ok();
  }
  if (opts.output != "file") return Fail("invalid output format specified");
  // Used in messages only; the write itself goes through `fsys` with the relative path.
  std::string full = fs::Join(opts.dir, opts.path);
  QO_TRY(WriteFile(opts.parent, opts.folder, opts.fsys, opts.path, *text,
                   fmt::format("The {} file '{}' already exists. Do you want to overwrite its contents?", opts.title,
                               full),
                   fmt::format("failed to write {} to file", opts.noun)));
  // Reached only after a successful write, since QO_TRY returns a refusal or an error to the
  // caller.
  printer.Printfln("%s and saved to %s", opts.success, full);
  return Ok();
}

}  // namespace qo::cmd::scaffold
