/*
 * Creates, deletes, lists and fetches the teams of one organization. Cmd::AfterApply builds three
 * API clients from the current context and binds them, and the subcommands' Run methods receive
 * them as parameters. Each Run first resolves the organization's name to its numeric id, which
 * fails for a user account, and only then touches teams. Delete and get find a team by scanning
 * the listing for its name; names can repeat, and the two commands settle duplicates differently.
 */
#include "cmd/qo/team/team.h"

#include "cmd/qo/cloudcmd/cloudcmd.h"
#include "lib/gofmt/sprintf.h"

namespace qo::cmd::team {

namespace {

constexpr std::string_view kNotOrganization = "teams are not currently supported for user accounts";
// The columns must stay in the order in which ExtractFields returns its values.
const std::vector<std::string> kHeaders = {"NAME", "ID", "CREATED"};

Result<uint64_t> OrganizationID(const ctx::Ctx& ctx, const sdk::accounts::Client& accounts, const morvane::Context& c) {
  return cloudcmd::OrganizationID(ctx, accounts, c.Organization, kNotOrganization);
}

}  // namespace

std::vector<std::string> ExtractFields(const sdk::organizations::Team& t) {
  // The last column is an age relative to the current time, so the same team prints differently
  // from one run to the next.
  return {t.name, cloudcmd::UUIDText(t.id), cloudcmd::Age(t.created_at, gofmt::Now())};
}

void Cmd::Describe(qo::cli::Schema<Cmd>& s) {
  s.Embed(&Cmd::requirer);
  s.Cmd(&Cmd::create, "create").Help("Create a team.");
  s.Cmd(&Cmd::delete_, "delete").Help("Delete a team.");
  s.Cmd(&Cmd::list, "list").Help("List teams.");
  s.Cmd(&Cmd::get, "get").Help("Get a team.");
}

Status Cmd::AfterApply(qo::cli::Context& pctx, morvane::Context& c) const {
  // All three clients are built from this one configuration and so talk to the same service with
  // the same settings.
  sdk::Config cfg = c.BuildSDKConfig();
  pctx.Bind(std::make_shared<sdk::accounts::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::organizations::Client>(cfg));
  pctx.Bind(std::make_shared<sdk::teams::Client>(cfg));
  return Ok();
}

void CreateCmd::Describe(qo::cli::Schema<CreateCmd>& s) { s.Arg(&CreateCmd::Name, "name").Help("Name of Team."); }

Status CreateCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                      const sdk::teams::Client& teams, morvane::Context& c) const {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  QO_TRY(teams.Create(ctx, {.name = Name, .organization_id = org}));
  printer.Printfln("%s/%s created", c.Organization, Name);
  return Ok();
}

void DeleteCmd::Describe(qo::cli::Schema<DeleteCmd>& s) {
  s.Arg(&DeleteCmd::Name, "name").Predictor("teams").Help("Name of team.");
  s.Flag(&DeleteCmd::Force, "force").Default("false").Help("Force delete team even if conflicts exist.");
}

// Runs ahead of AfterApply, which dereferences the prompter.
Status DeleteCmd::BeforeApply() {
  prompter = input::NewPrompter();
  return Ok();
}

Status DeleteCmd::AfterApply(qoterm::Printer& printer, morvane::Context& c) const {
  // Force skips the question and also the "Deleting team" line, so scripts see just the final
  // result.
  if (Force) return Ok();
  // An answer that doesn't confirm comes back as an error and ends the method before the progress
  // line is printed.
  QO_TRY(cloudcmd::Confirm(*prompter, "Are you sure you want to delete this team? This cannot be undone. [y/n]"));
  printer.Printfln("Deleting team %s/%s. ", c.Organization, Name);
  return Ok();
}

Status DeleteCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                      const sdk::organizations::Client& orgs, const sdk::teams::Client& teams,
                      morvane::Context& c) const {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  auto list = QO_TRY(orgs.ListTeams(ctx, org));
  // Points into list, which therefore has to stay alive and unchanged until the delete call below.
  const sdk::organizations::Team* found = nullptr;
  for (const auto& t : list) {
    if (t.name != Name) continue;
    // Without Force a second match is an error, and nothing has been deleted yet. With Force the
    // scan goes on and the last match wins: of two teams named ops, the second in the listing is
    // deleted.
    if (found != nullptr && !Force) return Fail("found multiple teams with name " + Name + " in " + c.Organization);
    found = &t;
  }
  if (found == nullptr) return Fail("could not find team " + Name + " in " + c.Organization);
  QO_TRY(teams.Delete(ctx, found->id));
  printer.Printfln("%s/%s deleted", c.Organization, Name);
  return Ok();
}

Status ListCmd::Run(const ctx::Ctx& ctx, qoterm::Printer& printer, const sdk::accounts::Client& accounts,
                    const sdk::organizations::Client& orgs, morvane::Context& c) const {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  auto list = QO_TRY(orgs.ListTeams(ctx, org));
  // An empty listing prints this sentence whatever output format was asked for, so JSON readers
  // get text here too.
  if (list.empty()) {
    printer.Printfln("No teams found in %s", c.Organization);
    return Ok();
  }
  return printer.PrintObject(list, kHeaders, ExtractFields);
}

void GetCmd::Describe(qo::cli::Schema<GetCmd>& s) {
  s.Arg(&GetCmd::Name, "name").Predictor("teams").Help("Name of team.");
}

Status GetCmd::Run(const ctx::Ctx& ctx, qoterm::ResultPrinter& printer, const sdk::accounts::Client& accounts,
                   const sdk::organizations::Client& orgs, morvane::Context& c) const {
  uint64_t org = QO_TRY(OrganizationID(ctx, accounts, c));
  auto list = QO_TRY(orgs.ListTeams(ctx, org));
  for (const auto& t : list) {
    // The first match is returned, even when later teams have the same name.
    if (t.name == Name) return printer.PrintObject(t, kHeaders, ExtractFields);
  }
  // %q quotes and escapes the name, so o"ps appears as "o\"ps" in the message.
  return Fail(gofmt::Sprintf("no team named %q", Name));
}

}  // namespace qo::cmd::team
