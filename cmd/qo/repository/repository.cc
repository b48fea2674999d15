/*
 * Creates, updates, deletes, lists and shows the repositories of the Context's organization.
 * Cmd::AfterApply binds the one repositories client that the Run methods share. Create and update
 * end in the same create-or-update call, so each reads the repository first: create goes on only
 * when it is missing, update only when it exists. Update and delete ask for confirmation in
 * AfterApply, before Run, unless forced. List and get print through the same headers and row
 * function.
 */
#include "cmd/qo/repository/repository.h"

#include "cmd/qo/cloudcmd/cloudcmd.h"
#include "sdk/errors/errors.h"
#include "sdk/service/common/common.h"

namespace qo::cmd::repository {

namespace {

// One header for each cell of ExtractFields, in the same order; a change to one needs the same
// change in the other.
const std::vector<std::string> kHeaders = {"NAME", "TYPE", "PUBLIC", "PUBLISH POLICY", "UPDATED"};
constexpr int kPageSize = 100;

}  // namespace

std::vector<std::string> ExtractFields(const sdk::repositories::Repository& r) {
  return {r.name, r.type.value_or("unknown"), r.public_ ? "true" : "false", r.publish_policy.value_or("n/a"),
          cloudcmd::Age(r.updated_at, gofmt::Now())};
}

// Gives exactly one visibility and one publishing option, so both settings are stated in every
// call. For example, (true, false) gives WithPrivate and WithDraft.
std::vector<sdk::repositories::CreateOrUpdateOption> Options(bool private_, bool publish) {
  return {private_ ? sdk::repositories::WithPrivate() : sdk::repositories::WithPublic(),
          publish ? sdk::repositories::WithPublish() : sdk::repositories::WithDraft()};
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::create, "create").Help("Create a repository.");
  s.Cmd(&Cmd::update, "update").Help("Update a repository.");
  s.Cmd(&Cmd::delete_, "delete").Help("Delete a repository.");
  s.Cmd(&Cmd::list, "list").Help("List repositories for the account.");
  s.Cmd(&Cmd::get, "get").Help("Get a repository for the account.");
  s.Cmd(&Cmd::permission, "permission").Help("Manage permissions of a repository for a team in the account.");
}

Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) const {
  pctx.Bind(std::make_shared<sdk::repositories::Client>(c.BuildSDKConfig()));
  return Ok();
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) {
  s.Arg(&CreateCmd::Name, "name").Help("Name of repository.");
  s.Flag(&CreateCmd::Private, "private").Default("false").Help("Make the new repository private.");
  s.Flag(&CreateCmd::Publish, "publish")
      .Default("false")
      .Help("Enable Morvane Marketplace listing page for the new repository.");
}

Status CreateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::repositories::Client& repos,
                      morvane::Context& c) const {
  // Creating over an existing repository would silently change its
  // visibility and publishing; that is what `update` is for.
  auto existing = repos.Get(ctx, c.Organization, Name);
  // Here a successful read is the failing case: the name is taken.
  if (existing) return Fail("the repository " + Name + " already exists. use `update` to change it");
  // Only a not-found error shows that the name is free. After another error it is unknown whether
  // the repository exists, so nothing is written.
  if (!sdk::errors::IsNotFound(existing.error())) return Fail(existing.error());
  QO_TRY(repos.CreateOrUpdateWithOptions(ctx, c.Organization, Name, Options(Private, Publish)));
  printer.Printfln("%s/%s created", c.Organization, Name);
  return Ok();
}

// Both settings are required because an update writes the two together; with one left out, the
// call would still set it to something. Create defaults both to false instead, which means public
// and draft.
void UpdateCmd::Describe(qo::cli::Schema<UpdateCmd>& s) {
  s.Arg(&UpdateCmd::Name, "name").Help("Name of repository. Required.");
  s.Flag(&UpdateCmd::Private, "private").Required().Help("The desired repository visibility. Required.");
  s.Flag(&UpdateCmd::Publish, "publish").Required().Help("The desired repository publishing policy. Required.");
  s.Flag(&UpdateCmd::Force, "force").Default("false").Help("Force the repository update.");
}

