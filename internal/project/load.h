// Loading the project file a command is pointed at: every project command
// reads it the same way and reports the same problems.
//
//   internal_project::LoadedProject p = QO_TRY(internal_project::LoadProject(ProjectFile, pctx.Stderr()));
//   p.project.Default();
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/project/project.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::internal_project {

// A project file as read for a command.
struct LoadedProject {
  // The absolute folder of the project file, and the file system rooted
  // there (the operating system's).
  std::string dir;
  fs::FsPtr proj_fs;
  // The project file's name inside proj_fs.
  std::string file_name;
  // The project, with an empty spec when the file has none; no defaults
  // applied.
  WithVersion project;
};

// Reads `project_file` (as given, relative to the working folder) with
// ParseWithVersion. Every key of the file that no field of its version
// takes is named in a warning line on `warnings` (the frame's warning form:
// `WARNING: unknown field "spec.dependOn" in morvane.yaml`), as it would
// otherwise be dropped without a word, also when the file is then refused;
// `warnings` may be null.
//
// Errors: "this is not a project directory: failed to read project file
// %q: ..." when there is no file at the path; otherwise those of
// ParseWithVersion, unchanged ("invalid v2alpha1 project file: [...]", ...).
Result<LoadedProject> LoadProject(std::string_view project_file, std::FILE* warnings);

// An input path of a project command as a path inside the project folder
// `dir`: a relative `path` is taken relative to the project folder (not the
// working folder) and returned as it is; an absolute one is made relative
// to `dir`. Errors: "failed to make file path relative to project
// filesystem: <cause>", "file path is outside the project filesystem".
Result<std::string> RelativeToProject(std::string_view dir, std::string_view path);

// The warning line's text for a key no field takes.
std::string UnknownFieldWarning(std::string_view project_file, std::string_view key);

}  // namespace qo::internal_project
