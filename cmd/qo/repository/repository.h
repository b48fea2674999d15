// `qo repository` (alias `repo`): the package repositories of the current
// organization, addressed by the organization's name and the repository's,
// with the teams' permissions on them (`permission`, permission/permission.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/qo/repository/permission/permission.h"
#include "internal/input/input.h"
#include "internal/morvane/context.h"
#include "internal/qoterm/printer.h"
#include "lib/cli/parser.h"
#include "lib/ctx/ctx.h"
#include "lib/errors/errors.h"
#include "sdk/service/repositories/repositories.h"

namespace qo::cmd::repository {

// NAME, TYPE ("unknown" when absent), PUBLIC, PUBLISH POLICY ("n/a" when
// absent), UPDATED (an age; "n/a" when absent).
std::vector<std::string> ExtractFields(const sdk::repositories::Repository& r);

// The visibility and publishing options for the two flags.
std::vector<sdk::repositories::CreateOrUpdateOption> Options(bool private_, bool publish);

struct CreateCmd {
  std::string Name;
  bool Private = false;
  bool Publish = false;
  static void Describe(qo::cli::Schema<CreateCmd>& s);
  // Refuses a repository that exists already (pointing to `update`).
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::repositories::Client& repos,
             morvane::Context& c) const;
};

struct UpdateCmd {
  std::shared_ptr<input::Prompter> prompter;
  std::string Name;
  std::optional<bool> Private;
  std::optional<bool> Publish;
  bool Force = false;
  static void Describe(qo::cli::Schema<UpdateCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer, morvane::Context& c) const;
  // A missing repository (404) points to `create`; other read failures are
  // reported with their cause.
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::repositories::Client& repos,
             morvane::Context& c) const;
};

struct DeleteCmd {
  std::shared_ptr<input::Prompter> prompter;
  std::string Name;
  bool Force = false;
  static void Describe(qo::cli::Schema<DeleteCmd>& s);
  Status BeforeApply();
  Status AfterApply(qoterm::Printer& printer, morvane::Context& c) const;
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::repositories::Client& repos,
             morvane::Context& c) const;
};

struct ListCmd {
  Status Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::repositories::Client& repos,
             morvane::Context& c) const;
};

struct GetCmd {
  std::string Name;
  static void Describe(qo::cli::Schema<GetCmd>& s);
  Status Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::repositories::Client& repos,
             morvane::Context& c) const;
};

struct Cmd {
  morvane::RequiresContext requirer;
  CreateCmd create;
  UpdateCmd update;
  DeleteCmd delete_;
  ListCmd list;
  GetCmd get;
  permission::Cmd permission;
  static void Describe(qo::cli::Schema<Cmd>& s);
  // Binds the repositories client.
  Status AfterApply(qo::cli::Context& pctx, morvane::Context& c) const;
};

}  // namespace qo::cmd::repository
