#include "internal/project/load.h"

#include <vector>

#include "internal/qoterm/printer.h"
#include "internal/qoterm/terminal.h"
#include "internal/qoterm/writer.h"
#include "lib/gofmt/quote.h"

namespace qo::internal_project {

std::string UnknownFieldWarning(std::string_view project_file, std::string_view key) {
  return "unknown field " + gofmt::Quote(key) + " in " + std::string(project_file);
}

Result<LoadedProject> LoadProject(std::string_view project_file, std::FILE* warnings) {
  std::string abs = QO_TRY(fs::Abs(project_file));
  LoadedProject out;
  out.dir = fs::Dir(abs);
  out.file_name = fs::Base(abs);
  out.proj_fs = fs::NewBasePathFs(fs::NewOsFs(), out.dir);
  // Read by the path as given, so that messages name the file as the user
  // wrote it.
  std::vector<std::string> unknown;
  auto read = ParseWithVersion(*fs::NewOsFs(), project_file, &unknown);
  // Also when the file is refused: a misspelt key often explains why (a
  // "repositry" leaves the repository empty).
  if (warnings != nullptr && !unknown.empty()) {
    auto printer = qoterm::NewPrinter(qoterm::FileWriter(warnings), qoterm::DiscardWriter(), "default",
                                      qoterm::IsConsole(fileno(warnings)));
    for (const std::string& key : unknown) printer->PrintWarning(UnknownFieldWarning(project_file, key));
  }
  if (!read) {
    if (Is(read.error(), fs::kNotExist)) return Fail(Wrap(read.error(), "this is not a project directory"));
    return Fail(read.error());
  }
  out.project = std::move(*read);
  if (!out.project.spec) out.project.spec.emplace();
  return out;
}

Result<std::string> RelativeToProject(std::string_view dir, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  auto rel = fs::Rel(dir, path);
  if (!rel) return Fail(Wrap(rel.error(), "failed to make file path relative to project filesystem"));
  if (rel->starts_with("..") || rel->front() == '/') return Fail("file path is outside the project filesystem");
  return *rel;
}

}  // namespace qo::internal_project
