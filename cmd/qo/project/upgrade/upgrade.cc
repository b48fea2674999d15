/*
 * Upgrades a v1alpha1 project file to v2alpha1 in place. Validate refuses an empty path,
 * AfterApply stores the path and the file system, and Run needs both: it parses the file to learn
 * its version, then has UpgradeToV2 rewrite it. A file that is already v2 is left untouched.
 */
#include "cmd/qo/project/upgrade/upgrade.h"

#include <fmt/format.h>

#include "internal/project/update.h"

namespace qo::cmd::project::upgrade {

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Flag(&Cmd::ProjectFile, "project-file")
      .Short('f')
      .Default("morvane.yaml")
      .Predictor(std::string(qo::cli::kPredictFiles))
      .Help("Path to project definition file.");
}

Status Cmd::Validate() const {
  if (ProjectFile.empty()) return Fail("--project-file must not be empty");
  return Ok();
}

Status Cmd::AfterApply() {
  // The absolute path itself is not kept; the call only makes the command fail early when none can
  // be formed.
  QO_TRY(fs::Abs(ProjectFile));
  // The file is read and written by the path as given, so that messages
  // name it as the user wrote it and a link to a file in another folder is
  // followed.
  project_file_name_ = ProjectFile;
  proj_fs = fs::NewOsFs();
  return Ok();
}

Status Cmd::Run(qoterm::Printer& printer) const {
  auto read = ::qo::project::ParseVersioned(*proj_fs, project_file_name_);
  if (!read) return Fail(Wrap(read.error(), "failed to parse project"));
  printer.Printfln("Current project version: %s", read->version);
  // Returning here keeps a current file from being rewritten, so running the command again changes
  // nothing.
  if (read->IsV2()) {
    printer.PrintInfo("Project is already at the latest version");
    return Ok();
  }
  printer.Println("Upgrading project from v1alpha1 to v2alpha1...");
  // Handed to UpgradeToV2, which reports the dropped keys through it. It holds the printer by
  // reference, so it must not be kept beyond this call of Run.
  auto warn = [&printer](const std::vector<std::string>& keys) {
    std::string list;
    // The separator goes before each key but the first: extra and spec.foo become "extra,
    // spec.foo".
    for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
    printer.PrintWarning(fmt::format("These keys are not part of the v1alpha1 project format and will be dropped: {}",
                                     list));
  };
  // This step can still refuse a file that parsed above, such as one with several YAML documents.
  // The version and the "Upgrading" line have been printed by then.
  if (auto st = internal_project::UpgradeToV2(*proj_fs, project_file_name_, warn); !st) {
    return Fail(Wrap(st.error(), "failed to upgrade project"));
  }
  printer.PrintSuccess("Successfully upgraded project to v2alpha1!");
  printer.PrintInfo("Project is now compatible with Crossplane v2.0.0+");
  return Ok();
}

std::string Cmd::Help() const {
  return "The `upgrade` command upgrades a project to a newer API version.\n"
         "\n"
         "#### Examples\n"
         "\n"
         "```shell\n"
         "# Upgrade the project in the current directory to the latest supported version:\n"
         "qo project upgrade\n"
         "\n"
         "# Upgrade a project whose project file has a custom name:\n"
         "qo project upgrade --project-file custom-project.yaml\n"
         "```\n"
         "\n"
         "#### Supported Upgrade Paths\n"
         "\n"
         "- `v1alpha1` → `v2alpha1`: Adds Crossplane v2 features.\n";
}

}  // namespace qo::cmd::project::upgrade
