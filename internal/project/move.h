// Moving a project to another repository.
//
//   QO_TRY(internal_project::Move(ctx, project, proj_fs, "xpkg.example.io/neworg/demo"));
//
// A project's embedded functions are published beside the project's
// repository ("<repository>_<function folder>") and its compositions and
// operations call them by a package name derived from that repository.
// Moving rewrites the repository in the given model, in the project file,
// and every pipeline step that calls one of the project's own functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "pkg/apis/project/v2alpha1/project.h"

namespace qo::internal_project {

// Moves the project whose folder is the root "/" of `proj_fs` to
// `new_repository` (registry written out). `project` is the project read
// from that folder with defaults applied: its spec.repository is the old
// repository, its spec.paths.functions the functions folder; on return its
// repository is `new_repository`.
//
// Every read and write goes through `proj_fs` (a copy-on-write layer keeps
// the disk unchanged). Only what must change is written: the project
// file's repository and the functionRef names of pipeline steps in
// Compositions, Operations, CronOperations and WatchOperations. Other
// documents of a file, comments and formatting stay byte for byte; each
// changed file is replaced atomically. Writes go project file first, then
// the pipeline files; a failure stops there and earlier files stay written.
//
// Errors: "failed to list functions: ...", "failed to parse old function
// repo: ...", "failed to parse new function repo: ...", "failed to construct
// project workspace: ...", "failed to parse project workspace: ...", "failed
// to write project metadata: ...", "project has unexpected metadata type:
// %T", "failed to convert pipeline %q: ...", "failed to marshal updated
// pipeline %q: ...", "failed to write updated pipeline %q: ...".
Status Move(const ctx::Ctx& ctx, project::v2alpha1::Project& project, fs::FsPtr proj_fs,
            std::string_view new_repository);

// The package names of the project's functions before and after a move:
// for each folder F below the functions folder, the DNS label of the path
// (without registry) of "<old>_F" maps to that of "<new>_F".
Result<std::map<std::string, std::string>> BuildFunctionMap(const project::v2alpha1::Project& project, fs::Fs& fsys,
                                                            std::string_view old_repository,
                                                            std::string_view new_repository);

}  // namespace qo::internal_project