// Must run before AfterApply, which dereferences the prompter.
Status UpdateCmd::BeforeApply() {
  prompter = input::NewPrompter();
  return Ok();
}

// With --force neither the question nor the "Updating" line appears. Otherwise that line is
// printed only after Confirm has succeeded, and a failed Confirm is returned as the error.
Status UpdateCmd::AfterApply(qoterm::Printer& printer, morvane::Context& c) const {
  if (Force) return Ok();
  QO_TRY(cloudcmd::Confirm(*prompter,
                           "Updating a repository may delete Marketplace listings or force clients to require "
                           "authentication. Continue? [y/n]"));
  printer.Printfln("Updating repository %s/%s with private=%t and publish=%t", c.Organization, Name,
                   Private.value_or(false), Publish.value_or(false));
  return Ok();
}

Status UpdateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::repositories::Client& repos,
                      morvane::Context& c) const {
  auto existing = repos.Get(ctx, c.Organization, Name);
  if (!existing) {
    // The shared call would create a missing repository, so a mistyped name has to be stopped
    // here. Other read errors are returned unchanged.
    if (sdk::errors::IsNotFound(existing.error())) {
      return Fail("the repository " + Name + " does not exist. use `create` instead");
    }
    return Fail(existing.error());
  }
  // The flags are optional values; value_or(false) reads an unset one as public or draft, the same
  // as in the line AfterApply prints.
  QO_TRY(repos.CreateOrUpdateWithOptions(ctx, c.Organization, Name,
                                         Options(Private.value_or(false), Publish.value_or(false))));
  printer.Printfln("%s/%s updated", c.Organization, Name);
  return Ok();
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Arg(&DeleteCmd::Name, "name").Predictor("repos").Help("Name of repository.");
  s.Flag(&DeleteCmd::Force, "force").Default("false").Help("Force deletion of repository.");
}

Status DeleteCmd::BeforeApply() {
  prompter = input::NewPrompter();
  return Ok();
}

// Follows the same pattern as the update: forced runs are silent here, and the "Deleting" line
// comes only after the user has agreed.
Status DeleteCmd::AfterApply(qoterm::Printer& printer, morvane::Context& c) const {
  if (Force) return Ok();
  QO_TRY(cloudcmd::Confirm(*prompter, "Are you sure you want to delete this repository? [y/n]"));
  printer.Printfln("Deleting repository %s/%s. This cannot be undone.", c.Organization, Name);
  return Ok();
}

Status DeleteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::repositories::Client& repos,
                      morvane::Context& c) const {
  // There is no read beforehand, unlike create and update; an error from the deletion itself is
  // returned as it is.
  QO_TRY(repos.Delete(ctx, c.Organization, Name));
  printer.Printfln("%s/%s deleted", c.Organization, Name);
  return Ok();
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::repositories::Client& repos,
                    morvane::Context& c) const {
  auto list = QO_TRY(repos.List(ctx, c.Organization, {sdk::common::WithSize(kPageSize)}));
  // An organization without repositories gets a sentence and a success status, not an empty table.
  if (list.repositories.empty()) {
    printer.Printfln("No repositories found in %s", c.Organization);
    return Ok();
  }
  return printer.PrintObject(list.repositories, kHeaders, ExtractFields);
}

void GetCmd::Describe(qo::cli::Schema<GetCmd>& s) {
  s.Arg(&GetCmd::Name, "name").Predictor("repos").Help("Name of repo.");
}

Status GetCmd::Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::repositories::Client& repos,
                   morvane::Context& c) const {
  // A missing repository is an error here, passed on unchanged, whereas an empty list is not.
  auto read = QO_TRY(repos.Get(ctx, c.Organization, Name));
  // Wrapped in a vector of one so that the row function and headers of the list serve here too.
  std::vector<sdk::repositories::Repository> one = {read.repository};
  return printer.PrintObject(one, kHeaders, ExtractFields);
}

}  // namespace qo::cmd::repository
