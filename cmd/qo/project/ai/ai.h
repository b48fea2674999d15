// `qo project ai`: configuration for AI coding assistants in a project.
#pragma once

#include <string>

#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"

namespace qo::cmd::project::ai {

// `qo project ai configure-tools`: writes each chosen assistant's
// instruction file and MCP server registration next to the project file
// (internal/project/ai).
struct ConfigureToolsCmd {
  std::string ProjectFile = "morvane.yaml";
  bool UseGemini = false;
  bool UseClaude = false;
  bool UseCursor = false;
  bool UseCopilot = false;
  // Replace files that already exist without asking.
  bool Yes = false;

  static void Describe(qo::cli::Schema<ConfigureToolsCmd>& s);
  // Refuses a run without any assistant, then reads the project file.
  Status AfterApply(qo::cli::Context& pctx);
  Status Run(qoterm::Printer& printer) const;
  std::string Help() const;

 private:
  fs::FsPtr project_fs_;
  std::string project_dir_;
  std::string project_name_;
};

struct Cmd {
  ConfigureToolsCmd configure_tools;

  static void Describe(qo::cli::Schema<Cmd>& s) {
    s.Cmd(&Cmd::configure_tools, "configure-tools").Help("Generate AI tooling configurations for the project.");
  }
};

}  // namespace qo::cmd::project::ai
