// `qo project upgrade`: rewrites a v1alpha1 project file as v2alpha1.
#pragma once

#include <string>

#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/fs/fs.h"

namespace qo::cmd::project::upgrade {

struct Cmd {
  std::string ProjectFile = "morvane.yaml";

  static void Describe(qo::cli::Schema<Cmd>& s);
  // An empty --project-file is refused (it would name the folder).
  Status Validate() const;
  // Checks that the project file's path can be made absolute and binds the
  // file system the file is read and written through.
  Status AfterApply();
  Status Run(qoterm::Printer& printer) const;
  std::string Help() const;

 private:
  std::string project_file_name_;
  fs::FsPtr proj_fs;
};

}  // namespace qo::cmd::project::upgrade
