/*
 * Turns the command line of a move into one call of internal_project::Move. AfterApply derives the
 * complete repository name and a file system rooted at the project's folder, and Run loads the
 * project file and passes both on with it. Run is const and reads what AfterApply stored, so
 * AfterApply has to succeed first.
 */
#include "cmd/qo/project/move/move.h"

#include <fmt/format.h>

#include "internal/morvane/helpers.h"
#include "internal/project/move.h"
#include "internal/project/load.h"

namespace qo::cmd::project::move {

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Arg(&Cmd::NewRepository, "new-repository").Help("The new repository for the project.");
  s.Flag(&Cmd::ProjectFile, "project-file")
      .Short('f')
      .Default("morvane.yaml")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to the project definition file.");
}

Status Cmd::Validate() const {
  if (ProjectFile.empty()) return Fail("--project-file must not be empty");
  return Ok();
}

Status Cmd::AfterApply(morvane::Context& c) {
  // The context's registry host serves as the default: with xpkg.morvane.io, "neworg/demo" becomes
  // xpkg.morvane.io/neworg/demo, while "reg:5000/neworg/demo" keeps its own registry.
  auto ref = morvane::ParseRepository(NewRepository, c.RegistryEndpoint.encoded_host_and_port());
  if (!ref) return Fail(Wrap(ref.error(), "failed to parse new repository"));
  new_repo = fmt::format("{}/{}/{}", ref->Registry, ref->Organization, ref->Repository);
  std::string abs = QO_TRY(fs::Abs(ProjectFile));
  // The path is made absolute before its folder is taken, so the root is the project's folder
  // wherever the command was started.
  proj_fs = fs::NewBasePathFs(fs::NewOsFs(), fs::Dir(abs));
  return Ok();
}

Status Cmd::Run(const ctx::Ctx& ctx, qo::cli::Context& pctx) const {
  // The file is opened by the path as given, not through proj_fs, and warnings about it go to
  // standard error without stopping the move.
  auto read = internal_project::LoadProject(ProjectFile, pctx.Stderr());
  if (!read) return Fail(Wrap(read.error(), "failed to parse project file"));
  ::qo::project::v2alpha1::Project proj = std::move(read->project);
  proj.Default();
  return internal_project::Move(ctx, proj, proj_fs, new_repo);
}

std::string Cmd::Help() const {
  return "The `move` command gives a project a new repository. It updates the repository in the project file\n"
         "and, in compositions and operations, the function references to the project's own functions, whose\n"
         "packages are published beside the project's repository.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Move the project in the current directory to the repository demo of the organization neworg:\n"
         "qo project move neworg/demo\n"
         "\n"
         "# Move a project to a repository on another registry:\n"
         "qo project move registry.example.com/neworg/demo --project-file path/to/morvane.yaml\n"
         "```\n";
}

}  // namespace qo::cmd::project::move
