// `qo project init NAME`: a new project in a new folder, from a template
// repository (--template with --language) or the scratch template
// (--scratch), renamed to NAME with a repository of the user's
// organization.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cmd/qo/project/initialize/wizard/wizard.h"
#include "cmd/qo/runner/runner.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "lib/fs/fs.h"
#include "lib/git/git.h"

namespace qo::cmd::project::initialize {

// The languages --test-language accepts, in the order its message lists
// them.
inline const std::vector<std::string>& SupportedTestLanguages() {
  static const std::vector<std::string> kLanguages = {"kcl", "go", "go-templating", "python"};
  return kLanguages;
}

struct Cmd {
  morvane::RequiresContext requirer;
  std::string Name;
  std::string Directory;
  bool Scratch = false;
  std::string Template;
  std::map<std::string, std::string> Values;
  std::string StateFile = ".qo_wizard_state.json";
  std::string Language;
  std::string TestLanguage;
  std::string SSHKey;
  std::string Username;
  std::string Password;

  static void Describe(qo::cli::Schema<Cmd>& s);
  // Checks the flags and the name before anything is written; binds the
  // git authentication for the template's protocol.
  Status AfterApply(runner::CommandRunner& runner);
  Status Run(const ctx::Ctx& ctx, morvane::Context& c, qoterm::Printer& printer) const;
  std::string Help() const;

 private:
  // The template and languages of this run: the flags', or the wizard's
  // answers.
  struct Choice {
    bool scratch = false;
    std::string template_;
    std::string language;
    std::string test_language;
  };
  wizard::Wizard MakeWizard() const;
  Status InitializeProjectFromTemplate(const ctx::Ctx& ctx, const morvane::Context& c,
                                       qoterm::Printer& printer, const Choice& choice,
                                       git::Reference& head) const;
  Status UpdateProject(const ctx::Ctx& ctx, const morvane::Context& c) const;

  std::string protocol;
  std::shared_ptr<git::AuthProvider> git_auth_provider;
  std::shared_ptr<git::Cloner> git_cloner;
  fs::FsPtr proj_fs;
  std::string proj_file;
  std::string proj_dir_path;
  std::string state_path;
  runner::CommandRunner* runner_ = nullptr;
};

// The protocol of a template reference: "file", "https" or "ssh"; fails
// with "unsupported protocol %s in template url" for another scheme.
Result<std::string> DetectProtocol(std::string_view tmpl);

// Fails with "directory is not empty" when `dir` exists and holds anything
// but a ".qo" folder; "failed to read directory: ..." when it cannot be
// listed. A missing folder passes.
Status CheckTargetDirectory(std::string_view dir);

}  // namespace qo::cmd::project::initialize
